// Sparse VMDK extents: header checks, opening (with the stream-optimised footer search), table
// loading, reading, and the empty-range and per-layer queries. The extent writers are in
// vmdk_sparse_writer.cpp.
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

const uint32_t kScratchLimit = 0x200000;  // empty-range work area

inline uint64_t MinU64(uint64_t a, uint64_t b) { return a < b ? a : b; }

bool IsPowerOfTwo64(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

}  // namespace

namespace vmdk_sparse {

// Why a grain size cannot be used, or nullptr when it can: a power of two up to
// VMDK_MAX_GRAIN_SECTORS.
const char* GrainSizeFault(uint64_t grainSize)
{
    if (!IsPowerOfTwo64(grainSize)) return "VMDK sparse header: grain size is not a power of two";
    if (grainSize > VMDK_MAX_GRAIN_SECTORS) return "VMDK sparse header: grain size too large";
    return nullptr;
}

}  // namespace vmdk_sparse

namespace {

// Why a header fails the identity checks, or nullptr when it passes them.
const char* HeaderFault(const VmdkSparseHeader* h)
{
    if (h->magic != VMDK_SPARSE_MAGIC) return "VMDK sparse header: no signature";
    if (h->version < 1 || h->version > 3) return "VMDK sparse header: version is not 1, 2 or 3";
    uint32_t descOffset = static_cast<uint32_t>(h->descriptorOffset);
    uint32_t descSize = static_cast<uint32_t>(h->descriptorSize);
    if (descOffset == 0) {
        if (descSize != 0) return "VMDK sparse header: descriptor size without a descriptor";
    } else if (descOffset == 1) {
        if (descSize < 1 || descSize > VMDK_MAX_DESCRIPTOR_SECTORS)
            return "VMDK sparse header: descriptor size out of range";
    } else {
        return "VMDK sparse header: descriptor offset is neither 0 nor 1";
    }
    if (h->numGTEsPerGT != VMDK_GT_ENTRIES)
        return "VMDK sparse header: grain tables are not 512 entries";
    if (h->uncleanShutdown != 0) return "VMDK sparse header: extent was not closed cleanly";
    if (h->singleEndLineChar != 0x0A || h->nonEndLineChar != 0x20 ||
        h->doubleEndLineChar1 != 0x0D || h->doubleEndLineChar2 != 0x0A)
        return "VMDK sparse header: line-end check bytes are wrong";
    if (h->compressAlgorithm > VMDK_COMPRESS_DEFLATE)
        return "VMDK sparse header: unknown compression method";
    if (h->pad != 0) return "VMDK sparse header: padding byte is not zero";
    return nullptr;
}

void MarkerToHost(const uint8_t* bytes, VmdkMarker* marker)
{
    marker->value = Bytes_LoadLe64(bytes);
    marker->size = Bytes_LoadLe32(bytes + 8);
    marker->type = Bytes_LoadLe32(bytes + 12);
}

bool AllZero16(const uint8_t* bytes) { return Mem_IsZero(bytes, 16); }

// Inflates one grain (zlib format) into out; at least `needed` bytes must come out, the rest of
// the grain is zeroed. A grain is good only when its stream ends, its Adler-32 check included,
// within the grain: data that fills the grain before the end of its stream is refused.
bool InflateGrain(z_stream* strm, const uint8_t* src, uint32_t srcLength, uint8_t* out,
                  uint32_t grainBytes, uint32_t needed)
{
    Zlib_InitStream(strm);
    if (inflateInit(strm) != Z_OK) return false;
    strm->next_in = const_cast<Bytef*>(src);
    strm->avail_in = srcLength;
    strm->next_out = out;
    strm->avail_out = grainBytes;
    int ret = inflate(strm, Z_FINISH);
    uint32_t produced = grainBytes - strm->avail_out;
    if (ret != Z_STREAM_END && strm->avail_out == 0) {
        // The grain is full: the stream must end here, with no byte more.
        uint8_t extra = 0;
        strm->next_out = &extra;
        strm->avail_out = 1;
        ret = inflate(strm, Z_FINISH);
        if (strm->avail_out != 1) ret = Z_DATA_ERROR;
    }
    inflateEnd(strm);
    if (ret != Z_STREAM_END || produced < needed) return false;
    std::memset(out + produced, 0, grainBytes - produced);
    return true;
}

}  // namespace

// ---- Header ---------------------------------------------------------------------------------------

