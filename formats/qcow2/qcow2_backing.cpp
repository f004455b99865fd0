// qcow2 backing names: the backing file name read, and replaced in place where the bytes it
// takes hold nothing else of the image.
#include "formats/qcow2/qcow2_maintain.h"

#include <errno.h>
#include <sys/stat.h>

#include <cstring>

#include "disk/disk_open.h"
#include "formats/in_place_image.h"
#include "formats/qcow/qcow.h"
#include "formats/qcow2/qcow2_writer.h"
#include "foundation/in_place.h"
#include "foundation/path.h"
#include "foundation/platform.h"
#include "foundation/refusal.h"
#include "foundation/write_kit.h"

namespace {

// The header's backing name offset (8 bytes) and length (4 bytes) fields, adjacent; a name
// that ends within the first page is rewritten with them in one write.
const uint64_t kOffsetField = 8;
const uint64_t kLengthField = 16;
const uint64_t kTogetherEnd = 4096;

// [a, a + n) and [b, b + m) share a byte (lengths may reach past 64 bits: they are clamped).
bool Overlaps(uint64_t a, uint64_t n, uint64_t b, uint64_t m)
{
    if (n == 0 || m == 0) return false;
    const uint64_t aEnd = a + n < a ? UINT64_MAX : a + n;
    const uint64_t bEnd = b + m < b ? UINT64_MAX : b + m;
    return a < bEnd && b < aEnd;
}

}  // namespace

int Qcow2_ReadBackingName(Qcow2Image* image, Qcow2NameBuffer* out)
{
    out->data = nullptr;
    out->length = out->capacity = 0;
    const uint32_t n = image->header.backingNameLength;
    uint8_t* data = static_cast<uint8_t*>(Mem_Alloc(n == 0 ? 1 : n));
    if (data == nullptr) return DISK_ERR_NOMEM;
    if (n != 0 && !Stream_ReadAt(image->stream, image->header.backingNameOffset, n, data)) {
        Mem_Free(data);
        return DISK_ERR_READ;
    }
    out->data = data;
    out->length = out->capacity = n;
    return DISK_OK;
}

