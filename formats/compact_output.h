// What every compaction into one new output file shares, whatever the format: the start (the
// arguments checked, the output record readied, the image's files locked) and the commit and
// discard of the output record. Each format's named entries (Vdi_Compact, Vdi_CommitCompact and
// so on) call these before and after their own work.
#pragma once

#include <cstdint>

#include "disk/disk.h"
#include "foundation/in_place.h"
#include "foundation/output_file.h"
#include "foundation/text.h"

// Starts a compaction of source into output for the in-place operation `op`: DISK_ERR_ARG without
// an operation, an output record or a path;
// then the record is readied (OutputFile_Init), and DISK_ERR_ARG for a source that is not an open
// image of `kind` (or one Disk_CanCompact refuses, where compactable is asked); then every file
// of the image is locked for the operation (InPlace_LockDisk). Answers the image object, or NULL
// with the refusal in *rc.
void* CompactOutput_Begin(InPlaceOp* op, const char* path, const DiskHandle* source,
                          OutputFile* output, DiskKind kind, bool compactable, int* rc);
template <typename Image>
Image* CompactOutput_BeginImage(InPlaceOp* op, const char* path, const DiskHandle* source,
                                OutputFile* output, DiskKind kind, bool compactable, int* rc)
{
    return static_cast<Image*>(
        CompactOutput_Begin(op, path, source, output, kind, compactable, rc));
}

// Names the new file of an in-place rewrite of the open image `object` (of `kind`) at `path`:
// final path = path, temporary path = path + suffix or the first free numbered variant of it,
// never a file of the image or of its parents, whose "_del" backup name must not be one either
// (InPlaceChainFiles, OutputEntry_ChooseNames). DISK_ERR_ARG without an operation.
int CompactOutput_ChooseNames(InPlaceOp* op, OutputFile* output, const char* path,
                              TextView suffix, DiskKind kind, const void* object);

// The compaction's file takes the image's place (OutputFile_Commit); DISK_ERR_ARG without a
// record.
int CompactOutput_Commit(OutputFile* output, TextView suffix, uint32_t flags);
// The compaction's file goes (OutputFile_Rollback); DISK_ERR_ARG without a record.
int CompactOutput_Discard(OutputFile* output);