void VmdkSparse_HeaderToHost(const uint8_t* s, VmdkSparseHeader* h)
{
    h->magic = Bytes_LoadLe32(s + 0);
    h->version = Bytes_LoadLe32(s + 4);
    h->flags = Bytes_LoadLe32(s + 8);
    h->capacity = Bytes_LoadLe64(s + 12);
    h->grainSize = Bytes_LoadLe64(s + 20);
    h->descriptorOffset = Bytes_LoadLe64(s + 28);
    h->descriptorSize = Bytes_LoadLe64(s + 36);
    h->numGTEsPerGT = Bytes_LoadLe32(s + 44);
    h->rgdOffset = Bytes_LoadLe64(s + 48);
    h->gdOffset = Bytes_LoadLe64(s + 56);
    h->overHead = Bytes_LoadLe64(s + 64);
    h->uncleanShutdown = s[72];
    h->singleEndLineChar = s[73];
    h->nonEndLineChar = s[74];
    h->doubleEndLineChar1 = s[75];
    h->doubleEndLineChar2 = s[76];
    h->compressAlgorithm = Bytes_LoadLe16(s + 77);
    h->pad = s[79];
}

void VmdkSparse_HeaderToDisk(const VmdkSparseHeader* h, uint8_t* s)
{
    std::memset(s, 0, kSector);
    Bytes_StoreLe32(s + 0, h->magic);
    Bytes_StoreLe32(s + 4, h->version);
    Bytes_StoreLe32(s + 8, h->flags);
    Bytes_StoreLe64(s + 12, h->capacity);
    Bytes_StoreLe64(s + 20, h->grainSize);
    Bytes_StoreLe64(s + 28, h->descriptorOffset);
    Bytes_StoreLe64(s + 36, h->descriptorSize);
    Bytes_StoreLe32(s + 44, h->numGTEsPerGT);
    Bytes_StoreLe64(s + 48, h->rgdOffset);
    Bytes_StoreLe64(s + 56, h->gdOffset);
    Bytes_StoreLe64(s + 64, h->overHead);
    s[72] = h->uncleanShutdown;
    s[73] = h->singleEndLineChar;
    s[74] = h->nonEndLineChar;
    s[75] = h->doubleEndLineChar1;
    s[76] = h->doubleEndLineChar2;
    Bytes_StoreLe16(s + 77, h->compressAlgorithm);
    s[79] = h->pad;
}

bool VmdkSparse_HeaderIsValid(const VmdkSparseHeader* h) { return HeaderFault(h) == nullptr; }

int VmdkSparse_CheckHeader(const VmdkSparseHeader* h)
{
    const char* fault = HeaderFault(h);
    if (fault == nullptr) fault = GrainSizeFault(h->grainSize);
    return fault != nullptr ? Refusal_Record(fault) : DISK_OK;
}

namespace vmdk_sparse {

// The writers' layout for `sectors` sectors with grains of grainSectors (a power of two).
void BuildLayoutHeader(VmdkSparseHeader* h, uint64_t capacity, uint64_t sectors,
                       uint32_t grainSectors, uint32_t descriptorSectors, bool compressed,
                       bool streamOptimized)
{
    std::memset(h, 0, sizeof *h);
    h->magic = VMDK_SPARSE_MAGIC;
    if (compressed || streamOptimized) {
        h->version = 3;
        h->flags = VMDK_FLAGS_COMPRESSED_WRITTEN;
        h->compressAlgorithm = VMDK_COMPRESS_DEFLATE;
    } else {
        h->version = 1;
        h->flags = VMDK_FLAGS_PLAIN;
        h->compressAlgorithm = VMDK_COMPRESS_NONE;
    }
    h->capacity = capacity;
    h->grainSize = grainSectors;
    h->descriptorOffset = descriptorSectors ? 1 : 0;
    h->descriptorSize = descriptorSectors;
    h->numGTEsPerGT = VMDK_GT_ENTRIES;
    h->singleEndLineChar = 0x0A;
    h->nonEndLineChar = 0x20;
    h->doubleEndLineChar1 = 0x0D;
    h->doubleEndLineChar2 = 0x0A;
    uint64_t perTable = static_cast<uint64_t>(VMDK_GT_ENTRIES) * grainSectors;
    // Tables for the extent's sectors (a capacity rounded up to whole grains needs no more).
    uint64_t tables = (static_cast<uint64_t>(sectors) + perTable - 1) / perTable;
    uint64_t gdSectors = (tables + kGdEntriesPerSector - 1) / kGdEntriesPerSector;
    if (streamOptimized) {
        h->rgdOffset = 0;
        h->gdOffset = VMDK_GD_AT_END;
        uint64_t over = 128;
        if (over < 1 + static_cast<uint64_t>(descriptorSectors)) over = 1 + descriptorSectors;
        h->overHead = (over + grainSectors - 1) / grainSectors * grainSectors;
    } else {
        h->rgdOffset = static_cast<uint64_t>(descriptorSectors) + 1;
        h->gdOffset = h->rgdOffset + gdSectors + VMDK_GT_SECTORS * tables;
        uint64_t end = gdSectors + h->gdOffset + VMDK_GT_SECTORS * tables;
        uint64_t round = grainSectors > 128 ? grainSectors : 128;
        h->overHead = (end + round - 1) / round * round;
    }
}

}  // namespace vmdk_sparse

