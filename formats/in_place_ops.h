// The in-place operations that write an image's new files beside it and leave their commit to
// InPlace_Run (foundation/in_place.h): the compaction of an open image (the trim), and the VMDK
// rewrite without free space and the VMDK and VHD expansion (the utility dialogs). Each readies an
// InPlaceJob over a record of its own; the page, the dialog and the tests run that job.
#pragma once

#include <cstdint>

#include "disk/disk.h"
#include "formats/vmdk/vmdk_maintain.h"
#include "foundation/in_place.h"
#include "foundation/output_file.h"

struct UsedSectorMap;

// A compaction of the open image `source`, whose file (a VMDK's descriptor, a bundle's folder or
// descriptor) is `path`, into new files beside it.
struct InPlaceCompaction {
    // Given by the caller.
    const char* path;
    DiskHandle* source;
    UsedSectorMap* map;  // the sectors in use, or NULL
    bool preallocate;
    const uint8_t* key;  // an encrypted qcow2 image's key, else NULL
    // Progress of the compaction; NULL: the runner's.
    ProgressCallback progress;
    void* progressUser;
    // Closes the source once the new files are written, before they take its names (failed or
    // not); NULL: Disk_Close.
    void (*releaseSource)(void* releaseUser);
    void* releaseUser;
    // The operation's own.
    const void* row;
    OutputFile file;     // one-file kinds
    VmdkCompactSet set;  // VMDK
    OutputList list;     // a bundle's data files
    bool written;
};

// Whether images of the kind compact in place.
bool InPlaceOps_CanCompact(DiskKind kind);
// Readies the compaction (the caller's fields above set) and the job that runs it: its work
// compacts and releases the source, its replaced files are those the work's new files take the
// names of (whose earlier "_del" backups the caller is asked about), its commit swaps the new
// files in (a failed commit leaves every original and removes the new files), its rollback
// removes them. DISK_ERR_ARG for a source
// that does not compact in place.
int InPlaceOps_Compaction(InPlaceCompaction* compaction, InPlaceJob* job);

// A rewrite of the image at `path` into new files: the work opens it under the operation's lock.
enum : int {
    IN_PLACE_VMDK_REWRITE = 0,  // a sparse VMDK without its free space (`compress`: into one
                                // compressed file; `useMap`: the partitions' free space too)
    IN_PLACE_VMDK_EXPAND = 1,   // a VMDK to `newSectors`
    IN_PLACE_VHD_EXPAND = 2     // a dynamic VHD to `newSectors`
};
struct InPlaceRewrite {
    // Given by the caller.
    int kind;
    const char* path;
    bool compress;
    bool useMap;
    uint64_t newSectors;
    // The operation's own.
    VmdkTempFileSet set;
    OutputFile output;
};

// Readies the rewrite (the caller's fields above set) and the job that runs it; its replaced
// files are the ones whose earlier "_del" backups the caller is asked about.
void InPlaceOps_Rewrite(InPlaceRewrite* rewrite, InPlaceJob* job);
