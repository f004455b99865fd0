// Parallels image files, reading: single files, "Compressed" and "Plain" data files and the
// storage images made of them.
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

namespace parallels_internal {

// Table area of n entries as the writers lay it out: bytes 64 .. data start.
uint64_t DataStartBytes(uint64_t entries) { return ((4 * entries + 65) & ~511ull) + 512; }

}  // namespace parallels_internal

using namespace parallels_internal;

namespace {

// The signature of the layout with whole-block table entries, the header's 64-bit sector count
// and data start, and an optional header-extension block (as qemu-img writes it).
const char kSignatureExt[16] = {'W', 'i', 't', 'h', 'o', 'u', 'F', 'r',
                                'e', 'S', 'p', 'a', 'c', 'E', 'x', 't'};

char* CopyPath(const char* path)
{
    const size_t n = std::strlen(path);
    if (n >= 0x10000) return nullptr;
    char* p = static_cast<char*>(Mem_Alloc(static_cast<uint32_t>(n + 1)));
    if (p != nullptr) std::memcpy(p, path, n + 1);
    return p;
}

// Whether `count` sectors of data, the source's sectors from `first`, hold nothing the map uses.
int DataEmpty(UsedSectorMap* map, uint64_t first, uint32_t count, const uint8_t* data, bool* empty)
{
    if (map == nullptr) {
        *empty = Mem_IsZero(data, count * 512);
        return DISK_OK;
    }
    return UsedMap_IsDataEmpty(map, first, count, empty, data);
}

// Reads the stored piece [entryByte, +length) in pieces and answers whether it is empty;
// `mapFirst` is the disk sector of its first byte (length is a multiple of 512).
int StoredPieceEmpty(ByteStream* stream, uint64_t at, uint32_t length, UsedSectorMap* map,
                     uint64_t mapFirst, bool* empty)
{
    const uint32_t piece = length < PARALLELS_COPY_BYTES ? length : PARALLELS_COPY_BYTES;
    uint8_t* buf = static_cast<uint8_t*>(Mem_Alloc(piece));
    if (buf == nullptr) return DISK_ERR_NOMEM;
    int rc = DISK_OK;
    *empty = true;
    uint32_t done = 0;
    while (done < length && *empty) {
        const uint32_t n = length - done < piece ? length - done : piece;
        if (!Stream_ReadAt(stream, at + done, n, buf)) {
            rc = DISK_ERR_READ;
            break;
        }
        rc = DataEmpty(map, mapFirst + done / 512, n / 512, buf, empty);
        if (rc != DISK_OK) break;
        done += n;
    }
    Mem_Free(buf);
    return rc;
}

// Reads and checks a header, and with loadTable its table. On success the stream, header, file
// size and (loaded) the table in host order with its count of present entries are handed back.
struct TableFile {
    ByteStream* stream;
    ParallelsHeader header;
    uint32_t* table;
    uint64_t size;
    uint32_t allocated;
    bool extended;  // "WithouFreSpacExt": entries count whole blocks
};

int OpenTableFile(FileOpenFn open, void* user, const char* path, bool readOnly, bool loadTable,
                  TableFile* t)
{
    t->stream = nullptr;
    t->table = nullptr;
    t->extended = false;
    int orc = open(path, readOnly, &t->stream, user);
    if (orc != 0) {
        t->stream = nullptr;
        return orc == 1 ? DISK_CANCELLED : DISK_ERR_OPEN;
    }
    int rc = DISK_OK;
    uint8_t raw[64];
    if (!Stream_ReadAt(t->stream, 0, 64, raw)) rc = DISK_ERR_READ;
    if (rc == DISK_OK) {
        std::memcpy(&t->header, raw, 64);
        ParallelsData_HeaderToHost(&t->header);
        t->extended = std::memcmp(t->header.signature, kSignatureExt, 16) == 0;
        if (!t->extended && std::memcmp(t->header.signature, kSignature, 16) != 0)
            rc = Refusal_Record("Parallels header: no signature");
    }
    if (rc == DISK_OK && !Stream_GetSize(t->stream, &t->size)) rc = DISK_ERR_SIZE;
    const uint64_t n = rc == DISK_OK ? t->header.entries : 0;
    // The extended layout places its data where the header says; the table must be there.
    const uint64_t least = t->extended ? 64 + 4 * n : DataStartBytes(n);
    if (rc == DISK_OK && t->size < least)
        rc = Refusal_Record("Parallels header: file shorter than its block table");
    if (rc == DISK_OK && 4 * n > 0xFFFFFFF0ull)
        rc = Refusal_Record("Parallels header: block table too large");
    if (rc == DISK_OK &&
        (t->header.sectorsPerBlock == 0 || t->header.sectorsPerBlock > kMaxBlockSectors))
        rc = Refusal_Record("Parallels header: block size out of range");
    t->allocated = 0;
    if (rc == DISK_OK && loadTable && n != 0) {
        t->table = static_cast<uint32_t*>(Mem_Alloc(static_cast<uint32_t>(4 * n)));
        if (t->table == nullptr)
            rc = DISK_ERR_NOMEM;
        else if (!Stream_ReadAt(t->stream, 64, static_cast<uint32_t>(4 * n), t->table))
            rc = DISK_ERR_READ;
    }
    if (rc == DISK_OK && loadTable) {
        for (uint64_t i = 0; i < n; i++) {
            t->table[i] = Bytes_LoadLe32(reinterpret_cast<const uint8_t*>(&t->table[i]));
            if (t->table[i] != 0) t->allocated++;
        }
    }
    if (rc != DISK_OK) {
        if (t->stream != nullptr) Stream_Close(t->stream);
        Mem_Free(t->table);
        t->stream = nullptr;
        t->table = nullptr;
    }
    return rc;
}

void CloseTableFile(TableFile* t)
{
    if (t->stream != nullptr) Stream_Close(t->stream);
    Mem_Free(t->table);
    t->stream = nullptr;
    t->table = nullptr;
}

// Where a present entry may point: its block, at sector entry x unit + base, lies at or after
// `dataStart` sectors and inside the file.
struct EntryBounds {
    uint64_t base;
    uint64_t dataStart;
    uint64_t fileSectors;
    uint64_t unit;
    uint64_t blockSectors;
};

bool EntryInside(const EntryBounds& b, uint32_t entry)
{
    const uint64_t at = entry * b.unit + b.base;
    return at >= b.dataStart && at + b.blockSectors <= b.fileSectors;
}

// Every non-zero entry of a loaded table lies inside (EntryInside).
bool TableFile_CheckEntries(const TableFile* t, uint64_t base, uint64_t dataStart)
{
    const EntryBounds b = {base, dataStart, t->size / 512, 1, t->header.sectorsPerBlock};
    for (uint32_t i = 0; i < t->header.entries; i++) {
        if (t->table[i] != 0 && !EntryInside(b, t->table[i])) return false;
    }
    return true;
}

// Entries read at once when a single file's table is walked at open.
const uint32_t kScanEntries = 1u << 16;

// Walks the `entries` entries of a single file's table in pieces without keeping them: counts
// the present ones and tells whether all of them lie inside.
int ScanTable(ByteStream* stream, uint32_t entries, const EntryBounds& bounds, uint32_t* allocated,
              bool* inside)
{
    *allocated = 0;
    *inside = true;
    if (entries == 0) return DISK_OK;
    const uint32_t piece = entries < kScanEntries ? entries : kScanEntries;
    uint8_t* raw = static_cast<uint8_t*>(Mem_Alloc(4 * piece));
    if (raw == nullptr) return DISK_ERR_NOMEM;
    int rc = DISK_OK;
    for (uint64_t i = 0; i < entries && rc == DISK_OK; i += piece) {
        const uint32_t n = entries - i < piece ? static_cast<uint32_t>(entries - i) : piece;
        if (!Stream_ReadAt(stream, 64 + 4 * i, 4 * n, raw)) {
            rc = DISK_ERR_READ;
            break;
        }
        for (uint32_t j = 0; j < n; j++) {
            const uint32_t e = Bytes_LoadLe32(raw + 4 * j);
            if (e == 0) continue;
            (*allocated)++;
            if (!EntryInside(bounds, e)) *inside = false;
        }
    }
    Mem_Free(raw);
    return rc;
}

// Entries per window of the tables of single files opened from now on (a test hook may make
// the windows small); 0 stands for PARALLELS_TABLE_WINDOW_ENTRIES.
std::atomic<uint32_t> g_windowEntries{0};

}  // namespace