void VmdkSparse_BuildHeader(VmdkSparseHeader* header, uint32_t sectors, uint32_t descriptorSectors,
                            uint32_t hwVersionIndex, bool compressed, bool streamOptimized,
                            uint32_t grainSectors)
{
    if (!IsPowerOfTwo64(grainSectors) || grainSectors > VMDK_DEFAULT_GRAIN_SECTORS)
        grainSectors = VMDK_DEFAULT_GRAIN_SECTORS;
    uint64_t capacity = sectors;
    if (hwVersionIndex <= 2 && grainSectors == VMDK_DEFAULT_GRAIN_SECTORS)
        capacity = (capacity + 127) / 128 * 128;
    BuildLayoutHeader(header, capacity, sectors, grainSectors, descriptorSectors, compressed,
                      streamOptimized);
}

uint32_t VmdkSparse_GrainForInnerExtent(uint32_t sectors)
{
    uint32_t grain = VMDK_DEFAULT_GRAIN_SECTORS;
    while (grain > 1 && sectors % grain != 0) grain /= 2;
    return grain;
}

uint32_t VmdkSparse_GrainInImage(const uint32_t* sizes, uint32_t count, uint32_t index)
{
    const uint32_t kSmallGrain = 8;
    if (index + 1 < count) {
        uint32_t own = VmdkSparse_GrainForInnerExtent(sizes[index]);
        if (own <= kSmallGrain) return own;
    }
    uint32_t grain = VMDK_DEFAULT_GRAIN_SECTORS;
    for (uint32_t i = 0; i + 1 < count; ++i) {
        uint32_t g = VmdkSparse_GrainForInnerExtent(sizes[i]);
        if (g > kSmallGrain && g < grain) grain = g;
    }
    return grain;
}

// ---- Object ------------------------------------------------------------------------------------------

void VmdkSparse_Init(VmdkSparseExtent* e)
{
    std::memset(static_cast<void*>(e), 0, sizeof *e);
    e->cachedTable = VMDK_NO_INDEX;
    e->cachedGrain = VMDK_NO_INDEX;
}

int VmdkSparse_Close(VmdkSparseExtent* e)
{
    bool closed = !e->stream || Stream_Close(e->stream);
    Mem_Free(e->gd);
    Mem_Free(e->rgd);
    Mem_Free(e->gt);
    Mem_Free(e->rgt);
    Mem_Free(e->compressedBuffer);
    Mem_Free(e->grainBuffer);
    Mem_Free(e->scratch);
    VmdkSparse_Init(e);
    return closed ? DISK_OK : DISK_ERR_WRITE;
}

bool VmdkSparse_IsCompressedOrStream(const VmdkSparseExtent* e)
{
    return e->compressed || e->header.gdOffset == VMDK_GD_AT_END;
}

