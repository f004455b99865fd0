// The raw writer of contiguous images and the flat raw image with its ".txt" description.
#include "disk/raw_writer.h"

#include <cstring>
#include <vector>

#include "disk/writer_kit.h"
#include "foundation/format.h"
#include "foundation/platform.h"
#include "foundation/range.h"
#include "volume/used_map.h"
#include "foundation/text.h"
#include "foundation/write_kit.h"

namespace {

const uint32_t kTxtMaxSize = 2048;

bool Report(ProgressCallback callback, void* user, uint64_t done, uint64_t total)
{
    return WriteKit_Progress(callback, user, done, total);
}

// Reads a chunk of n sectors at `first` into buffer. Sectors of 512 bytes go through the writer
// kit: a chunk known to read as zeros or free by the map is not read, and only the map's used
// runs are read. Other sector sizes are read whole, free sectors then zeroed (bits holds n bits
// of scratch). *zero tells whether the chunk reads as zeros; only then may buffer be unfilled.
int ReadChunk(const DiskHandle* source, UsedSectorMap* map, uint64_t first, uint32_t n,
              uint32_t bytesPerSector, uint8_t* buffer, uint8_t* bits, bool* zero)
{
    *zero = true;
    if (bytesPerSector == 512) {
        WriterPiece piece;
        int rc = WriterKit_ReadPiece(source, map, first, n, buffer, &piece);
        if (rc == DISK_OK) *zero = piece.zero;
        return rc;
    }
    if (map != nullptr) {
        int rc = UsedMap_GetUsedBits(map, first, static_cast<int32_t>(n), bits);
        if (rc != DISK_OK) return rc;
        if (!Bits_AnySet(bits, 0, n)) return DISK_OK;
    }
    int rc = Disk_Read(source, first * bytesPerSector, n * bytesPerSector, buffer);
    if (rc != DISK_OK) return rc;
    // Free sectors are not copied: they read as zeros in the output.
    for (uint32_t sct = 0; map != nullptr && sct < n; ++sct) {
        if (!Bits_Test(bits, sct))
            std::memset(buffer + static_cast<size_t>(sct) * bytesPerSector, 0, bytesPerSector);
    }
    *zero = Mem_IsZero(buffer, n * bytesPerSector);
    return DISK_OK;
}

// Chunks of the source read ahead of their writes (WriterAhead) on long copies, in line on short
// ones. A chunk is read as ReadChunk reads it or, for sectors of 512 bytes with `runs`, as
// WriterKit_ReadDataRuns hands it out: only its stretches that may hold data, whose places are
// kept.
struct ChunkItem {
    uint64_t first = 0;
    uint32_t n = 0;              // sectors read
    bool zero = true;            // without runs: every byte read is zero (nothing to write)
    std::vector<uint32_t> runs;  // with runs: sector offset and count of each stretch read
    std::vector<uint8_t> bits;   // ReadChunk's scratch
};

class ChunkReader {
public:
    ChunkReader(const DiskHandle* source, UsedSectorMap* map, uint32_t bytesPerSector, bool runs,
                uint32_t chunkSectors, uint8_t* buffer)
        : source_(source), map_(map), bytesPerSector_(bytesPerSector), runs_(runs),
          chunkSectors_(chunkSectors), buffer_(buffer)
    {
    }
    ~ChunkReader() { WriterAhead_Free(ahead_); }

    // Sets up the items; false when out of memory. The reading thread is started for copies
    // of several chunks (in line without it).
    bool Start(uint64_t totalSectors)
    {
        const uint32_t slots = totalSectors / kAheadChunks > chunkSectors_ ? kSlots : 1;
        // A stretch read: at most one run for every two sectors, and one more at each end of
        // a batch of used bits or a step of the known-zero questions.
        const size_t maxRuns = 2 * (chunkSectors_ / 2 + chunkSectors_ / 64 + 2);
        try {
            for (uint32_t i = 0; i < slots; ++i) {
                if (runs_)
                    items_[i].runs.reserve(maxRuns);
                else
                    items_[i].bits.resize(chunkSectors_ / 8 + 1);
            }
        } catch (...) {
            return false;
        }
        if (slots > 1)
            ahead_ = WriterAhead_Start(slots, static_cast<size_t>(chunkSectors_) * bytesPerSector_,
                                       Fill, this);
        return true;
    }

