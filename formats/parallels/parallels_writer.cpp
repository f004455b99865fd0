// Parallels image files, writing: the block writer shared by every table-mapped file and the
// creation of single files, "Compressed" and "Plain" data files.
#include "formats/parallels/parallels.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "disk/disk_open.h"
#include "disk/layer_walk.h"
#include "disk/stored_reads.h"
#include "disk/writer_kit.h"
#include "formats/in_place_image.h"
#include "formats/parallels/parallels_internal.h"
#include "foundation/path.h"
#include "foundation/platform.h"
#include "foundation/refusal.h"
#include "foundation/work_pool.h"
#include "foundation/write_kit.h"
#include "volume/used_map.h"

using namespace parallels_internal;

namespace {

void HeaderToDisk(const ParallelsHeader* h, ParallelsHeader* out)
{
    *out = *h;
    uint32_t* f = &out->version;
    uint8_t* bytes = reinterpret_cast<uint8_t*>(out) + 16;
    for (int i = 0; i < 12; i++) {
        uint32_t v = f[i];
        Bytes_StoreLe32(bytes + 4 * i, v);
    }
}

// The writers work in batches: source sectors are read, and stored blocks written, in pieces of
// up to kBatchBytes, and the table is kept kWindowEntries entries at a time, so that a writer
// holds about 2 MiB whatever the size of the disk. A batch is small enough that its blocks are
// still in the processor's cache when they are tested and written.
const uint32_t kBatchBytes = 1u << 20;
const uint32_t kBatchSectors = kBatchBytes / 512;
const uint32_t kWindowEntries = 1u << 18;
// Largest piece of a block stored in pieces: a batch, or a caller's copy buffer.
const uint32_t kPieceSectors = PARALLELS_COPY_BYTES / 512;
static_assert(kBatchSectors <= kPieceSectors, "a batch is one piece at most");
// Most batches passed in one step inside a hole of the source (256 MiB).
const uint64_t kSkipBatches = 256;

// Zero-fills the buffer between the stretches WriterKit_ReadDataRuns hands out.
struct GapFill {
    uint8_t* buffer;
    uint32_t done;  // sectors from the start filled or read
};

int FillGapBefore(void* user, uint32_t offset, uint32_t n, const uint8_t*)
{
    GapFill* f = static_cast<GapFill*>(user);
    std::memset(f->buffer + f->done * 512ull, 0, (offset - f->done) * 512ull);
    f->done = offset + n;
    return DISK_OK;
}

// Reads `count` source sectors from `first` into buffer; stretches the source knows to read as
// zeros (holes of a raw file) become zeros without being read.
int ReadStored(const DiskHandle* source, uint64_t first, uint32_t count, uint8_t* buffer)
{
    if (count == 0) return DISK_OK;
    GapFill fill = {buffer, 0};
    const int rc =
        WriterKit_ReadDataRuns(source, nullptr, first, count, buffer, FillGapBefore, &fill);
    if (rc == DISK_OK) std::memset(buffer + fill.done * 512ull, 0, (count - fill.done) * 512ull);
    return rc;
}

// Reads `count` source sectors from `first` into buffer. With used bits (bit `bit` + i for
// sector first + i), only the used runs are read and the free sectors become
// zeros; holes of the source are not read either.
int ReadRuns(const DiskHandle* source, uint64_t first, const uint8_t* bits, uint32_t bit,
             uint32_t count, uint8_t* buffer)
{
    if (bits == nullptr) return ReadStored(source, first, count, buffer);
    uint32_t i = 0;
    while (i < count) {
        const bool used = Bits_Test(bits, bit + i);
        const uint32_t j = Bits_RunEnd(bits, bit + i + 1, bit + count, used) - bit;
        if (used) {
            int rc = ReadStored(source, first + i, j - i, buffer + i * 512ull);
            if (rc != DISK_OK) return rc;
        } else {
            std::memset(buffer + i * 512ull, 0, (j - i) * 512ull);
        }
        i = j;
    }
    return DISK_OK;
}

// Reads `count` source sectors from `first`; sectors the map marks free become zeros without
// being read. The used bits are fetched kBatchSectors at a time.
int ReadUsed(const DiskHandle* source, UsedSectorMap* map, uint64_t first, uint32_t count,
             uint8_t* buffer)
{
    if (map == nullptr) return ReadRuns(source, first, nullptr, 0, count, buffer);
    uint8_t bits[kBatchSectors / 8];
    for (uint32_t done = 0; done < count;) {
        const uint32_t n = count - done < kBatchSectors ? count - done : kBatchSectors;
        int rc = UsedMap_GetUsedBits(map, first + done, static_cast<int32_t>(n), bits);
        if (rc == DISK_OK) rc = ReadRuns(source, first + done, bits, 0, n, buffer + done * 512ull);
        if (rc != DISK_OK) return rc;
        done += n;
    }
    return DISK_OK;
}

// Writes `fill` over [from, to) of the file in pieces of the buffer (which it overwrites). Zeros
// are left a hole up to the last sector's worth, which gives the file its length.
int FillRange(ByteStream* out, uint64_t from, uint64_t to, uint8_t fill, uint8_t* buffer,
              uint32_t bufferBytes)
{
    if (fill == 0 && to > from + 512) from = to - 512;
    if (from < to) std::memset(buffer, fill, to - from < bufferBytes ? to - from : bufferBytes);
    while (from < to) {
        const uint32_t n = to - from < bufferBytes ? static_cast<uint32_t>(to - from) : bufferBytes;
        int rc = WriteKit_WriteAt(out, from, n, buffer);
        if (rc != DISK_OK) return rc;
        from += n;
    }
    return DISK_OK;
}

// Entries of the table the window holds from its first: all of it but at the table's end.
uint64_t Window_Span(const TableWindow* w)
{
    if (w->first >= w->entries) return 0;
    return w->entries - w->first < kWindowEntries ? w->entries - w->first : kWindowEntries;
}

// Clears the entries the window holds (an entry never set stays 0); the rest of the buffer is
// never written out.
void Window_Clear(TableWindow* w) { std::memset(w->raw, 0, 4 * Window_Span(w)); }

int Window_Flush(ByteStream* out, TableWindow* w)
{
    const uint64_t n = Window_Span(w);
    if (n == 0) return DISK_OK;
    int rc = WriteKit_WriteAt(out, 64 + 4 * w->first, static_cast<uint32_t>(4 * n), w->raw);
    w->first += kWindowEntries;
    Window_Clear(w);
    return rc;
}

int Window_Set(ByteStream* out, TableWindow* w, uint64_t index, uint32_t value)
{
    if (index >= w->entries || index < w->first) return DISK_ERR_ARG;
    while (index >= w->first + kWindowEntries) {
        int rc = Window_Flush(out, w);
        if (rc != DISK_OK) return rc;
    }
    Bytes_StoreLe32(w->raw + 4 * (index - w->first), value);
    return DISK_OK;
}

// One batch of whole blocks on its way from the reading thread to the storing one: the source
// sectors read, zero-padded to whole blocks, and which blocks were read.
struct Batch {
    uint8_t* buffer;  // kBatchBytes
    uint64_t k;       // table index of its first block
    uint32_t blocks;
    uint8_t read[kBatchSectors];  // per block: 1 read (to test and store), 0 left out
};

// Batches read ahead of the one being stored.
const uint32_t kPipeBatches = 4;

struct StorePipe {
    BlockWriter* w;  // the writer whose batches are in the pipe
    Batch batches[kPipeBatches];
};

}  // namespace