namespace parallels_internal {

// The entry of block `block` of a single file (0 past the table), through its table cache: the
// window holding it is read when no slot holds it, into the slot used longest ago, and its
// present entries are checked against the file's bounds.
int TableCache_Entry(ParallelsImage* image, uint64_t block, uint32_t* entry)
{
    *entry = 0;
    if (block >= image->entries) return DISK_OK;
    ParallelsTableCache* c = &image->tableCache;
    const uint64_t window = block / c->windowEntries;
    uint32_t slot = 0;
    for (uint32_t i = 0; i < c->slotCount; i++) {
        if (c->window[i] == window) {
            slot = i;
            break;
        }
        if (c->lastUse[i] < c->lastUse[slot]) slot = i;
    }
    uint32_t* entries = c->slots + static_cast<uint64_t>(slot) * c->windowEntries;
    if (c->window[slot] != window) {
        c->window[slot] = UINT64_MAX;
        const uint64_t first = window * c->windowEntries;
        const uint32_t n = image->entries - first < c->windowEntries
                               ? static_cast<uint32_t>(image->entries - first)
                               : c->windowEntries;
        if (!Stream_ReadAt(image->stream, 64 + 4 * first, 4 * n, entries)) return DISK_ERR_READ;
        const EntryBounds bounds = {0, image->dataStart, image->fileSectors, image->unit,
                                    image->sectorsPerBlock};
        for (uint32_t i = 0; i < n; i++) {
            entries[i] = Bytes_LoadLe32(&entries[i]);
            if (entries[i] != 0 && !EntryInside(bounds, entries[i]))
                return Refusal_Record("Parallels block table: entry points outside the data area");
        }
        c->window[slot] = window;
    }
    c->lastUse[slot] = ++c->clock;
    *entry = entries[block - window * c->windowEntries];
    return DISK_OK;
}

}  // namespace parallels_internal