    bool CanSubmit() const { return ahead_ != nullptr ? WriterAhead_CanSubmit(ahead_) : !pending_; }
    ChunkItem& NextItem() { return items_[ahead_ != nullptr ? WriterAhead_NextSlot(ahead_) : 0]; }
    void Submit()
    {
        if (ahead_ != nullptr)
            WriterAhead_Submit(ahead_);
        else
            pending_ = true;
    }
    // Hands over the next chunk from *next (at most chunkSectors, not past total) and moves *next
    // past it.
    void SubmitFrom(uint64_t* next, uint64_t total, uint32_t chunkSectors)
    {
        ChunkItem& item = NextItem();
        item.first = *next;
        item.n = total - *next < chunkSectors ? static_cast<uint32_t>(total - *next) : chunkSectors;
        *next += item.n;
        Submit();
    }

    // The oldest item handed over, read: false when none is out. *rc is its read's result.
    bool Take(const ChunkItem** item, const uint8_t** data, int* rc)
    {
        if (ahead_ == nullptr) {
            if (!pending_) return false;
            pending_ = false;
            *item = &items_[0];
            *data = buffer_;
            *rc = Read(&items_[0], buffer_);
            return true;
        }
        uint32_t slot = 0;
        if (!WriterAhead_Take(ahead_, &slot, rc)) return false;
        if (*rc != DISK_OK) WriterAhead_Adopt(ahead_, slot);
        *item = &items_[slot];
        *data = WriterAhead_Buffer(ahead_, slot);
        return true;
    }

private:
    static const uint32_t kSlots = 3;
    // Copies of fewer chunks than this are read in line.
    static const uint64_t kAheadChunks = 4;

    static int Fill(void* user, uint32_t slot, uint8_t* buffer)
    {
        ChunkReader* r = static_cast<ChunkReader*>(user);
        return r->Read(&r->items_[slot], buffer);
    }

    static int KeepRun(void* user, uint32_t offset, uint32_t n, const uint8_t*)
    {
        ChunkItem* item = static_cast<ChunkItem*>(user);
        if (item->runs.size() + 2 > item->runs.capacity()) return DISK_ERR_NOMEM;
        item->runs.push_back(offset);
        item->runs.push_back(n);
        return DISK_OK;
    }

    int Read(ChunkItem* item, uint8_t* buffer)
    {
        item->zero = true;
        if (item->n == 0) return DISK_OK;
        if (runs_) {
            item->runs.clear();
            return WriterKit_ReadDataRuns(source_, map_, item->first, item->n, buffer, KeepRun,
                                          item);
        }
        return ReadChunk(source_, map_, item->first, item->n, bytesPerSector_, buffer,
                         item->bits.data(), &item->zero);
    }

    const DiskHandle* source_;
    UsedSectorMap* map_;
    uint32_t bytesPerSector_;
    bool runs_;
    uint32_t chunkSectors_;
    uint8_t* buffer_;  // the in-line read's
    WriterAhead* ahead_ = nullptr;
    bool pending_ = false;
    ChunkItem items_[kSlots];
};

}  // namespace

int RawWriter_ZeroFill(ByteStream* file, uint64_t offset, uint64_t length, void* buffer,
                       uint32_t bufferSize)
{
    if (length == 0) return DISK_OK;
    if (file == nullptr || buffer == nullptr || bufferSize == 0) return DISK_ERR_ARG;
    std::memset(buffer, 0, bufferSize);
    while (length > 0) {
        const uint32_t piece = length < bufferSize ? static_cast<uint32_t>(length) : bufferSize;
        if (!Stream_WriteAt(file, offset, piece, buffer)) return DISK_ERR_WRITE;
        offset += piece;
        length -= piece;
    }
    return DISK_OK;
}