// The buffers of the block writer and its storing worker, made once and used by file after
// file: none is cleared when it is handed on, as each use writes what it reads. The batch
// buffers past the first and the worker are made when a file first stores in batches.
struct ParallelsWriteShare {
    uint8_t* buffers[kPipeBatches];  // kBatchBytes each; buffers[0] from the start
    uint8_t* window;                 // 4 x kWindowEntries, the table window
    StorePipe pipe;
    WorkPool* pool;  // one worker over `pipe`; NULL until needed, and again after a failure
};

ParallelsWriteShare* ParallelsWriteShare_Create()
{
    ParallelsWriteShare* share =
        static_cast<ParallelsWriteShare*>(Mem_Alloc(sizeof(ParallelsWriteShare)));
    if (share == nullptr) return nullptr;
    std::memset(share, 0, sizeof *share);
    share->buffers[0] = static_cast<uint8_t*>(Mem_Alloc(kBatchBytes));
    share->window = static_cast<uint8_t*>(Mem_Alloc(4 * kWindowEntries));
    if (share->buffers[0] == nullptr || share->window == nullptr) {
        ParallelsWriteShare_Free(share);
        return nullptr;
    }
    return share;
}

void ParallelsWriteShare_Free(ParallelsWriteShare* share)
{
    if (share == nullptr) return;
    WorkPool_Free(share->pool);
    for (uint32_t i = 0; i < kPipeBatches; i++) Mem_Free(share->buffers[i]);
    Mem_Free(share->window);
    Mem_Free(share);
}

