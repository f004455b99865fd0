// The image writers' block reader.
#include "disk/writer_kit.h"

#include <cstring>
#include <new>
#include <vector>

#include "foundation/io_failure.h"
#include "foundation/platform.h"
#include "foundation/refusal.h"
#include "foundation/stream.h"
#include "foundation/work_pool.h"
#include "foundation/write_kit.h"
#include "volume/used_map.h"

namespace {

// Sectors whose used bits are fetched at once (bits on the stack).
const uint32_t kBitsSectors = 8192;

// Sectors of a used run asked about at once: pieces the source knows to be zeros (holes of a
// raw file, say) are not read.
const uint32_t kKnownZeroStep = 128;

// Reads sectors [from, to) (from first) into buffer + from x 512; *zero stays true while every
// byte read so far is zero. Each read is tested at once, while it is still in the cache.
int ReadAndTest(const DiskHandle* source, uint64_t first, uint32_t from, uint32_t to,
                uint8_t* buffer, bool* zero)
{
    uint8_t* at = buffer + static_cast<size_t>(from) * 512;
    const uint32_t bytes = (to - from) * 512;
    int rc = Disk_Read(source, (first + from) * 512, bytes, at);
    if (rc == DISK_OK && *zero) *zero = Mem_IsZero(at, bytes);
    return rc;
}

// Walks sectors [i, j) (from first) in steps of kKnownZeroStep: the steps the source knows to
// read as zeros go to zeroFn(k, n), each stretch between them to readFn(from, to) in one call.
template <typename ReadFn, typename ZeroFn>
int WalkRun(const DiskHandle* source, uint64_t first, uint32_t i, uint32_t j, ReadFn readFn,
            ZeroFn zeroFn)
{
    uint32_t from = i;  // start of the stretch not yet handed out
    for (uint32_t k = i; k < j;) {
        const uint32_t n = j - k < kKnownZeroStep ? j - k : kKnownZeroStep;
        bool known = false;
        if (Disk_IsRangeKnownZero(source, first + k, n, &known) != DISK_OK || !known) {
            k += n;
            continue;
        }
        if (k > from) {
            int rc = readFn(from, k);
            if (rc != DISK_OK) return rc;
        }
        zeroFn(k, n);
        k += n;
        from = k;
    }
    if (j == from) return DISK_OK;
    return readFn(from, j);
}

// Walks bits [0, n): each run of used bits goes to usedFn(i, j), each run of free ones to
// freeFn(i, j).
template <typename UsedFn, typename FreeFn>
int WalkBits(const uint8_t* bits, uint32_t n, UsedFn usedFn, FreeFn freeFn)
{
    uint32_t i = 0;
    while (i < n) {
        const bool used = Bits_Test(bits, i);
        const uint32_t j = Bits_RunEnd(bits, i + 1, n, used);
        if (used) {
            int rc = usedFn(i, j);
            if (rc != DISK_OK) return rc;
        } else {
            freeFn(i, j);
        }
        i = j;
    }
    return DISK_OK;
}

// Reads sectors [i, j) (from first) into buffer + i x 512, leaving out the pieces the source
// knows to read as zeros (they become zeros). *zero as for ReadAndTest.
int ReadRun(const DiskHandle* source, uint64_t first, uint32_t i, uint32_t j, uint8_t* buffer,
            bool* zero)
{
    return WalkRun(
        source, first, i, j,
        [&](uint32_t from, uint32_t to) { return ReadAndTest(source, first, from, to, buffer, zero); },
        [&](uint32_t k, uint32_t n) {
            std::memset(buffer + static_cast<size_t>(k) * 512, 0, static_cast<size_t>(n) * 512);
        });
}

// Reads the used runs of bits [0, n) (sectors from first) into buffer; free runs become zeros.
// *zero as for ReadAndTest: the zeros set here are not tested.
int ReadUsedRuns(const DiskHandle* source, uint64_t first, const uint8_t* bits, uint32_t n,
                 uint8_t* buffer, bool* zero)
{
    return WalkBits(
        bits, n, [&](uint32_t i, uint32_t j) { return ReadRun(source, first, i, j, buffer, zero); },
        [&](uint32_t i, uint32_t j) {
            std::memset(buffer + static_cast<size_t>(i) * 512, 0, static_cast<size_t>(j - i) * 512);
        });
}

}  // namespace