namespace {

// Bytes [start, start + n) of the file as they are, zeros past its end; `existing` is how many of
// them the file holds.
bool ReadSpan(ByteStream* s, uint64_t fileSize, uint64_t start, uint32_t n, uint8_t* out,
              uint32_t* existing)
{
    const uint64_t inside = start >= fileSize ? 0 : fileSize - start;
    *existing = inside < n ? static_cast<uint32_t>(inside) : n;
    std::memset(out + *existing, 0, n - *existing);
    return *existing == 0 || Stream_ReadAt(s, start, *existing, out);
}

// Writes `fresh` over [start, start + n) and syncs. When that fails, the `existing` old bytes
// are written back and synced; false.
bool WriteDurably(ByteStream* s, uint64_t start, uint32_t n, const uint8_t* fresh,
                  const uint8_t* old, uint32_t existing)
{
    if (Stream_WriteAt(s, start, n, fresh) && Stream_Sync(s)) return true;
    if (existing == 0 || Stream_WriteAt(s, start, existing, old)) Stream_Sync(s);
    return false;
}

// Host offsets in table entries (L1, L2, refcount table, bitmap table).
const uint64_t kEntryOffsetMask = 0x00FFFFFFFFFFFE00ull;
const uint64_t kCompressedEntry = 1ull << 62;

// The walk over everything an image uses, asked whether any of it overlaps [start, start + n).
// Every L2 table is looked at once, however many L1 tables (the active one, the snapshots')
// name it.
struct UseWalk {
    Qcow2Image* image;
    uint64_t start, n;
    uint64_t k;
    uint8_t* table;  // one cluster
    uint8_t* seen;   // one bit per cluster of the file: L2 tables already looked at
    uint64_t clusters;
    const char* overlap;  // the reason naming what overlaps, once found
    bool unreadable;
    // Bytes of L1 and bitmap tables still to be walked: in a sound image these tables lie apart
    // from each other in the file, so together they never exceed it. A hostile one whose tables
    // all overlap could otherwise have the file walked once per snapshot.
    uint64_t budget;
};

// Takes `bytes` from the budget; false (the image is taken as unreadable) when it runs out.
bool Spend(UseWalk* w, uint64_t bytes)
{
    if (bytes > w->budget) {
        w->unreadable = true;
        return false;
    }
    w->budget -= bytes;
    return true;
}

bool Touches(UseWalk* w, uint64_t at, uint64_t length, const char* what)
{
    if (!Overlaps(w->start, w->n, at, length)) return false;
    w->overlap = what;
    return true;
}

// Whether the L2 table at l2, or a cluster it names (guest data, also compressed data and
// preallocated zero clusters), overlaps the range. Each table is read once.
bool L2Touches(UseWalk* w, uint64_t l2)
{
    if (Touches(w, l2, w->k, "qcow2 backing name: its room overlaps an L2 table")) return true;
    const uint64_t index = l2 / w->k;
    if (index < w->clusters) {
        const uint8_t bit = static_cast<uint8_t>(1u << (index % 8));
        if (w->seen[index / 8] & bit) return false;
        w->seen[index / 8] |= bit;
    }
    if (!Stream_ReadAt(w->image->stream, l2, static_cast<uint32_t>(w->k), w->table)) {
        w->unreadable = true;
        return true;
    }
    const uint32_t bits = w->image->header.clusterBits;
    const uint32_t x = 70 - bits;
    for (uint64_t j = 0; j < w->k / 8; ++j) {
        const uint64_t e = Bytes_LoadBe64(w->table + j * 8);
        if (e & kCompressedEntry) {
            const uint64_t descriptor = e & (kCompressedEntry - 1);
            const uint64_t host = descriptor & ((1ull << x) - 1);
            const uint64_t sectors = ((descriptor >> x) & ((1ull << (bits - 8)) - 1)) + 1;
            if (Touches(w, host & ~uint64_t(511), sectors * 512,
                        "qcow2 backing name: its room overlaps compressed guest data"))
                return true;
        } else if ((e & kEntryOffsetMask) != 0 &&
                   Touches(w, e & kEntryOffsetMask, w->k,
                           "qcow2 backing name: its room overlaps guest data")) {
            return true;
        }
    }
    return false;
}

// The L1 table of `entries` entries at l1, then every L2 table it names and their clusters.
bool L1Touches(UseWalk* w, uint64_t l1, uint64_t entries)
{
    if (Touches(w, l1, entries * 8, "qcow2 backing name: its room overlaps an L1 table"))
        return true;
    if (!Spend(w, entries * 8)) return true;
    uint8_t* l1Piece = static_cast<uint8_t*>(Mem_Alloc(static_cast<uint32_t>(w->k)));
    if (l1Piece == nullptr) {
        w->unreadable = true;
        return true;
    }
    const uint64_t perPiece = w->k / 8;
    bool touched = false;
    for (uint64_t first = 0; !touched && first < entries; first += perPiece) {
        const uint64_t count = entries - first < perPiece ? entries - first : perPiece;
        if (!Stream_ReadAt(w->image->stream, l1 + first * 8, static_cast<uint32_t>(count * 8),
                           l1Piece)) {
            w->unreadable = touched = true;
            break;
        }
        for (uint64_t i = 0; !touched && i < count; ++i) {
            const uint64_t l2 = Bytes_LoadBe64(l1Piece + i * 8) & kEntryOffsetMask;
            if (l2 != 0) touched = L2Touches(w, l2);
        }
    }
    Mem_Free(l1Piece);
    return touched;
}

// The persistent bitmaps: their directory, their tables and the clusters those name.
bool BitmapsTouch(UseWalk* w, const uint8_t* ext, uint32_t length)
{
    if (length < 24) return false;
    const uint64_t dirSize = Bytes_LoadBe64(ext + 8);
    const uint64_t dirOffset = Bytes_LoadBe64(ext + 16);
    if (Touches(w, dirOffset, dirSize,
                "qcow2 backing name: its room overlaps the bitmap directory"))
        return true;
    if (dirSize == 0) return false;
    if (dirSize > (64u << 20) || dirOffset > w->image->fileSize ||
        w->image->fileSize - dirOffset < dirSize) {
        w->unreadable = true;
        return true;
    }
    uint8_t* dir = static_cast<uint8_t*>(Mem_Alloc(static_cast<uint32_t>(dirSize)));
    if (dir == nullptr ||
        !Stream_ReadAt(w->image->stream, dirOffset, static_cast<uint32_t>(dirSize), dir)) {
        Mem_Free(dir);
        w->unreadable = true;
        return true;
    }
    bool touched = false;
    for (uint64_t at = 0; !touched && at + 24 <= dirSize;) {
        const uint64_t tableOffset = Bytes_LoadBe64(dir + at) & kEntryOffsetMask;
        const uint64_t tableEntries = Bytes_LoadBe32(dir + at + 8);
        const uint64_t nameSize = uint64_t(dir[at + 18]) << 8 | dir[at + 19];
        const uint64_t extra = Bytes_LoadBe32(dir + at + 20);
        if (Touches(w, tableOffset, tableEntries * 8,
                    "qcow2 backing name: its room overlaps a bitmap table") ||
            !Spend(w, tableEntries * 8)) {
            touched = true;
            break;
        }
        for (uint64_t first = 0; !touched && first < tableEntries; first += w->k / 8) {
            const uint64_t count =
                tableEntries - first < w->k / 8 ? tableEntries - first : w->k / 8;
            if (!Stream_ReadAt(w->image->stream, tableOffset + first * 8,
                               static_cast<uint32_t>(count * 8), w->table)) {
                w->unreadable = touched = true;
                break;
            }
            for (uint64_t i = 0; !touched && i < count; ++i) {
                const uint64_t data = Bytes_LoadBe64(w->table + i * 8) & kEntryOffsetMask;
                if (data != 0)
                    touched =
                        Touches(w, data, w->k, "qcow2 backing name: its room overlaps bitmap data");
            }
        }
        at += (24 + extra + nameSize + 7) & ~uint64_t(7);
    }
    Mem_Free(dir);
    return touched;
}

// Whether bytes [start, start + n) of the file hold nothing the image uses: not the header and
// its extensions, the L1 tables (active and the snapshots'), the L2 tables they name, the
// clusters of guest data those name, the refcount table and blocks, the snapshot table, nor the
// persistent bitmaps. Records the reason and answers DISK_ERR_ARG when they do (also when the
// structures cannot be read), else DISK_OK.
int ClearOfStructures(Qcow2Image* image, uint64_t start, uint64_t n)
{
    const Qcow2Header& h = image->header;
    const uint64_t k = image->clusterSize;
    const char* const kUnreadable = "qcow2 backing name: the image's tables cannot be read";
    // Header and extensions: the name must lie after both.
    Qcow2ExtensionList* list =
        static_cast<Qcow2ExtensionList*>(Mem_Alloc(sizeof(Qcow2ExtensionList)));
    if (list == nullptr) return DISK_ERR_NOMEM;
    uint8_t* bytes = nullptr;
    uint32_t read = 0;
    const int parsed = Qcow2_ReadExtensions(image->stream, &h, image->clusterSize, image->fileSize,
                                            &bytes, &read, list);
    const uint64_t fullHeader = QCOW2_HEADER_BYTES;
    const uint64_t headerEnd = h.version < 3                 ? 72
                               : h.headerLength > fullHeader ? uint64_t(h.headerLength)
                                                             : fullHeader;
    const uint64_t extensionsEnd = list->end > headerEnd ? list->end : headerEnd;
    if (parsed != DISK_OK || start < extensionsEnd) {
        Mem_Free(bytes);
        Mem_Free(list);
        return Refusal_RecordAs(DISK_ERR_ARG,
                                parsed != DISK_OK
                                    ? kUnreadable
                                    : "qcow2 backing name: lies in the header or its extensions");
    }
    UseWalk w = {image, start,          n, k, nullptr, nullptr, image->fileSize / k + 1, nullptr,
                 false, image->fileSize};
    const uint64_t seenBytes = (w.clusters + 7) / 8;
    w.table = static_cast<uint8_t*>(Mem_Alloc(static_cast<uint32_t>(k)));
    w.seen =
        seenBytes <= 0xFFFFFFF0u ? static_cast<uint8_t*>(Mem_Alloc(uint32_t(seenBytes))) : nullptr;
    bool touched = w.table == nullptr || w.seen == nullptr;
    if (!touched) std::memset(w.seen, 0, static_cast<size_t>(seenBytes));
    if (touched) w.unreadable = true;
    // Refcount table and blocks.
    if (!touched)
        touched = Touches(&w, h.refcountTableOffset, uint64_t(h.refcountTableClusters) * k,
                          "qcow2 backing name: its room overlaps the refcount table");
    for (uint64_t c = 0; !touched && c < h.refcountTableClusters; ++c) {
        if (!Stream_ReadAt(image->stream, h.refcountTableOffset + c * k, static_cast<uint32_t>(k),
                           w.table)) {
            w.unreadable = touched = true;
            break;
        }
        for (uint64_t e = 0; !touched && e < k / 8; ++e) {
            const uint64_t block = Bytes_LoadBe64(w.table + e * 8) & ~uint64_t(511);
            if (block != 0)
                touched =
                    Touches(&w, block, k, "qcow2 backing name: its room overlaps a refcount block");
        }
    }
    // The active tables, then each snapshot's entry and tables.
    if (!touched) touched = L1Touches(&w, h.l1Offset, h.l1Size);
    uint64_t pos = h.snapshotTableOffset;
    for (uint32_t i = 0; !touched && i < h.snapshotCount; ++i) {
        uint8_t raw[QCOW2_SNAPSHOT_ENTRY_BYTES];
        if (pos > image->fileSize || image->fileSize - pos < sizeof raw ||
            !Stream_ReadAt(image->stream, pos, sizeof raw, raw)) {
            w.unreadable = touched = true;
            break;
        }
        Qcow2SnapshotHeader sh;
        Qcow2_SnapshotHeaderToHost(raw, &sh);
        const uint64_t length = sizeof raw + uint64_t(sh.extraLength) + sh.idLength + sh.nameLength;
        if (Touches(&w, pos, (length + 7) & ~uint64_t(7),
                    "qcow2 backing name: its room overlaps the snapshot table")) {
            touched = true;
            break;
        }
        if (sh.l1Offset > image->fileSize ||
            (image->fileSize - sh.l1Offset) / 8 < uint64_t(sh.l1Size)) {
            w.unreadable = touched = true;
            break;
        }
        touched = L1Touches(&w, sh.l1Offset, sh.l1Size);
        pos += (length + 7) & ~uint64_t(7);
    }
    for (uint32_t i = 0; !touched && i < list->count; ++i) {
        if (list->items[i].type == QCOW2_EXT_BITMAPS)
            touched = BitmapsTouch(&w, bytes + list->items[i].offset, list->items[i].length);
    }
    Mem_Free(w.table);
    Mem_Free(w.seen);
    Mem_Free(bytes);
    Mem_Free(list);
    if (!touched) return DISK_OK;
    if (w.unreadable) return Refusal_RecordAs(DISK_ERR_ARG, kUnreadable);
    return Refusal_RecordAs(DISK_ERR_ARG, w.overlap);
}

}  // namespace