namespace {

// Reads a directory of n entries at a byte offset; DISK_ERR_FORMAT when it lies outside the file.
int ReadDirectory(VmdkSparseExtent* e, uint64_t byteOffset, uint32_t n, uint32_t** out)
{
    uint64_t bytes = static_cast<uint64_t>(n) * 4;
    uint64_t end = 0;
    if (!Math_AddU64(byteOffset, bytes, &end) || end > e->fileSize)
        return Refusal_Record("VMDK grain directory: lies past the end of the file");
    uint32_t* gd = static_cast<uint32_t*>(Mem_Alloc(n ? n * 4 : 4));
    if (!gd) return DISK_ERR_NOMEM;
    if (n && !Stream_ReadAt(e->stream, byteOffset, n * 4, gd)) {
        Mem_Free(gd);
        return DISK_ERR_READ;
    }
    Bytes_LeToHostArray32(gd, n);
    *out = gd;
    return DISK_OK;
}

int Read16(ByteStream* s, uint64_t offset, uint8_t* out)
{
    return Stream_ReadAt(s, offset, 16, out) ? DISK_OK : DISK_ERR_READ;
}

bool IsDirectoryMarker(const uint8_t* bytes, uint32_t n)
{
    VmdkMarker m;
    MarkerToHost(bytes, &m);
    uint64_t floorSectors = (static_cast<uint64_t>(n) * 4) / kSector;
    uint64_t ceilSectors = (static_cast<uint64_t>(n) * 4 + kSector - 1) / kSector;
    return m.size == 0 && m.type == VMDK_MARKER_GD &&
           (m.value == floorSectors || m.value == ceilSectors);
}

// Finds the directory of a stream-optimised extent from the end of the file: the end-of-stream
// marker in the last sector, the footer marker three sectors before the end, and the directory
// (n entries) just before the footer marker, behind its own marker. Let p be where an unpadded
// directory would start (footer marker - 4n). Writers pad the directory to whole sectors, so its
// marker sits in the whole sector before floor(p / 512); a directory that is not padded has its
// marker right at p - 512. A zero sector in place of the marker is taken as a padded directory.
int FindStreamDirectory(VmdkSparseExtent* e, uint32_t n, uint64_t* gdByteOffset)
{
    uint64_t size = e->fileSize;
    if (size % kSector != 0)
        return Refusal_Record("VMDK stream footer: file size is not whole sectors");
    uint64_t dirBytes = static_cast<uint64_t>(n) * 4;
    if (size < dirBytes + 2048 + kSector)  // room for the header too
        return Refusal_Record("VMDK stream footer: file too small for the footer");
    uint8_t b[16];
    int r = Read16(e->stream, size - kSector, b);
    if (r != DISK_OK) return r;
    if (!AllZero16(b)) return Refusal_Record("VMDK stream footer: no end-of-stream marker");
    r = Read16(e->stream, size - 3 * kSector, b);
    if (r != DISK_OK) return r;
    VmdkMarker m;
    MarkerToHost(b, &m);
    if (m.value != 1 || m.size != 0 || m.type != VMDK_MARKER_FOOTER)
        return Refusal_Record("VMDK stream footer: no footer marker");
    uint64_t p = size - 3 * kSector - dirBytes;
    uint64_t padded = p / kSector * kSector;
    uint8_t before[16];
    bool havePadded = padded >= 2 * kSector;
    if (havePadded) {
        r = Read16(e->stream, padded - kSector, before);
        if (r != DISK_OK) return r;
        if (IsDirectoryMarker(before, n)) {
            *gdByteOffset = padded;
            return DISK_OK;
        }
    }
    if (p != padded && p >= 2 * kSector) {
        r = Read16(e->stream, p - kSector, b);
        if (r != DISK_OK) return r;
        if (IsDirectoryMarker(b, n)) {
            *gdByteOffset = p;
            return DISK_OK;
        }
    }
    if (havePadded && AllZero16(before)) {
        *gdByteOffset = padded;
        return DISK_OK;
    }
    return Refusal_Record("VMDK stream footer: no grain directory marker");
}

int OpenExtent(VmdkSparseExtent* e, bool separateDescriptor, uint32_t extentSectors)
{
    uint8_t raw[kSector];
    std::memset(raw, 0, sizeof raw);
    if (!Stream_ReadAt(e->stream, 0, VMDK_HEADER_FIELD_BYTES, raw)) return DISK_ERR_READ;
    VmdkSparseHeader& h = e->header;
    VmdkSparse_HeaderToHost(raw, &h);
    int r = VmdkSparse_CheckHeader(&h);
    if (r != DISK_OK) return r;
    // An extent behind a separate descriptor may still reserve an (unused) descriptor area, as
    // other tools write their split extents; a monolithic extent must embed its descriptor.
    uint32_t descOffset = static_cast<uint32_t>(h.descriptorOffset);
    if (!separateDescriptor && descOffset != 1)
        return Refusal_Record("VMDK sparse header: no embedded descriptor");
    if (h.gdOffset == 0) return Refusal_Record("VMDK sparse header: no grain directory");
    // The header's capacity agrees with the extent line: at least the extent, and at most the
    // extent rounded up to whole grains (of at least 128 sectors, as old hardware versions
    // round it).
    if (extentSectors > h.capacity)
        return Refusal_Record("VMDK sparse header: capacity smaller than the extent");
    const uint64_t round = h.grainSize > VMDK_DEFAULT_GRAIN_SECTORS
                               ? h.grainSize
                               : uint64_t(VMDK_DEFAULT_GRAIN_SECTORS);
    if (h.capacity - extentSectors >= round ||
        (h.capacity != extentSectors && h.capacity % h.grainSize != 0 &&
         h.capacity % VMDK_DEFAULT_GRAIN_SECTORS != 0))
        return Refusal_Record("VMDK sparse header: capacity does not match the extent");
    if (!Stream_GetSize(e->stream, &e->fileSize)) return DISK_ERR_SIZE;
    // The grains start within the file.
    uint64_t overHeadBytes = 0;
    if (!Math_MulU64(h.overHead, kSector, &overHeadBytes) || overHeadBytes > e->fileSize)
        return Refusal_Record("VMDK sparse header: grains start past the end of the file");

    uint64_t perTable = static_cast<uint64_t>(VMDK_GT_ENTRIES) * h.grainSize;
    uint32_t n =
        static_cast<uint32_t>((static_cast<uint64_t>(extentSectors) + perTable - 1) / perTable);
    e->gdEntryCount = n;
    e->grainBytes = static_cast<uint32_t>(h.grainSize) * kSector;
    e->compressed = (h.flags & VMDK_FLAGS_COMPRESSED) ? 1 : 0;

    uint64_t gdByteOffset = 0;
    if (h.gdOffset == VMDK_GD_AT_END) {
        r = FindStreamDirectory(e, n, &gdByteOffset);
        if (r != DISK_OK) return r;
    } else if (!Math_MulU64(h.gdOffset, kSector, &gdByteOffset)) {
        return Refusal_Record("VMDK sparse header: grain directory offset out of range");
    }
    r = ReadDirectory(e, gdByteOffset, n, &e->gd);
    if (r != DISK_OK) return r;
    if (h.rgdOffset != 0 && h.gdOffset != VMDK_GD_AT_END) {
        uint64_t rgdByteOffset = 0;
        if (!Math_MulU64(h.rgdOffset, kSector, &rgdByteOffset))
            return Refusal_Record(
                "VMDK sparse header: redundant grain directory offset out of range");
        r = ReadDirectory(e, rgdByteOffset, n, &e->rgd);
        if (r != DISK_OK) return r;
    }
    // Every table lies within the file.
    const uint64_t tableBytes = VMDK_GT_ENTRIES * 4;
    const uint32_t* dirs[2] = {e->gd, e->rgd};
    for (uint32_t k = 0; k < n; ++k) {
        for (const uint32_t* dir : dirs) {
            if (!dir || dir[k] == 0) continue;
            if (static_cast<uint64_t>(dir[k]) * kSector + tableBytes > e->fileSize)
                return Refusal_Record(
                    "VMDK grain directory: entry points past the end of the file");
        }
    }
    e->gt = static_cast<uint32_t*>(Mem_Alloc(VMDK_GT_ENTRIES * 4));
    if (!e->gt) return DISK_ERR_NOMEM;
    if (e->rgd) {
        e->rgt = static_cast<uint32_t*>(Mem_Alloc(VMDK_GT_ENTRIES * 4));
        if (!e->rgt) return DISK_ERR_NOMEM;
    }
    uint64_t fileSectors = e->fileSize / kSector;
    e->entryLimit =
        e->readOnly ? static_cast<uint32_t>(MinU64(fileSectors, 0xFFFFFFFFu)) : 0xFFFFFFFFu;
    if (e->compressed) {
        e->compressedBuffer = static_cast<uint8_t*>(Mem_Alloc(2 * e->grainBytes + kSector));
        e->grainBuffer = static_cast<uint8_t*>(Mem_Alloc(e->grainBytes));
        if (!e->compressedBuffer || !e->grainBuffer) return DISK_ERR_NOMEM;
    }
    e->scratchBytes = MinU32(e->grainBytes, kScratchLimit);
    e->scratch = static_cast<uint8_t*>(Mem_Alloc(e->scratchBytes));
    if (!e->scratch) return DISK_ERR_NOMEM;
    return DISK_OK;
}

}  // namespace