namespace {

// Longest stretch of 512-byte sectors passed at once when the source knows it reads as zeros.
const uint32_t kSkipSectors = 0x80000;  // 256 MiB


// The writer of an image with a used-sector map: free space the map knows of is neither read
// nor written, nor are the source's holes; each used stretch is read once and tested for zeros
// from the same buffer, and pages that hold only zeros are left as holes in the file, which
// gets its length at the end.
// The output is written on a write-only descriptor.
int WriteSparse(const char* path, const DiskHandle* source, UsedSectorMap* map,
                ProgressCallback callback, void* user, uint64_t totalSectors,
                uint32_t bytesPerSector, const void* header, uint32_t headerLength,
                uint64_t dataOffset, uint64_t end, const void* trailer, uint32_t trailerLength,
                uint64_t fileEnd, uint32_t chunkSize)
{
    const uint32_t chunkSectors = chunkSize / bytesPerSector;
    uint8_t* buffer = static_cast<uint8_t*>(Mem_Alloc(chunkSize));
    ByteStream* out = nullptr;
    if (buffer == nullptr) return DISK_ERR_NOMEM;
    if (!Stream_CreateWriteOnly(path, fileEnd, false, &out)) {
        Mem_Free(buffer);
        return DISK_ERR_CREATE;
    }
    int rc = DISK_OK;
    do {
        // The header goes out last (the file's holes read as zeros until then): an output that
        // was cancelled or failed carries no header and is not taken for an image.
        if (!Report(callback, user, 0, totalSectors)) {
            rc = DISK_CANCELLED;
            break;
        }
        // Only what may hold data is read (sectors of 512 bytes), and its pages of zeros stay
        // holes: the sectors left out read as zeros in the new file.
        ChunkReader reader(source, map, bytesPerSector, bytesPerSector == 512, chunkSectors,
                           buffer);
        if (!reader.Start(totalSectors)) {
            rc = DISK_ERR_NOMEM;
            break;
        }
        uint64_t next = 0;     // first sector not handed to the reader yet
        uint32_t pending = 0;  // items handed to the reader and not taken back
        // At the start and after a chunk that read nothing, the stretch the source knows to
        // read as zeros from `next` on (a hole of a sparse file, the empty part of a chain) is
        // passed in one step: the run, told in one walk over the source's tables, or a step of
        // kSkipSectors from a source that tells no runs. Asked once the items out are back (the
        // reader alone uses the source while they are out), and not again until a chunk read
        // something.
        bool unread = bytesPerSector == 512;  // the last chunk taken read nothing
        bool asked = false;
        for (;;) {
            const bool ask = unread && !asked && next < totalSectors;
            if (ask && pending == 0) {
                asked = true;
                uint64_t sectors = 0;
                if (Disk_GetKnownZeroRun(source, next, totalSectors - next, &sectors) != DISK_OK ||
                    sectors > totalSectors - next)
                    sectors = 0;
                if (sectors == 0) {
                    const uint64_t left = totalSectors - next;
                    const uint32_t span =
                        left < kSkipSectors ? static_cast<uint32_t>(left) : kSkipSectors;
                    bool known = false;
                    if (span > chunkSectors &&
                        Disk_IsRangeKnownZero(source, next, span, &known) == DISK_OK && known) {
                        sectors = span;
                        asked = false;  // the next step may be known as well
                    }
                }
                if (sectors != 0) {
                    next += sectors;
                    if (!Report(callback, user, next, totalSectors)) {
                        rc = DISK_CANCELLED;
                        break;
                    }
                    continue;
                }
            }
            while (!(ask && !asked) && next < totalSectors && reader.CanSubmit()) {
                reader.SubmitFrom(&next, totalSectors, chunkSectors);
                ++pending;
            }
            const ChunkItem* item = nullptr;
            const uint8_t* data = nullptr;
            if (!reader.Take(&item, &data, &rc)) {
                if (next < totalSectors && rc == DISK_OK) continue;  // drained: ask for a run
                break;
            }
            --pending;
            if (rc != DISK_OK) break;
            if (bytesPerSector == 512) {
                unread = item->runs.empty();
                if (!unread) asked = false;
            }
            // Runs of 512-byte sectors are tested for zeros as they are written.
            bool zero = item->zero;
            if (bytesPerSector == 512) {
                for (size_t i = 0; rc == DISK_OK && i < item->runs.size(); i += 2) {
                    const uint32_t at = item->runs[i];
                    bool wrote = false;
                    rc = WriteKit_WriteDataOnly(out, dataOffset + (item->first + at) * 512,
                                                item->runs[i + 1] * 512,
                                                data + static_cast<size_t>(at) * 512, &wrote);
                    if (wrote) zero = false;
                }
            } else if (!zero) {
                rc = WriteKit_WriteDataOnly(out, dataOffset + item->first * bytesPerSector,
                                            item->n * bytesPerSector, data);
            }
            if (rc != DISK_OK) {
                rc = DISK_ERR_WRITE;
                break;
            }
            if (!Report(callback, user, item->first + item->n, totalSectors)) {
                rc = DISK_CANCELLED;
                break;
            }
        }
        if (rc != DISK_OK) break;
        if (!Report(callback, user, totalSectors, totalSectors)) {
            rc = DISK_CANCELLED;
            break;
        }
        if (trailerLength > 0 && !Stream_WriteAt(out, end, trailerLength, trailer)) {
            rc = DISK_ERR_WRITE;
            break;
        }
        if (headerLength > 0 && !Stream_WriteAt(out, 0, headerLength, header)) {
            rc = DISK_ERR_WRITE;
            break;
        }
    } while (false);
    Mem_Free(buffer);
    return WriteKit_CloseOutput(out, false, rc);
}

}  // namespace