namespace {

// Sets up an empty cache over the image's table.
int TableCache_Init(ParallelsImage* image)
{
    ParallelsTableCache* c = &image->tableCache;
    std::memset(c, 0, sizeof *c);
    const uint32_t configured = g_windowEntries.load();
    c->windowEntries = configured != 0 ? configured : PARALLELS_TABLE_WINDOW_ENTRIES;
    const uint64_t windows =
        (static_cast<uint64_t>(image->entries) + c->windowEntries - 1) / c->windowEntries;
    c->slotCount = windows < PARALLELS_TABLE_SLOTS ? static_cast<uint32_t>(windows)
                                                   : static_cast<uint32_t>(PARALLELS_TABLE_SLOTS);
    for (uint32_t i = 0; i < PARALLELS_TABLE_SLOTS; i++) c->window[i] = UINT64_MAX;
    if (c->slotCount == 0) return DISK_OK;
    c->slots = static_cast<uint32_t*>(Mem_Alloc(4 * c->slotCount * c->windowEntries));
    return c->slots != nullptr ? DISK_OK : DISK_ERR_NOMEM;
}

// Reads [offset, +length) of a table-mapped disk; absent blocks go to `absent`. A block lies at
// sector entry x unit + base; lookup(block, uint32_t* entry) -> result code gives the entries.
template <typename Lookup, typename Absent>
int ReadMapped(ByteStream* stream, Lookup lookup, uint32_t spb, uint32_t unit, uint64_t base,
               uint64_t offset, uint32_t length, uint8_t* out, Absent absent)
{
    const uint64_t blockBytes = static_cast<uint64_t>(spb) * 512;
    // Blocks stored one after another in the file are read in one call.
    StoredReads reads(stream);
    while (length != 0) {
        const uint64_t block = offset / blockBytes;
        const uint64_t in = offset % blockBytes;
        const uint32_t n =
            blockBytes - in < length ? static_cast<uint32_t>(blockBytes - in) : length;
        uint32_t e = 0;
        int rc = lookup(block, &e);
        if (rc != DISK_OK) return rc;
        if (e == 0) {
            if (!reads.Flush()) return DISK_ERR_READ;
            rc = absent(offset, n, out);
            if (rc != DISK_OK) return rc;
        } else if (!reads.Add((static_cast<uint64_t>(e) * unit + base) * 512 + in, n, out)) {
            return DISK_ERR_READ;
        }
        offset += n;
        length -= n;
        out += n;
    }
    return reads.Flush() ? DISK_OK : DISK_ERR_READ;
}

}  // namespace

void ParallelsData_HeaderToHost(ParallelsHeader* header)
{
    uint32_t* const fields[12] = {
        &header->version,   &header->heads,        &header->cylinders,  &header->sectorsPerBlock,
        &header->entries,   &header->totalSectors, &header->reserved40, &header->reserved44,
        &header->dataStart, &header->reserved52,   &header->reserved56, &header->reserved60};
    uint8_t bytes[48];
    std::memcpy(bytes, reinterpret_cast<const uint8_t*>(header) + 16, sizeof bytes);
    for (int i = 0; i < 12; i++) *fields[i] = Bytes_LoadLe32(bytes + 4 * i);
}

// ---- Single file -------------------------------------------------------------------------------

