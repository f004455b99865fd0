// Parallels compaction: a single file or a "Compressed" data file rewritten through a temporary
// file with only the blocks that hold something.
#include "formats/parallels/parallels.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "disk/disk_open.h"
#include "disk/layer_walk.h"
#include "disk/stored_reads.h"
#include "disk/writer_kit.h"
#include "formats/compact_output.h"
#include "formats/parallels/parallels_internal.h"
#include "foundation/path.h"
#include "foundation/platform.h"
#include "foundation/refusal.h"
#include "foundation/work_pool.h"
#include "foundation/write_kit.h"
#include "volume/used_map.h"

using namespace parallels_internal;

namespace {

// DISK_ERR_FORMAT when two present entries of a table of `entries` place their blocks
// (`unitsPerBlock` table units from the entry's) over each other: compaction would store each of
// them on its own. lookup(index, uint32_t* entry) -> result code gives the entries, of which at
// most `present` are non-zero. The present entries are sorted in a copy (O(n log n) time, 4
// bytes per present entry).
template <typename Lookup>
int Parallels_CheckBlockTable(uint32_t entries, uint32_t present, uint32_t unitsPerBlock,
                              Lookup lookup)
{
    uint32_t* sorted = static_cast<uint32_t*>(Mem_Alloc(present != 0 ? present * 4ull : 4));
    if (sorted == nullptr) return DISK_ERR_NOMEM;
    uint32_t n = 0;
    int rc = DISK_OK;
    for (uint32_t i = 0; i < entries && rc == DISK_OK; i++) {
        uint32_t e = 0;
        rc = lookup(i, &e);
        if (rc != DISK_OK || e == 0) continue;
        if (n == present)
            rc = Refusal_Record("Parallels block table: more blocks than when the file was opened");
        else
            sorted[n++] = e;
    }
    if (rc == DISK_OK) std::sort(sorted, sorted + n);
    for (uint32_t i = 1; i < n && rc == DISK_OK; i++) {
        if (static_cast<uint64_t>(sorted[i]) - sorted[i - 1] < unitsPerBlock)
            rc = Refusal_Record("Parallels block table: two entries share a block");
    }
    Mem_Free(sorted);
    return rc;
}

}  // namespace

