// VHD writer: dynamic VHD files from any source disk, and the helpers it shares with
// compaction, capacity expansion, differencing children and the parent-locator rewrite.
#include "formats/vhd/vhd_writer.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "disk/builtin_disks.h"
#include "disk/disk_open.h"
#include "disk/emulator_images.h"
#include "disk/writer_kit.h"
#include "formats/compact_output.h"
#include "formats/vhd/vhd_fixed.h"
#include "formats/vhd/vhd_writer_internal.h"
#include "foundation/encoding.h"
#include "foundation/in_place.h"
#include "foundation/path.h"
#include "foundation/platform.h"
#include "foundation/refusal.h"
#include "foundation/write_kit.h"
#include "volume/used_map.h"

namespace vhd_internal {

int WriteAt(ByteStream* s, uint64_t offset, uint32_t length, const void* data)
{
    return WriteKit_WriteAt(s, offset, length, data);
}

int ReadAt(ByteStream* s, uint64_t offset, uint32_t length, void* data)
{
    return WriteKit_ReadAt(s, offset, length, data);
}

int WriteZeros(ByteStream* s, uint64_t offset, uint64_t length)
{
    return WriteKit_WriteZeros(s, offset, length);
}

// Copies [0, length) of one stream into another through the buffer.
int CopyPrefix(ByteStream* from, ByteStream* to, uint64_t length, uint8_t* buffer,
               uint32_t bufferSize)
{
    for (uint64_t done = 0; done < length;) {
        const uint64_t rest = length - done;
        const uint32_t n = rest < bufferSize ? static_cast<uint32_t>(rest) : bufferSize;
        int rc = ReadAt(from, done, n, buffer);
        if (rc != DISK_OK) return rc;
        if ((rc = WriteAt(to, done, n, buffer)) != DISK_OK) return rc;
        done += n;
    }
    return DISK_OK;
}

bool ValidateOptions(const VhdCreateOptions* o)
{
    if (o == nullptr) return false;
    const uint32_t b = o->blockSectors;
    uint32_t bytes = 0;
    return b != 0 && (b & (b - 1)) == 0 && Math_MulU32(b, 512, &bytes) &&
           o->zeroSectorsAfterBat <= VHD_MAX_PADDING_SECTORS &&
           o->zeroSectorsAfterBlock <= VHD_MAX_PADDING_SECTORS;
}

// Table length of the writer and of dynamic compaction: whole sectors, raised with the
// alignment flag so that the table (at 1536) ends on a 4096-byte boundary.
uint64_t WriterTableLength(uint32_t entries, uint32_t alignment)
{
    uint64_t length = Math_DivCeilU64(static_cast<uint64_t>(entries) * 4, 512) * 512;
    if (alignment != 0) length = Math_DivCeilU64(length + kTableOffset, 4096) * 4096 - kTableOffset;
    return length;
}

// A footer whose creator sizes the disk by its current size states the exact size, so that
// every reader sees the total and nothing more.
void FinishFooter(VhdFooter* footer, VhdFooter* disk)
{
    footer->checksum = Vhd_ComputeChecksum(footer, sizeof(VhdFooter), VHD_FOOTER_CHECKSUM_OFFSET);
    Vhd_FooterToDisk(footer, disk);
}

void FinishHeader(VhdDynamicHeader* header, VhdDynamicHeader* disk)
{
    header->checksum =
        Vhd_ComputeChecksum(header, sizeof(VhdDynamicHeader), VHD_HEADER_CHECKSUM_OFFSET);
    Vhd_ConvertDynamicHeader(header, disk);
}

const char* TempPath(const OutputFile* output)
{
    return reinterpret_cast<const char*>(output->entry.tempPath.data);
}

TextView CompactSuffix() { return Path_CompactSuffix(); }

int CloseOutput(ByteStream* s, bool preallocated, int rc)
{
    return WriteKit_CloseOutput(s, preallocated, rc);
}

// Whether two paths name the same file (told apart by device and inode).
bool SameFile(const char* a, const char* b) { return Output_IsFileOf(a, &b, 1); }

// Final path = path, temporary path = path + suffix or the first free numbered variant of it,
// never a file of the image's chain; the backup name path + "_del" must not be one either.
int ChooseOutputPaths(InPlaceOp* op, OutputFile* output, const char* path, TextView suffix,
                      const VhdImage* image)
{
    return CompactOutput_ChooseNames(op, output, path, suffix, DISK_KIND_VHD, image);
}

void FreeBuffers(WriteBuffers* b)
{
    Mem_Free(b->block);
    Mem_Free(b->bitmap);
    Mem_Free(b->bat);
    b->block = nullptr;
    b->bitmap = nullptr;
    b->bat = nullptr;
}

int AllocBuffers(WriteBuffers* b, uint32_t bitmapSectors, uint64_t tableLength, uint32_t entries)
{
    b->block = nullptr;
    b->bitmap = nullptr;
    b->bat = nullptr;
    if (tableLength > 0x7FFFFFFFull) return DISK_ERR_NOMEM;
    b->block = static_cast<uint8_t*>(Mem_Alloc(VHD_COPY_BYTES));
    b->bitmap = static_cast<uint8_t*>(Mem_Alloc(bitmapSectors * 512 * 2));
    b->bat = static_cast<uint32_t*>(Mem_Alloc(static_cast<uint32_t>(tableLength)));
    if (b->block == nullptr || b->bitmap == nullptr || b->bat == nullptr) {
        FreeBuffers(b);
        return DISK_ERR_NOMEM;
    }
    std::memset(b->bat, 0, static_cast<size_t>(tableLength));
    for (uint32_t i = 0; i < entries; i++) b->bat[i] = VHD_UNALLOCATED;
    return DISK_OK;
}

// Converts the first `entries` table entries to file order in place.
void TableToDisk(uint32_t* bat, uint32_t entries)
{
    for (uint32_t i = 0; i < entries; i++) {
        const uint32_t v = bat[i];
        Bytes_WriteU32Be(v, &bat[i]);
    }
}

}  // namespace vhd_internal