int WriterKit_ReadPiece(const DiskHandle* source, UsedSectorMap* map, uint64_t first,
                        uint32_t count, uint8_t* buffer, WriterPiece* piece)
{
    if (source == nullptr || buffer == nullptr || piece == nullptr || count == 0 ||
        count > WRITER_PIECE_MAX_SECTORS)
        return DISK_ERR_ARG;
    *piece = WriterPiece{0, first, 0, count, count, WRITER_PIECE_KNOWN_ZERO, true, true, nullptr};
    // The question never reads data: a source that cannot answer it (a flat VMDK refuses the
    // per-layer query) is simply read.
    bool known = false;
    if (Disk_IsRangeKnownZero(source, first, count, &known) == DISK_OK && known) return DISK_OK;
    int rc = DISK_OK;
    bool zero = true;
    if (map == nullptr) {
        if ((rc = ReadAndTest(source, first, 0, count, buffer, &zero)) != DISK_OK) return rc;
    } else {
        // The bits come in chunks; the buffer is touched only from the first chunk with a used
        // sector on (the chunks before it become zeros then).
        uint8_t bits[kBitsSectors / 8];
        bool any = false;
        for (uint32_t done = 0; done < count;) {
            const uint32_t n = count - done < kBitsSectors ? count - done : kBitsSectors;
            rc = UsedMap_GetUsedBits(map, first + done, static_cast<int32_t>(n), bits);
            if (rc != DISK_OK) return rc;
            if (!any) {
                if (!Bits_AnySet(bits, 0, n)) {
                    done += n;
                    continue;
                }
                any = true;
                std::memset(buffer, 0, static_cast<size_t>(done) * 512);
            }
            rc = ReadUsedRuns(source, first + done, bits, n,
                              buffer + static_cast<size_t>(done) * 512, &zero);
            if (rc != DISK_OK) return rc;
            done += n;
        }
        if (!any) {
            piece->state = WRITER_PIECE_FREE;
            return DISK_OK;
        }
    }
    piece->state = WRITER_PIECE_DATA;
    piece->data = buffer;
    piece->zero = zero;
    return DISK_OK;
}

int WriterKit_ReadDataRuns(const DiskHandle* source, UsedSectorMap* map, uint64_t first,
                           uint32_t count, uint8_t* buffer, WriterRunFn fn, void* user)
{
    if (source == nullptr || buffer == nullptr || fn == nullptr || count == 0 ||
        count > WRITER_PIECE_MAX_SECTORS)
        return DISK_ERR_ARG;
    bool known = false;
    if (Disk_IsRangeKnownZero(source, first, count, &known) == DISK_OK && known) return DISK_OK;
    const auto read = [&](uint32_t from, uint32_t to) {
        uint8_t* at = buffer + static_cast<size_t>(from) * 512;
        int rc = Disk_Read(source, (first + from) * 512, (to - from) * 512, at);
        return rc != DISK_OK ? rc : fn(user, from, to - from, at);
    };
    const auto none = [](uint32_t, uint32_t) {};
    if (map == nullptr) return WalkRun(source, first, 0, count, read, none);
    uint8_t bits[kBitsSectors / 8];
    for (uint32_t done = 0; done < count;) {
        const uint32_t n = count - done < kBitsSectors ? count - done : kBitsSectors;
        int rc = UsedMap_GetUsedBits(map, first + done, static_cast<int32_t>(n), bits);
        if (rc != DISK_OK) return rc;
        rc = WalkBits(
            bits, n,
            [&](uint32_t i, uint32_t j) {
                return WalkRun(source, first, done + i, done + j, read, none);
            },
            none);
        if (rc != DISK_OK) return rc;
        done += n;
    }
    return DISK_OK;
}

// ---- Reading ahead ----------------------------------------------------------------------

struct WriterAhead {
    WorkPool* pool = nullptr;
    WriterAheadFill fill = nullptr;
    void* user = nullptr;
    std::vector<uint8_t*> buffers;
    // Per slot: the records of a failed fill, made on the reading thread.
    std::vector<RefusalSaved> refusals;
    std::vector<IoFailure> failures;
    std::vector<uint8_t> saved;
};

