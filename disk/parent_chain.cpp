// The parent-chain guard (disk/parent_chain.h).
#include "disk/parent_chain.h"

#include "foundation/refusal.h"

namespace {

thread_local uint32_t g_depth = 0;

}  // namespace

int ParentChain_Enter()
{
    static_assert(DISK_MAX_PARENT_DEPTH == 256, "the refusal names the limit");
    if (g_depth >= DISK_MAX_PARENT_DEPTH) return Refusal_Record("parent chain: more than 256 parents");
    ++g_depth;
    return 0;
}

void ParentChain_Leave()
{
    if (g_depth > 0) --g_depth;
}

uint32_t ParentChain_Depth() { return g_depth; }