using namespace vhd_internal;

namespace {

inline void SetBitmapBit(uint8_t* bitmap, uint32_t i)
{
    bitmap[i >> 3] |= static_cast<uint8_t>(0x80u >> (i & 7));
}

uint32_t BitmapSectorsFor(uint32_t blockSectors)
{
    return static_cast<uint32_t>(Math_DivCeilU64(Math_DivCeilU64(blockSectors, 8), 512));
}

// Copies a block keeping the source's allocation: in pieces of the copy buffer to dataStart..,
// then its bitmap before it with a bit for every sector of the source.
int CopyBlockKeepingAllocation(ByteStream* out, const DiskHandle* source, UsedSectorMap* map,
                               uint8_t* blockBuffer, uint8_t* bitmapBuffer, uint32_t bitmapBytes,
                               uint64_t first, uint64_t dataStart, uint32_t blockSectors,
                               uint32_t sectors)
{
    std::memset(bitmapBuffer, 0, bitmapBytes);
    for (uint32_t i = 0; i < sectors; i++) SetBitmapBit(bitmapBuffer, i);
    const uint32_t chunkSectors =
        blockSectors < VHD_COPY_BYTES / 512 ? blockSectors : VHD_COPY_BYTES / 512;
    int rc = WriterKit_Walk(source, map, first, sectors, blockSectors, blockBuffer, chunkSectors,
                            [&](const WriterPiece& p) {
                                const uint64_t at = (dataStart + p.offset) * 512;
                                return p.data != nullptr ? WriteAt(out, at, p.count * 512, p.data)
                                                         : WriteZeros(out, at, p.count * 512ull);
                            });
    if (rc == DISK_OK && sectors < blockSectors)
        rc = WriteZeros(out, (dataStart + sectors) * 512,
                        static_cast<uint64_t>(blockSectors - sectors) * 512);
    if (rc != DISK_OK) return rc;
    return WriteAt(out, (dataStart - bitmapBytes / 512) * 512, bitmapBytes, bitmapBuffer);
}

// Copies a block read once, in pieces of the copy buffer that each serve the zero test and the
// copy (WriterKit_Walk, WriterKit_PlacePiece): a block that reads as zeros is not placed
// (*placed false) and nothing is written; otherwise the block goes to dataStart, its tail past
// the source's end as zeros, and its bitmap before it marks the non-zero sectors.
int CopyBlockOnce(ByteStream* out, const DiskHandle* source, UsedSectorMap* map,
                  uint8_t* blockBuffer, uint8_t* bitmapBuffer, uint32_t bitmapBytes, uint64_t first,
                  uint64_t dataStart, uint32_t blockSectors, uint32_t sectors, bool* placed)
{
    *placed = false;
    std::memset(bitmapBuffer, 0, bitmapBytes);
    const uint32_t chunkSectors =
        blockSectors < VHD_COPY_BYTES / 512 ? blockSectors : VHD_COPY_BYTES / 512;
    WriterBlockPlacer block = {out, dataStart * 512, false, WRITER_HOLES_ANY};
    int rc = WriterKit_Walk(source, map, first, sectors, blockSectors, blockBuffer, chunkSectors,
                            [&](const WriterPiece& p) {
                                if (!p.zero) {
                                    for (uint32_t i = 0; i < p.count; i++) {
                                        if (!Mem_IsZero(p.data + static_cast<size_t>(i) * 512, 512))
                                            SetBitmapBit(bitmapBuffer, p.offset + i);
                                    }
                                }
                                return WriterKit_PlacePiece(&block, &p);
                            });
    if (rc != DISK_OK || !block.placed) return rc;
    *placed = true;
    if (sectors < blockSectors &&
        (rc = WriteZeros(out, (dataStart + sectors) * 512,
                         static_cast<uint64_t>(blockSectors - sectors) * 512)) != DISK_OK)
        return rc;
    return WriteAt(out, (dataStart - bitmapBytes / 512) * 512, bitmapBytes, bitmapBuffer);
}

}  // namespace

