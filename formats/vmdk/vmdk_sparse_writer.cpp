// The sparse VMDK extent writers: new extents from a source disk (plain or compressed grains,
// grains compressed on worker threads), compaction of an extent and its rewrite in place.
#include "formats/vmdk/vmdk_sparse.h"

#include <memory>
#include <new>
#include <vector>
#include <cstring>

#include "disk/layer_walk.h"
#include "disk/writer_kit.h"
#include "formats/vmdk/vmdk_sparse_internal.h"
#include "foundation/path.h"
#include "foundation/platform.h"
#include "foundation/refusal.h"
#include "foundation/result_codes.h"
#include "foundation/work_pool.h"
#include "foundation/write_kit.h"
#include "foundation/zlib_stream.h"
#include "volume/used_map.h"

using namespace vmdk_sparse;

namespace {

const uint32_t kZeroChunk = 0x10000;

void MarkerToDisk(uint8_t* sector, uint64_t value, uint32_t size, uint32_t type)
{
    std::memset(sector, 0, kSector);
    Bytes_StoreLe64(sector, value);
    Bytes_StoreLe32(sector + 8, size);
    Bytes_StoreLe32(sector + 12, type);
}

// Whether any bit of a used-sector bitmap of count bits is set.
bool AnyBitSet(const uint8_t* bits, uint32_t count)
{
    uint32_t whole = count / 8;
    for (uint32_t i = 0; i < whole; ++i)
        if (bits[i]) return true;
    uint32_t rest = count % 8;
    return rest && (bits[whole] & ((1u << rest) - 1)) != 0;
}

// Whether the map marks any sector of [first, first + count) used. count <= 0x10000.
int MapHasUsed(UsedSectorMap* map, uint64_t first, uint32_t count, bool* used)
{
    uint8_t bits[0x10000 / 8];
    int r = UsedMap_GetUsedBits(map, first, static_cast<int32_t>(count), bits);
    if (r != DISK_OK) return r;
    *used = AnyBitSet(bits, count);
    return DISK_OK;
}

inline bool Report(ProgressCallback progress, void* user, uint64_t done, uint64_t total)
{
    return WriteKit_Progress(progress, user, done, total);
}

}  // namespace

// ---- Writers ----------------------------------------------------------------------------------------------