namespace {

int AheadTask(void* context, uint32_t, uint32_t slot)
{
    WriterAhead* a = static_cast<WriterAhead*>(context);
    const int rc = a->fill(a->user, slot, a->buffers[slot]);
    if (rc != DISK_OK) {
        // What the thread's records hold: the reads before this one ran on it as well, as they
        // would have on the caller's thread.
        Refusal_Save(&a->refusals[slot]);
        a->failures[slot] = IoFailure_Get();
        a->saved[slot] = 1;
    }
    return rc;
}

void DropSaved(WriterAhead* a, uint32_t slot)
{
    if (a->saved[slot] == 0) return;
    Refusal_Discard(&a->refusals[slot]);
    a->saved[slot] = 0;
}

}  // namespace

WriterAhead* WriterAhead_Start(uint32_t slots, size_t bytes, WriterAheadFill fill, void* user)
{
    if (slots == 0 || bytes == 0 || fill == nullptr) return nullptr;
    WriterAhead* a = new (std::nothrow) WriterAhead;
    if (a == nullptr) return nullptr;
    a->fill = fill;
    a->user = user;
    try {
        a->buffers.assign(slots, nullptr);
        a->refusals.assign(slots, RefusalSaved{nullptr, 0, nullptr});
        a->failures.assign(slots, IoFailure{IO_FAILURE_NONE, 0, 0, 0});
        a->saved.assign(slots, 0);
    } catch (...) {
        delete a;
        return nullptr;
    }
    for (uint32_t i = 0; i < slots; ++i) {
        a->buffers[i] = static_cast<uint8_t*>(Mem_Alloc(bytes));
        if (a->buffers[i] == nullptr) {
            WriterAhead_Free(a);
            return nullptr;
        }
    }
    a->pool = WorkPool_Create(1, slots, AheadTask, a);
    if (a->pool == nullptr) {
        WriterAhead_Free(a);
        return nullptr;
    }
    return a;
}

uint8_t* WriterAhead_Buffer(WriterAhead* ahead, uint32_t slot) { return ahead->buffers[slot]; }

bool WriterAhead_CanSubmit(const WriterAhead* ahead) { return !WorkPool_IsFull(ahead->pool); }

uint32_t WriterAhead_NextSlot(const WriterAhead* ahead) { return WorkPool_NextSlot(ahead->pool); }

void WriterAhead_Submit(WriterAhead* ahead)
{
    DropSaved(ahead, WorkPool_NextSlot(ahead->pool));
    WorkPool_Submit(ahead->pool);
}

bool WriterAhead_Take(WriterAhead* ahead, uint32_t* slot, int* result)
{
    return WorkPool_Take(ahead->pool, slot, result);
}

void WriterAhead_Adopt(WriterAhead* ahead, uint32_t slot)
{
    if (ahead->saved[slot] == 0) return;
    RefusalSaved& r = ahead->refusals[slot];
    if (r.reason != nullptr || r.parentResult != 0)
        Refusal_Restore(&r);
    else
        Refusal_Discard(&r);
    ahead->saved[slot] = 0;
    if (ahead->failures[slot].kind != IO_FAILURE_NONE) IoFailure_Set(ahead->failures[slot]);
}

void WriterAhead_Free(WriterAhead* ahead)
{
    if (ahead == nullptr) return;
    // The pool waits for the item being read before the buffers go.
    WorkPool_Free(ahead->pool);
    for (uint32_t i = 0; i < ahead->buffers.size(); ++i) {
        DropSaved(ahead, i);
        Mem_Free(ahead->buffers[i]);
    }
    delete ahead;
}

// ---- The walk ---------------------------------------------------------------------------

namespace {

// Walks shorter than this are read in line: a thread would not pay for itself.
const uint64_t kAheadMinSectors = (8u << 20) / 512;
// Sectors read ahead at once: as many whole pieces as fit (one piece at least).
const uint32_t kAheadSectors = (2u << 20) / 512;
// Pieces larger than this are read in line (the read-ahead buffers would be too large).
const uint32_t kAheadMaxPieceSectors = (8u << 20) / 512;
const uint32_t kAheadMaxPieces = 64;
// Stretches out at once: one being written, the others read meanwhile.
const uint32_t kAheadSlots = 3;

// Where the walk stands: the next piece to hand over.
struct WalkCursor {
    uint64_t first;
    uint64_t count;
    uint32_t blockSectors;
    uint32_t bufferSectors;
    uint64_t done = 0;        // sectors of the blocks before this one
    uint64_t block = 0;
    uint32_t offset = 0;      // in the block
    uint32_t blockCount = 0;  // 0: the block is not started