ParallelsImage* Parallels_Alloc()
{
    return static_cast<ParallelsImage*>(Mem_Alloc(sizeof(ParallelsImage)));
}

void Parallels_Init(ParallelsImage* image) { std::memset(image, 0, sizeof *image); }

void Parallels_Close(void* object)
{
    ParallelsImage* image = static_cast<ParallelsImage*>(object);
    if (image == nullptr) return;
    if (image->stream != nullptr) Stream_Close(image->stream);
    Mem_Free(image->tableCache.slots);
    Mem_Free(image->path);
    Parallels_Init(image);
}

static int ParallelsOpenCallback(ParallelsImage* image, FileOpenFn open, void* user,
                                 const char* path, bool readOnly)
{
    if (image == nullptr || path == nullptr) return DISK_ERR_ARG;
    Parallels_Init(image);
    // A bundle directory (same extension) is not a single file: leave it to the bundle.
    struct stat st;
    if (stat(path, &st) == 0 && S_ISDIR(st.st_mode))
        return Refusal_Record("Parallels image: a directory, not a file");
    TableFile t;
    int rc = OpenTableFile(open, user, path, readOnly, false, &t);
    if (rc != DISK_OK) return rc;
    const ParallelsHeader& h = t.header;
    const uint64_t spb = h.sectorsPerBlock;
    uint64_t total = 0, dataStart = 0;
    uint32_t heads = h.heads, sectorsPerTrack = h.sectorsPerBlock;
    const char* why = nullptr;
    if (t.extended) {
        total = h.totalSectors | (static_cast<uint64_t>(h.reserved40) << 32);
        dataStart = h.dataStart != 0 ? h.dataStart : (64 + 4ull * h.entries + 511) / 512;
    } else {
        dataStart = DataStartBytes(h.entries) / 512;
    }
    // The table is walked once, in pieces: its present entries are counted and checked, and
    // only a few windows of it are kept while the image is open.
    const EntryBounds bounds = {0, dataStart, t.size / 512, t.extended ? spb : 1, spb};
    uint32_t allocated = 0;
    bool inside = true;
    rc = ScanTable(t.stream, h.entries, bounds, &allocated, &inside);
    if (rc != DISK_OK) {
        CloseTableFile(&t);
        return rc;
    }
    if (t.extended) {
        if (total == 0)
            why = "Parallels header: disk size is zero";
        else if (total > h.entries * spb)
            why = "Parallels header: block table does not cover the disk";
        else if (dataStart * 512 < 64 + 4ull * h.entries)
            why = "Parallels header: data start inside the block table";
        else if (t.size < dataStart * 512)
            why = "Parallels header: data start past the end of the file";
        // The geometry fields are informative only: heads x cylinders x a track of up to 255
        // sectors when they describe the disk, else 16 heads of 32 sectors.
        const uint64_t cylinder = static_cast<uint64_t>(h.heads) * h.cylinders;
        const uint64_t track = cylinder != 0 ? total / cylinder : 0;
        if (track >= 1 && track <= 255 && h.heads <= 255) {
            sectorsPerTrack = static_cast<uint32_t>(track);
        } else {
            heads = 16;
            sectorsPerTrack = 32;
        }
    } else {
        const uint64_t blocks = static_cast<uint64_t>(h.heads) * h.cylinders;
        total = blocks * spb;
        if (h.heads == 0 || h.cylinders == 0)
            why = "Parallels header: zero heads or cylinders";
        else if (total > 0xFFFFFFFFull)
            why = "Parallels header: disk of 2^32 sectors or more";
        else if (blocks > h.entries)
            why = "Parallels header: block table does not cover the disk";
        else if (t.size != dataStart * 512 + static_cast<uint64_t>(allocated) * spb * 512)
            why = "Parallels image: file size differs from its data start and stored blocks";
    }
    if (why == nullptr && !inside)
        why = "Parallels block table: entry points outside the data area";
    if (why != nullptr) {
        CloseTableFile(&t);
        return Refusal_Record(why);
    }
    image->path = CopyPath(path);
    if (image->path == nullptr) {
        CloseTableFile(&t);
        return DISK_ERR_NOMEM;
    }
    image->header = h;
    image->entries = h.entries;
    image->allocated = allocated;
    image->sectorsPerBlock = h.sectorsPerBlock;
    image->blockBytes = h.sectorsPerBlock * 512;
    image->extended = t.extended;
    image->unit = t.extended ? h.sectorsPerBlock : 1;
    image->dataStart = dataStart;
    image->fileSectors = t.size / 512;
    rc = TableCache_Init(image);
    if (rc != DISK_OK) {
        CloseTableFile(&t);
        Mem_Free(image->path);
        Parallels_Init(image);
        return rc;
    }
    image->stream = t.stream;
    image->geometry.heads = heads;
    image->geometry.sectors_per_track = sectorsPerTrack;
    image->geometry.bytes_per_sector = 512;
    Geometry_SetTotalSectors(&image->geometry, total);
    return DISK_OK;
}