namespace {

// One output extent being written: the plan, the output stream and the running state.
// Bytes of source grains read and handled together.
const uint32_t kBatchBytes = 0x200000;

struct ExtentWriter {
    ByteStream* out;
    VmdkSparseHeader header;  // the output header (gdOffset all ones for stream layout)
    VmdkGrainLayout layout;
    bool compressed;
    bool stream;
    uint32_t setCount;
    uint64_t sets[3];     // sector of each table set (directory then tables)
    uint64_t nextSector;  // next free sector for grains and stream tables
    uint32_t* gd;         // stream layout: the directory being built (tableCount entries)
    uint32_t* gt;         // the table being built
    uint8_t* grain;       // one grain read from the source
    uint8_t* batch;       // batchGrains grains read from the source
    uint32_t batchGrains;
    uint32_t workers;     // compressing threads (compressed layouts)
    z_stream* zlibs;      // one deflate stream per worker
    WorkPool* pool;       // the compressing threads; one slot per grain of a batch
    uint32_t* slotGrain;  // per slot: the batch grain it compresses
    uint32_t batchTable;  // the table and first grain of the batch being compressed
    uint32_t batchFirst;
    uint8_t* packed;        // batchGrains compressed grains of 2 x grain bytes each
    uint32_t* packedBytes;  // sectors-padded length of each compressed grain
    uint8_t* sector;        // one sector of work space
    const DiskHandle* source;
    UsedSectorMap* map;
    bool layerQuery;
    uint64_t firstSourceSector;
    uint32_t sectors;  // sectors taken from the source
    ProgressCallback progress;
    void* user;
    uint64_t total;
};

void Writer_Init(ExtentWriter* w) { std::memset(static_cast<void*>(w), 0, sizeof *w); }

void Writer_Free(ExtentWriter* w)
{
    WorkPool_Free(w->pool);
    w->pool = nullptr;
    Mem_Free(w->slotGrain);
    w->slotGrain = nullptr;
    if (w->layout.zlib) {
        deflateEnd(w->layout.zlib);
        Mem_Free(w->layout.zlib);
    }
    Mem_Free(w->layout.compressedOutput);
    Mem_Free(w->gd);
    Mem_Free(w->gt);
    Mem_Free(w->grain);
    Mem_Free(w->sector);
    if (w->zlibs) {
        for (uint32_t i = 0; i < w->workers; ++i) deflateEnd(&w->zlibs[i]);
        Mem_Free(w->zlibs);
    }
    Mem_Free(w->batch);
    Mem_Free(w->packed);
    Mem_Free(w->packedBytes);
    w->zlibs = nullptr;
    w->batch = w->packed = nullptr;
    w->packedBytes = nullptr;
    w->layout.zlib = nullptr;
    w->layout.compressedOutput = nullptr;
    w->gd = w->gt = nullptr;
    w->grain = w->sector = nullptr;
}

// Fills the layout from the header and checks that the table sets fit their places.
int Writer_Plan(ExtentWriter* w, bool addThirdSet)
{
    const VmdkSparseHeader& h = w->header;
    const char* fault = GrainSizeFault(h.grainSize);
    if (fault != nullptr) return Refusal_Record(fault);
    VmdkGrainLayout& L = w->layout;
    L.grainSectors = static_cast<uint32_t>(h.grainSize);
    L.grainBytes = L.grainSectors * kSector;
    L.sectorsPerTable = VMDK_GT_ENTRIES * L.grainSectors;
    // The tables cover the extent's sectors, whatever the header's capacity says.
    uint64_t tables =
        (static_cast<uint64_t>(w->sectors) + L.sectorsPerTable - 1) / L.sectorsPerTable;
    if (h.capacity < w->sectors)
        return Refusal_Record("VMDK sparse header: capacity smaller than the extent");
    if (tables > 0x800000) return Refusal_Record("VMDK sparse header: too many grain tables");
    L.tableCount = static_cast<uint32_t>(tables);
    L.gdSectors = (L.tableCount + kGdEntriesPerSector - 1) / kGdEntriesPerSector;
    L.tableSectors = VMDK_GT_SECTORS;
    L.step = L.grainSectors;
    L.thirdSetSector = 0;
    w->setCount = 0;
    if (w->stream) {
        w->nextSector = h.overHead;
        return DISK_OK;
    }
    uint64_t setSectors = L.gdSectors + static_cast<uint64_t>(VMDK_GT_SECTORS) * L.tableCount;
    uint64_t reserved = 1 + (h.descriptorOffset ? h.descriptorSize : 0);
    if (h.rgdOffset != 0) w->sets[w->setCount++] = h.rgdOffset;
    w->sets[w->setCount++] = h.gdOffset;
    if (addThirdSet && h.rgdOffset == 0 && h.gdOffset <= h.overHead &&
        h.overHead - h.gdOffset >= 2 * setSectors) {
        L.thirdSetSector = h.gdOffset + setSectors;
        w->sets[w->setCount++] = L.thirdSetSector;
    }
    // Every set lies after the header and descriptor, before overHead, apart from the others.
    for (uint32_t i = 0; i < w->setCount; ++i) {
        uint64_t start = w->sets[i];
        if (start < reserved || start > h.overHead || h.overHead - start < setSectors)
            return Refusal_Record("VMDK sparse header: grain tables do not fit before the grains");
        for (uint32_t j = 0; j < i; ++j) {
            uint64_t other = w->sets[j];
            if (start < other + setSectors && other < start + setSectors)
                return Refusal_Record("VMDK sparse header: grain directories overlap");
        }
    }
    uint64_t first = (h.overHead + L.grainSectors - 1) / L.grainSectors * L.grainSectors;
    w->nextSector = first;
    return DISK_OK;
}

int Writer_CompressTask(void* context, uint32_t worker, uint32_t slot);

int Writer_Allocate(ExtentWriter* w)
{
    VmdkGrainLayout& L = w->layout;
    w->gt = static_cast<uint32_t*>(Mem_Alloc(VMDK_GT_ENTRIES * 4));
    w->sector = static_cast<uint8_t*>(Mem_Alloc(kZeroChunk));
    if (!w->gt || !w->sector) return DISK_ERR_NOMEM;
    std::memset(w->sector, 0, kZeroChunk);
    if (w->stream) {
        w->gd = static_cast<uint32_t*>(Mem_Alloc(L.gdSectors * kSector));
        if (!w->gd) return DISK_ERR_NOMEM;
        std::memset(w->gd, 0, L.gdSectors * kSector);
    }
    // Grains are read in batches of at most kBatchBytes (at least one grain); compressed
    // grains of a batch are compressed by the workers together.
    w->batchGrains = L.grainBytes >= kBatchBytes ? 1 : kBatchBytes / L.grainBytes;
    w->workers = 1;
    if (w->compressed) {
        w->workers = WorkPool_DefaultWorkers();
        if (w->batchGrains < w->workers) w->batchGrains = w->workers;
    }
    w->batch = static_cast<uint8_t*>(Mem_Alloc(w->batchGrains * L.grainBytes));
    if (!w->batch) return DISK_ERR_NOMEM;
    if (w->compressed) {
        w->packed = static_cast<uint8_t*>(Mem_Alloc(w->batchGrains * 2 * L.grainBytes));
        w->packedBytes = static_cast<uint32_t*>(Mem_Alloc(w->batchGrains * 4));
        w->zlibs =
            static_cast<z_stream*>(Mem_Alloc(w->workers * static_cast<uint32_t>(sizeof(z_stream))));
        if (!w->packed || !w->packedBytes || !w->zlibs) return DISK_ERR_NOMEM;
        for (uint32_t i = 0; i < w->workers; ++i) {
            Zlib_InitStream(&w->zlibs[i]);
            if (deflateInit(&w->zlibs[i], 1) != Z_OK) {
                for (uint32_t j = 0; j < i; ++j) deflateEnd(&w->zlibs[j]);
                Mem_Free(w->zlibs);
                w->zlibs = nullptr;
                return DISK_ERR_NOMEM;
            }
        }
        w->slotGrain = static_cast<uint32_t*>(Mem_Alloc(w->batchGrains * 4));
        if (!w->slotGrain) return DISK_ERR_NOMEM;
        w->pool = WorkPool_Create(w->workers, w->batchGrains, Writer_CompressTask, w);
        if (!w->pool) return DISK_ERR_NOMEM;
    }
    return DISK_OK;
}

inline int WriteAt(ExtentWriter* w, uint64_t sector, uint32_t bytes, const void* data)
{
    return Stream_WriteAt(w->out, sector * kSector, bytes, data) ? DISK_OK : DISK_ERR_WRITE;
}

// Descriptor (descriptorBytes of text, zero-padded to descriptorSize sectors), the directories
// of the table sets, and the end of the area before the first grain. The header sector stays a
// hole (zeros) until Writer_WriteHeader, the last write of an extent.
int Writer_WritePreamble(ExtentWriter* w, const uint8_t* descriptor, uint32_t descriptorBytes)
{
    uint8_t* s = w->sector;
    int r = DISK_OK;
    std::memset(s, 0, kSector);
    uint32_t descSectors =
        w->header.descriptorOffset ? static_cast<uint32_t>(w->header.descriptorSize) : 0;
    for (uint32_t i = 0; i < descSectors; ++i) {
        std::memset(s, 0, kSector);
        uint32_t from = i * kSector;
        if (descriptor && from < descriptorBytes)
            std::memcpy(s, descriptor + from, MinU32(kSector, descriptorBytes - from));
        r = WriteAt(w, 1 + i, kSector, s);
        if (r != DISK_OK) return r;
    }
    std::memset(s, 0, kSector);
    const VmdkGrainLayout& L = w->layout;
    for (uint32_t set = 0; set < w->setCount; ++set) {
        // Directory entries point at the set's tables, which follow the directory.
        uint64_t tableBase = w->sets[set] + L.gdSectors;
        for (uint32_t d = 0; d < L.gdSectors; ++d) {
            std::memset(s, 0, kSector);
            for (uint32_t i = 0; i < kGdEntriesPerSector; ++i) {
                uint64_t k = static_cast<uint64_t>(d) * kGdEntriesPerSector + i;
                if (k >= L.tableCount) break;
                uint64_t at = tableBase + VMDK_GT_SECTORS * k;
                if (at > 0xFFFFFFFFu) return DISK_ERR_ARG;
                Bytes_StoreLe32(s + 4 * i, static_cast<uint32_t>(at));
            }
            r = WriteAt(w, w->sets[set] + d, kSector, s);
            if (r != DISK_OK) return r;
        }
    }
    std::memset(s, 0, kSector);
    // The area before the first grain ends with a written sector, so that the file reaches it
    // even when no grain follows.
    uint64_t before = w->stream ? w->header.overHead : w->nextSector;
    if (before > 1 + descSectors) {
        r = WriteAt(w, before - 1, kSector, s);
        if (r != DISK_OK) return r;
    }
    return DISK_OK;
}

// Compresses one grain into out (marker, deflate stream, zeros up to a whole sector) and
// answers the padded length in *bytes. The same grain gives the same bytes on every stream.
int CompressGrain(z_stream* z, const uint8_t* grain, uint32_t grainBytes, uint64_t lba,
                  uint8_t* out, uint32_t* bytes)
{
    if (deflateReset(z) != Z_OK) return DISK_ERR_READ;
    z->next_in = const_cast<Bytef*>(grain);
    z->avail_in = grainBytes;
    z->next_out = out + VMDK_GRAIN_MARKER_BYTES;
    z->avail_out = 2 * grainBytes - VMDK_GRAIN_MARKER_BYTES;
    int ret = deflate(z, Z_FINISH);
    if (ret == Z_OK) return DISK_ERR_ARG;
    if (ret != Z_STREAM_END) return DISK_ERR_READ;
    uint32_t produced = static_cast<uint32_t>(z->total_out);
    Bytes_StoreLe64(out, lba);
    Bytes_StoreLe32(out + 8, produced);
    uint32_t used = VMDK_GRAIN_MARKER_BYTES + produced;
    uint32_t padded = (used + kSector - 1) / kSector * kSector;
    std::memset(out + used, 0, padded - used);
    *bytes = padded;
    return DISK_OK;
}

// Appends a grain already compressed (padded bytes at out) as the k-th table's g-th entry.
int Writer_AppendPacked(ExtentWriter* w, uint32_t g, const uint8_t* out, uint32_t padded)
{
    uint64_t at = w->nextSector;
    uint64_t sectors = padded / kSector;
    if (at + sectors > 0xFFFFFFFFu) return DISK_ERR_ARG;
    int r = WriteAt(w, at, padded, out);
    if (r != DISK_OK) return r;
    w->gt[g] = static_cast<uint32_t>(at);
    w->nextSector = at + sectors;
    return DISK_OK;
}

// Writes the finished table k: into every set, or (stream layout) behind a table marker.
int Writer_WriteTable(ExtentWriter* w, uint32_t table, bool any)
{
    // A table without grains is not written: the stream layout leaves it out, and in the
    // sets' tables it lies in bytes of a new file never written, a hole that reads as the
    // zeros it holds.
    if (!any) return DISK_OK;
    const uint32_t tableBytes = VMDK_GT_ENTRIES * 4;
    uint8_t raw[VMDK_GT_ENTRIES * 4];
    for (uint32_t i = 0; i < VMDK_GT_ENTRIES; ++i) Bytes_StoreLe32(raw + 4 * i, w->gt[i]);
    if (w->stream) {
        uint64_t at = w->nextSector;
        if (at + 1 + VMDK_GT_SECTORS > 0xFFFFFFFFu) return DISK_ERR_ARG;
        MarkerToDisk(w->sector, VMDK_GT_SECTORS, 0, VMDK_MARKER_GT);
        int r = WriteAt(w, at, kSector, w->sector);
        if (r == DISK_OK) r = WriteAt(w, at + 1, tableBytes, raw);
        std::memset(w->sector, 0, kSector);
        if (r != DISK_OK) return r;
        w->gd[table] = static_cast<uint32_t>(at + 1);
        w->nextSector = at + 1 + VMDK_GT_SECTORS;
        return DISK_OK;
    }
    for (uint32_t set = 0; set < w->setCount; ++set) {
        uint64_t at =
            w->sets[set] + w->layout.gdSectors + static_cast<uint64_t>(VMDK_GT_SECTORS) * table;
        int r = WriteAt(w, at, tableBytes, raw);
        if (r != DISK_OK) return r;
    }
    return DISK_OK;
}

// Whether a source range holds nothing to store: the per-layer query, or the map and the data.
int Writer_RangeIsEmpty(ExtentWriter* w, uint64_t first, uint32_t count, bool* empty)
{
    if (w->layerQuery) return Disk_IsRangeUnallocated(w->source, w->map, first, count, empty);
    // A range the source holds as a hole reads as zeros: there is nothing to ask the map.
    bool known = false;
    if (Disk_IsRangeKnownZero(w->source, first, count, &known) == DISK_OK && known) {
        *empty = true;
        return DISK_OK;
    }
    if (!w->map) {
        *empty = false;
        return DISK_OK;
    }
    // Used bits are fetched in pieces of at most 0x10000 sectors.
    uint32_t done = 0;
    while (done < count) {
        uint32_t piece = MinU32(count - done, 0x10000);
        bool used = false;
        int r = MapHasUsed(w->map, first + done, piece, &used);
        if (r != DISK_OK) return r;
        if (used) {
            *empty = false;
            return DISK_OK;
        }
        done += piece;
    }
    *empty = true;
    return DISK_OK;
}

// Compresses the batch grain that `slot` holds, with the worker's own deflate stream.
int Writer_CompressTask(void* context, uint32_t worker, uint32_t slot)
{
    ExtentWriter* w = static_cast<ExtentWriter*>(context);
    const VmdkGrainLayout& L = w->layout;
    const uint32_t i = w->slotGrain[slot];
    uint64_t lba = (static_cast<uint64_t>(w->batchTable) * VMDK_GT_ENTRIES + w->batchFirst + i) *
                   L.grainSectors;
    return CompressGrain(&w->zlibs[worker], w->batch + static_cast<size_t>(i) * L.grainBytes,
                         L.grainBytes, lba, w->packed + static_cast<size_t>(i) * 2 * L.grainBytes,
                         &w->packedBytes[i]);
}

// Compresses grains [0, count) of the batch whose keep flag is set on the worker pool; answers
// the first failure.
int Writer_CompressBatch(ExtentWriter* w, uint32_t table, uint32_t firstGrain, uint32_t count,
                         const bool* keep)
{
    w->batchTable = table;
    w->batchFirst = firstGrain;
    int first = DISK_OK;
    uint32_t i = 0;
    while (i < count || WorkPool_Pending(w->pool) > 0) {
        if (i < count && !WorkPool_IsFull(w->pool)) {
            if (keep[i]) {
                w->slotGrain[WorkPool_NextSlot(w->pool)] = i;
                WorkPool_Submit(w->pool);
            }
            ++i;
            continue;
        }
        uint32_t slot = 0;
        int r = DISK_OK;
        WorkPool_Take(w->pool, &slot, &r);
        if (r != DISK_OK && first == DISK_OK) first = r;
    }
    return first;
}

// Copies the table ranges of the source into the output: per table, grains that hold data.
// Grains that may hold data are read in batches (one read per run of neighbouring grains),
// tested for data from the same buffer, compressed by the workers, and appended in order.
int Writer_CopyBody(ExtentWriter* w)
{
    const VmdkGrainLayout& L = w->layout;
    std::vector<bool> candidate(VMDK_GT_ENTRIES);
    std::unique_ptr<bool[]> keep(new (std::nothrow) bool[w->batchGrains]);
    if (!keep) return DISK_ERR_NOMEM;
    uint32_t done = 0;
    // The table under construction; cleared again only after a table that had grains.
    std::memset(w->gt, 0, VMDK_GT_ENTRIES * 4);
    for (uint32_t table = 0; table < L.tableCount; ++table) {
        bool any = false;
        uint32_t tableSectors =
            done < w->sectors ? MinU32(w->sectors - done, L.sectorsPerTable) : 0;
        bool tableEmpty = tableSectors == 0;
        if (!tableEmpty) {
            int r = Writer_RangeIsEmpty(w, w->firstSourceSector + done, tableSectors, &tableEmpty);
            if (r != DISK_OK) return r;
        }
        if (!tableEmpty) {
            const uint32_t grains = (tableSectors + L.grainSectors - 1) / L.grainSectors;
            for (uint32_t g = 0; g < grains; ++g) {
                uint32_t n = MinU32(L.grainSectors, tableSectors - g * L.grainSectors);
                bool grainEmpty = false;
                int r = Writer_RangeIsEmpty(w, w->firstSourceSector + done + g * L.grainSectors, n,
                                            &grainEmpty);
                if (r != DISK_OK) return r;
                candidate[g] = !grainEmpty;
            }
            for (uint32_t g = 0; g < grains;) {
                // A batch: up to batchGrains grains from g; candidates neighbouring each other
                // are read together.
                const uint32_t count = MinU32(w->batchGrains, grains - g);
                for (uint32_t i = 0; i < count;) {
                    if (!candidate[g + i]) {
                        keep[i++] = false;
                        continue;
                    }
                    uint32_t j = i + 1;
                    while (j < count && candidate[g + j]) ++j;
                    uint32_t inTable = (g + i) * L.grainSectors;
                    uint32_t n = MinU32((j - i) * L.grainSectors, tableSectors - inTable);
                    uint64_t src = w->firstSourceSector + done + inTable;
                    uint8_t* at = w->batch + static_cast<size_t>(i) * L.grainBytes;
                    // One read of the run's used sectors serves the zero test and the copy;
                    // sectors known to be zeros or free by the map are not read.
                    WriterPiece piece;
                    int r = WriterKit_ReadPiece(w->source, w->map, src, n, at, &piece);
                    if (r != DISK_OK) return r;
                    if (piece.data == nullptr && w->layerQuery)
                        std::memset(at, 0, static_cast<size_t>(n) * kSector);
                    if (n < (j - i) * L.grainSectors)
                        std::memset(at + static_cast<size_t>(n) * kSector, 0,
                                    static_cast<size_t>((j - i) * L.grainSectors - n) * kSector);
                    for (uint32_t k = i; k < j; ++k) {
                        uint32_t kIn = (g + k) * L.grainSectors;
                        uint32_t kn = MinU32(L.grainSectors, tableSectors - kIn);
                        // A layer keeps what it stores; a source grain of zeros is not stored.
                        keep[k] = w->layerQuery ||
                                  (!piece.zero &&
                                   !Mem_IsZero(w->batch + static_cast<size_t>(k) * L.grainBytes,
                                               kn * kSector));
                    }
                    i = j;
                }
                if (w->compressed) {
                    int r = Writer_CompressBatch(w, table, g, count, keep.get());
                    if (r != DISK_OK) return r;
                }
                for (uint32_t i = 0; i < count; ++i) {
                    uint32_t inTable = (g + i) * L.grainSectors;
                    uint32_t n = MinU32(L.grainSectors, tableSectors - inTable);
                    if (keep[i]) {
                        int r;
                        if (w->compressed) {
                            r = Writer_AppendPacked(
                                w, g + i, w->packed + static_cast<size_t>(i) * 2 * L.grainBytes,
                                w->packedBytes[i]);
                        } else {
                            uint64_t at = w->nextSector;
                            r = at + L.grainSectors > 0xFFFFFFFFu
                                    ? DISK_ERR_ARG
                                    : WriteAt(w, at, L.grainBytes,
                                              w->batch + static_cast<size_t>(i) * L.grainBytes);
                            if (r == DISK_OK) {
                                w->gt[g + i] = static_cast<uint32_t>(at);
                                w->nextSector = at + L.grainSectors;
                            }
                        }
                        if (r != DISK_OK) return r;
                        any = true;
                    }
                    if (!Report(w->progress, w->user, w->firstSourceSector + done + inTable + n,
                                w->total))
                        return DISK_CANCELLED;
                }
                g += count;
            }
        }
        int r = Writer_WriteTable(w, table, any);
        if (r != DISK_OK) return r;
        if (any) std::memset(w->gt, 0, VMDK_GT_ENTRIES * 4);
        done += tableSectors;
        if (!Report(w->progress, w->user, w->firstSourceSector + done, w->total))
            return DISK_CANCELLED;
    }
    return DISK_OK;
}

// The end of the file: the stream layout's directory, footer and end-of-stream marker, or the
// end-of-stream sector of a compressed extent.
int Writer_Finish(ExtentWriter* w)
{
    uint8_t* s = w->sector;
    if (w->stream) {
        const VmdkGrainLayout& L = w->layout;
        uint64_t at = w->nextSector;
        MarkerToDisk(s, L.gdSectors, 0, VMDK_MARKER_GD);
        int r = WriteAt(w, at, kSector, s);
        if (r != DISK_OK) return r;
        uint64_t gdSector = at + 1;
        Bytes_HostToLeArray32(w->gd, L.gdSectors * kGdEntriesPerSector);
        r = WriteAt(w, gdSector, L.gdSectors * kSector, w->gd);
        if (r != DISK_OK) return r;
        at = gdSector + L.gdSectors;
        MarkerToDisk(s, 1, 0, VMDK_MARKER_FOOTER);
        r = WriteAt(w, at, kSector, s);
        if (r != DISK_OK) return r;
        VmdkSparseHeader footer = w->header;
        footer.gdOffset = gdSector;
        VmdkSparse_HeaderToDisk(&footer, s);
        r = WriteAt(w, at + 1, kSector, s);
        if (r != DISK_OK) return r;
        std::memset(s, 0, kSector);
        return WriteAt(w, at + 2, kSector, s);
    }
    if (w->compressed) {
        std::memset(s, 0, kSector);
        return WriteAt(w, w->nextSector, kSector, s);
    }
    return DISK_OK;
}

// The header sector, written once everything else is: an extent that was cancelled or failed
// has none and is not taken for one.
int Writer_WriteHeader(ExtentWriter* w)
{
    VmdkSparse_HeaderToDisk(&w->header, w->sector);
    int r = WriteAt(w, 0, kSector, w->sector);
    std::memset(w->sector, 0, kSector);
    return r;
}

int Writer_Run(ExtentWriter* w, const uint8_t* descriptor, uint32_t descriptorBytes)
{
    int r = Writer_Allocate(w);
    if (r == DISK_OK) r = Writer_WritePreamble(w, descriptor, descriptorBytes);
    if (r == DISK_OK) r = Writer_CopyBody(w);
    if (r == DISK_OK) r = Writer_Finish(w);
    if (r == DISK_OK) r = Writer_WriteHeader(w);
    return r;
}

// Fills a temp pair: final path, temporary path = final path + "_temp", or the first free
// numbered variant of it (an existing file is never written over).
int PrepareTempPair(InPlaceOp* op, OutputFile* temp, const char* path)
{
    OutputFile_Init(temp);
    if (op == nullptr) return DISK_ERR_ARG;  // new files are an operation's own
    TextView none = {nullptr, 0};
    return OutputEntry_ChooseNames(op, &temp->entry, path, Path_TempSuffix(TEXT_ENC_UTF8), none,
                                   nullptr, 0);
}

int CloseOutput(ByteStream* out, bool preallocated)
{
    return WriteKit_CloseOutput(out, preallocated, DISK_OK);
}

}  // namespace

