// VHD parent-locator rewrite: a differencing child's locators replaced in place, the file grown
// where the new paths need more room.
#include "formats/vhd/vhd_writer.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "disk/builtin_disks.h"
#include "disk/disk_open.h"
#include "disk/emulator_images.h"
#include "disk/writer_kit.h"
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

namespace {

bool IsValidText(const uint8_t* data, uint32_t length, TextEncoding encoding)
{
    const uint32_t unit = Text_UnitSize(encoding);
    if (unit == 0 || length % unit != 0) return false;
    uint32_t i = 0;
    while (i < length) {
        const uint32_t n = Text_ValidCharLength(data + i, length - i, encoding);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// Copies `length` bytes of one stream from `from` to `to` in the other through the buffer.
int CopyRange(ByteStream* in, uint64_t from, ByteStream* out, uint64_t to, uint64_t length,
              uint8_t* buffer, uint32_t bufferSize)
{
    for (uint64_t done = 0; done < length;) {
        const uint64_t rest = length - done;
        const uint32_t n = rest < bufferSize ? static_cast<uint32_t>(rest) : bufferSize;
        int rc = ReadAt(in, from + done, n, buffer);
        if (rc != DISK_OK) return rc;
        if ((rc = WriteAt(out, to + done, n, buffer)) != DISK_OK) return rc;
        done += n;
    }
    return DISK_OK;
}

// How the new file is laid out: the bytes each slot receives, and the room inserted at the end
// of the metadata for locators that the file lacks or whose data space is too small. The file
// from `insertAt` on (zero sectors, blocks, footer) moves by `insertBytes`, and every stored
// table entry with it.
struct RelinkPlan {
    VhdDynamicHeader header;                          // host order, the new locator entries
    const VhdLocatorBytes* bytes[VHD_LOCATOR_COUNT];  // data written into the slot, or none
    bool moved[VHD_LOCATOR_COUNT];                    // the slot's old area is given up
    uint64_t oldOffset[VHD_LOCATOR_COUNT];
    uint32_t oldSpace[VHD_LOCATOR_COUNT];
    uint64_t insertAt;
    uint64_t insertBytes;
    uint32_t largest;  // largest data space written
};

const uint32_t kRelinkCodes[4] = {VHD_CODE_W2KU, VHD_CODE_W2RU, VHD_CODE_WI2K, VHD_CODE_WI2R};

const VhdLocatorBytes* RequestBytes(const VhdParentLocatorRequest* request, uint32_t k)
{
    const VhdLocatorBytes* all[4] = {&request->w2ku, &request->w2ru, &request->wi2k,
                                     &request->wi2r};
    return all[k];
}

// Builds the plan. Every requested locator is written: into its slot when its data space holds
// the bytes, else into new room (the slot keeps its code; its old area is zeroed); a requested
// code that no slot carries takes a free slot (code 0) with an area in the new room. Empty
// bytes for a code the file lacks need nothing. DISK_ERR_ARG when a locator's area is not
// usable, no slot is free, or the file cannot grow (table entries past 32 bits).
int PlanRelink(const VhdImage* image, const VhdParentLocatorRequest* request, RelinkPlan* plan)
{
    std::memset(plan, 0, sizeof(*plan));
    plan->header = image->header;
    const uint64_t blocksStart = image->firstBlockSector * 512;
    const uint64_t headerAt = image->footer.dataOffset;
    const uint64_t tableEnd =
        image->tableOffset + static_cast<uint64_t>(image->header.maxTableEntries) * 4;

    // The end of the metadata: header, table and every locator area, in whole sectors.
    uint64_t metadataEnd = Math_DivCeilU64(tableEnd, 512) * 512;
    const uint64_t headerEnd = Math_DivCeilU64(headerAt + 1024, 512) * 512;
    if (headerEnd > metadataEnd) metadataEnd = headerEnd;
    for (uint32_t slot = 0; slot < VHD_LOCATOR_COUNT; slot++) {
        const VhdParentLocator* loc = &image->header.locators[slot];
        if (loc->platformCode == 0) continue;
        const uint64_t end =
            Math_DivCeilU64(loc->platformDataOffset + loc->platformDataSpace, 512) * 512;
        if (end > metadataEnd) metadataEnd = end;
    }

    struct NewArea {
        uint32_t slot;
        uint32_t space;
    };
    NewArea areas[VHD_LOCATOR_COUNT];
    uint32_t areaCount = 0;
    bool taken[VHD_LOCATOR_COUNT] = {};
    for (uint32_t k = 0; k < 4; k++) {
        const VhdLocatorBytes* b = RequestBytes(request, k);
        if (!b->present) continue;
        if (b->length > VHD_MAX_LOCATOR_READ)
            return Refusal_RecordAs(DISK_ERR_ARG,
                                    "VHD parent link: a path is longer than a locator can hold");
        bool carried = false;
        for (uint32_t slot = 0; slot < VHD_LOCATOR_COUNT; slot++) {
            const VhdParentLocator* loc = &image->header.locators[slot];
            if (loc->platformCode != kRelinkCodes[k]) continue;
            carried = true;
            taken[slot] = true;
            plan->bytes[slot] = b;
            // The area must lie in the metadata, clear of the footer copy, the header and the
            // table.
            const uint64_t at = loc->platformDataOffset;
            const uint64_t end = at + loc->platformDataSpace;  // below 2^65: offset checked first
            if (at > blocksStart || loc->platformDataSpace > blocksStart - at || at < 512 ||
                (at < headerAt + 1024 && end > headerAt) ||
                (at < tableEnd && end > image->tableOffset))
                return Refusal_RecordAs(DISK_ERR_ARG,
                                        "VHD parent link: a locator's data area lies over other "
                                        "data");
            if (b->length > loc->platformDataSpace) {
                plan->moved[slot] = true;
                plan->oldOffset[slot] = at;
                plan->oldSpace[slot] = loc->platformDataSpace;
                areas[areaCount++] = NewArea{slot, 0};
            } else if (loc->platformDataSpace > plan->largest) {
                plan->largest = loc->platformDataSpace;
            }
        }
        if (carried || b->length == 0) continue;
        uint32_t free = VHD_LOCATOR_COUNT;
        for (uint32_t slot = 0; slot < VHD_LOCATOR_COUNT && free == VHD_LOCATOR_COUNT; slot++) {
            if (!taken[slot] && image->header.locators[slot].platformCode == 0) free = slot;
        }
        if (free == VHD_LOCATOR_COUNT)
            return Refusal_RecordAs(DISK_ERR_ARG,
                                    "VHD parent link: no free locator entry for a path");
        taken[free] = true;
        plan->bytes[free] = b;
        plan->header.locators[free].platformCode = kRelinkCodes[k];
        areas[areaCount++] = NewArea{free, 0};
    }
    if (areaCount == 0) return DISK_OK;

    // The new areas: whole sectors each, together a multiple of 4096 bytes (the last one takes
    // the rest) so that the blocks keep their alignment and the zero sectors before them.
    if (metadataEnd > blocksStart)
        return Refusal_RecordAs(DISK_ERR_ARG, "VHD parent link: the metadata reaches the blocks");
    uint64_t room = 0;
    for (uint32_t a = 0; a < areaCount; a++) {
        const uint32_t length = plan->bytes[areas[a].slot]->length;
        areas[a].space =
            static_cast<uint32_t>(Math_DivCeilU64(length != 0 ? length : 1, 512) * 512);
        room += areas[a].space;
    }
    const uint64_t total = Math_DivCeilU64(room, 4096) * 4096;
    areas[areaCount - 1].space += static_cast<uint32_t>(total - room);
    uint64_t at = metadataEnd;
    for (uint32_t a = 0; a < areaCount; a++) {
        VhdParentLocator* loc = &plan->header.locators[areas[a].slot];
        loc->platformDataSpace = areas[a].space;
        loc->platformDataOffset = at;
        loc->reserved = 0;
        at += areas[a].space;
        if (areas[a].space > plan->largest) plan->largest = areas[a].space;
    }
    // Every stored block moves with the rest of the file: its sector number must still fit.
    const uint64_t shift = total / 512;
    for (uint32_t i = 0; i < image->batStoredEntries; i++) {
        const uint32_t entry = image->bat[i];
        if (entry != VHD_UNALLOCATED && entry + shift >= VHD_UNALLOCATED)
            return Refusal_RecordAs(DISK_ERR_ARG,
                                    "VHD parent link: no room for the locators in this image");
    }
    plan->insertAt = metadataEnd;
    plan->insertBytes = total;
    return DISK_OK;
}

// The unique ID in the footer of a VHD image (dynamic, differencing or fixed).
bool UniqueIdOf(const DiskHandle* disk, uint8_t id[16])
{
    if (disk == nullptr || Disk_GetObject(disk) == nullptr) return false;
    if (Disk_GetKind(disk) == DISK_KIND_VHD) {
        std::memcpy(id, static_cast<const VhdImage*>(Disk_GetObject(disk))->footer.uniqueId, 16);
        return true;
    }
    if (Disk_GetKind(disk) == DISK_KIND_VHD_FIXED) {
        std::memcpy(id, static_cast<const VhdFixedImage*>(Disk_GetObject(disk))->footer.uniqueId,
                    16);
        return true;
    }
    return false;
}

// Writes the file of the plan into out: the old file with the room inserted, the table entries
// moved, the locator data and the header.
int WriteRelinked(const VhdImage* image, const RelinkPlan* plan, ByteStream* out, uint64_t fileSize,
                  uint8_t* buffer)
{
    const uint64_t split = plan->insertBytes != 0 ? plan->insertAt : fileSize;
    int rc = CopyRange(image->stream, 0, out, 0, split, buffer, VHD_COPY_BYTES);
    if (rc == DISK_OK && plan->insertBytes != 0) {
        rc = WriteZeros(out, split, plan->insertBytes);
        if (rc == DISK_OK)
            rc = CopyRange(image->stream, split, out, split + plan->insertBytes, fileSize - split,
                           buffer, VHD_COPY_BYTES);
        // The stored entries, big-endian, piece by piece through the buffer.
        const uint32_t shift = static_cast<uint32_t>(plan->insertBytes / 512);
        const uint32_t perPiece = VHD_COPY_BYTES / 4;
        for (uint32_t done = 0; rc == DISK_OK && done < image->batStoredEntries;) {
            const uint32_t left = image->batStoredEntries - done;
            const uint32_t n = left < perPiece ? left : perPiece;
            for (uint32_t i = 0; i < n; i++) {
                const uint32_t entry = image->bat[done + i];
                Bytes_WriteU32Be(entry == VHD_UNALLOCATED ? entry : entry + shift, buffer + 4 * i);
            }
            rc = WriteAt(out, image->tableOffset + 4ull * done, n * 4, buffer);
            done += n;
        }
    }
    for (uint32_t slot = 0; slot < VHD_LOCATOR_COUNT && rc == DISK_OK; slot++) {
        if (plan->moved[slot]) rc = WriteZeros(out, plan->oldOffset[slot], plan->oldSpace[slot]);
    }
    return rc;
}

// DISK_ERR_ARG (with its reason recorded) when a requested path is not valid text in its
// locator's encoding, or the parent name is not valid UTF-16 of at most 512 bytes.
int CheckRequestText(const VhdImage* image, const VhdParentLocatorRequest* request)
{
    struct Item {
        uint32_t code;
        const VhdLocatorBytes* bytes;
        TextEncoding encoding;
    };
    const Item items[4] = {{VHD_CODE_W2KU, &request->w2ku, TEXT_ENC_UTF16LE},
                           {VHD_CODE_W2RU, &request->w2ru, TEXT_ENC_UTF16LE},
                           {VHD_CODE_WI2K, &request->wi2k, TEXT_ENC_SJIS},
                           {VHD_CODE_WI2R, &request->wi2r, TEXT_ENC_SJIS}};
    for (uint32_t k = 0; k < 4; k++) {
        const VhdLocatorBytes* b = items[k].bytes;
        if (!b->present) continue;
        if ((b->data == nullptr && b->length != 0) ||
            !IsValidText(b->data, b->length, items[k].encoding))
            return Refusal_RecordAs(DISK_ERR_ARG,
                                    "VHD parent link: a path is not valid text in its encoding");
    }
    const VhdLocatorBytes* name = &request->parentName;
    if (name->present && (name->length > sizeof(image->header.parentName) ||
                          (name->data == nullptr && name->length != 0) ||
                          !IsValidText(name->data, name->length, TEXT_ENC_UTF16BE)))
        return Refusal_RecordAs(DISK_ERR_ARG,
                                "VHD parent link: the parent name is not valid or over 512 bytes");
    return DISK_OK;
}

// Opens the new file as `check` and checks the parent its link leads to: one that opens, a VHD,
// not the image itself nor a chain leading back to it, and, when its unique ID is not the one
// the image records, one the caller confirms; the parent and its chain are then locked shared.
// `buffer` holds at least VHD_PATH_CAPACITY bytes and receives the parent's path.
int CheckNewParent(InPlaceOp* op, const VhdImage* image, const VhdParentLocatorRequest* request,
                   VhdImage* check, const char* tempPath, uint8_t* buffer)
{
    const char* imagePath = reinterpret_cast<const char*>(image->pathStorage);
    char* parentPath = reinterpret_cast<char*>(buffer);
    parentPath[0] = 0;
    int rc = Vhd_OpenWithCallback(check, FileOpener_Default.open, FileOpener_Default.user, tempPath,
                                  true, parentPath, VHD_PATH_CAPACITY, VHD_PARENT_REQUIRED);
    // A damaged parent has its check's reason recorded; a parent that is not there (or
    // cannot be read) gets this one.
    if (rc != DISK_OK && rc != DISK_ERR_FORMAT)
        Refusal_RecordAs(rc, "VHD parent link: no parent image opens at the new link");
    if (rc == DISK_OK && SameFile(parentPath, imagePath))
        rc = Refusal_Record("VHD parent link: leads to the image itself");
    // The new parent and its chain are the operation's from here to the commit (shared:
    // others may read them, none may replace or write them), checked to be the files just
    // opened.
    if (rc == DISK_OK) rc = InPlace_LockDiskShared(op, check->parent);
    // A VHD's parent is a VHD (dynamic, differencing or fixed): another kind of image, or a
    // file taken as raw bytes, is not one this child can name.
    const DiskKind parentKind =
        check->parent != nullptr ? Disk_GetKind(check->parent) : DISK_KIND_NONE;
    if (rc == DISK_OK && parentKind != DISK_KIND_VHD && parentKind != DISK_KIND_VHD_FIXED)
        rc = Refusal_Record("VHD parent link: the parent is not a VHD image");
    // The image's blocks were written over the disk whose unique ID it records: another disk
    // is its parent only when the caller says so.
    uint8_t parentId[16];
    if (rc == DISK_OK && UniqueIdOf(check->parent, parentId) &&
        std::memcmp(parentId, image->header.parentUniqueId, sizeof parentId) != 0 &&
        (request->confirmOtherParent == nullptr ||
         !request->confirmOtherParent(request->confirmUser, parentPath)))
        rc = Refusal_RecordAs(DISK_ERR_ARG,
                              "VHD parent link: the parent's unique ID is not the parent ID "
                              "this image records");
    // Nor to an image whose own chain leads back to this one (a loop through other files).
    const DiskHandle* link = check->parent;
    for (uint32_t depth = 0; rc == DISK_OK && depth <= VHD_MAX_PARENT_DEPTH && link != nullptr &&
                             Disk_GetKind(link) == DISK_KIND_VHD && Disk_GetObject(link) != nullptr;
         depth++) {
        const VhdImage* up = static_cast<const VhdImage*>(Disk_GetObject(link));
        if (SameFile(reinterpret_cast<const char*>(up->pathStorage), imagePath))
            rc = Refusal_Record("VHD parent link: the parent's chain leads back to the image");
        link = up->parent;
    }
    return rc;
}

}  // namespace

int Vhd_ChangeParentLocators(InPlaceOp* op, VhdImage* image, const VhdParentLocatorRequest* request)
{
    if (op == nullptr) return DISK_ERR_ARG;
    if (image == nullptr || request == nullptr || request->reopenPath == nullptr ||
        image->stream == nullptr || image->footer.diskType != VHD_DISK_TYPE_DIFFERENCING)
        return DISK_ERR_ARG;
    // The image and its parents are the operation's for the whole change, checked to be the
    // files the open image reads: another in-place operation on it is refused.
    if (int locked = InPlace_LockObject(op, DISK_KIND_VHD, image)) return locked;

    // Everything is checked before the first byte is written.
    if (int refused = CheckRequestText(image, request)) return refused;
    const VhdLocatorBytes* name = &request->parentName;

    const uint64_t headerAt = image->footer.dataOffset;
    RelinkPlan* plan = static_cast<RelinkPlan*>(Mem_Alloc(sizeof(RelinkPlan)));
    if (plan == nullptr) return DISK_ERR_NOMEM;
    int planned = PlanRelink(image, request, plan);
    if (planned != DISK_OK) {
        Mem_Free(plan);
        return planned;
    }
    const uint32_t largest = plan->largest;

    uint64_t fileSize = 0;
    if (!Stream_GetSize(image->stream, &fileSize)) {
        Mem_Free(plan);
        return DISK_ERR_SIZE;
    }
    uint8_t* buffer =
        static_cast<uint8_t*>(Mem_Alloc(VHD_COPY_BYTES > largest ? VHD_COPY_BYTES : largest));
    OutputFile* output = static_cast<OutputFile*>(Mem_Alloc(sizeof(OutputFile)));
    VhdImage* check = Vhd_Alloc();
    if (buffer == nullptr || output == nullptr || check == nullptr) {
        Mem_Free(buffer);
        Mem_Free(output);
        Mem_Free(check);
        Mem_Free(plan);
        return DISK_ERR_NOMEM;
    }
    Vhd_Init(check);
    OutputFile_Init(output);
    const char* imagePath = reinterpret_cast<const char*>(image->pathStorage);
    int rc = ChooseOutputPaths(op, output, imagePath, Path_TempSuffix(TEXT_ENC_UTF8), image);

    // The new file: a copy with the locator data and the header replaced.
    ByteStream* out = nullptr;
    if (rc == DISK_OK) {
        if (Stream_CreateFile(TempPath(output), &out)) {
            output->armed = true;
        } else {
            rc = DISK_ERR_CREATE;
        }
    }
    if (rc == DISK_OK) rc = WriteRelinked(image, plan, out, fileSize, buffer);
    VhdDynamicHeader header = plan->header;
    for (uint32_t slot = 0; slot < VHD_LOCATOR_COUNT && rc == DISK_OK; slot++) {
        const VhdLocatorBytes* bytes = plan->bytes[slot];
        if (bytes == nullptr) continue;
        VhdParentLocator* loc = &header.locators[slot];
        std::memset(buffer, 0, loc->platformDataSpace);
        if (bytes->length != 0) std::memcpy(buffer, bytes->data, bytes->length);
        loc->platformDataLength = bytes->length;
        rc = WriteAt(out, loc->platformDataOffset, loc->platformDataSpace, buffer);
    }
    if (rc == DISK_OK) {
        if (name->present) {
            std::memset(header.parentName, 0, sizeof(header.parentName));
            if (name->length != 0) std::memcpy(header.parentName, name->data, name->length);
        }
        VhdDynamicHeader diskHeader;
        FinishHeader(&header, &diskHeader);
        rc = WriteAt(out, headerAt, sizeof(diskHeader), &diskHeader);
    }
    if (out != nullptr) rc = CloseOutput(out, false, rc);

    // The new link must lead to a parent that opens (and not back to the image itself).
    if (rc == DISK_OK) rc = CheckNewParent(op, image, request, check, TempPath(output), buffer);
    // The parent checked is still the one at its name.
    if (rc == DISK_OK) rc = InPlace_LockDiskShared(op, check->parent);
    Vhd_Close(check);
    if (rc != DISK_OK) {
        OutputFile_Rollback(output);
    } else {
        Vhd_Close(image);
        rc = OutputFile_Commit(output, Path_DeleteSuffix(TEXT_ENC_UTF8), true);
        if (rc != DISK_OK) OutputEntry_Rollback(&output->entry);
        const int reopened = Vhd_Open(image, request->reopenPath, false, VHD_PARENT_OPTIONAL);
        // Once the new file holds the name the change is made: an image that does not open
        // again (or finds no parent) is a note beside the success.
        if (rc == DISK_OK && (reopened != DISK_OK || image->parentMissing))
            InPlace_SetNote(IN_PLACE_NOTE_REOPEN_FAILED);
    }
    Mem_Free(check);
    Mem_Free(output);
    Mem_Free(buffer);
    Mem_Free(plan);
    return rc;
}