int Parallels_OpenWithHandler(ParallelsImage* image, const FileOpener* opener, const char* path,
                              bool readOnly)
{
    if (opener == nullptr) opener = &FileOpener_Default;
    return ParallelsOpenCallback(image, opener->open, opener->user, path, readOnly);
}

int Parallels_Open(ParallelsImage* image, const char* path, bool readOnly)
{
    return Parallels_OpenWithHandler(image, &FileOpener_Default, path, readOnly);
}

void Parallels_SetTableWindowEntries(uint32_t entries)
{
    g_windowEntries.store(
        entries < PARALLELS_TABLE_WINDOW_ENTRIES ? entries : PARALLELS_TABLE_WINDOW_ENTRIES);
}

int Disk_OpenParallelsWithHandler(DiskHandle* handle, const FileOpener* opener, const char* path,
                                  bool readOnly, int, void*)
{
    if (handle == nullptr || handle->object != nullptr) return DISK_ERR_ARG;
    return Disk_OpenObject(handle, DISK_KIND_PARALLELS, Parallels_Alloc, Parallels_Init,
                           [&](ParallelsImage* image) {
                               return Parallels_OpenWithHandler(image, opener, path, readOnly);
                           });
}

int Disk_OpenParallels(DiskHandle* handle, const char* path, bool readOnly)
{
    return Disk_OpenParallelsWithHandler(handle, &FileOpener_Default, path, readOnly, 0, nullptr);
}

void Parallels_GetGeometry(void* object, DiskGeometry* out)
{
    if (object != nullptr && out != nullptr) *out = static_cast<ParallelsImage*>(object)->geometry;
}

int Parallels_Read(void* object, uint64_t offset, uint32_t length, void* buffer)
{
    ParallelsImage* image = static_cast<ParallelsImage*>(object);
    if (image == nullptr || image->stream == nullptr || buffer == nullptr ||
        !Geometry_IsByteRangeInside(offset, length, &image->geometry))
        return DISK_ERR_ARG;
    return ReadMapped(image->stream, CachedTable{image}, image->sectorsPerBlock, image->unit, 0,
                      offset, length, static_cast<uint8_t*>(buffer),
                      [](uint64_t, uint32_t n, uint8_t* out) {
                          std::memset(out, 0, n);
                          return static_cast<int>(DISK_OK);
                      });
}

int Parallels_IsRangeEmpty(void* object, UsedSectorMap* map, uint64_t first, uint32_t count,
                           bool* empty, RangeProgressAdapter, RangeProgressRecord*)
{
    ParallelsImage* image = static_cast<ParallelsImage*>(object);
    if (image == nullptr || image->stream == nullptr || empty == nullptr ||
        !Geometry_IsSectorRangeInside(first, count, &image->geometry))
        return DISK_ERR_ARG;
    const DiskLayer layer{image, Parallels_Locate, Parallels_Read, nullptr, 0};
    return DiskLayer_IsRangeEmpty(&layer, map, first, count, empty, nullptr, nullptr);
}

int Parallels_Locate(void* object, uint64_t first, uint64_t count, DiskRun* run)
{
    ParallelsImage* image = static_cast<ParallelsImage*>(object);
    if (image == nullptr || image->stream == nullptr || image->sectorsPerBlock == 0)
        return DISK_ERR_ARG;
    const uint32_t spb = image->sectorsPerBlock;
    const uint64_t in = first % spb;
    run->sectors = spb - in < count ? spb - in : count;
    const uint64_t block = first / spb;
    uint32_t e = 0;
    int rc = TableCache_Entry(image, block, &e);
    if (rc != DISK_OK) return rc;
    // The blocks in a row that answer alike: left out, or stored one after another (a table
    // window that fails to read ends the run; the next question reports it).
    for (uint64_t b = block + 1; run->sectors < count; ++b) {
        uint32_t next = 0;
        if (TableCache_Entry(image, b, &next) != DISK_OK) break;
        if (e == 0 ? next != 0
                   : static_cast<uint64_t>(next) * image->unit !=
                         static_cast<uint64_t>(e) * image->unit + (b - block) * spb)
            break;
        run->sectors += count - run->sectors < spb ? count - run->sectors : spb;
    }
    if (e == 0) {
        run->state = DISK_RUN_UNSTORED;
        return DISK_OK;
    }
    run->state = DISK_RUN_FILE;
    run->stream = image->stream;
    run->offset = (static_cast<uint64_t>(e) * image->unit + in) * 512;
    return DISK_OK;
}