void VmdkSparse_SetCompressionWorkers(uint32_t workers) { WorkPool_SetDefaultWorkers(workers); }

int VmdkSparse_Write(InPlaceOp* op, const char* path, const DiskHandle* source, UsedSectorMap* map,
                     OutputFile* temp, uint32_t descriptorSectors, const uint8_t* descriptor,
                     uint32_t hwVersionIndex, uint64_t firstSourceSector, uint32_t sectors,
                     bool layerQuery, bool compressed, bool streamOptimized,
                     ProgressCallback progress, void* user, uint64_t total, uint32_t grainSectors)
{
    if (temp) OutputFile_Init(temp);
    if (descriptorSectors > VMDK_MAX_DESCRIPTOR_SECTORS || (descriptorSectors && !descriptor))
        return DISK_ERR_ARG;
    ExtentWriter w;
    Writer_Init(&w);
    w.compressed = compressed || streamOptimized;
    w.stream = streamOptimized;
    w.source = source;
    w.map = map;
    w.layerQuery = layerQuery;
    w.firstSourceSector = firstSourceSector;
    w.sectors = sectors;
    w.progress = progress;
    w.user = user;
    w.total = total;
    VmdkSparse_BuildHeader(&w.header, sectors, descriptorSectors, hwVersionIndex, w.compressed,
                           streamOptimized, grainSectors);
    int r = Writer_Plan(&w, false);
    if (r != DISK_OK) return DISK_ERR_ARG;

    const char* outPath = path;
    if (temp) {
        r = PrepareTempPair(op, temp, path);
        if (r != DISK_OK) return r;
        outPath = reinterpret_cast<const char*>(temp->entry.tempPath.data);
    }
    if (!Stream_CreateWriteOnly(outPath, 0, false, &w.out)) return DISK_ERR_CREATE;
    if (temp) temp->armed = true;
    r = Writer_Run(&w, descriptor, descriptorSectors * kSector);
    int c = CloseOutput(w.out, false);
    if (r == DISK_OK) r = c;
    Writer_Free(&w);
    return r;
}