namespace {

// The entry of a block stored at file sector `position`; DISK_ERR_ARG where the table cannot
// point there.
int EntryAt(const BlockWriter* w, uint64_t position, uint32_t* entry)
{
    if (position < w->base) return DISK_ERR_ARG;
    const uint64_t e = (position - w->base) / w->unit;
    if (e > 0xFFFFFFFFull || (w->unit == 1 && position + w->spb > 0xFFFFFFFFull + w->base))
        return DISK_ERR_ARG;
    *entry = static_cast<uint32_t>(e);
    return DISK_OK;
}

}  // namespace

namespace parallels_internal {

void BlockWriter_Free(BlockWriter* w)
{
    if (w->ownShare) ParallelsWriteShare_Free(w->share);
    w->share = nullptr;
    w->ownShare = false;
    w->buffer = nullptr;
    w->table.raw = nullptr;
}

// Sets up the writer of a table of `entries` over `share`'s buffers, or over buffers of its own
// when `share` is NULL; the caller sets the rest.
int BlockWriter_Init(BlockWriter* w, uint64_t entries, ParallelsWriteShare* share)
{
    std::memset(w, 0, sizeof *w);
    w->unit = 1;
    if (share == nullptr) {
        share = ParallelsWriteShare_Create();
        if (share == nullptr) return DISK_ERR_NOMEM;
        w->ownShare = true;
    }
    w->share = share;
    w->buffer = share->buffers[0];
    w->table.raw = share->window;
    w->table.entries = entries;
    Window_Clear(&w->table);
    return DISK_OK;
}

int Report(const BlockWriter* w, uint64_t sector)
{
    return WriteKit_Progress(w->callback, w->user, sector, w->total) ? DISK_OK : DISK_CANCELLED;
}

}  // namespace parallels_internal

// ---- Block writer ----------------------------------------------------------------------------------