// ---- Dynamic writer -------------------------------------------------------------------

int Vhd_WriteBlock(ByteStream* out, uint64_t* position, const DiskHandle* source,
                   UsedSectorMap* map, uint8_t* blockBuffer, uint8_t* bitmapBuffer,
                   uint32_t bitmapSectors, uint32_t* bat, uint32_t blockIndex, uint32_t sectors,
                   const VhdCreateOptions* options, bool keepAllocation)
{
    if (out == nullptr || position == nullptr || source == nullptr || blockBuffer == nullptr ||
        bitmapBuffer == nullptr || bat == nullptr || !ValidateOptions(options))
        return DISK_ERR_ARG;
    const uint32_t blockSectors = options->blockSectors;
    if (sectors == 0 || sectors > blockSectors || bitmapSectors < BitmapSectorsFor(blockSectors))
        return DISK_ERR_ARG;
    const uint32_t bitmapBytes = bitmapSectors * 512;
    const uint64_t first = static_cast<uint64_t>(blockIndex) * blockSectors;
    bat[blockIndex] = VHD_UNALLOCATED;

    const uint64_t start = *position;
    const uint64_t dataStart = start + bitmapSectors;
    int rc = DISK_OK;
    if (!keepAllocation) {
        // Read once: each piece serves the zero test and the copy. Sectors known to be zeros or
        // free by the map are not read; a block that reads as zeros stays unallocated.
        if (start >= VHD_UNALLOCATED) return DISK_ERR_SIZE;
        bool placed = false;
        rc = CopyBlockOnce(out, source, map, blockBuffer, bitmapBuffer, bitmapBytes, first,
                           dataStart, blockSectors, sectors, &placed);
        if (rc != DISK_OK) return rc;
        if (!placed) return DISK_OK;
    } else {
        // Free space known from the map is neither asked about nor read.
        if (map != nullptr) {
            uint8_t* used = bitmapBuffer + bitmapBytes;
            rc = UsedMap_GetUsedBits(map, first, static_cast<int32_t>(sectors), used);
            if (rc != DISK_OK) return rc;
            if (!Bits_AnySet(used, 0, sectors)) return DISK_OK;
        }
        // Keeping the source's allocation asks the source's tables, not its data.
        bool nothing = false;
        rc = Disk_IsRangeUnallocated(source, map, first, sectors, &nothing);
        if (rc != DISK_OK) return rc;
        if (nothing) return DISK_OK;
        if (start >= VHD_UNALLOCATED) return DISK_ERR_SIZE;
        rc = CopyBlockKeepingAllocation(out, source, map, blockBuffer, bitmapBuffer, bitmapBytes,
                                        first, dataStart, blockSectors, sectors);
        if (rc != DISK_OK) return rc;
    }
    const uint64_t padStart = dataStart + blockSectors;
    if (options->zeroSectorsAfterBlock != 0) {
        rc = WriteZeros(out, padStart * 512,
                        static_cast<uint64_t>(options->zeroSectorsAfterBlock) * 512);
        if (rc != DISK_OK) return rc;
    }
    bat[blockIndex] = static_cast<uint32_t>(start);
    *position = padStart + options->zeroSectorsAfterBlock;
    return DISK_OK;
}