int Qcow2_CheckUnusedBytes(Qcow2Image* image, uint64_t start, uint64_t length)
{
    if (image == nullptr || image->stream == nullptr || image->clusterSize == 0)
        return DISK_ERR_ARG;
    return ClearOfStructures(image, start, length);
}

namespace {

// Whether `name` leads, from the image's folder, to a file the image can take as its backing
// file: it exists, is not the image itself, opens the way the image's own open would open it
// (with the key), and its chain does not lead back to the image. With QCOW2_NAME_MAY_BE_MISSING
// a name where no file exists yet passes. Records the reason of a refusal. The base stays open
// in `base` (closed by the caller) with its files locked shared for the in-place operation
// `op`: the caller checks them again (InPlace_LockDiskShared) just before it writes.
int CheckNewBase(InPlaceOp* op, Qcow2Image* image, TextView name, uint32_t flags,
                 const uint8_t* key, DiskHandle* base)
{
    if (image->path == nullptr) return DISK_ERR_ARG;
    const uint32_t kPathBytes = 4097;
    char* path = static_cast<char*>(Mem_Alloc(kPathBytes));
    if (path == nullptr) return DISK_ERR_NOMEM;
    int r = Qcow2_ResolveBackingName(image->path, name, path, kPathBytes);
    if (r == DISK_ERR_FORMAT) r = DISK_ERR_ARG;  // the reason is recorded
    struct stat st;
    bool exists = false;
    if (r == DISK_OK) {
        if (stat(path, &st) == 0) {
            exists = true;
        } else if (errno != ENOENT && errno != ENOTDIR && errno != ENAMETOOLONG) {
            r = Refusal_RecordAs(DISK_ERR_OPEN, "qcow2 backing name: the file cannot be reached");
        } else if ((flags & QCOW2_NAME_MAY_BE_MISSING) == 0) {
            r = Refusal_RecordAs(DISK_ERR_OPEN, "qcow2 backing name: no file exists at the name");
        }
    }
    const char* self = image->path;
    if (r == DISK_OK && exists && Output_IsFileOf(path, &self, 1))
        r = Refusal_RecordAs(DISK_ERR_ARG, "qcow2 backing name: names the image itself");
    if (r == DISK_OK && exists) {
        r = Qcow2_OpenBackingFile(image, path, key, key != nullptr ? 16 : 0, base);
        // A damaged file has its check's reason recorded, a file of another format this one;
        // other failures (its own base missing, a key it needs) get the last one. The failure
        // is the new base's, not the image's: the base is named as the parent that failed.
        if (r == DISK_ERR_FORMAT && Refusal_Get() == kQcow2NoSignature)
            Refusal_Record("qcow2 backing name: the file is not a qcow2 image");
        else if (r != DISK_OK && r != DISK_ERR_FORMAT)
            Refusal_RecordAs(r, "qcow2 backing name: the file does not open as a base");
        if (r != DISK_OK) Refusal_RecordParent(path, r);
        if (r == DISK_OK) {
            if (Qcow2_IsFileOfChain(base, image->path))
                r = Refusal_RecordAs(DISK_ERR_ARG,
                                     "qcow2 backing name: the new base's chain leads back to the "
                                     "image");
        }
        // Held from here to the end of the change.
        if (r == DISK_OK) r = InPlace_LockDiskShared(op, base);
    }
    Mem_Free(path);
    return r;
}

}  // namespace