bool Parallels_CanCompact(void*) { return true; }

int32_t Parallels_CheckGeometry(const DiskGeometry* geometry)
{
    if (geometry == nullptr || !Geometry_FitsIn32Bits(geometry) ||
        geometry->bytes_per_sector != 512 || geometry->heads == 0 ||
        geometry->sectors_per_track == 0 || geometry->sectors_per_track > kMaxBlockSectors)
        return -1;
    // The file holds whole cylinders: the rounded-up total must fit too.
    const uint64_t cylinder = static_cast<uint64_t>(geometry->heads) * geometry->sectors_per_track;
    const uint64_t total = Geometry_GetTotalSectors(geometry);
    return (total + cylinder - 1) / cylinder * cylinder > 0xFFFFFFFFull ? -1 : 0;
}

// ---- "Compressed" data file ----------------------------------------------------------------------

void ParallelsData_Init(ParallelsDataFile* file) { std::memset(file, 0, sizeof *file); }

void ParallelsData_Close(ParallelsDataFile* file)
{
    if (file == nullptr) return;
    if (file->stream != nullptr) Stream_Close(file->stream);
    Mem_Free(file->table);
    ParallelsData_Init(file);
}

int ParallelsData_OpenWithCallback(ParallelsDataFile* file, FileOpenFn open, void* user,
                                   const char* path, bool readOnly, uint32_t base,
                                   const ParallelsStorageImage* previous, uint32_t firstSector)
{
    if (file == nullptr || path == nullptr || open == nullptr) return DISK_ERR_ARG;
    ParallelsData_Init(file);
    TableFile t;
    int rc = OpenTableFile(open, user, path, readOnly, true, &t);
    if (rc != DISK_OK) return rc;
    const ParallelsHeader& h = t.header;
    const uint64_t spb = h.sectorsPerBlock;
    const uint64_t blocks = (static_cast<uint64_t>(h.totalSectors) + spb - 1) / spb;
    const uint64_t dataStart = h.dataStart;
    // A data file has the sector-entry layout only.
    const char* why = nullptr;
    if (t.extended)
        why = "Parallels data file: header of a single image file";
    else if (h.totalSectors == 0)
        why = "Parallels data file: total sectors is zero";
    else if (h.heads == 0 || h.cylinders == 0)
        why = "Parallels data file: zero heads or cylinders";
    else if (blocks > h.entries)
        why = "Parallels data file: block table does not cover the storage";
    else if (64 + 4ull * h.entries > dataStart * 512)
        why = "Parallels data file: data start inside the block table";
    else if (t.size != (static_cast<uint64_t>(t.allocated) * spb + dataStart) * 512)
        why = "Parallels data file: file size differs from its data start and stored blocks";
    else if (!TableFile_CheckEntries(&t, base, dataStart))
        why = "Parallels data file: block entry points outside the data area";
    if (why != nullptr) {
        CloseTableFile(&t);
        return Refusal_Record(why);
    }
    file->stream = t.stream;
    file->table = t.table;
    file->header = h;
    file->entries = h.entries;
    file->sectorsPerBlock = h.sectorsPerBlock;
    file->blockBytes = h.sectorsPerBlock * 512;
    file->base = base;
    file->previous = previous;
    file->firstSector = firstSector;
    file->geometry.heads = h.heads;
    file->geometry.sectors_per_track = h.totalSectors / h.cylinders / h.heads;
    file->geometry.bytes_per_sector = 512;
    Geometry_SetTotalSectors(&file->geometry, h.totalSectors);
    return DISK_OK;
}

int ParallelsData_Open(ParallelsDataFile* file, const char* path, bool readOnly, uint32_t base,
                       const ParallelsStorageImage* previous, uint32_t firstSector)
{
    return ParallelsData_OpenWithCallback(file, FileOpener_DefaultOpen, nullptr, path, readOnly,
                                          base, previous, firstSector);
}