int Vhd_WriteDynamic(InPlaceOp* op, const char* path, const DiskHandle* source, UsedSectorMap* map,
                     OutputFile* output, ProgressCallback callback, void* user,
                     const VhdCreateOptions* options, uint32_t /*unusedFlags*/,
                     const VhdFooter* footerTemplate, const VhdDynamicHeader* headerTemplate)
{
    if (path == nullptr || source == nullptr || !ValidateOptions(options)) return DISK_ERR_ARG;
    if (output != nullptr) {
        OutputFile_Init(output);
        // A source image's chain was checked by the caller; a leftover is never reused.
        int rc = ChooseOutputPaths(op, output, path, Path_TempSuffix(TEXT_ENC_UTF8), nullptr);
        if (rc != DISK_OK) return rc;
    }
    DiskGeometry geometry = {};
    Disk_GetGeometry(source, &geometry);
    if (Vhd_CheckGeometry(&geometry) != 0) return DISK_ERR_ARG;
    const uint32_t total = static_cast<uint32_t>(Geometry_GetTotalSectors(&geometry));
    const uint32_t blockSectors = options->blockSectors;

    // Footer and header, host order first.
    VhdFooter footer;
    int rc;
    if (footerTemplate != nullptr) {
        footer = *footerTemplate;
        if ((rc = Vhd_SetFooterGeometry(&footer, &geometry)) != DISK_OK) return rc;
        footer.dataOffset = kHeaderOffset;
    } else if ((rc = Vhd_InitFooter(&footer, &geometry, options, VHD_DISK_TYPE_DYNAMIC)) !=
               DISK_OK) {
        return rc;
    }
    // The table covers the disk as readers see it: a CHS-sized footer may round the disk up to
    // whole cylinders, and the blocks after the source's end stay unallocated.
    const uint64_t diskSectors = Vhd_FooterDiskSectors(&footer);
    if (diskSectors > 0xFFFFFFFFull) return DISK_ERR_ARG;
    VhdDynamicHeader header;
    if (headerTemplate != nullptr) {
        header = *headerTemplate;
        if (header.blockSize != blockSectors * 512) return DISK_ERR_ARG;
        header.dataOffset = UINT64_MAX;
        header.tableOffset = kTableOffset;
        header.maxTableEntries = static_cast<uint32_t>(Math_DivCeilU64(diskSectors, blockSectors));
    } else if ((rc = Vhd_InitDynamicHeader(&header, static_cast<uint32_t>(diskSectors), options)) !=
               DISK_OK) {
        return rc;
    }
    VhdFooter diskFooter;
    VhdDynamicHeader diskHeader;
    FinishFooter(&footer, &diskFooter);
    FinishHeader(&header, &diskHeader);

    const uint32_t entries = header.maxTableEntries;
    const uint64_t tableLength = WriterTableLength(entries, options->batAlignment);
    const uint32_t bitmapSectors = BitmapSectorsFor(blockSectors);
    WriteBuffers buffers;
    if ((rc = AllocBuffers(&buffers, bitmapSectors, tableLength, entries)) != DISK_OK) return rc;

    ByteStream* out = nullptr;
    const char* target = output != nullptr ? TempPath(output) : path;
    if (!Stream_CreateWriteOnly(target, 0, false, &out)) {
        FreeBuffers(&buffers);
        return DISK_ERR_CREATE;
    }
    if (output != nullptr) output->armed = true;

    // The footer's copy at 0 goes out last: until then the file starts with zeros (a hole), so
    // that an output that was cancelled or failed is not taken for an image.
    uint64_t position = 0;
    rc = WriteAt(out, kHeaderOffset, sizeof(diskHeader), &diskHeader);
    if (rc == DISK_OK)
        rc = WriteAt(out, kTableOffset, static_cast<uint32_t>(tableLength), buffers.bat);
    if (rc == DISK_OK) {
        rc = WriteZeros(out, kTableOffset + tableLength,
                        static_cast<uint64_t>(options->zeroSectorsAfterBat) * 512);
        position = (kTableOffset + tableLength) / 512 + options->zeroSectorsAfterBat;
    }
    if (rc == DISK_OK && !WriteKit_Progress(callback, user, 0, total)) rc = DISK_CANCELLED;
    uint64_t done = 0;
    for (uint32_t block = 0; rc == DISK_OK && done < total; block++) {
        const uint32_t n =
            total - done < blockSectors ? static_cast<uint32_t>(total - done) : blockSectors;
        rc = Vhd_WriteBlock(out, &position, source, map, buffers.block, buffers.bitmap,
                            bitmapSectors, buffers.bat, block, n, options, false);
        done += n;
        if (rc == DISK_OK && !WriteKit_Progress(callback, user, done, total)) rc = DISK_CANCELLED;
    }
    if (rc == DISK_OK) {
        TableToDisk(buffers.bat, entries);
        rc = WriteAt(out, kTableOffset, static_cast<uint32_t>(tableLength), buffers.bat);
    }
    if (rc == DISK_OK) rc = WriteAt(out, position * 512, sizeof(diskFooter), &diskFooter);
    if (rc == DISK_OK) rc = WriteAt(out, 0, sizeof(diskFooter), &diskFooter);
    rc = CloseOutput(out, false, rc);
    FreeBuffers(&buffers);
    return rc;
}

int Vhd_Create(const char* path, const DiskHandle* source, UsedSectorMap* map,
               ProgressCallback callback, void* user, const VhdCreateOptions* options,
               uint32_t flags)
{
    return Vhd_WriteDynamic(nullptr, path, source, map, nullptr, callback, user, options, flags,
                            nullptr, nullptr);
}