int Qcow2_SetBackingName(InPlaceOp* op, Qcow2Image* image, TextView name, uint32_t flags,
                         const uint8_t* key)
{
    if (op == nullptr) return DISK_ERR_ARG;
    // The image and its backing files are the operation's for the whole change, checked to be
    // the files the open image reads: another in-place operation on it is refused.
    if (image == nullptr) return DISK_ERR_ARG;
    if (int locked = InPlace_LockObject(op, DISK_KIND_QCOW2, image)) return locked;
    const uint64_t offset = image->header.backingNameOffset;
    const uint64_t length = image->header.backingNameLength;
    const uint64_t k = image->clusterSize;
    // An empty name would detach the image from its base; qcow2 readers take at most 1023 bytes.
    if (offset < kLengthField + 4)
        return Refusal_RecordAs(DISK_ERR_ARG,
                                "qcow2 backing name: the image names no backing file");
    if (name.length == 0 || name.length > 1023)
        return Refusal_RecordAs(DISK_ERR_ARG, "qcow2 backing name: empty or over 1023 bytes");
    const uint64_t room =
        offset + length > k ? (offset + length + k - 1) / k * k - offset : k - offset % k;
    if (name.length > room)
        return Refusal_RecordAs(DISK_ERR_ARG,
                                "qcow2 backing name: longer than the room of the present name");
    uint64_t fileSize = 0;
    if (!Stream_GetSize(image->stream, &fileSize)) return DISK_ERR_READ;
    // The image always names its old base or its new one, never a cleared or partial name, and a
    // failure writes the old bytes back:
    // - a name that ends within the first page is changed with its length field in one write;
    // - else a new name that fits after the old one in its room is written and synced there
    //   first, then the header's name offset and length (adjacent fields) switch to it in one
    //   12-byte write;
    // - else the name is rewritten in place, then its length (a crash between the two leaves
    //   the old length over the new name).
    const uint64_t nameEnd = offset + (length > name.length ? length : name.length);
    const bool together = nameEnd <= kTogetherEnd;
    const bool beside = !together && length + name.length <= room;
    const uint64_t nameAt = beside ? offset + length : offset;
    const uint64_t spanStart = together ? kOffsetField : nameAt;
    const uint64_t spanEnd = beside ? nameAt + name.length : nameEnd;
    const uint32_t span = static_cast<uint32_t>(spanEnd - spanStart);
    // Every byte the change writes besides the header's two fields, and the old name itself,
    // must lie after the header and its extensions and clear of every table: else nothing is
    // written.
    const uint64_t nameSpanStart = offset < nameAt ? offset : nameAt;
    const int clear = ClearOfStructures(image, nameSpanStart, spanEnd - nameSpanStart);
    if (clear != DISK_OK) return clear;
    // The new name must lead to a base the image can use.
    DiskHandle base;
    Disk_Init(&base);
    int usable = CheckNewBase(op, image, name, flags, key, &base);
    // The base checked is still the file at its name.
    if (usable == DISK_OK) usable = InPlace_LockDiskShared(op, &base);
    Disk_Close(&base);
    if (usable != DISK_OK) return usable;
    uint8_t* old = static_cast<uint8_t*>(Mem_Alloc(2 * span));
    if (old == nullptr) return DISK_ERR_NOMEM;
    uint8_t* fresh = old + span;
    uint8_t oldHeader[12], newHeader[12];
    uint32_t existing = 0, headerExisting = 0;
    int r = DISK_OK;
    if (!ReadSpan(image->stream, fileSize, spanStart, span, old, &existing) ||
        !ReadSpan(image->stream, fileSize, kOffsetField, 12, oldHeader, &headerExisting) ||
        headerExisting != 12) {
        r = DISK_ERR_READ;
    } else {
        std::memcpy(fresh, old, span);
        uint8_t* at = fresh + (nameAt - spanStart);
        std::memset(at, 0, static_cast<size_t>(spanEnd - nameAt));
        std::memcpy(at, name.data, name.length);
        std::memcpy(newHeader, oldHeader, 12);
        Bytes_StoreBe64(newHeader, nameAt);
        Bytes_StoreBe32(newHeader + 8, name.length);
        if (together) {
            std::memcpy(fresh, newHeader, 12);
            if (!WriteDurably(image->stream, spanStart, span, fresh, old, existing))
                r = DISK_ERR_WRITE;
        } else if (!WriteDurably(image->stream, spanStart, span, fresh, old, existing)) {
            r = DISK_ERR_WRITE;
        } else if (!WriteDurably(image->stream, kOffsetField, 12, newHeader, oldHeader, 12)) {
            // The header still names the old name: its bytes go back too.
            if (existing == 0 || Stream_WriteAt(image->stream, spanStart, existing, old))
                Stream_Sync(image->stream);
            r = DISK_ERR_WRITE;
        }
    }
    Mem_Free(old);
    if (r == DISK_OK) {
        image->header.backingNameOffset = nameAt;
        image->header.backingNameLength = name.length;
    }
    return r;
}

bool Qcow2_IsFileOfChain(const DiskHandle* source, const char* path)
{
    if (source == nullptr || path == nullptr || Disk_GetKind(source) != DISK_KIND_QCOW2 ||
        Disk_GetObject(source) == nullptr)
        return false;
    // A chain that cannot be listed counts as holding the file (the caller refuses).
    InPlaceChainFiles chain;
    return chain.Collect(source) != DISK_OK || Output_IsFileOf(path, chain.paths(), chain.count());
}