namespace {

// Whether the block of `count` source sectors from `first` (table index k) stays out of the file
// without reading it: with keepAllocation when the source does not allocate it; else when it is
// known to read as zeros (absent in the source's own table, or Disk_IsRangeKnownZero).
int BlockLeftOut(const BlockWriter* w, uint64_t k, uint64_t first, uint32_t count, bool* out)
{
    *out = true;
    if (count == 0) return DISK_OK;
    if (w->keepAllocation) return Disk_IsRangeUnallocated(w->source, w->map, first, count, out);
    if (w->present != nullptr) {
        uint32_t entry = 0;
        const int rc = TableCache_Entry(w->present, k, &entry);
        *out = entry == 0;
        return rc;
    }
    return Disk_IsRangeKnownZero(w->source, first, count, out);
}

// Stores block k, `count` source sectors from `first` zero-padded to the block, reading it once
// in pieces of `pieceSectors` into `buffer`: pieces of zeros before the first piece with data
// are not written (the block's place reads as zeros until then), and a block of zeros is left
// out (with keepAllocation every piece is written). *entry is the block's entry, or 0.
int StoreBlockInPieces(BlockWriter* w, uint64_t k, uint64_t first, uint32_t count, uint8_t* buffer,
                       uint32_t pieceSectors, uint32_t* entry)
{
    *entry = 0;
    if (pieceSectors == 0 || pieceSectors > kPieceSectors) return DISK_ERR_ARG;
    bool leftOut = false;
    int rc = BlockLeftOut(w, k, first, count, &leftOut);
    if (rc != DISK_OK || leftOut) return rc;
    uint8_t bits[kPieceSectors / 8];
    bool placed = false;
    for (uint32_t done = 0; done < w->spb;) {
        const uint32_t n = w->spb - done < pieceSectors ? w->spb - done : pieceSectors;
        const uint32_t have = done >= count ? 0 : (count - done < n ? count - done : n);
        std::memset(buffer + have * 512ull, 0, (n - have) * 512ull);
        if (have != 0) {
            bool zero = false;
            if (!w->keepAllocation)
                rc = Disk_IsRangeKnownZero(w->source, first + done, have, &zero);
            if (rc == DISK_OK && !zero && w->map != nullptr) {
                rc = UsedMap_GetUsedBits(w->map, first + done, static_cast<int32_t>(have), bits);
                zero = rc == DISK_OK && !Bits_AnySet(bits, 0, have);
            }
            if (rc != DISK_OK) return rc;
            if (zero)
                std::memset(buffer, 0, have * 512ull);
            else if ((rc = ReadRuns(w->source, first + done, w->map != nullptr ? bits : nullptr, 0,
                                    have, buffer)) != DISK_OK)
                return rc;
        }
        if (!placed && (w->keepAllocation || !Mem_IsZero(buffer, n * 512))) {
            if ((rc = EntryAt(w, w->position, entry)) != DISK_OK) return rc;
            placed = true;
        }
        if (placed &&
            (rc = WriteKit_WriteAt(w->out, (w->position + done) * 512, n * 512, buffer)) != DISK_OK)
            return rc;
        done += n;
        if (w->callback != nullptr &&
            (rc = Report(w, first + (done < count ? done : count))) != DISK_OK)
            return rc;
    }
    if (placed) w->position += w->spb;
    return DISK_OK;
}

// Stores the blocks of a batch that hold data (with keepAllocation: every block read) at the next
// places of the file, in order, and sets their entries. A run of them that lies together in the
// buffer goes out in one write from where it was read. The places are bytes never written: runs
// of zeros stay holes of the file, and the run's last sector is written so that the file holds
// its last block whole.
int StoreBatch(BlockWriter* w, const Batch* b)
{
    const uint32_t spb = w->spb;
    const uint64_t blockBytes = spb * 512ull;
    int rc = DISK_OK;
    uint32_t stored = 0;
    for (uint32_t i = 0; rc == DISK_OK && i < b->blocks;) {
        uint32_t j = i;
        while (rc == DISK_OK && j < b->blocks && b->read[j] &&
               (w->keepAllocation ||
                !Mem_IsZero(b->buffer + j * blockBytes, static_cast<uint32_t>(blockBytes)))) {
            uint32_t entry = 0;
            rc = EntryAt(w, w->position + (stored + j - i) * static_cast<uint64_t>(spb), &entry);
            if (rc == DISK_OK) rc = Window_Set(w->out, &w->table, b->k + j, entry);
            j++;
        }
        if (rc == DISK_OK && j > i) {
            const uint64_t at = (w->position + stored * static_cast<uint64_t>(spb)) * 512;
            const uint8_t* run = b->buffer + i * blockBytes;
            const uint32_t head = static_cast<uint32_t>((j - i) * blockBytes) - 512;
            rc = WriteKit_WriteDataOnly(w->out, at, head, run);
            if (rc == DISK_OK) rc = WriteKit_WriteAt(w->out, at + head, 512, run + head);
            stored += j - i;
        }
        i = j + 1;  // block j (when there is one) is not stored
    }
    w->position += stored * static_cast<uint64_t>(spb);
    return rc;
}

int StoreTask(void* context, uint32_t, uint32_t slot)
{
    StorePipe* pipe = static_cast<StorePipe*>(context);
    return StoreBatch(pipe->w, &pipe->batches[slot]);
}

}  // namespace