namespace {

int WriteImage(const char* path, const DiskHandle* source, UsedSectorMap* map, bool holes,
               ProgressCallback callback, void* user, uint64_t totalSectors,
               uint32_t bytesPerSector, const void* header, uint32_t headerLength,
               uint64_t dataOffset, uint64_t gapLength, const void* trailer, uint32_t trailerLength,
               uint32_t chunkSize)
{
    if (path == nullptr || source == nullptr || bytesPerSector == 0 || chunkSize < bytesPerSector) {
        return DISK_ERR_ARG;
    }
    if (header == nullptr) headerLength = 0;
    if (trailer == nullptr) trailerLength = 0;
    if (headerLength > dataOffset) return DISK_ERR_ARG;
    uint64_t dataBytes = 0, dataEnd = 0, end = 0, fileEnd = 0;
    if (!Math_MulU64(totalSectors, bytesPerSector, &dataBytes) ||
        !Math_AddU64(dataOffset, dataBytes, &dataEnd) || !Math_AddU64(dataEnd, gapLength, &end) ||
        !Math_AddU64(end, trailerLength, &fileEnd)) {
        return DISK_ERR_ARG;
    }

    if (holes) {
        return WriteSparse(path, source, map, callback, user, totalSectors, bytesPerSector, header,
                           headerLength, dataOffset, end, trailer, trailerLength, fileEnd,
                           chunkSize);
    }
    ByteStream* out = nullptr;
    if (!Stream_CreatePreallocated(path, fileEnd, &out)) return DISK_ERR_CREATE;
    const uint32_t chunkSectors = chunkSize / bytesPerSector;
    uint8_t* buffer = static_cast<uint8_t*>(Mem_Alloc(chunkSize));
    if (buffer == nullptr) {
        Stream_ClosePreallocated(out);
        return DISK_ERR_NOMEM;
    }

    int rc = DISK_OK;
    do {
        // Zeros where the header goes: the header itself is written last, so that an output that
        // was cancelled or failed carries none and is not taken for an image.
        rc = RawWriter_ZeroFill(out, 0, dataOffset, buffer, chunkSize);
        if (rc != DISK_OK) break;
        if (!Report(callback, user, 0, totalSectors)) {
            rc = DISK_CANCELLED;
            break;
        }
        ChunkReader reader(source, map, bytesPerSector, false, chunkSectors, buffer);
        if (!reader.Start(totalSectors)) {
            rc = DISK_ERR_NOMEM;
            break;
        }
        uint64_t next = 0;  // first sector not handed to the reader yet
        bool lastSkipped = false;
        for (;;) {
            while (next < totalSectors && reader.CanSubmit())
                reader.SubmitFrom(&next, totalSectors, chunkSectors);
            const ChunkItem* item = nullptr;
            const uint8_t* data = nullptr;
            if (!reader.Take(&item, &data, &rc)) break;
            if (rc != DISK_OK) break;
            // A chunk that reads as zeros is not written: the preallocated file holds zeros.
            if (!item->zero && !Stream_WriteAt(out, dataOffset + item->first * bytesPerSector,
                                               item->n * bytesPerSector, data)) {
                rc = DISK_ERR_WRITE;
                break;
            }
            lastSkipped = item->zero;
            if (!Report(callback, user, item->first + item->n, totalSectors)) {
                rc = DISK_CANCELLED;
                break;
            }
        }
        if (rc != DISK_OK) break;
        // A skipped last chunk leaves zeros of the preallocated file; its last sector is written
        // so that the file keeps its full length.
        if (lastSkipped) {
            rc = RawWriter_ZeroFill(out, dataEnd - bytesPerSector, bytesPerSector, buffer,
                                    chunkSize);
            if (rc != DISK_OK) break;
        }
        if (!Report(callback, user, totalSectors, totalSectors)) {
            rc = DISK_CANCELLED;
            break;
        }
        rc = RawWriter_ZeroFill(out, dataEnd, gapLength, buffer, chunkSize);
        if (rc != DISK_OK) break;
        if (trailerLength > 0 && !Stream_WriteAt(out, end, trailerLength, trailer)) {
            rc = DISK_ERR_WRITE;
            break;
        }
        if (headerLength > 0 && !Stream_WriteAt(out, 0, headerLength, header)) {
            rc = DISK_ERR_WRITE;
            break;
        }
    } while (false);

    Mem_Free(buffer);
    return WriteKit_CloseOutput(out, true, rc);
}

}  // namespace