int ParallelsData_Read(ParallelsDataFile* file, uint64_t offset, uint32_t length, void* buffer)
{
    if (file == nullptr || file->stream == nullptr || buffer == nullptr ||
        !Geometry_IsByteRangeInside(offset, length, &file->geometry))
        return DISK_ERR_ARG;
    const ParallelsStorageImage* previous = file->previous;
    return ReadMapped(file->stream, LoadedTable{file->table, file->entries}, file->sectorsPerBlock,
                      1, file->base, offset, length, static_cast<uint8_t*>(buffer),
                      [previous](uint64_t at, uint32_t n, uint8_t* out) {
                          if (previous == nullptr) {
                              std::memset(out, 0, n);
                              return static_cast<int>(DISK_OK);
                          }
                          return ParallelsStorageImage_Read(previous, at, n, out);
                      });
}

namespace {

int DataLocate(void* object, uint64_t first, uint64_t count, DiskRun* run)
{
    return ParallelsData_Locate(static_cast<const ParallelsDataFile*>(object), first, count, run);
}

// Absent blocks hold what the earlier images of the storage hold.
int PreviousEmpty(void* object, UsedSectorMap* map, uint64_t first, uint32_t count, bool* empty,
                  RangeProgressAdapter, RangeProgressRecord*)
{
    const ParallelsStorageImage* p = static_cast<ParallelsDataFile*>(object)->previous;
    *empty = true;
    if (p == nullptr) return DISK_OK;
    if (p->type == 0)
        return ParallelsData_IsRangeEmpty(const_cast<ParallelsDataFile*>(&p->data), map, first,
                                          count, empty);
    if (p->type == 1)
        return ParallelsFlat_IsRangeEmpty(const_cast<ParallelsFlatFile*>(&p->flat), map, first,
                                          count, empty);
    return DISK_OK;
}

DiskLayer DataLayer(ParallelsDataFile* file)
{
    return DiskLayer{file, DataLocate, nullptr, PreviousEmpty, file->firstSector};
}

}  // namespace

int ParallelsData_IsRangeEmpty(ParallelsDataFile* file, UsedSectorMap* map, uint64_t first,
                               uint32_t count, bool* empty)
{
    if (file == nullptr || file->stream == nullptr || empty == nullptr ||
        !Geometry_IsSectorRangeInside(first, count, &file->geometry))
        return DISK_ERR_ARG;
    const DiskLayer layer = DataLayer(file);
    return DiskLayer_IsRangeEmpty(&layer, map, first, count, empty, nullptr, nullptr);
}

int ParallelsData_IsRangeUnallocated(ParallelsDataFile* file, UsedSectorMap* map, uint64_t first,
                                     uint32_t count, bool* out)
{
    if (file == nullptr || file->stream == nullptr || out == nullptr ||
        !Geometry_IsSectorRangeInside(first, count, &file->geometry))
        return DISK_ERR_ARG;
    const DiskLayer layer = DataLayer(file);
    return DiskLayer_IsRangeUnallocated(&layer, map, first, count, out);
}

int ParallelsData_Locate(const ParallelsDataFile* file, uint64_t first, uint64_t count,
                         DiskRun* run)
{
    if (file == nullptr || file->stream == nullptr || file->sectorsPerBlock == 0)
        return DISK_ERR_ARG;
    const uint32_t spb = file->sectorsPerBlock;
    const uint64_t block = first / spb;
    const uint64_t in = first % spb;
    run->sectors = spb - in < count ? spb - in : count;
    const uint32_t e = block < file->entries ? file->table[block] : 0;
    // The blocks in a row that answer alike: left out, or stored one after another.
    for (uint64_t b = block + 1; run->sectors < count; ++b) {
        const uint32_t next = b < file->entries ? file->table[b] : 0;
        if (e == 0 ? next != 0 : static_cast<uint64_t>(next) != e + (b - block) * spb) break;
        run->sectors += count - run->sectors < spb ? count - run->sectors : spb;
    }
    if (e == 0) {
        run->state = file->previous != nullptr ? DISK_RUN_ABSENT : DISK_RUN_UNSTORED;
        run->below = ParallelsStorageImage_BelowOf(file->previous, first);
        return DISK_OK;
    }
    run->state = DISK_RUN_FILE;
    run->stream = file->stream;
    run->offset = (static_cast<uint64_t>(e) + file->base + in) * 512;
    return DISK_OK;
}

bool ParallelsData_CanCompact(const ParallelsDataFile*) { return true; }

// ---- "Plain" data file -----------------------------------------------------------------------------

void ParallelsFlat_Init(ParallelsFlatFile* file) { std::memset(file, 0, sizeof *file); }

void ParallelsFlat_Close(ParallelsFlatFile* file)
{
    if (file == nullptr) return;
    if (file->stream != nullptr) Stream_Close(file->stream);
    ParallelsFlat_Init(file);
}