namespace {

int CopyFromExtent(VmdkSparseExtent* e, uint32_t bytes, uint8_t** out)
{
    uint8_t* block = static_cast<uint8_t*>(Mem_Alloc(bytes));
    if (!block) return DISK_ERR_NOMEM;
    if (!Stream_ReadAt(e->stream, 0, bytes, block)) {
        Mem_Free(block);
        return DISK_ERR_READ;
    }
    *out = block;
    return DISK_OK;
}

}  // namespace

int VmdkSparse_Compact(VmdkSparseExtent* extent, const char* outputPath, const DiskHandle* source,
                       UsedSectorMap* map, bool layerQuery, bool preallocated,
                       ProgressCallback progress, void* user, uint64_t total)
{
    if (!extent->stream) return DISK_ERR_ARG;
    if (VmdkSparse_IsCompressedOrStream(extent))
        return Refusal_Record("VMDK sparse extent: compressed grains cannot be compacted in place");
    ExtentWriter w;
    Writer_Init(&w);
    w.header = extent->header;
    w.source = source;
    w.map = map;
    w.layerQuery = layerQuery;
    w.firstSourceSector = extent->firstSector;
    w.sectors = extent->extentSectors;
    w.progress = progress;
    w.user = user;
    w.total = total;
    int r = Writer_Plan(&w, true);
    if (r != DISK_OK) return r;

    // The header and the embedded descriptor are kept byte for byte.
    uint32_t descSectors =
        extent->header.descriptorOffset ? static_cast<uint32_t>(extent->header.descriptorSize) : 0;
    uint32_t keepBytes = (descSectors + 1) * kSector;
    uint8_t* kept = nullptr;
    r = CopyFromExtent(extent, keepBytes, &kept);
    if (r != DISK_OK) return r;

    bool created = preallocated ? Stream_CreatePreallocated(outputPath, extent->fileSize, &w.out)
                                : Stream_CreateWriteOnly(outputPath, 0, false, &w.out);
    if (!created) {
        Mem_Free(kept);
        return DISK_ERR_CREATE;
    }
    r = Writer_Allocate(&w);
    if (r == DISK_OK) r = Writer_WritePreamble(&w, kept + kSector, keepBytes - kSector);
    if (r == DISK_OK) r = WriteAt(&w, 0, kSector, kept);
    if (r == DISK_OK) r = Writer_CopyBody(&w);
    int c = CloseOutput(w.out, preallocated);
    if (r == DISK_OK) r = c;
    Writer_Free(&w);
    Mem_Free(kept);
    if (r != DISK_OK) Os_RemoveFile(outputPath);
    return r;
}

