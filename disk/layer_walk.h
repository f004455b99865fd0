// The walk over one layer of a table image that answers, from where the layer keeps each run of
// sectors (its locate operation, disk.h), the three range questions every table format is asked:
// empty (reads as zeros where the map marks sectors used), unallocated in this layer, and known
// to read as zeros without reading data. Each table format's named range functions check their
// arguments and call these.
#pragma once

#include <cstdint>

#include "disk/disk.h"

// Whether the layer below reads as zeros over a range (the format clips the range to the
// parent's size, or passes the map on or not, as its chain demands); `first` counts in the
// layer's own sectors. *empty = true without a parent to ask (none, or one that was not opened).
typedef int (*DiskParentEmptyFn)(void* object, UsedSectorMap* map, uint64_t first, uint32_t count,
                                 bool* empty, RangeProgressAdapter adapter,
                                 RangeProgressRecord* record);

struct DiskLayer {
    void* object;                   // the format's image
    DiskLocateFn locate;            // where the layer keeps each run
    DiskReadFn read;                // the image's read: runs that only a read tells (OTHER)
    DiskParentEmptyFn parentEmpty;  // runs left to the parent (ABSENT); NULL: they are zeros
    uint64_t mapFirst;              // the map's number for the layer's sector 0 (a layer that
                                    // holds one part of a disk, an extent say)
};

// *empty = true when every sector of [first, first + count) that the map marks used (every
// sector without a map) reads as zeros: runs stated or left as zeros, stored runs whose used
// sectors hold only zero bytes, and runs left to the parent that the parent answers empty for
// (asked with the whole run and the map; the parent's own query reports progress). The caller
// keeps the range inside the disk.
int DiskLayer_IsRangeEmpty(const DiskLayer* layer, UsedSectorMap* map, uint64_t first,
                           uint32_t count, bool* empty, RangeProgressAdapter adapter,
                           RangeProgressRecord* record);

// *unallocated = true when no run of the range that holds a used sector (any sector without a
// map) is kept by this layer: only runs left unstored (DISK_RUN_ABSENT, DISK_RUN_UNSTORED) are
// not; runs stated as zeros hide the parent's sectors and count as kept.
int DiskLayer_IsRangeUnallocated(const DiskLayer* layer, UsedSectorMap* map, uint64_t first,
                                 uint32_t count, bool* unallocated);

// true when every run of [first, first + count) reads as zeros without a read: stated as zeros,
// unstored without a layer below, stored in a hole of its file, or left to a parent whose own
// runs (down the chain, at most DISK_MAX_PARENT_DEPTH parents) read so. Never reads data; a
// failed locate answers false. bytesPerSector sizes the file ranges asked for holes.
bool DiskLayer_IsRangeKnownZero(const DiskLayer* layer, uint32_t bytesPerSector, uint64_t first,
                                uint64_t count);

// The sectors from first on (at most count) in runs that read as zeros without a read, as
// DiskLayer_IsRangeKnownZero tells them: a run left to the parent is asked of the parent's layer
// as one run (DiskRun::below); one whose parent the format does not name counts when
// absentIsZero. A failed locate ends the answer there.
uint64_t DiskLayer_KnownZeroRun(const DiskLayer* layer, uint32_t bytesPerSector, uint64_t first,
                                uint64_t count, bool absentIsZero);

// The sectors from first on (at most count) in runs this layer does not keep (DISK_RUN_ABSENT,
// DISK_RUN_UNSTORED). A failed locate ends the answer there.
uint64_t DiskLayer_UnallocatedRun(const DiskLayer* layer, uint64_t first, uint64_t count);