    bool Finished() const { return done >= count; }

    // The block the cursor stands at the start of, whole, as one piece: 0 sectors when the
    // cursor is inside a block or the block is longer than a piece may be.
    WriterPiece WholeBlock() const
    {
        const uint64_t left = count - done;
        const uint64_t n = left < blockSectors ? left : blockSectors;
        const uint32_t sectors =
            offset == 0 && n <= WRITER_PIECE_MAX_SECTORS ? static_cast<uint32_t>(n) : 0;
        return WriterPiece{block, first + done, 0,      sectors, sectors, WRITER_PIECE_KNOWN_ZERO,
                           true,  true,         nullptr};
    }

    // Advances past the whole block WholeBlock told.
    void SkipBlock()
    {
        done += count - done < blockSectors ? count - done : blockSectors;
        ++block;
        offset = 0;
        blockCount = 0;
    }

    // The next piece's place; advances past it.
    WriterPiece Next()
    {
        if (blockCount == 0)
            blockCount =
                count - done < blockSectors ? static_cast<uint32_t>(count - done) : blockSectors;
        const uint32_t n =
            blockCount - offset < bufferSectors ? blockCount - offset : bufferSectors;
        WriterPiece p{block, first + done + offset, offset, n, blockCount,
                      WRITER_PIECE_KNOWN_ZERO, true, offset + n == blockCount, nullptr};
        offset += n;
        if (offset == blockCount) {
            done += blockCount;
            ++block;
            offset = 0;
            blockCount = 0;
        }
        return p;
    }
};

// The next piece when the source knows it to read as zeros (nothing read), advancing the cursor
// past it: the whole block at once where the run of zeros covers it, so that a long run costs a
// question and a call per block, not per piece. false (the cursor unmoved) when the next piece
// is not known so.
bool NextKnownZero(const DiskHandle* source, WriterRun* zeros, WalkCursor* cursor, uint64_t last,
                   WriterPiece* piece)
{
    const WriterPiece whole = cursor->WholeBlock();
    if (whole.count != 0 && WriterKit_InRun(source, zeros, whole.first, whole.count, last)) {
        cursor->SkipBlock();
        *piece = whole;
        return true;
    }
    WalkCursor next = *cursor;
    const WriterPiece p = next.Next();
    if (!WriterKit_InRun(source, zeros, p.first, p.count, last)) return false;
    *cursor = next;
    *piece = p;
    return true;
}

// A stretch of pieces read at once, laid one after another in its buffer.
struct WalkBatch {
    uint32_t pieces;
    uint32_t ready;  // pieces read: all of them unless the fill failed
    WriterPiece piece[kAheadMaxPieces];
};

struct WalkAhead {
    const DiskHandle* source;
    UsedSectorMap* map;
    WalkBatch batches[kAheadSlots];
    WriterRun zeros;  // the run of known zeros last told (used on the reading thread only)
    uint64_t last;    // the end of the walk
};

// Reads the pieces of a batch, as WriterKit_ReadPiece would one by one. Without a map the pieces
// that must be read are read together, in one call per stretch between pieces the source knows
// to read as zeros; a stretch whose read fails is read again piece by piece, so that the pieces
// before the one that fails are handed over and the failure is that piece's.
int FillWalkBatch(void* user, uint32_t slot, uint8_t* buffer)
{
    WalkAhead* w = static_cast<WalkAhead*>(user);
    WalkBatch& b = w->batches[slot];
    b.ready = 0;
    size_t at = 0;
    if (w->map != nullptr) {
        for (uint32_t i = 0; i < b.pieces; ++i) {
            WriterPiece& p = b.piece[i];
            if (WriterKit_InRun(w->source, &w->zeros, p.first, p.count, w->last)) {
                at += static_cast<size_t>(p.count) * 512;  // left as cut: known zeros
                b.ready = i + 1;
                continue;
            }
            WriterPiece read;
            int rc = WriterKit_ReadPiece(w->source, w->map, p.first, p.count, buffer + at, &read);
            if (rc != DISK_OK) return rc;
            p.state = read.state;
            p.zero = read.zero;
            at += static_cast<size_t>(p.count) * 512;
            b.ready = i + 1;
        }
        return DISK_OK;
    }
    bool known[kAheadMaxPieces];
    for (uint32_t i = 0; i < b.pieces; ++i) {
        bool k = false;
        known[i] =
            WriterKit_InRun(w->source, &w->zeros, b.piece[i].first, b.piece[i].count, w->last) ||
            (Disk_IsRangeKnownZero(w->source, b.piece[i].first, b.piece[i].count, &k) == DISK_OK &&
             k);
    }
    for (uint32_t i = 0; i < b.pieces;) {
        if (known[i]) {
            b.piece[i].state = WRITER_PIECE_KNOWN_ZERO;
            b.piece[i].zero = true;
            at += static_cast<size_t>(b.piece[i].count) * 512;
            b.ready = ++i;
            continue;
        }
        uint32_t j = i;
        uint32_t sectors = 0;
        while (j < b.pieces && !known[j]) sectors += b.piece[j++].count;
        const bool together =
            Disk_Read(w->source, b.piece[i].first * 512, sectors * 512, buffer + at) == DISK_OK;
        for (; i < j; ++i) {
            WriterPiece& p = b.piece[i];
            const uint32_t bytes = p.count * 512;
            if (!together) {
                int rc = Disk_Read(w->source, p.first * 512, bytes, buffer + at);
                if (rc != DISK_OK) return rc;
            }
            p.state = WRITER_PIECE_DATA;
            p.zero = Mem_IsZero(buffer + at, bytes);
            at += bytes;
            b.ready = i + 1;
        }
    }
    return DISK_OK;
}

int WalkInLine(const DiskHandle* source, UsedSectorMap* map, WalkCursor* cursor, uint8_t* buffer,
               WriterPieceFn fn, void* user)
{
    WriterRun zeros = {0, 0, false};
    const uint64_t last = cursor->first + cursor->count;
    while (!cursor->Finished()) {
        WriterPiece piece;
        if (NextKnownZero(source, &zeros, cursor, last, &piece)) {
            int rc = fn(user, piece);  // as cut: known zeros, nothing read
            if (rc != DISK_OK) return rc;
            continue;
        }
        piece = cursor->Next();
        WriterPiece read;
        int rc = WriterKit_ReadPiece(source, map, piece.first, piece.count, buffer, &read);
        if (rc != DISK_OK) return rc;
        piece.state = read.state;
        piece.zero = read.zero;
        piece.data = read.data;
        if ((rc = fn(user, piece)) != DISK_OK) return rc;
    }
    return DISK_OK;
}

}  // namespace