int VmdkSparse_Open(VmdkSparseExtent* e, FileOpenFn open, void* user, const char* path,
                    bool readOnly, bool separateDescriptor, DiskSource* parent, z_stream* zlib,
                    uint64_t firstSector, uint32_t extentSectors)
{
    VmdkSparse_Init(e);
    size_t pathLength = std::strlen(path);
    if (pathLength >= sizeof e->path) return DISK_ERR_ARG;
    ByteStream* stream = nullptr;
    int r = open(path, readOnly, &stream, user);
    if (r == DISK_CANCELLED) return DISK_CANCELLED;
    if (r != 0 || !stream) return DISK_ERR_OPEN;
    e->stream = stream;
    e->readOnly = readOnly ? 1 : 0;
    e->parent = parent;
    e->zlib = zlib;
    e->firstSector = firstSector;
    e->extentSectors = extentSectors;
    r = OpenExtent(e, separateDescriptor, extentSectors);
    if (r != DISK_OK) {
        VmdkSparse_Close(e);
        return r;
    }
    std::memcpy(e->path, path, pathLength + 1);
    return DISK_OK;
}

// ---- Tables ----------------------------------------------------------------------------------------------

int VmdkSparse_CheckEntry(const VmdkSparseExtent* e, uint32_t v, bool* valid, uint32_t* value)
{
    // 0: not allocated; 1: a zeroed grain (reads as zeros, hides a parent's data).
    if (v == 0 || v == 1) {
        *valid = true;
        *value = v;
        return DISK_OK;
    }
    uint32_t mask = e->compressed ? 0xFFFFFFFFu : ~(static_cast<uint32_t>(e->header.grainSize) - 1);
    if ((v & mask) != v) {
        *valid = false;
        return DISK_OK;
    }
    if (v < e->entryLimit) {
        *valid = true;
        *value = v;
        return DISK_OK;
    }
    if (!e->readOnly)
        return Refusal_Record("VMDK grain table: entry points past the end of the file");
    *valid = false;
    return DISK_OK;
}

