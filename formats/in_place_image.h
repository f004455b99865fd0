// The files of an open image, locked for an in-place operation
// (foundation/in_place.h): its own files (a VMDK descriptor and every extent, a bundle's
// descriptor and every data file, a COWD disk's extents, the one file of the other formats) and
// the files of every parent it reads, as the row of each image's kind names them (the files
// operation of DiskFormatRow, disk/format_registry.h). Each is checked under the lock to be the
// file the open image reads from (device and inode of the descriptor the image holds, or of the
// descriptor file it was read from), so that work never goes on from an image that another
// operation replaced since it was opened. What killed in-place runs left beside the image's own
// files is cleared once they are locked (InPlaceOp_ClearLeftovers).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "disk/disk.h"

struct InPlaceOp;

// Locks the files of the open image (handle, or kind and object) for the in-place operation
// `op`; DISK_ERR_ARG without one (nothing locked, nothing read). DISK_ERR_IN_USE
// (another operation holds a file, or the image changed since it was opened: the reason is
// recorded), DISK_ERR_OPEN, DISK_ERR_NOMEM. Kinds that name no files of their own lock nothing.
// The files of the image must be ones the operation may replace (in_place_files.h): none with
// other hard links, none write-protected; DISK_ERR_REFUSED with the reason recorded otherwise.
int InPlace_LockDisk(InPlaceOp* op, const DiskHandle* handle);
int InPlace_LockObject(InPlaceOp* op, DiskKind kind, const void* object);
// The same for an image the operation only reads (the parent of a child it makes, a new parent
// it links to): every file locked shared, so that other operations may read it at the same time
// but none may replace it, and another program may not write it, until the operation ends.
int InPlace_LockDiskShared(InPlaceOp* op, const DiskHandle* handle);
// Locks an existing file that an operation replaces (a child written over an older file), for
// the operation, and clears what killed runs left beside it; nothing for a path where no file is.
// DISK_ERR_ARG without an operation.
int InPlace_LockReplaced(InPlaceOp* op, const char* path);

// Whether every file the open image reads (its own and its parents') is still the file at its
// name: DISK_OK, or DISK_ERR_IN_USE with kInPlaceChangedReason and the path recorded (another
// operation replaced a file while the image was being opened).
int InPlace_CheckOpenFiles(const DiskHandle* handle);
// Whether another program has a file of the open image (or of its parents) open for writing or
// resizing now (foundation/in_place.h).
bool InPlace_WrittenElsewhere(const DiskHandle* handle);

// The path of every file of an open image and of every parent it reads, as the rows name them
// (the image's own files first, then each parent's: a parent's descriptor and member files
// count as well), at most DISK_MAX_PARENT_DEPTH parents deep. The names an in-place operation
// makes beside the image (its temporary file, the backup name of the file it replaces) must be
// none of them.
class InPlaceChainFiles {
public:
    // DISK_OK; DISK_ERR_NOMEM; DISK_ERR_ARG for a chain deeper than the limit (nothing listed).
    // A NULL handle or object lists nothing.
    int Collect(const DiskHandle* handle);
    int Collect(DiskKind kind, const void* object);

    const char* const* paths() const { return pointers_.data(); }
    uint32_t count() const { return static_cast<uint32_t>(pointers_.size()); }

private:
    std::vector<std::string> names_;
    std::vector<const char*> pointers_;
};
