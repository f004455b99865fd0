// Declarations the VDI writer shares with the compaction: the header's conversion to file
// order and the block writer that stores every block of a source that holds something.
#pragma once

#include <cstdint>

#include "disk/disk.h"
#include "disk/writer_kit.h"
#include "formats/vdi/vdi.h"
#include "foundation/stream.h"

struct UsedSectorMap;

namespace vdi_internal {

// Host order to file order; the conversion is its own inverse.
void HeaderToDisk(VdiHeader* h);

int WriteZeros(ByteStream* s, uint64_t offset, uint64_t length);

// The state shared by the creator and the compaction.
struct BlockWriter {
    ByteStream* out;
    const DiskHandle* source;
    UsedSectorMap* map;
    uint8_t* block;      // one block
    uint32_t* blockMap;  // host order; entry i of the image is blockMap[i - mapFirst]
    uint32_t mapFirst;   // the image's first entry that blockMap holds
    uint32_t blockBytes;
    uint32_t allocated;
    uint64_t position;  // byte offset of the next stored block
    bool fixed;         // store every block
    bool layerQueries;  // skip blocks that the source's own layer does not store
};

// Writes every block of the source in order, with progress (0, total) first and (sectors done,
// total) after each block, and the block map at mapOffset of the output. The map is held
// VDI_MAP_WINDOW_ENTRIES entries at a time (in a buffer of its own, w->blockMap while it runs):
// the blocks are written in order, so a window of the map is final once its blocks are, and is
// written then, once, in file order. Entries of blocks left out are VDI_UNALLOCATED. Nothing
// else of the output's front (header, bytes between the map and the data) is written.
int WriteBlocks(BlockWriter* w, uint32_t blocks, uint64_t mapOffset, uint64_t total,
                ProgressCallback callback, void* user);

// Writes blocks [from, to) of the source (whose blockMap holds those entries) with progress after
// each block. skip remembers the run of the source that holds nothing for this image (see
// Vdi_WriteBlock): start it as {0, 0, w->layerQueries} and hand it to every range of one walk.
int WriteBlockRange(BlockWriter* w, uint32_t from, uint32_t to, uint64_t total, WriterRun* skip,
                    ProgressCallback callback, void* user);

}  // namespace vdi_internal