int VmdkSparse_LoadTable(VmdkSparseExtent* e, uint32_t table)
{
    if (e->cachedTable == table) return DISK_OK;
    if (table >= e->gdEntryCount) return DISK_ERR_ARG;
    e->cachedTable = VMDK_NO_INDEX;
    e->cachedGrain = VMDK_NO_INDEX;
    const uint32_t tableBytes = VMDK_GT_ENTRIES * 4;
    auto readTable = [&](uint32_t sector, uint32_t* out) {
        uint64_t offset = static_cast<uint64_t>(sector) * kSector;
        if (offset + tableBytes > e->fileSize)
            return Refusal_Record("VMDK grain table: lies past the end of the file");
        if (!Stream_ReadAt(e->stream, offset, tableBytes, out))
            return static_cast<int>(DISK_ERR_READ);
        Bytes_LeToHostArray32(out, VMDK_GT_ENTRIES);
        return static_cast<int>(DISK_OK);
    };
    int r = readTable(e->gd[table], e->gt);
    if (r != DISK_OK) return r;
    bool redundant = e->rgd && e->rgt && e->rgd[table] != 0;
    if (redundant) {
        r = readTable(e->rgd[table], e->rgt);
        if (r != DISK_OK) return r;
    }
    for (uint32_t i = 0; i < VMDK_GT_ENTRIES; ++i) {
        bool pv = false, rv = false;
        uint32_t pval = 0, rval = 0;
        r = VmdkSparse_CheckEntry(e, e->gt[i], &pv, &pval);
        if (r != DISK_OK) return r;
        if (!redundant) {
            if (!pv) return Refusal_Record("VMDK grain table: entry is not a grain of the file");
            e->gt[i] = pval;
            continue;
        }
        uint32_t p = e->gt[i];
        uint32_t q = e->rgt[i];
        if (p == q) {
            if (!pv) return Refusal_Record("VMDK grain table: entry is not a grain of the file");
            e->gt[i] = e->rgt[i] = pval;
            continue;
        }
        r = VmdkSparse_CheckEntry(e, q, &rv, &rval);
        if (r != DISK_OK) return r;
        uint32_t chosen;
        if (!pv && !rv)
            return Refusal_Record(
                "VMDK grain table: entry is not a grain of the file in either copy");
        if (pv && !rv)
            chosen = pval;
        else if (!pv && rv)
            chosen = rval;
        else if (pval == rval)
            chosen = pval;
        else if (pval == 0)
            chosen = rval;
        else if (rval == 0)
            chosen = pval;
        else
            return Refusal_Record("VMDK grain table: the two copies name different grains");
        e->gt[i] = e->rgt[i] = chosen;
    }
    e->cachedTable = table;
    return DISK_OK;
}

// ---- Reading --------------------------------------------------------------------------------------------