namespace parallels_internal {

// Writes the blocks covering `count` source sectors from `first` (table indexes from 0), each
// zero-padded to the block, at the file's position onward; blocks of zeros stay out of the file
// (with keepAllocation: the blocks the source does not allocate). Each batch of whole blocks is
// read once, the used runs only, tested for zeros in memory, and its stored blocks written in one
// piece. Progress after each batch, as the source sector reached.
//
// Blocks of up to a batch go through two threads: this one does everything that asks the source
// (and the map), reading batches ahead; one worker tests and stores them in order and is the only
// one to touch the output, its table and its position until it has stored the last.
int WriteBlocks(BlockWriter* w, uint64_t first, uint64_t count)
{
    const uint32_t spb = w->spb;
    const uint64_t blockBytes = spb * 512ull;
    int rc = DISK_OK;
    if (blockBytes > kBatchBytes) {
        for (uint64_t k = 0; rc == DISK_OK && k * spb < count; k++) {
            const uint64_t at = k * spb;
            const uint32_t n = static_cast<uint32_t>(count - at < spb ? count - at : spb);
            uint32_t entry = 0;
            rc = StoreBlockInPieces(w, k, first + at, n, w->buffer, kBatchSectors, &entry);
            if (rc == DISK_OK && entry != 0) rc = Window_Set(w->out, &w->table, k, entry);
            if (rc == DISK_OK) rc = Report(w, first + at + n);
        }
        return rc;
    }
    ParallelsWriteShare* share = w->share;
    for (uint32_t i = 1; i < kPipeBatches; i++) {
        if (share->buffers[i] == nullptr)
            share->buffers[i] = static_cast<uint8_t*>(Mem_Alloc(kBatchBytes));
        if (share->buffers[i] == nullptr) rc = DISK_ERR_NOMEM;
    }
    StorePipe& pipe = share->pipe;
    pipe.w = w;
    for (uint32_t i = 0; i < kPipeBatches; i++) pipe.batches[i].buffer = share->buffers[i];
    if (rc == DISK_OK && share->pool == nullptr)
        share->pool = WorkPool_Create(1, kPipeBatches, StoreTask, &pipe);
    WorkPool* pool = rc == DISK_OK ? share->pool : nullptr;
    if (pool == nullptr) rc = DISK_ERR_NOMEM;
    const uint32_t perBatch = static_cast<uint32_t>(kBatchBytes / blockBytes);
    uint8_t bits[kBatchSectors / 8];
    for (uint64_t k = 0; rc == DISK_OK && k * spb < count; k += perBatch) {
        const uint64_t at = k * spb;
        const uint64_t from = first + at;
        const uint32_t sectors =
            static_cast<uint32_t>(count - at < perBatch * spb ? count - at : perBatch * spb);
        const uint32_t blocks = (sectors + spb - 1) / spb;
        // Which blocks must be read: not known to be zeros, not free in the map.
        bool batchZero = false;
        if (!w->keepAllocation && w->present == nullptr)
            rc = Disk_IsRangeKnownZero(w->source, from, sectors, &batchZero);
        if (rc == DISK_OK && batchZero) {
            // A hole of the source is seldom one batch long: the whole batches after this one
            // that it covers are passed with it, up to kSkipBatches at once.
            uint64_t batches = 1;
            while (batches < kSkipBatches && (k + 2 * batches * perBatch) * spb <= count) {
                bool zero = false;
                rc = Disk_IsRangeKnownZero(
                    w->source, from, static_cast<uint32_t>(2 * batches * perBatch * spb), &zero);
                if (rc != DISK_OK || !zero) break;
                batches *= 2;
            }
            // More than one batch is passed only in whole batches inside the range.
            const uint64_t passed = batches == 1 ? sectors : batches * perBatch * spb;
            if (rc == DISK_OK) rc = Report(w, from + passed);
            k += (batches - 1) * perBatch;
            continue;
        }
        // A free place for the batch: the oldest one handed over is stored first.
        uint32_t slot = 0;
        int stored = DISK_OK;
        if (rc == DISK_OK && WorkPool_IsFull(pool) && WorkPool_Take(pool, &slot, &stored))
            rc = stored;
        if (rc != DISK_OK) break;
        Batch* b = &pipe.batches[WorkPool_NextSlot(pool)];
        b->k = k;
        b->blocks = blocks;
        if (w->map != nullptr)
            rc = UsedMap_GetUsedBits(w->map, from, static_cast<int32_t>(sectors), bits);
        for (uint32_t i = 0; rc == DISK_OK && i < blocks; i++) {
            const uint32_t n = sectors - i * spb < spb ? sectors - i * spb : spb;
            bool leftOut =
                !w->keepAllocation && w->map != nullptr && !Bits_AnySet(bits, i * spb, n);
            if (!leftOut) rc = BlockLeftOut(w, k + i, from + i * spb, n, &leftOut);
            b->read[i] = leftOut ? 0 : 1;
        }
        // Runs of blocks to read, each with one read per used run.
        for (uint32_t i = 0; rc == DISK_OK && i < blocks;) {
            uint32_t j = i;
            while (j < blocks && b->read[j]) j++;
            if (j > i) {
                const uint32_t end = j * spb < sectors ? j * spb : sectors;
                rc = ReadRuns(w->source, from + i * spb, w->map != nullptr ? bits : nullptr,
                              i * spb, end - i * spb, b->buffer + i * blockBytes);
            }
            i = j + 1;
        }
        if (rc == DISK_OK && sectors % spb != 0)
            std::memset(b->buffer + sectors * 512ull, 0, blocks * blockBytes - sectors * 512ull);
        if (rc == DISK_OK) WorkPool_Submit(pool);
        if (rc == DISK_OK) rc = Report(w, from + sectors);
    }
    // Every batch handed over is stored before the output is used again; after a failure the
    // batches not started are dropped.
    if (pool != nullptr && rc != DISK_OK) WorkPool_Cancel(pool, rc);
    uint32_t slot = 0;
    int stored = DISK_OK;
    while (pool != nullptr && WorkPool_Take(pool, &slot, &stored))
        if (rc == DISK_OK) rc = stored;
    // A pool that skipped items keeps skipping: the next file gets a new one.
    if (rc != DISK_OK && pool != nullptr) {
        WorkPool_Free(pool);
        share->pool = nullptr;
    }
    return rc;
}

// Writes the rest of the table, then `fill` from its end to the data start.
int FinishTable(BlockWriter* w, uint64_t dataStartBytes, uint8_t fill)
{
    int rc = DISK_OK;
    while (rc == DISK_OK && w->table.first < w->table.entries) rc = Window_Flush(w->out, &w->table);
    if (rc == DISK_OK)
        rc = FillRange(w->out, 64 + 4 * w->table.entries, dataStartBytes, fill, w->buffer,
                       kBatchBytes);
    return rc;
}

}  // namespace parallels_internal