int ParallelsFlat_OpenWithCallback(ParallelsFlatFile* file, FileOpenFn open, void* user,
                                   const char* path, bool readOnly, uint32_t sectors,
                                   uint32_t firstSector)
{
    if (file == nullptr || path == nullptr || open == nullptr) return DISK_ERR_ARG;
    ParallelsFlat_Init(file);
    ByteStream* s = nullptr;
    int orc = open(path, readOnly, &s, user);
    if (orc != 0) return orc == 1 ? DISK_CANCELLED : DISK_ERR_OPEN;
    uint64_t size = 0;
    if (!Stream_GetSize(s, &size)) {
        Stream_Close(s);
        return DISK_ERR_SIZE;
    }
    if (size != static_cast<uint64_t>(sectors) * 512) {
        Stream_Close(s);
        return Refusal_Record("Parallels plain data file: size differs from its storage");
    }
    file->stream = s;
    file->firstSector = firstSector;
    file->geometry.heads = 16;
    file->geometry.sectors_per_track = 63;
    file->geometry.bytes_per_sector = 512;
    Geometry_SetTotalSectors(&file->geometry, sectors);
    return DISK_OK;
}

int ParallelsFlat_Open(ParallelsFlatFile* file, const char* path, bool readOnly, uint32_t sectors,
                       uint32_t firstSector)
{
    return ParallelsFlat_OpenWithCallback(file, FileOpener_DefaultOpen, nullptr, path, readOnly,
                                          sectors, firstSector);
}

int ParallelsFlat_Read(ParallelsFlatFile* file, uint64_t offset, uint32_t length, void* buffer)
{
    if (file == nullptr || file->stream == nullptr || buffer == nullptr ||
        !Geometry_IsByteRangeInside(offset, length, &file->geometry))
        return DISK_ERR_ARG;
    return Stream_ReadAt(file->stream, offset, length, buffer) ? DISK_OK : DISK_ERR_READ;
}

int ParallelsFlat_IsRangeEmpty(ParallelsFlatFile* file, UsedSectorMap* map, uint64_t first,
                               uint32_t count, bool* empty)
{
    if (file == nullptr || file->stream == nullptr || empty == nullptr ||
        !Geometry_IsSectorRangeInside(first, count, &file->geometry))
        return DISK_ERR_ARG;
    return StoredPieceEmpty(file->stream, first * 512, count * 512, map, first + file->firstSector,
                            empty);
}

// ---- Storage images -----------------------------------------------------------------------------

void ParallelsStorageImage_Init(ParallelsStorageImage* image)
{
    std::memset(image, 0, sizeof *image);
    image->type = -1;
}

void ParallelsStorageImage_Close(ParallelsStorageImage* image)
{
    if (image == nullptr) return;
    if (image->type == 0) ParallelsData_Close(&image->data);
    if (image->type == 1) ParallelsFlat_Close(&image->flat);
    Mem_Free(image->path);
    ParallelsStorageImage_Init(image);
}

int ParallelsStorageImage_Read(const ParallelsStorageImage* image, uint64_t offset, uint32_t length,
                               void* buffer)
{
    if (image == nullptr) return DISK_ERR_ARG;
    if (image->type == 0)
        return ParallelsData_Read(const_cast<ParallelsDataFile*>(&image->data), offset, length,
                                  buffer);
    if (image->type == 1)
        return ParallelsFlat_Read(const_cast<ParallelsFlatFile*>(&image->flat), offset, length,
                                  buffer);
    return DISK_ERR_ARG;
}

int ParallelsStorageImage_Locate(void* object, uint64_t first, uint64_t count, DiskRun* run)
{
    const ParallelsStorageImage* image = static_cast<const ParallelsStorageImage*>(object);
    if (image == nullptr) return DISK_ERR_ARG;
    if (image->type == 0) return ParallelsData_Locate(&image->data, first, count, run);
    if (image->type != 1 || image->flat.stream == nullptr) return DISK_ERR_ARG;
    run->state = DISK_RUN_FILE;
    run->sectors = count;
    run->stream = image->flat.stream;
    run->offset = first * 512;
    return DISK_OK;
}

DiskBelow ParallelsStorageImage_BelowOf(const ParallelsStorageImage* image, uint64_t first)
{
    if (image == nullptr || (image->type != 0 && image->type != 1))
        return DiskBelow{nullptr, nullptr, 0, 0};
    const DiskGeometry* g = image->type == 0 ? &image->data.geometry : &image->flat.geometry;
    return DiskBelow{const_cast<ParallelsStorageImage*>(image), ParallelsStorageImage_Locate,
                     first, Geometry_GetTotalSectors(g)};
}
