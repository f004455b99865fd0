// VDI compaction: an open VDI image rewritten through a temporary file beside it with only the
// blocks that hold something, then committed in its place or discarded.
#include "formats/vdi/vdi.h"

#include <cstring>
#include <new>

#include "disk/layer_walk.h"
#include "disk/stored_reads.h"
#include "disk/writer_kit.h"
#include "formats/compact_output.h"
#include "formats/vdi/vdi_internal.h"
#include "foundation/path.h"
#include "foundation/platform.h"
#include "foundation/random_id.h"
#include "foundation/refusal.h"
#include "foundation/write_kit.h"
#include "volume/used_map.h"

using namespace vdi_internal;

namespace {

TextView CompactSuffix() { return Path_CompactSuffix(); }

}  // namespace

// DISK_ERR_FORMAT when two map entries name the same stored block. One bit per stored block
// (at most blocks / 8 bytes, the reader bounds every entry by the allocated count).
static int Vdi_CheckBlockMapUnshared(const VdiImage* image)
{
    const uint32_t allocated = image->header.blocksAllocated;
    uint8_t* seen = static_cast<uint8_t*>(Mem_Alloc(allocated / 8 + 1));
    if (seen == nullptr) return DISK_ERR_NOMEM;
    std::memset(seen, 0, allocated / 8 + 1);
    int rc = DISK_OK;
    for (uint32_t i = 0; i < image->header.blocks && rc == DISK_OK; i++) {
        const uint32_t entry = image->blockMap[i];
        if (entry > VDI_LAST_STORED_ENTRY) continue;
        if (entry >= allocated) {
            rc = Refusal_Record("VDI block map: entry points past the end of the file");
        } else {
            const uint8_t bit = static_cast<uint8_t>(1u << (entry & 7));
            if ((seen[entry >> 3] & bit) != 0)
                rc = Refusal_Record("VDI block map: two entries share a stored block");
            seen[entry >> 3] |= bit;
        }
    }
    Mem_Free(seen);
    return rc;
}

int Vdi_Compact(InPlaceOp* op, const char* path, const DiskHandle* source, UsedSectorMap* map,
                OutputFile* output, bool preallocate, ProgressCallback callback, void* user)
{
    int rc = DISK_OK;
    VdiImage* image =
        CompactOutput_BeginImage<VdiImage>(op, path, source, output, DISK_KIND_VDI, true, &rc);
    if (image == nullptr) return rc;
    // A map whose entries share a stored block would have each of them stored on its own:
    // refused before anything is written.
    rc = Vdi_CheckBlockMapUnshared(image);
    if (rc != DISK_OK) return rc;
    // The chain's files, none of which may take the temporary or the backup name.
    rc = CompactOutput_ChooseNames(op, output, path, CompactSuffix(), Disk_GetKind(source),
                                   Disk_GetObject(source));
    if (rc != DISK_OK) return rc;
    const char* tempPath = reinterpret_cast<const char*>(output->entry.tempPath.data);

    VdiHeader h = image->header;
    // The new file keeps the source's layout: the header, the map at the same offset and the
    // data from the same offset. The blocks and the map (a window at a time) are written first,
    // the header last: until then the file starts with a hole that reads as zeros, so that an
    // output left by a failure is not taken for an image. Nothing else of the front is written:
    // unwritten bytes (between the header and the map, between the map and the data) are holes
    // that read as zeros.
    uint8_t* block = static_cast<uint8_t*>(Mem_Alloc(h.blockSize));
    if (block == nullptr) return DISK_ERR_NOMEM;

    ByteStream* out = nullptr;
    uint64_t sourceSize = 0;
    if (preallocate) {
        if (!Stream_GetSize(image->stream, &sourceSize))
            rc = DISK_ERR_SIZE;
        else if (!Stream_CreatePreallocated(tempPath, sourceSize, &out))
            rc = DISK_ERR_CREATE;
    } else if (!Stream_CreateFile(tempPath, &out)) {
        rc = DISK_ERR_CREATE;
    }
    BlockWriter w = {};
    w.out = out;
    w.source = source;
    w.map = map;
    w.block = block;
    w.blockBytes = h.blockSize;
    w.position = h.dataOffset;
    w.layerQueries = Vdi_HasParent(image);
    if (rc == DISK_OK) {
        output->armed = true;
        rc = WriteBlocks(&w, h.blocks, h.blockMapOffset, Geometry_GetTotalSectors(&image->geometry),
                         callback, user);
    }
    // Without stored blocks the file ends at the data offset: its last bytes before it that
    // neither the header nor the map holds are written as zeros to give the file its length.
    if (rc == DISK_OK && w.allocated == 0) {
        const uint64_t mapEnd = h.blockMapOffset + 4ull * h.blocks;
        uint64_t from = h.dataOffset > 512 ? h.dataOffset - 512 : 0;
        if (from < mapEnd) from = mapEnd;
        if (from < VDI_HEADER_BYTES) from = VDI_HEADER_BYTES;
        if (from < h.dataOffset) rc = WriteZeros(out, from, h.dataOffset - from);
    }
    if (rc == DISK_OK) {
        h.blocksAllocated = w.allocated;
        // The result is sparse: a fixed image becomes a dynamic one.
        if (h.imageType == VDI_TYPE_FIXED) h.imageType = VDI_TYPE_DYNAMIC;
        HeaderToDisk(&h);
        rc = WriteKit_WriteAt(out, 0, sizeof(h), &h);
    }
    rc = WriteKit_CloseOutput(out, preallocate, rc);
    Mem_Free(block);
    return rc;
}

int Vdi_CommitCompact(OutputFile* output, TextView suffix, uint32_t flags)
{
    return CompactOutput_Commit(output, suffix, flags);
}

int Vdi_DiscardCompact(OutputFile* output) { return CompactOutput_Discard(output); }

OutputFile* Vdi_AllocOutputFile()
{
    void* p = Mem_Alloc(sizeof(OutputFile));
    return p != nullptr ? new (p) OutputFile : nullptr;
}

void Vdi_InitOutputFile(OutputFile* output) { OutputFile_Init(output); }
