// VHD compaction: an open dynamic or differencing VHD rewritten through a temporary file beside
// it without the blocks that hold nothing, then committed in its place or discarded.
#include "formats/vhd/vhd_writer.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "disk/builtin_disks.h"
#include "disk/disk_open.h"
#include "disk/emulator_images.h"
#include "disk/writer_kit.h"
#include "formats/compact_output.h"
#include "formats/in_place_image.h"
#include "formats/vhd/vhd_fixed.h"
#include "formats/vhd/vhd_writer_internal.h"
#include "foundation/encoding.h"
#include "foundation/in_place.h"
#include "foundation/path.h"
#include "foundation/platform.h"
#include "foundation/refusal.h"
#include "foundation/write_kit.h"
#include "volume/used_map.h"

using namespace vhd_internal;

int Vhd_Compact(InPlaceOp* op, const char* path, const DiskHandle* source, UsedSectorMap* map,
                OutputFile* output, bool preallocate, ProgressCallback callback, void* user)
{
    int rc = DISK_OK;
    VhdImage* image =
        CompactOutput_BeginImage<VhdImage>(op, path, source, output, DISK_KIND_VHD, true, &rc);
    if (image == nullptr) return rc;
    rc = ChooseOutputPaths(op, output, path, CompactSuffix(), image);
    if (rc != DISK_OK) return rc;
    const bool differencing = Vhd_HasParent(image);
    const uint32_t total = image->geometry.sectors32;
    const uint32_t blockSectors = image->blockSectors;
    const uint32_t entries = image->header.maxTableEntries;
    // Only the blocks the stored table holds can hold data: the others are unallocated in the
    // image and stay so.
    const uint32_t walked = image->batStoredEntries;

    VhdCreateOptions layout;
    layout.creatorApplication = image->footer.creatorApplication;
    layout.creatorVersion = image->footer.creatorVersion;
    layout.batAlignment = image->batAlignment;
    layout.blockSectors = blockSectors;
    layout.zeroSectorsAfterBat = image->zeroSectorsAfterBat;
    layout.zeroSectorsAfterBlock = image->zeroSectorsAfterBlock;
    if (!ValidateOptions(&layout)) return DISK_ERR_ARG;

    // A differencing table is rewritten in place over exactly its own bytes (the locator data
    // behind it stays); a dynamic one is laid out anew at 1536.
    const uint64_t tableLength = differencing ? static_cast<uint64_t>(entries) * 4
                                              : WriterTableLength(entries, layout.batAlignment);
    const uint32_t bitmapSectors = image->bitmapBytes / 512;
    WriteBuffers buffers;
    if ((rc = AllocBuffers(&buffers, bitmapSectors, tableLength, entries)) != DISK_OK) return rc;

    uint64_t sourceSize = 0;
    ByteStream* out = nullptr;
    if (preallocate) {
        if (!Stream_GetSize(image->stream, &sourceSize) ||
            !Stream_CreatePreallocated(TempPath(output), sourceSize, &out)) {
            FreeBuffers(&buffers);
            return DISK_ERR_SIZE;
        }
    } else if (!Stream_CreateWriteOnly(TempPath(output), 0, false, &out)) {
        FreeBuffers(&buffers);
        return DISK_ERR_CREATE;
    }
    output->armed = true;

    VhdFooter footer = image->footer;
    VhdFooter diskFooter;
    uint64_t position = 0;
    uint64_t tableAt = 0;
    if (differencing) {
        // Everything before the first block (footer copy, header, table, locator data) as is.
        const uint64_t prefix = image->firstBlockSector * 512;
        rc = CopyPrefix(image->stream, out, prefix, buffers.block, VHD_COPY_BYTES);
        position = image->firstBlockSector;
        tableAt = image->tableOffset;
        Vhd_FooterToDisk(&footer, &diskFooter);  // the stored footer, checksum as stored
    } else {
        footer.dataOffset = kHeaderOffset;
        FinishFooter(&footer, &diskFooter);
        VhdDynamicHeader header = image->header;
        header.tableOffset = kTableOffset;
        VhdDynamicHeader diskHeader;
        FinishHeader(&header, &diskHeader);
        rc = WriteAt(out, 0, sizeof(diskFooter), &diskFooter);
        if (rc == DISK_OK) rc = WriteAt(out, kHeaderOffset, sizeof(diskHeader), &diskHeader);
        if (rc == DISK_OK)
            rc = WriteAt(out, kTableOffset, static_cast<uint32_t>(tableLength), buffers.bat);
        if (rc == DISK_OK)
            rc = WriteZeros(out, kTableOffset + tableLength,
                            static_cast<uint64_t>(layout.zeroSectorsAfterBat) * 512);
        position = (kTableOffset + tableLength) / 512 + layout.zeroSectorsAfterBat;
        tableAt = kTableOffset;
    }

    if (rc == DISK_OK && !WriteKit_Progress(callback, user, 0, total)) rc = DISK_CANCELLED;
    // Progress at most once per copy piece (2 MiB) or per block, whichever is larger.
    const uint64_t reportStep =
        blockSectors > VHD_COPY_BYTES / 512 ? blockSectors : VHD_COPY_BYTES / 512;
    uint64_t done = 0;
    uint64_t reported = 0;
    for (uint32_t block = 0; rc == DISK_OK && block < walked && done < total; block++) {
        const uint32_t n =
            total - done < blockSectors ? static_cast<uint32_t>(total - done) : blockSectors;
        rc = Vhd_WriteBlock(out, &position, source, map, buffers.block, buffers.bitmap,
                            bitmapSectors, buffers.bat, block, n, &layout, differencing);
        done += n;
        if (rc == DISK_OK && done - reported >= reportStep) {
            reported = done;
            if (!WriteKit_Progress(callback, user, done, total)) rc = DISK_CANCELLED;
        }
    }
    if (rc == DISK_OK && reported != total && !WriteKit_Progress(callback, user, total, total))
        rc = DISK_CANCELLED;
    if (rc == DISK_OK) {
        TableToDisk(buffers.bat, entries);
        rc = WriteAt(out, tableAt, static_cast<uint32_t>(tableLength), buffers.bat);
    }
    if (rc == DISK_OK) rc = WriteAt(out, position * 512, image->footerLength, &diskFooter);
    rc = CloseOutput(out, preallocate, rc);
    FreeBuffers(&buffers);
    return rc;
}

int Vhd_CommitCompact(OutputFile* output, TextView suffix, uint32_t flags, bool /*entryPoint*/)
{
    return CompactOutput_Commit(output, suffix, flags);
}

int Vhd_DiscardCompact(OutputFile* output) { return CompactOutput_Discard(output); }