int Parallels_Compact(InPlaceOp* op, const char* path, const DiskHandle* source, UsedSectorMap* map,
                      OutputFile* output, bool preallocate, ProgressCallback callback, void* user)
{
    int rc = DISK_OK;
    ParallelsImage* image = CompactOutput_BeginImage<ParallelsImage>(op, path, source, output, DISK_KIND_PARALLELS, false, &rc);
    if (image == nullptr) return rc;
    // Entries sharing a block are refused before anything is written.
    // Entries count sectors, or whole blocks in the extended layout: a block spans this many.
    rc = Parallels_CheckBlockTable(image->entries, image->allocated,
                                   image->sectorsPerBlock / image->unit, CachedTable{image});
    if (rc != DISK_OK) return rc;
    rc = CompactOutput_ChooseNames(op, output, path, Path_CompactSuffix(), Disk_GetKind(source),
                                   Disk_GetObject(source));
    if (rc != DISK_OK) return rc;
    const char* temp = reinterpret_cast<const char*>(output->entry.tempPath.data);
    const uint32_t spb = image->sectorsPerBlock;
    const uint64_t total = Geometry_GetTotalSectors(&image->geometry);
    const uint32_t entries = image->entries;
    const bool extended = image->extended;
    const uint64_t dataStart = extended ? image->dataStart * 512 : DataStartBytes(entries);

    uint8_t raw[64];
    if (!Stream_ReadAt(image->stream, 0, 64, raw)) return DISK_ERR_READ;
    if (extended) {
        // The new file is closed cleanly and has no header extension: the extension describes
        // the old file, and its block is not copied.
        std::memset(raw + 44, 0, 4);
        std::memset(raw + 56, 0, 8);
    }
    BlockWriter w;
    rc = BlockWriter_Init(&w, entries, nullptr);
    if (rc != DISK_OK) return rc;
    ByteStream* out = nullptr;
    uint64_t sourceSize = 0;
    if (preallocate) {
        if (!Stream_GetSize(image->stream, &sourceSize) ||
            !Stream_CreatePreallocated(temp, sourceSize, &out)) {
            BlockWriter_Free(&w);
            return DISK_ERR_SIZE;
        }
    } else if (!Stream_CreateWriteOnly(temp, 0, false, &out)) {
        BlockWriter_Free(&w);
        return DISK_ERR_CREATE;
    }
    output->armed = true;
    w.out = out;
    w.source = source;
    w.map = map;
    w.spb = spb;
    // Extended entries count whole blocks: the blocks start on a block boundary.
    w.position = extended ? (dataStart / 512 + spb - 1) / spb * spb : dataStart / 512;
    w.unit = image->unit;
    // The image is its own source: its absent blocks are zeros.
    w.present = image;
    w.callback = callback;
    w.user = user;
    w.total = total;
    // The header (the source's 64 bytes) goes last. The file reaches stable storage when the
    // commit syncs it, before it takes the image's name.
    rc = Report(&w, 0);
    if (rc == DISK_OK) rc = WriteBlocks(&w, 0, total);
    if (rc == DISK_OK) rc = FinishTable(&w, dataStart, extended ? 0 : 0xFF);
    if (rc == DISK_OK) rc = WriteKit_WriteAt(out, 0, 64, raw);
    rc = WriteKit_CloseOutput(out, preallocate, rc);
    BlockWriter_Free(&w);
    return rc;
}

int Parallels_CommitCompact(OutputFile* output, TextView suffix, uint32_t flags)
{
    return CompactOutput_Commit(output, suffix, flags);
}

int Parallels_DiscardCompact(OutputFile* output) { return CompactOutput_Discard(output); }

int ParallelsData_Compact(ParallelsDataFile* file, const char* tempPath, const DiskHandle* source,
                          UsedSectorMap* map, bool preallocate, ProgressCallback callback,
                          void* user, uint64_t diskTotal, bool keepAllocation)
{
    return ParallelsData_CompactShared(file, tempPath, source, map, preallocate, callback, user,
                                       diskTotal, keepAllocation, nullptr);
}

int ParallelsData_CompactShared(ParallelsDataFile* file, const char* tempPath,
                                const DiskHandle* source, UsedSectorMap* map, bool preallocate,
                                ProgressCallback callback, void* user, uint64_t diskTotal,
                                bool keepAllocation, ParallelsWriteShare* share)
{
    if (file == nullptr || file->stream == nullptr || tempPath == nullptr || source == nullptr)
        return DISK_ERR_ARG;
    // Entries sharing a block are refused before the temporary file is created.
    const int shared =
        Parallels_CheckBlockTable(file->entries, file->entries, file->sectorsPerBlock,
                                  LoadedTable{file->table, file->entries});
    if (shared != DISK_OK) return shared;
    ByteStream* out = nullptr;
    uint64_t size = 0;
    if (preallocate) {
        if (!Stream_GetSize(file->stream, &size) ||
            !Stream_CreatePreallocated(tempPath, size, &out))
            return DISK_ERR_SIZE;
    } else if (!Stream_CreateWriteOnly(tempPath, 0, false, &out)) {
        return DISK_ERR_CREATE;
    }
    // The header is kept as it is, its data start included. The file reaches stable storage
    // when the commit syncs it, before it takes the data file's place.
    int rc =
        WriteDataBody(out, &file->header, source, map, file->firstSector, file->header.totalSectors,
                      file->base, callback, user, diskTotal, keepAllocation, share);
    return WriteKit_CloseOutput(out, preallocate, rc);
}
