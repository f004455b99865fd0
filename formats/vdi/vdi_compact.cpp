// VDI compaction: an open VDI image rewritten through a temporary file beside it with only the
// blocks that hold something, then committed in its place or discarded.
#include "formats/vdi/vdi.h"

#include <cstring>
#include <new>

#include "disk/layer_walk.h"
#include "disk/stored_reads.h"
#include "disk/writer_kit.h"
#include "formats/compact_output.h"
#include "formats/in_place_image.h"
#include "formats/vdi/vdi_internal.h"
#include "foundation/path.h"
#include "foundation/platform.h"
#include "foundation/random_id.h"
#include "foundation/refusal.h"
#include "foundation/write_kit.h"
#include "volume/used_map.h"

using namespace vdi_internal;

namespace {

// The chain's files, nearest first, for the choice of temporary and backup names.
struct ChainFiles {
    const char* paths[VDI_MAX_PARENTS + 1];
    uint32_t count;
};

void CollectChainFiles(const VdiImage* image, ChainFiles* chain)
{
    chain->count = 0;
    for (const VdiImage* i = image; i != nullptr && chain->count < VDI_MAX_PARENTS + 1;
         i = i->parent)
        chain->paths[chain->count++] = i->path;
}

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
    ChainFiles chain;
    CollectChainFiles(image, &chain);
    rc = OutputEntry_ChooseNames(op, &output->entry, path, CompactSuffix(),
                                 Path_DeleteSuffix(TEXT_ENC_UTF8), chain.paths, chain.count);
    if (rc != DISK_OK) return rc;
    const char* tempPath = reinterpret_cast<const char*>(output->entry.tempPath.data);

    VdiHeader h = image->header;
    const uint32_t blocks = h.blocks;
    uint8_t* front = static_cast<uint8_t*>(Mem_Alloc(h.dataOffset));
    uint8_t* block = static_cast<uint8_t*>(Mem_Alloc(h.blockSize));
    // The new map is built in host order in an array of its own: the file's map may start at any
    // offset, so it is stored into the front buffer entry by entry at the end.
    uint32_t* blockMap = static_cast<uint32_t*>(Mem_Alloc(blocks != 0 ? blocks * 4u : 4u));
    if (front == nullptr || block == nullptr || blockMap == nullptr) {
        Mem_Free(front);
        Mem_Free(block);
        Mem_Free(blockMap);
        return DISK_ERR_NOMEM;
    }
    std::memset(front, 0, h.dataOffset);
    for (uint32_t i = 0; i < blocks; i++) blockMap[i] = VDI_UNALLOCATED;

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
    if (rc == DISK_OK) {
        output->armed = true;
        rc = WriteZeros(out, 0, h.dataOffset);
    }
    if (rc == DISK_OK) {
        BlockWriter w = {out,
                         source,
                         map,
                         block,
                         blockMap,
                         0,
                         h.blockSize,
                         0,
                         h.dataOffset,
                         false,
                         Vdi_HasParent(image)};
        rc = WriteBlocks(&w, blocks, Geometry_GetTotalSectors(&image->geometry), callback, user);
        if (rc == DISK_OK) {
            const uint32_t frontBytes = h.dataOffset;
            h.blocksAllocated = w.allocated;
            // The result is sparse: a fixed image becomes a dynamic one.
            if (h.imageType == VDI_TYPE_FIXED) h.imageType = VDI_TYPE_DYNAMIC;
            HeaderToDisk(&h);
            std::memcpy(front, &h, sizeof(h));
            for (uint32_t i = 0; i < blocks; i++)
                Bytes_StoreLe32(front + h.blockMapOffset + 4ull * i, blockMap[i]);
            if (!Stream_WriteAt(out, 0, frontBytes, front)) rc = DISK_ERR_WRITE;
        }
    }
    rc = WriteKit_CloseOutput(out, preallocate, rc);
    Mem_Free(front);
    Mem_Free(block);
    Mem_Free(blockMap);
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