int Parallels_WriteBlock(ByteStream* out, uint64_t* position, const DiskHandle* source,
                         UsedSectorMap* map, uint64_t first, uint32_t count, uint32_t blockSectors,
                         uint8_t* buffer, uint32_t* entry, uint32_t base, bool keepAllocation)
{
    if (out == nullptr || position == nullptr || source == nullptr || buffer == nullptr ||
        entry == nullptr || blockSectors == 0 || count > blockSectors)
        return DISK_ERR_ARG;
    BlockWriter w;
    std::memset(&w, 0, sizeof w);
    w.out = out;
    w.source = source;
    w.map = map;
    w.spb = blockSectors;
    w.position = *position;
    w.base = base;
    w.unit = 1;
    w.keepAllocation = keepAllocation;
    int rc = StoreBlockInPieces(&w, 0, first, count, buffer, PARALLELS_COPY_BYTES / 512, entry);
    if (rc == DISK_OK) *position = w.position;
    return rc;
}

int ParallelsData_WriteBlock(ByteStream* out, uint64_t* position, const DiskHandle* source,
                             UsedSectorMap* map, uint64_t first, uint32_t count,
                             uint32_t blockSectors, uint8_t* buffer, uint32_t* entry, uint32_t base,
                             bool keepAllocation)
{
    return Parallels_WriteBlock(out, position, source, map, first, count, blockSectors, buffer,
                                entry, base, keepAllocation);
}