namespace {

int ReadFromParent(VmdkSparseExtent* e, uint64_t offset, uint32_t length, uint8_t* out)
{
    if (!e->parent) {
        std::memset(out, 0, length);
        return DISK_OK;
    }
    uint64_t absolute = e->firstSector * kSector + offset;
    return DiskSource_Read(e->parent, absolute, length, out);
}

// Brings grain g of the cached table (stored at sector entry) into the grain buffer.
int LoadCompressedGrain(VmdkSparseExtent* e, uint32_t g, uint32_t entry)
{
    if (e->cachedGrain == g) return DISK_OK;
    e->cachedGrain = VMDK_NO_INDEX;
    uint64_t at = static_cast<uint64_t>(entry) * kSector;
    uint8_t head[VMDK_GRAIN_MARKER_BYTES];
    if (at + VMDK_GRAIN_MARKER_BYTES > e->fileSize)
        return Refusal_Record("VMDK compressed grain: lies past the end of the file");
    if (!Stream_ReadAt(e->stream, at, VMDK_GRAIN_MARKER_BYTES, head)) return DISK_ERR_READ;
    uint64_t grainIndex = static_cast<uint64_t>(e->cachedTable) * VMDK_GT_ENTRIES + g;
    uint64_t lba = grainIndex * e->header.grainSize;
    uint32_t length = Bytes_LoadLe32(head + 8);
    if (Bytes_LoadLe64(head) != lba)
        return Refusal_Record("VMDK compressed grain: marker names another sector");
    if (length > 2 * e->grainBytes)
        return Refusal_Record("VMDK compressed grain: length larger than the grain");
    if (!Stream_ReadAt(e->stream, at + VMDK_GRAIN_MARKER_BYTES, length, e->compressedBuffer))
        return DISK_ERR_READ;
    uint64_t grainStart = lba * kSector;
    uint64_t extentBytes = static_cast<uint64_t>(e->extentSectors) * kSector;
    uint32_t needed = static_cast<uint32_t>(MinU64(e->grainBytes, extentBytes - grainStart));
    if (!e->zlib) return DISK_ERR_READ;
    if (!InflateGrain(e->zlib, e->compressedBuffer, length, e->grainBuffer, e->grainBytes, needed))
        return Refusal_Record("VMDK compressed grain: data does not decompress to a grain");
    e->cachedGrain = g;
    return DISK_OK;
}

}  // namespace

int VmdkSparse_Read(VmdkSparseExtent* e, uint64_t offset, uint32_t length, void* buffer)
{
    uint64_t extentBytes = static_cast<uint64_t>(e->extentSectors) * kSector;
    if (offset > extentBytes || length > extentBytes - offset) return DISK_ERR_ARG;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    const uint64_t grainBytes = e->grainBytes;
    const uint64_t tableBytes = grainBytes * VMDK_GT_ENTRIES;
    uint64_t pos = offset;
    uint64_t end = offset + length;
    while (pos < end) {
        uint32_t table = static_cast<uint32_t>(pos / tableBytes);
        if (table >= e->gdEntryCount)
            return Refusal_Record("VMDK grain directory: too few entries for the extent");
        uint64_t tableEnd = MinU64((static_cast<uint64_t>(table) + 1) * tableBytes, end);
        if (e->gd[table] == 0) {
            int r =
                ReadFromParent(e, pos, static_cast<uint32_t>(tableEnd - pos), out + (pos - offset));
            if (r != DISK_OK) return r;
            pos = tableEnd;
            continue;
        }
        int r = VmdkSparse_LoadTable(e, table);
        if (r != DISK_OK) return r;
        while (pos < tableEnd) {
            uint32_t g = static_cast<uint32_t>((pos / grainBytes) % VMDK_GT_ENTRIES);
            uint32_t inGrain = static_cast<uint32_t>(pos % grainBytes);
            uint64_t pieceEnd = MinU64(pos - inGrain + grainBytes, tableEnd);
            uint32_t entry = e->gt[g];
            uint8_t* dst = out + (pos - offset);
            if (entry == 0) {
                r = ReadFromParent(e, pos, static_cast<uint32_t>(pieceEnd - pos), dst);
                if (r != DISK_OK) return r;
                if (e->cachedTable != table && (r = VmdkSparse_LoadTable(e, table)) != DISK_OK)
                    return r;
            } else if (entry == 1) {
                std::memset(dst, 0, static_cast<size_t>(pieceEnd - pos));
            } else if (e->compressed) {
                r = LoadCompressedGrain(e, g, entry);
                if (r != DISK_OK) return r;
                std::memcpy(dst, e->grainBuffer + inGrain, static_cast<size_t>(pieceEnd - pos));
            } else {
                // Stored grains that follow each other in the file are read in one go.
                uint32_t last = g;
                while (pieceEnd < tableEnd && last + 1 < VMDK_GT_ENTRIES &&
                       e->gt[last + 1] == e->gt[last] + e->header.grainSize) {
                    ++last;
                    pieceEnd = MinU64(pieceEnd + grainBytes, tableEnd);
                }
                uint64_t at = static_cast<uint64_t>(entry) * kSector + inGrain;
                if (!Stream_ReadAt(e->stream, at, static_cast<uint32_t>(pieceEnd - pos), dst))
                    return DISK_ERR_READ;
            }
            pos = pieceEnd;
        }
    }
    return DISK_OK;
}