int RawWriter_WriteWithMap(const char* path, const DiskHandle* source, UsedSectorMap* map,
                           ProgressCallback callback, void* user, uint64_t totalSectors,
                           uint32_t bytesPerSector, const void* header, uint32_t headerLength,
                           uint64_t dataOffset, uint64_t gapLength, const void* trailer,
                           uint32_t trailerLength, uint32_t chunkSize)
{
    return WriteImage(path, source, map, true, callback, user, totalSectors, bytesPerSector, header,
                      headerLength, dataOffset, gapLength, trailer, trailerLength, chunkSize);
}

int RawWriter_Write(const char* path, const DiskHandle* source, ProgressCallback callback,
                    void* user, uint64_t totalSectors, uint32_t bytesPerSector, const void* header,
                    uint32_t headerLength, uint64_t dataOffset, uint64_t gapLength,
                    const void* trailer, uint32_t trailerLength, uint32_t chunkSize)
{
    return WriteImage(path, source, nullptr, false, callback, user, totalSectors, bytesPerSector,
                      header, headerLength, dataOffset, gapLength, trailer, trailerLength,
                      chunkSize);
}

// ---- Flat raw image ----------------------------------------------------------------------

int32_t FlatImage_CheckGeometry(const DiskGeometry* geometry)
{
    if (geometry == nullptr) return -1;
    return Geometry_ByteSizeFitsInt64(geometry) ? 0 : -1;
}

