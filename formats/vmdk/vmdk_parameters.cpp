// Changing the descriptor parameters of a VMDK image in place (values, extent names, the parent
// link), refusing a new parent link that does not lead to a readable parent.
#include "formats/vmdk/vmdk_maintain.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "disk/builtin_disks.h"
#include "disk/disk_open.h"
#include "disk/disk_source.h"
#include "formats/in_place_image.h"
#include "formats/vmdk/vmdk.h"
#include "formats/vmdk/vmdk_create.h"
#include "formats/vmdk/vmdk_maintain_internal.h"
#include "formats/vmdk/vmdk_sparse.h"
#include "foundation/array.h"
#include "foundation/encoding.h"
#include "foundation/format.h"
#include "foundation/in_place.h"
#include "foundation/output_set.h"
#include "foundation/path.h"
#include "foundation/platform.h"
#include "foundation/refusal.h"
#include "foundation/result_codes.h"
#include "foundation/stream.h"
#include "foundation/write_kit.h"
#include "foundation/text_ops.h"

using namespace vmdk_maintain;

// ---- Changing parameters --------------------------------------------------------------------------

namespace {

// Whether two names, each in its descriptor's encoding, are the same text.
bool SameName(TextView a, TextEncoding encodingA, TextView b, TextEncoding encodingB)
{
    uint8_t storageA[kNameCapacity], storageB[kNameCapacity];
    TextBuffer ua, ub;
    TextBuffer_Init(&ua, storageA, 0, sizeof storageA);
    TextBuffer_Init(&ub, storageB, 0, sizeof storageB);
    if (!Enc_ConvertAppend(&ua, TEXT_ENC_UTF8, a, encodingA) ||
        !Enc_ConvertAppend(&ub, TEXT_ENC_UTF8, b, encodingB))
        return false;
    return ua.length == ub.length && std::memcmp(storageA, storageB, ua.length) == 0;
}

// Whether a descriptor value holds nothing but blanks and tabs (neither byte occurs inside a
// Shift_JIS character, so the test holds in both encodings).
bool IsBlank(TextView value)
{
    for (uint32_t i = 0; i < value.length; ++i)
        if (value.data[i] != ' ' && value.data[i] != '\t') return false;
    return true;
}

// A CID value (hexadecimal digits, blanks around them) as a number; false when it is none.
bool ParseCid(TextView text, uint32_t* out)
{
    uint32_t i = 0, end = text.length;
    while (i < end && (text.data[i] == ' ' || text.data[i] == '\t')) ++i;
    while (end > i && (text.data[end - 1] == ' ' || text.data[end - 1] == '\t')) --end;
    if (end == i || end - i > 8) return false;
    uint32_t value = 0;
    for (; i < end; ++i) {
        const uint8_t c = text.data[i];
        uint32_t digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return false;
        value = value << 4 | digit;
    }
    *out = value;
    return true;
}

// Whether a parent's CID is the one a child's parentCID names.
bool SameCid(TextView parentCid, TextView childParentCid)
{
    uint32_t a = 0, b = 0;
    return ParseCid(parentCid, &a) && ParseCid(childParentCid, &b) && a == b;
}

// Whether the parent link of the new descriptor text (its parentFileNameHint, resolved from the
// image's path as the image's own open resolves it) leads to a parent the image can read
// through: a file that exists, is none of the image's own files, opens as a VMDK image with its
// own parents, whose chain does not lead back to the image, and whose CID is the new text's
// parentCID (readers that check it refuse the child's data otherwise). The parent is opened the
// way the open of the image would open it. Records the reason of a refusal: DISK_ERR_OPEN when
// no file can be reached at the name, DISK_ERR_FORMAT for a damaged parent or a chain that
// leads back to the image, DISK_ERR_ARG otherwise.
//
// The parent stays open in `parent` (closed by the caller) and its files locked shared for the
// in-place operation `op`, checked to be the files just opened: the caller checks
// them again (InPlace_LockDiskShared) just before it writes.
int CheckNewParent(InPlaceOp* op, const VmdkImage* image, const VmdkDescriptor& now,
                   DiskHandle* parent)
{
    std::vector<const char*> own;
    own.push_back(image->path);
    for (uint32_t i = 0; i < image->extentCount; ++i)
        own.push_back(image->flat ? image->flatExtents[i].path : image->sparseExtents[i].path);
    const uint32_t ownCount = static_cast<uint32_t>(own.size());

    char* path = static_cast<char*>(Mem_Alloc(kNameCapacity));
    if (!path) return DISK_ERR_NOMEM;
    int r = Vmdk_ResolveParentHint(image->path, now.parentFileNameHint,
                                   static_cast<TextEncoding>(now.textEncoding), path);
    if (r == DISK_ERR_FORMAT) r = DISK_ERR_ARG;  // the reason is recorded
    struct stat st;
    if (r == DISK_OK && stat(path, &st) != 0)
        r = Refusal_RecordAs(DISK_ERR_OPEN, errno == ENOENT || errno == ENOTDIR
                                                ? "VMDK parent link: no file exists at the name"
                                                : "VMDK parent link: the file cannot be reached");
    // Another name of the image's own file (a link) is the image itself as well.
    if (r == DISK_OK && Output_IsFileOf(path, own.data(), ownCount))
        r = Refusal_RecordAs(DISK_ERR_ARG, "VMDK parent link: names the image itself");
    if (r == DISK_OK) {
        r = Vmdk_OpenParentOf(image->path, path, parent);
        // A damaged image, or a chain that leads back to the image, has its reason recorded.
        if (r == DISK_OK && Disk_GetKind(parent) != DISK_KIND_VMDK)
            r = Refusal_RecordAs(DISK_ERR_ARG, "VMDK parent link: the parent is not a VMDK image");
        else if (r == DISK_ERR_ARG || r == DISK_ERR_PASSWORD)
            r = Refusal_RecordAs(DISK_ERR_ARG, "VMDK parent link: the parent is not a VMDK image");
        else if (r != DISK_OK && r != DISK_ERR_FORMAT)
            Refusal_RecordAs(r, "VMDK parent link: no parent image opens at the name");
    }
    // The parent's chain, told apart by device and inode, holds none of the image's files.
    if (r == DISK_OK) {
        InPlaceChainFiles chain;
        const VmdkImage* up = static_cast<const VmdkImage*>(Disk_GetObject(parent));
        r = chain.Collect(parent);
        for (uint32_t i = 0; r == DISK_OK && i < ownCount; ++i)
            if (Output_IsFileOf(own[i], chain.paths(), chain.count()))
                r = Refusal_Record("VMDK parent link: the parent's chain leads back to the image");
        if (r == DISK_OK && !SameCid(up->descriptor.cid, now.parentCid))
            r = Refusal_RecordAs(DISK_ERR_ARG,
                                 "VMDK parent link: the parent's CID is not the child's parentCID");
    }
    // Held from here to the commit.
    if (r == DISK_OK) r = InPlace_LockDiskShared(op, parent);
    Mem_Free(path);
    return r;
}

}  // namespace