int VmdkSparse_Rewrite(InPlaceOp* op, VmdkSparseExtent* extent, const char* extentPath,
                       const DiskHandle* source, UsedSectorMap* map, OutputFile* temp,
                       const uint8_t* descriptor, uint32_t descriptorBytes, bool compressed,
                       ProgressCallback progress, void* user, uint64_t total)
{
    if (!temp) return DISK_ERR_ARG;
    OutputFile_Init(temp);
    const VmdkSparseHeader& old = extent->header;
    uint32_t descSectors = old.descriptorOffset ? static_cast<uint32_t>(old.descriptorSize) : 0;
    if (descriptor && descriptorBytes > descSectors * kSector) return DISK_ERR_ARG;
    const char* fault = GrainSizeFault(old.grainSize);
    if (fault != nullptr) return Refusal_Record(fault);

    ExtentWriter w;
    Writer_Init(&w);
    w.compressed = compressed;
    w.source = source;
    w.map = map;
    w.layerQuery = Disk_HasParent(source);
    w.firstSourceSector = extent->firstSector;
    w.sectors = extent->extentSectors;
    w.progress = progress;
    w.user = user;
    w.total = total;
    w.header = old;
    if (compressed) {
        w.header.version = 3;
        w.header.flags = VMDK_FLAGS_COMPRESSED_WRITTEN;
        w.header.compressAlgorithm = VMDK_COMPRESS_DEFLATE;
    } else {
        w.header.version = 1;
        w.header.flags = VMDK_FLAGS_PLAIN;
        w.header.compressAlgorithm = VMDK_COMPRESS_NONE;
    }
    int r = old.gdOffset == VMDK_GD_AT_END ? DISK_ERR_FORMAT : Writer_Plan(&w, false);
    if (r != DISK_OK) {
        // Tables that cannot stay where they are (the stream layout keeps none in place) get
        // the writers' layout for this capacity and grain size.
        BuildLayoutHeader(&w.header, old.capacity, extent->extentSectors,
                          static_cast<uint32_t>(old.grainSize), descSectors, compressed, false);
        r = Writer_Plan(&w, false);
        if (r != DISK_OK) return r;
    }

    uint8_t* text = nullptr;
    uint32_t textBytes = 0;
    if (descriptor) {
        text = const_cast<uint8_t*>(descriptor);
        textBytes = descriptorBytes;
    } else if (descSectors) {
        uint8_t* kept = nullptr;
        r = CopyFromExtent(extent, (descSectors + 1) * kSector, &kept);
        if (r != DISK_OK) return r;
        std::memmove(kept, kept + kSector, descSectors * kSector);
        text = kept;
        textBytes = descSectors * kSector;
    }

    r = PrepareTempPair(op, temp, extentPath);
    if (r == DISK_OK) {
        const char* outPath = reinterpret_cast<const char*>(temp->entry.tempPath.data);
        if (!Stream_CreateWriteOnly(outPath, 0, false, &w.out)) {
            r = DISK_ERR_CREATE;
        } else {
            temp->armed = true;
            r = Writer_Run(&w, text, textBytes);
            int c = CloseOutput(w.out, false);
            if (r == DISK_OK) r = c;
        }
    }
    Writer_Free(&w);
    if (!descriptor) Mem_Free(text);
    return r;
}