int Parallels_Create(const char* path, const DiskHandle* source, UsedSectorMap* map,
                     ProgressCallback callback, void* user, uint32_t flags)
{
    if (path == nullptr || source == nullptr) return DISK_ERR_ARG;
    DiskGeometry g = {};
    Disk_GetGeometry(source, &g);
    if (Parallels_CheckGeometry(&g) != 0) return DISK_ERR_ARG;
    const uint64_t T = Geometry_GetTotalSectors(&g);
    const uint64_t h = g.heads, s = g.sectors_per_track;
    // Whole cylinders covering every source sector; the tail reads as zeros.
    const uint64_t c = (T + h * s - 1) / (h * s);
    const uint64_t blocks = h * c;
    if (c == 0 || c > 0xFFFFFFFFull || blocks * s > 0xFFFFFFFFull) return DISK_ERR_ARG;

    ParallelsHeader header = {};
    std::memcpy(header.signature, kSignature, 16);
    header.version = PARALLELS_VERSION;
    header.heads = g.heads;
    header.cylinders = static_cast<uint32_t>(c);
    header.sectorsPerBlock = g.sectors_per_track;
    header.entries = static_cast<uint32_t>(blocks);
    header.totalSectors = (flags & PARALLELS_FLAG_NO_TOTAL) ? 0 : static_cast<uint32_t>(blocks * s);
    const uint64_t dataStart = DataStartBytes(blocks);

    BlockWriter w;
    int rc = BlockWriter_Init(&w, blocks, nullptr);
    if (rc != DISK_OK) return rc;
    ByteStream* out = nullptr;
    if (!Stream_CreateWriteOnly(path, 0, false, &out)) {
        BlockWriter_Free(&w);
        return DISK_ERR_CREATE;
    }
    w.out = out;
    w.source = source;
    w.map = map;
    w.spb = header.sectorsPerBlock;
    w.position = dataStart / 512;
    w.callback = callback;
    w.user = user;
    w.total = T;
    // The table goes out once its blocks are written and the header last (until then its place
    // is a hole that reads as zeros): an output that was cancelled or failed is not taken for an
    // image.
    rc = Report(&w, 0);
    if (rc == DISK_OK) rc = WriteBlocks(&w, 0, T);
    if (rc == DISK_OK) rc = FinishTable(&w, dataStart, 0xFF);
    ParallelsHeader disk;
    HeaderToDisk(&header, &disk);
    if (rc == DISK_OK) rc = WriteKit_WriteAt(out, 0, 64, &disk);
    rc = WriteKit_CloseOutput(out, false, rc);
    BlockWriter_Free(&w);
    return rc;
}

namespace parallels_internal {

// Writes a data file's content: blocks of the source from disk sector `first`, the table with
// zeros after it up to the data start, and last the header (host order, dataStart set), so that
// a partial file has none. `out` is closed by the caller.
int WriteDataBody(ByteStream* out, const ParallelsHeader* header, const DiskHandle* source,
                  UsedSectorMap* map, uint64_t first, uint64_t count, uint32_t base,
                  ProgressCallback callback, void* user, uint64_t diskTotal, bool keepAllocation,
                  ParallelsWriteShare* share)
{
    BlockWriter w;
    int rc = BlockWriter_Init(&w, header->entries, share);
    if (rc != DISK_OK) return rc;
    w.out = out;
    w.source = source;
    w.map = map;
    w.spb = header->sectorsPerBlock;
    w.position = header->dataStart;
    w.base = base;
    w.keepAllocation = keepAllocation;
    w.callback = callback;
    w.user = user;
    w.total = diskTotal;
    // Blocks past the table (a header whose count of entries is short) are not walked.
    const uint64_t covered = static_cast<uint64_t>(header->entries) * w.spb;
    rc = Report(&w, first);
    if (rc == DISK_OK) rc = WriteBlocks(&w, first, count < covered ? count : covered);
    if (rc == DISK_OK) rc = FinishTable(&w, static_cast<uint64_t>(header->dataStart) * 512, 0);
    ParallelsHeader disk;
    HeaderToDisk(header, &disk);
    if (rc == DISK_OK) rc = WriteKit_WriteAt(out, 0, 64, &disk);
    BlockWriter_Free(&w);
    return rc;
}

}  // namespace parallels_internal

int ParallelsData_Create(const char* path, const DiskHandle* source, UsedSectorMap* map,
                         uint32_t first, uint32_t count, uint32_t base, ProgressCallback callback,
                         void* user, uint64_t diskTotal)
{
    return ParallelsData_CreateShared(path, source, map, first, count, base, callback, user,
                                      diskTotal, nullptr);
}