int Vmdk_ChangeParameters(InPlaceOp* op, DiskHandle* handle, const VmdkDescriptorEdits* edits,
                          const char* descriptorPath, TextEncoding editEncoding,
                          TextEncoding outputEncoding)
{
    if (op == nullptr) return DISK_ERR_ARG;
    VmdkImage* image = ImageOf(handle);
    if (!image || !edits) return DISK_ERR_ARG;
    if (outputEncoding != TEXT_ENC_SJIS && outputEncoding != TEXT_ENC_UTF8) return DISK_ERR_ARG;
    const char* path = DescriptorPathOf(image, descriptorPath);
    if (!path) return DISK_ERR_ARG;
    const VmdkDescriptor& d = image->descriptor;
    const bool embedded = d.split == 0 && image->flat == 0;
    // The descriptor, every extent and the parents are locked for the whole change, and checked
    // to be the files the open image reads: another in-place operation on the image is refused,
    // and so is a change of an image that another one replaced since it was opened.
    int locked = InPlace_LockDisk(op, handle);
    if (locked == DISK_OK && descriptorPath != nullptr) locked = InPlace_LockReplaced(op, path);
    if (locked != DISK_OK) return locked;
    if (!embedded) {
        int checked = CheckBackupNames(image, path);
        if (checked != DISK_OK) return checked;
    }

    // A child keeps a parent link: its hint is changed, never emptied or dropped.
    const VmdkEditText& hint = edits->parentFileNameHint;
    if (d.isChild && hint.set && (hint.remove || IsBlank(hint.value)))
        return Refusal_RecordAs(DISK_ERR_ARG, "VMDK parent link: the parent file name is empty");

    uint8_t* textStorage = static_cast<uint8_t*>(Mem_Alloc(kTextCapacity));
    VmdkDescriptor* check = AllocDescriptor();
    int r = DISK_OK;
    if (!textStorage || !check) r = DISK_ERR_NOMEM;
    TextBuffer text;
    TextBuffer_Init(&text, textStorage, 0, kTextCapacity);
    if (r == DISK_OK && !Vmdk_RewriteDescriptor(OldText(image), d.textEncoding, &text,
                                                outputEncoding, edits, editEncoding, TEXT_ENC_UTF8))
        r = Refusal_Record("VMDK descriptor: cannot be rewritten");

    // The new text must read back and describe the same extents, before anything is written.
    uint32_t length = 0;
    if (r == DISK_OK &&
        (text.length > VMDK_MAX_DESCRIPTOR_BYTES ||
         Vmdk_CheckDescriptorText(check, text.data, text.length, embedded, &length) != DISK_OK ||
         length != text.length))
        r = DISK_ERR_ARG;
    if (r == DISK_OK &&
        (check->extentCount != d.extentCount || check->split != d.split || check->flat != d.flat))
        r = DISK_ERR_ARG;
    for (uint32_t i = 0; r == DISK_OK && i < d.extentCount; ++i)
        if (check->extents[i].sectors != d.extents[i].sectors ||
            check->extents[i].type != d.extents[i].type ||
            check->extents[i].offset != d.extents[i].offset ||
            !SameName(check->extents[i].fileName, static_cast<TextEncoding>(check->textEncoding),
                      d.extents[i].fileName, static_cast<TextEncoding>(d.textEncoding)))
            r = DISK_ERR_ARG;
    // A new parent link must lead to a parent the image can read through.
    DiskHandle newParent;
    Disk_Init(&newParent);
    if (r == DISK_OK && hint.set && check->isChild)
        r = CheckNewParent(op, image, *check, &newParent);
    // The new parent checked is still the file at its name (another program may have renamed
    // another file over it meanwhile).
    if (r == DISK_OK) r = InPlace_LockDiskShared(op, &newParent);

    if (r == DISK_OK && embedded) {
        VmdkSparseExtent* e = &image->sparseExtents[0];
        uint8_t sector[VMDK_SECTOR_BYTES];
        VmdkSparseHeader h;
        if (!Stream_ReadAt(e->stream, 0, kSector, sector)) r = DISK_ERR_READ;
        if (r == DISK_OK) {
            VmdkSparse_HeaderToHost(sector, &h);
            if (!VmdkSparse_HeaderIsValid(&h)) {
                // The header check records which identity check failed.
                r = VmdkSparse_CheckHeader(&h);
                if (r == DISK_OK) r = Refusal_Record("VMDK sparse header: fields are wrong");
            } else if (h.descriptorOffset != 1 || h.descriptorSize == 0) {
                r = Refusal_Record("VMDK sparse header: no embedded descriptor");
            } else if (h.descriptorSize > VMDK_MAX_DESCRIPTOR_SECTORS) {
                r = Refusal_Record("VMDK sparse header: descriptor size out of range");
            }
        }
        const uint32_t area = r == DISK_OK ? static_cast<uint32_t>(h.descriptorSize) * kSector : 0;
        if (r == DISK_OK && text.length > area) r = DISK_ERR_ARG;
        uint8_t* block = r == DISK_OK ? static_cast<uint8_t*>(Mem_Alloc(area)) : nullptr;
        uint8_t* previous = r == DISK_OK ? static_cast<uint8_t*>(Mem_Alloc(area)) : nullptr;
        if (r == DISK_OK && (!block || !previous)) r = DISK_ERR_NOMEM;
        // The area as it is, so that a failed write can be undone.
        if (r == DISK_OK && !Stream_ReadAt(e->stream, kSector, area, previous)) r = DISK_ERR_READ;
        if (r == DISK_OK) {
            std::memset(block, 0, area);
            std::memcpy(block, text.data, text.length);
            // The new text is on stable storage before it counts as written: written, flushed
            // and synced, every step checked. When a step fails, the old area is written back,
            // so that the image keeps the descriptor it had.
            if (!Stream_WriteAt(e->stream, kSector, area, block) || !Stream_Sync(e->stream)) {
                r = DISK_ERR_WRITE;
                if (Stream_WriteAt(e->stream, kSector, area, previous)) Stream_Sync(e->stream);
            }
        }
        Mem_Free(previous);
        // The image keeps the new text and its parse.
        if (r == DISK_OK) {
            Vmdk_InitDescriptor(check);
            r = Vmdk_CheckDescriptorText(check, block, area, true, &length);
        }
        if (r == DISK_OK) {
            Mem_Free(image->descriptorText.data);
            TextBuffer_Init(&image->descriptorText, block, length, area);
            std::memcpy(static_cast<void*>(&image->descriptor), check, sizeof(VmdkDescriptor));
            block = nullptr;
        }
        Mem_Free(block);
    } else if (r == DISK_OK) {
        // A descriptor file of its own: the new text under a temporary name, then swapped in
        // with the image closed, and the image opened again.
        OutputFile output;
        OutputFile_Init(&output);
        char* reopen = static_cast<char*>(Mem_Alloc(kNameCapacity));
        if (!reopen) r = DISK_ERR_NOMEM;
        if (r == DISK_OK) {
            std::strcpy(reopen, image->path);
            r = WriteTempFile(op, &output, path, text.data, text.length);
        }
        if (r == DISK_OK) r = InPlace_LockDiskShared(op, &newParent);
        if (r == DISK_OK) {
            Vmdk_Close(image);
            r = OutputFile_Commit(&output, Path_DeleteSuffix(TEXT_ENC_UTF8), true);
            // A failed swap leaves the old file in place; the new text is not kept.
            if (r != DISK_OK) OutputEntry_Rollback(&output.entry);
            int o = Vmdk_OpenParentMode(image, reopen, false, VMDK_PARENT_OPTIONAL);
            // The new descriptor holds the name: the change is made, and an image that does not
            // open again is a note beside the success.
            if (r == DISK_OK && o != DISK_OK) InPlace_SetNote(IN_PLACE_NOTE_REOPEN_FAILED);
        } else {
            OutputFile_Rollback(&output);
        }
        Mem_Free(reopen);
    }
    Disk_Close(&newParent);
    Mem_Free(check);
    Mem_Free(textStorage);
    return r;
}