int WriterKit_WalkPieces(const DiskHandle* source, UsedSectorMap* map, uint64_t first,
                         uint64_t count, uint32_t blockSectors, uint8_t* buffer,
                         uint32_t bufferSectors, WriterPieceFn fn, void* user)
{
    if (blockSectors == 0 || bufferSectors == 0 || bufferSectors > WRITER_PIECE_MAX_SECTORS ||
        fn == nullptr)
        return DISK_ERR_ARG;
    WalkCursor cursor{first, count, blockSectors, bufferSectors};
    if (count < kAheadMinSectors || bufferSectors > kAheadMaxPieceSectors)
        return WalkInLine(source, map, &cursor, buffer, fn, user);
    uint32_t perBatch = kAheadSectors / bufferSectors;
    if (perBatch == 0) perBatch = 1;
    if (perBatch > kAheadMaxPieces) perBatch = kAheadMaxPieces;
    WalkAhead* w =
        new (std::nothrow) WalkAhead{source, map, {}, WriterRun{0, 0, false}, first + count};
    WriterAhead* ahead =
        w == nullptr ? nullptr
                     : WriterAhead_Start(kAheadSlots,
                                         static_cast<size_t>(perBatch) * bufferSectors * 512,
                                         FillWalkBatch, w);
    if (ahead == nullptr) {
        delete w;
        return WalkInLine(source, map, &cursor, buffer, fn, user);
    }
    int rc = DISK_OK;
    // Stretches the source knows to read as zeros are handed to fn here, unread and without the
    // thread: asked only while no piece is out (the thread alone uses the source then), that is
    // at the start and after a stretch of pieces that all came back as known zeros.
    WriterRun zeros = {0, 0, false};
    uint32_t out = 0;   // batches handed over and not yet taken back
    bool drain = true;  // let the batches out come back before asking for a run of zeros
    for (;;) {
        if (drain && out == 0) {
            drain = false;
            WriterPiece piece;
            while (rc == DISK_OK && !cursor.Finished() &&
                   NextKnownZero(source, &zeros, &cursor, first + count, &piece))
                rc = fn(user, piece);
            if (rc != DISK_OK) break;
        }
        while (!drain && !cursor.Finished() && WriterAhead_CanSubmit(ahead)) {
            const uint32_t slot = WriterAhead_NextSlot(ahead);
            WalkBatch& b = w->batches[slot];
            b.pieces = 0;
            b.ready = 0;
            while (b.pieces < perBatch && !cursor.Finished()) b.piece[b.pieces++] = cursor.Next();
            WriterAhead_Submit(ahead);
            ++out;
        }
        uint32_t slot = 0;
        int read = DISK_OK;
        if (!WriterAhead_Take(ahead, &slot, &read)) {
            if (cursor.Finished()) break;  // every piece handed over
            continue;                      // drained: ask for a run of zeros
        }
        --out;
        const WalkBatch& b = w->batches[slot];
        const uint8_t* data = WriterAhead_Buffer(ahead, slot);
        bool allZero = b.ready == b.pieces;
        for (uint32_t i = 0; i < b.ready && rc == DISK_OK; ++i) {
            WriterPiece piece = b.piece[i];
            if (piece.state == WRITER_PIECE_DATA) piece.data = data;
            if (piece.state != WRITER_PIECE_KNOWN_ZERO) allZero = false;
            data += static_cast<size_t>(piece.count) * 512;
            rc = fn(user, piece);
        }
        if (rc != DISK_OK) break;
        if (read != DISK_OK) {
            WriterAhead_Adopt(ahead, slot);
            rc = read;
            break;
        }
        if (allZero) drain = true;
    }
    WriterAhead_Free(ahead);
    delete w;
    return rc;
}

