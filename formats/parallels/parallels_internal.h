// Declarations the Parallels reader, writer and compaction share: the header's signature, the
// table layout the writers use, the block writer that stores the blocks of a source into a
// table-mapped file, and the table lookups that the reads and the compaction's check use.
#pragma once

#include <cstdint>

#include "disk/disk.h"
#include "formats/parallels/parallels.h"
#include "foundation/stream.h"

struct UsedSectorMap;

namespace parallels_internal {

const char kSignature[16] = {'W', 'i', 't', 'h', 'o', 'u', 't', 'F',
                             'r', 'e', 'e', 'S', 'p', 'a', 'c', 'e'};

// Largest block accepted from a header: 2^22 sectors (2 GiB).
const uint32_t kMaxBlockSectors = 1u << 22;

// Table area of n entries as the writers lay it out: bytes 64 .. data start.
uint64_t DataStartBytes(uint64_t entries);

// The entry of block `block` of a single file (0 past the table), through its table cache.
int TableCache_Entry(ParallelsImage* image, uint64_t block, uint32_t* entry);

// The table of a file being written. Entries are set in block order; a window of them is kept
// and written to its place (64 + 4 x index) once the blocks have moved past it.
struct TableWindow {
    uint8_t* raw;      // kWindowEntries entries, file order
    uint64_t first;    // table index of raw's first entry
    uint64_t entries;  // of the whole table
};

// Everything of the walk that writes blocks into a table-mapped file.
struct BlockWriter {
    ByteStream* out;
    const DiskHandle* source;
    UsedSectorMap* map;
    // The buffers and the storing worker: the writer's own, or shared by the files of a run.
    ParallelsWriteShare* share;
    bool ownShare;
    uint8_t* buffer;    // kBatchBytes, the share's first batch buffer
    TableWindow table;  // over the share's window buffer
    uint32_t spb;
    uint64_t position;  // file sector where the next stored block goes
    uint64_t base;      // a block at sector p has the entry (p - base) / unit
    uint32_t unit;
    // Stores every block that the source allocates, zeros included, and only those.
    bool keepAllocation;
    // The source itself when a single file is compacted: the blocks its table leaves absent are
    // zeros without asking.
    ParallelsImage* present;
    ProgressCallback callback;  // told the source sector reached, of `total`
    void* user;
    uint64_t total;
};

void BlockWriter_Free(BlockWriter* w);

// Sets up the writer of a table of `entries` over `share`'s buffers, or over buffers of its own
// when `share` is NULL; the caller sets the rest.
int BlockWriter_Init(BlockWriter* w, uint64_t entries, ParallelsWriteShare* share);

// Progress as the source sector reached; DISK_CANCELLED when the callback says stop.
int Report(const BlockWriter* w, uint64_t sector);

// Writes the blocks covering `count` source sectors from `first` (table indexes from 0), each
// zero-padded to the block, at the file's position onward; blocks of zeros stay out of the file.
int WriteBlocks(BlockWriter* w, uint64_t first, uint64_t count);

// Writes the rest of the table, then `fill` from its end to the data start.
int FinishTable(BlockWriter* w, uint64_t dataStartBytes, uint8_t fill);

// Writes a data file's content: blocks of the source from disk sector `first`, the table with
// zeros after it up to the data start, and last the header.
int WriteDataBody(ByteStream* out, const ParallelsHeader* header, const DiskHandle* source,
                  UsedSectorMap* map, uint64_t first, uint64_t count, uint32_t base,
                  ProgressCallback callback, void* user, uint64_t diskTotal, bool keepAllocation,
                  ParallelsWriteShare* share);

// Entries of a loaded table.
struct LoadedTable {
    const uint32_t* table;
    uint32_t entries;
    int operator()(uint64_t index, uint32_t* entry) const
    {
        *entry = index < entries ? table[index] : 0;
        return DISK_OK;
    }
};

// Entries of a single file's table, through its cache.
struct CachedTable {
    ParallelsImage* image;
    int operator()(uint64_t index, uint32_t* entry) const
    {
        return TableCache_Entry(image, index, entry);
    }
};

}  // namespace parallels_internal