int ParallelsData_CreateShared(const char* path, const DiskHandle* source, UsedSectorMap* map,
                               uint32_t first, uint32_t count, uint32_t base,
                               ProgressCallback callback, void* user, uint64_t diskTotal,
                               ParallelsWriteShare* share)
{
    if (path == nullptr || source == nullptr || count == 0) return DISK_ERR_ARG;
    DiskGeometry g = {};
    Disk_GetGeometry(source, &g);
    const uint64_t h = g.heads, s = g.sectors_per_track;
    if (h == 0 || s == 0 || h * s > kMaxBlockSectors * 2ull) return DISK_ERR_ARG;
    const uint64_t total = Geometry_GetTotalSectors(&g);
    if (static_cast<uint64_t>(first) + count > total) return DISK_ERR_ARG;
    const uint64_t B = Parallels_BlockSectors(h, s);
    // Every sector of the storage is covered: a partial last block is zero-padded.
    const uint64_t entries = (static_cast<uint64_t>(count) + B - 1) / B;
    const uint64_t dataStart =
        (static_cast<uint64_t>(base) * 512 + 4 * entries + 64 + B * 512 - 1) / (B * 512) * B;
    if (dataStart + entries * B > 0xFFFFFFFFull + base) return DISK_ERR_ARG;
    const uint64_t cylinders = (total + h * s - 1) / (h * s);
    ParallelsHeader header = {};
    std::memcpy(header.signature, kSignature, 16);
    header.version = PARALLELS_VERSION;
    header.heads = static_cast<uint32_t>(h);
    header.cylinders = static_cast<uint32_t>(cylinders);
    header.sectorsPerBlock = static_cast<uint32_t>(B);
    header.entries = static_cast<uint32_t>(entries);
    header.totalSectors = count;
    header.dataStart = static_cast<uint32_t>(dataStart);
    ByteStream* out = nullptr;
    if (!Stream_CreateWriteOnly(path, 0, false, &out)) return DISK_ERR_CREATE;
    int rc = WriteDataBody(out, &header, source, map, first, count, base, callback, user, diskTotal,
                           false, share);
    return WriteKit_CloseOutput(out, false, rc);
}

int ParallelsFlat_Create(const char* path, const DiskHandle* source, UsedSectorMap* map,
                         uint32_t first, uint32_t count, uint32_t, ProgressCallback callback,
                         void* user, uint64_t diskTotal)
{
    if (path == nullptr || source == nullptr) return DISK_ERR_ARG;
    uint8_t* buffer = static_cast<uint8_t*>(Mem_Alloc(PARALLELS_COPY_BYTES));
    if (buffer == nullptr) return DISK_ERR_NOMEM;
    const int rc = ParallelsFlat_CreateShared(path, source, map, first, count, callback, user,
                                              diskTotal, buffer);
    Mem_Free(buffer);
    return rc;
}

int ParallelsFlat_CreateShared(const char* path, const DiskHandle* source, UsedSectorMap* map,
                               uint32_t first, uint32_t count, ProgressCallback callback,
                               void* user, uint64_t diskTotal, uint8_t* buffer)
{
    if (path == nullptr || source == nullptr || buffer == nullptr) return DISK_ERR_ARG;
    ByteStream* out = nullptr;
    if (!Stream_CreateWriteOnly(path, 0, false, &out)) return DISK_ERR_CREATE;
    int rc = WriteKit_Progress(callback, user, first, diskTotal) ? DISK_OK : DISK_CANCELLED;
    const uint32_t step = PARALLELS_COPY_BYTES / 512;
    // Free sectors of the map and ranges the source knows to be zeros are not read; a piece of
    // zeros is left a hole, except the file's last sector, which gives the file its length.
    for (uint64_t done = 0; rc == DISK_OK && done < count; done += step) {
        const uint32_t n = static_cast<uint32_t>(count - done < step ? count - done : step);
        bool zero = false;
        rc = Disk_IsRangeKnownZero(source, first + done, n, &zero);
        if (rc == DISK_OK && zero)
            std::memset(buffer, 0, n * 512ull);
        else if (rc == DISK_OK)
            rc = ReadUsed(source, map, first + done, n, buffer);
        if (rc == DISK_OK) {
            const bool last = done + n == count;
            uint32_t from = 0;
            if (Mem_IsZero(buffer, n * 512)) from = last ? n - 1 : n;
            if (from < n)
                rc = WriteKit_WriteAt(out, (done + from) * 512, (n - from) * 512,
                                      buffer + from * 512ull);
        }
        if (rc == DISK_OK && !WriteKit_Progress(callback, user, first + done + n, diskTotal))
            rc = DISK_CANCELLED;
    }
    if (rc == DISK_OK && count == 0 && !Stream_WriteAt(out, 0, 0, buffer)) rc = DISK_ERR_WRITE;
    return WriteKit_CloseOutput(out, false, rc);
}