bool WriterKit_InRun(const DiskHandle* source, WriterRun* run, uint64_t first, uint64_t count,
                     uint64_t last)
{
    if (source == nullptr || run == nullptr || count == 0) return false;
    if (first >= run->from && first < run->end) return count <= run->end - first;
    if (last <= first) return false;
    uint64_t sectors = 0;
    int rc = run->layer ? Disk_GetUnallocatedRun(source, first, last - first, &sectors)
                        : Disk_GetKnownZeroRun(source, first, last - first, &sectors);
    if (rc != DISK_OK || sectors > last - first) sectors = 0;
    run->from = first;
    run->end = first + sectors;
    return sectors != 0 && count <= sectors;
}

int WriterKit_PlacePiece(WriterBlockPlacer* block, const WriterPiece* piece)
{
    if (block == nullptr || piece == nullptr || block->out == nullptr) return DISK_ERR_ARG;
    const uint64_t at = block->at + static_cast<uint64_t>(piece->offset) * 512;
    const uint32_t bytes = piece->count * 512;
    if (!block->placed) {
        if (piece->zero) return DISK_OK;
        if (piece->offset != 0 && block->holes == WRITER_HOLES_NONE) {
            int rc = WriteKit_WriteZeros(block->out, block->at,
                                         static_cast<uint64_t>(piece->offset) * 512);
            if (rc != DISK_OK) return rc;
        }
        block->placed = true;
    }
    if (block->holes == WRITER_HOLES_NONE) {
        if (piece->data == nullptr) return WriteKit_WriteZeros(block->out, at, bytes);
        return WriteKit_WriteAt(block->out, at, bytes, piece->data);
    }
    if (piece->data != nullptr) {
        int rc = WriteKit_WriteDataOnly(block->out, at, bytes, piece->data);
        if (rc != DISK_OK) return rc;
    }
    // The last sector keeps the file as long as the block; written again when it holds data.
    if (block->holes == WRITER_HOLES_INSIDE && piece->lastOfBlock) {
        const uint64_t last = block->at + (static_cast<uint64_t>(piece->blockCount) - 1) * 512;
        const uint8_t* data =
            piece->data != nullptr ? piece->data + (piece->count - 1) * 512ull : kZeros;
        return WriteKit_WriteAt(block->out, last, 512, data);
    }
    return DISK_OK;
}
