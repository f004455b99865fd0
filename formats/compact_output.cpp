#include "formats/compact_output.h"

#include "formats/in_place_image.h"
#include "foundation/path.h"

void* CompactOutput_Begin(InPlaceOp* op, const char* path, const DiskHandle* source,
                          OutputFile* output, DiskKind kind, bool compactable, int* rc)
{
    *rc = DISK_ERR_ARG;
    if (op == nullptr || output == nullptr || path == nullptr) return nullptr;
    OutputFile_Init(output);
    if (source == nullptr || Disk_GetKind(source) != kind || Disk_GetObject(source) == nullptr ||
        (compactable && !Disk_CanCompact(source)))
        return nullptr;
    *rc = InPlace_LockDisk(op, source);
    return *rc == DISK_OK ? Disk_GetObject(source) : nullptr;
}

int CompactOutput_Commit(OutputFile* output, TextView suffix, uint32_t flags)
{
    if (output == nullptr) return DISK_ERR_ARG;
    return OutputFile_Commit(output, suffix, flags);
}

int CompactOutput_Discard(OutputFile* output)
{
    if (output == nullptr) return DISK_ERR_ARG;
    return OutputFile_Rollback(output);
}

int CompactOutput_ChooseNames(InPlaceOp* op, OutputFile* output, const char* path,
                              TextView suffix, DiskKind kind, const void* object)
{
    if (op == nullptr || output == nullptr) return DISK_ERR_ARG;  // new files are an operation's own
    InPlaceChainFiles chain;
    const int rc = chain.Collect(kind, object);
    if (rc != DISK_OK) return rc;
    return OutputEntry_ChooseNames(op, &output->entry, path, suffix,
                                   Path_DeleteSuffix(TEXT_ENC_UTF8), chain.paths(), chain.count());
}
