#include "foundation/refusal.h"

#include <cstring>

#include "foundation/platform.h"

namespace {

const size_t kParentPathCapacity = 4096;

thread_local const char* g_reason = nullptr;
thread_local int g_parentResult = 0;
thread_local char g_parentPath[kParentPathCapacity];

void SetParent(const char* path, int code)
{
    const size_t n = strnlen(path, kParentPathCapacity - 1);
    std::memcpy(g_parentPath, path, n);
    g_parentPath[n] = 0;
    g_parentResult = code;
}

}  // namespace

int Refusal_Record(const char* reason)
{
    g_reason = reason;
    return DISK_ERR_FORMAT;
}

int Refusal_RecordAs(int code, const char* reason)
{
    g_reason = reason;
    return code;
}

void Refusal_Clear()
{
    g_reason = nullptr;
    g_parentResult = 0;
    g_parentPath[0] = 0;
}

const char* Refusal_Get() { return g_reason; }

int Refusal_RecordParent(const char* path, int code)
{
    if (path != nullptr && g_parentResult == 0 && code != 0) SetParent(path, code);
    return code;
}

const char* Refusal_ParentPath() { return g_parentResult != 0 ? g_parentPath : nullptr; }

int Refusal_ParentResult() { return g_parentResult; }

void Refusal_Save(RefusalSaved* saved)
{
    saved->reason = g_reason;
    saved->parentResult = 0;
    saved->parentPath = nullptr;
    if (g_parentResult == 0) return;
    const size_t n = std::strlen(g_parentPath);
    saved->parentPath = static_cast<char*>(Mem_Alloc(static_cast<uint32_t>(n + 1)));
    if (saved->parentPath == nullptr) return;
    std::memcpy(saved->parentPath, g_parentPath, n + 1);
    saved->parentResult = g_parentResult;
}

void Refusal_Restore(RefusalSaved* saved)
{
    g_reason = saved->reason;
    g_parentResult = 0;
    g_parentPath[0] = 0;
    if (saved->parentPath != nullptr) SetParent(saved->parentPath, saved->parentResult);
    Refusal_Discard(saved);
}

void Refusal_Discard(RefusalSaved* saved)
{
    Mem_Free(saved->parentPath);
    saved->parentPath = nullptr;
    saved->parentResult = 0;
}