namespace {

int LayerLocate(void* object, uint64_t first, uint64_t count, DiskRun* run)
{
    return VmdkSparse_Locate(static_cast<VmdkSparseExtent*>(object), first, count, run);
}

int LayerRead(void* object, uint64_t offset, uint32_t length, void* buffer)
{
    return VmdkSparse_Read(static_cast<VmdkSparseExtent*>(object), offset, length, buffer);
}

// Grains not stored here read from the parent at the same sectors of the whole disk.
int LayerParentEmpty(void* object, UsedSectorMap* map, uint64_t first, uint32_t count,
                     bool* empty, RangeProgressAdapter adapter, RangeProgressRecord* record)
{
    VmdkSparseExtent* e = static_cast<VmdkSparseExtent*>(object);
    *empty = true;
    if (!e->parent) return DISK_OK;
    return DiskSource_IsRangeEmpty(e->parent, map, e->firstSector + first, count, empty, adapter,
                                   record);
}

DiskLayer Layer(VmdkSparseExtent* e)
{
    return DiskLayer{e, LayerLocate, LayerRead, LayerParentEmpty, e->firstSector};
}

}  // namespace

int VmdkSparse_IsRangeEmpty(VmdkSparseExtent* e, UsedSectorMap* map, uint32_t first, uint32_t count,
                            bool* empty, RangeProgressAdapter adapter, RangeProgressRecord* record)
{
    if (static_cast<uint64_t>(first) + count > e->extentSectors) return DISK_ERR_ARG;
    const DiskLayer layer = Layer(e);
    return DiskLayer_IsRangeEmpty(&layer, map, first, count, empty, adapter, record);
}

// A stored or zeroed grain belongs to this layer, unless the map marks none of it used.
int VmdkSparse_IsRangeUnallocated(VmdkSparseExtent* e, UsedSectorMap* map, uint32_t first,
                                  uint32_t count, bool* out)
{
    if (static_cast<uint64_t>(first) + count > e->extentSectors) return DISK_ERR_ARG;
    const DiskLayer layer = Layer(e);
    return DiskLayer_IsRangeUnallocated(&layer, map, first, count, out);
}

int VmdkSparse_Locate(VmdkSparseExtent* e, uint64_t first, uint64_t count, DiskRun* run)
{
    if (first >= e->extentSectors || count == 0) return DISK_ERR_ARG;
    const uint64_t grain = e->header.grainSize;
    const uint64_t perTable = grain * VMDK_GT_ENTRIES;
    if (grain == 0) return DISK_ERR_ARG;
    const uint64_t end = MinU64(first + count, e->extentSectors);
    const uint32_t table = static_cast<uint32_t>(first / perTable);
    if (table >= e->gdEntryCount)
        return Refusal_Record("VMDK grain directory: too few entries for the extent");
    // Grains not stored here read from the parent, or as zeros without one.
    const uint8_t unstored = e->parent ? DISK_RUN_ABSENT : DISK_RUN_UNSTORED;
    const uint64_t inGrain = first % grain;
    uint32_t entry = 0;  // a table the directory leaves out holds no grain
    uint64_t at = (static_cast<uint64_t>(table) + 1) * perTable;  // where the run goes on
    if (e->gd[table] != 0) {
        int r = VmdkSparse_LoadTable(e, table);
        if (r != DISK_OK) return r;
        entry = e->gt[(first / grain) % VMDK_GT_ENTRIES];
        at = first - inGrain + grain;
    }
    // The grains that follow alike, across tables: left out (whole tables at once where the
    // directory has none), stated as zeros, or stored one after another (plain grains only). A
    // table that fails to load ends the run; the next question reports it.
    const bool plain = entry > 1 && !e->compressed;
    while ((entry <= 1 || plain) && at < end) {
        const uint64_t t = at / perTable;
        if (t >= e->gdEntryCount) break;
        if (e->gd[t] == 0) {
            if (entry != 0) break;
            at = (t + 1) * perTable;
            continue;
        }
        if (VmdkSparse_LoadTable(e, static_cast<uint32_t>(t)) != DISK_OK) break;
        const uint64_t next = e->gt[(at / grain) % VMDK_GT_ENTRIES];
        const uint64_t expected =
            entry <= 1 ? entry
                       : static_cast<uint64_t>(entry) + (at / grain - first / grain) * grain;
        if (next != expected) break;
        at += grain;
    }
    run->sectors = MinU64(at, end) - first;
    if (entry == 0) {
        run->state = unstored;
    } else if (entry == 1) {
        run->state = DISK_RUN_ZERO;
    } else if (!e->compressed) {
        run->state = DISK_RUN_FILE;
        run->stream = e->stream;
        run->offset = (static_cast<uint64_t>(entry) + inGrain) * kSector;
    }
    return DISK_OK;
}