bool FlatImage_DescriptionPath(const char* imagePath, char* out)
{
    if (imagePath == nullptr || std::strlen(imagePath) >= FLAT_IMAGE_PATH_CAPACITY) return false;
    char dir[FLAT_IMAGE_PATH_CAPACITY];
    char stem[FLAT_IMAGE_PATH_CAPACITY];
    Path_SplitCStr(imagePath, dir, stem, nullptr);
    const size_t dirLength = std::strlen(dir);
    const size_t stemLength = std::strlen(stem);
    if (dirLength + stemLength + 4 >= FLAT_IMAGE_PATH_CAPACITY) return false;
    std::memcpy(out, dir, dirLength);
    std::memcpy(out + dirLength, stem, stemLength);
    std::memcpy(out + dirLength + stemLength, ".txt", 5);
    return true;
}

void FlatImage_CreateFiles(const char* path, const DiskGeometry*, const void*,
                           std::vector<std::string>* files)
{
    files->push_back(path);
    char txtPath[FLAT_IMAGE_PATH_CAPACITY];
    if (FlatImage_DescriptionPath(path, txtPath)) files->push_back(txtPath);
}

int FlatImage_WriteTxtFile(const char* imagePath, const DiskGeometry* geometry, const char* mode)
{
    if (imagePath == nullptr || geometry == nullptr || mode == nullptr) return DISK_ERR_ARG;
    char txtPath[FLAT_IMAGE_PATH_CAPACITY];
    if (!FlatImage_DescriptionPath(imagePath, txtPath)) return DISK_ERR_ARG;
    char dir[FLAT_IMAGE_PATH_CAPACITY];
    Path_SplitCStr(imagePath, dir, nullptr, nullptr);

    TextView name;
    Text_FromCStringUtf8(&name, imagePath + std::strlen(dir));
    const uint64_t total = Geometry_GetTotalSectors(geometry);
    const uint64_t cylinderSectors =
        static_cast<uint64_t>(geometry->heads) * geometry->sectors_per_track;
    const uint64_t cylinders = cylinderSectors == 0 ? 0 : total / cylinderSectors;

    uint8_t storage[kTxtMaxSize + 1];
    TextBuffer text;
    TextBuffer_Init(&text, storage, 0, sizeof(storage));
    if (!Text_Format(&text, TEXT_ENC_UTF8,
                     "#bps=%u,sector=%wu\n#file=\"%t\", cyl=%wu, heads=%u, spt=%u\n"
                     "type=disk, path=\"%t\", mode=%s, cylinders=%wu, heads=%u, spt=%u\n",
                     TEXT_ENC_UTF8, geometry->bytes_per_sector, total, name, TEXT_ENC_UTF8,
                     cylinders, geometry->heads, geometry->sectors_per_track, name, TEXT_ENC_UTF8,
                     static_cast<const void*>(mode), TEXT_ENC_UTF8, cylinders, geometry->heads,
                     geometry->sectors_per_track) ||
        text.length > kTxtMaxSize) {
        return DISK_ERR_ARG;
    }

    ByteStream* out = nullptr;
    if (!Stream_CreateFile(txtPath, &out)) return DISK_ERR_CREATE;
    int rc = Stream_WriteAt(out, 0, text.length, storage) ? DISK_OK : DISK_ERR_WRITE;
    if (!Stream_Close(out) && rc == DISK_OK) rc = DISK_ERR_WRITE;
    return rc;
}

int FlatImage_Create(const char* path, const DiskHandle* source, UsedSectorMap* map,
                     ProgressCallback callback, void* user)
{
    if (path == nullptr || source == nullptr || source->object == nullptr) return DISK_ERR_ARG;
    DiskGeometry g{0, 0, 0, 0, 0};
    Disk_GetGeometry(source, &g);
    if (FlatImage_CheckGeometry(&g) != 0) return DISK_ERR_ARG;
    int rc = FlatImage_WriteTxtFile(path, &g, "flat");
    if (rc != DISK_OK) return rc;
    return RawWriter_WriteWithMap(path, source, map, callback, user, Geometry_GetTotalSectors(&g),
                                  g.bytes_per_sector, nullptr, 0, 0, 0, nullptr, 0,
                                  RAW_WRITER_CHUNK);
}
