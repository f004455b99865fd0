// VHD differencing children: a child of a parent disk written with its footer, header, empty
// table and parent locators, and put in place at its path.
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

// Builds the footer of a child: the options' creator with the parent's CHS and the parent's
// exact size. The geometry rule is applied as for a current-size
// creator first, so that a CHS-sized child of a parent with partial cylinders is judged by the
// CHS it really gets (the parent's).
int BuildChildFooter(VhdFooter* footer, const DiskGeometry* geometry,
                     const VhdCreateOptions* options, const VhdFooter* parentFooter)
{
    VhdCreateOptions sizing = *options;
    sizing.creatorApplication = VHD_CODE_WIN;
    int rc = Vhd_InitFooter(footer, geometry, &sizing, VHD_DISK_TYPE_DIFFERENCING);
    if (rc == DISK_ERR_ARG) {
        // A geometry the footer cannot hold (a non-VHD parent): the VHD rule's heads and sectors.
        DiskGeometry g = {};
        Vhd_ComputeGeometry(Geometry_GetTotalSectors(geometry) * 512, &g);
        rc = Vhd_InitFooter(footer, &g, &sizing, VHD_DISK_TYPE_DIFFERENCING);
    }
    if (rc != DISK_OK) return rc;
    footer->creatorApplication = options->creatorApplication;
    footer->cylinders = parentFooter->cylinders;
    footer->heads = parentFooter->heads;
    footer->sectorsPerTrack = parentFooter->sectorsPerTrack;
    // The child states exactly the parent's size, whatever its creator: readers that size a
    // differencing disk by its current size must not run past the parent's end.
    const uint64_t total = Geometry_GetTotalSectors(geometry);
    footer->originalSize = total * 512;
    footer->currentSize = total * 512;
    if (Vhd_FooterDiskSectors(footer) != total) return DISK_ERR_ARG;
    return DISK_OK;
}

// Relative parent path for the locators, in the form Windows tools read: from the child's
// directory, with backslash separators and dot-backslash in front unless it begins with ".."
// (".\p.vhd", "..\bases\p.vhd" as C strings). The reader takes either separator.
bool MakeRelativeParentPath(TextView parentPath, TextView childPath, TextBuffer* out)
{
    out->length = 0;
    if (!Path_MakeRelative(childPath, parentPath, out, TEXT_ENC_UTF8)) return false;
    for (uint32_t i = 0; i < out->length; i++) {
        if (out->data[i] == '/') out->data[i] = '\\';
    }
    const bool up = out->length >= 3 && std::memcmp(out->data, "..\\", 3) == 0;
    if (!up) {
        static const uint8_t kDotBackslash[] = ".\\";
        if (!TextBuffer_Insert(out, 0, TextView{kDotBackslash, 2})) return false;
    }
    return true;
}

}  // namespace

int Vhd_CreateChild(InPlaceOp* op, const DiskHandle* parent, const VhdCreateOptions* options,
                    const char* parentPath, const char* childPath)
{
    if (op == nullptr) return DISK_ERR_ARG;
    if (parent == nullptr || options == nullptr || parentPath == nullptr || childPath == nullptr ||
        Disk_GetObject(parent) == nullptr)
        return DISK_ERR_ARG;
    // The parent it reads and a file it replaces are the operation's until it is done:
    // the parent's files shared (other operations may read it meanwhile, none may change it).
    int locked = InPlace_LockDiskShared(op, parent);
    if (locked == DISK_OK) locked = InPlace_LockReplaced(op, childPath);
    if (locked != DISK_OK) return locked;
    DiskGeometry geometry = {};
    Disk_GetGeometry(parent, &geometry);
    if (geometry.bytes_per_sector != 512)
        return Refusal_Record("VHD parent: sectors are not 512 bytes");
    if (Vhd_CheckCapacity(&geometry) != 0) return DISK_ERR_ARG;
    // The child takes the place of a file at its path: never one of the images of the parent's
    // chain (the parent path itself is checked by the writer).
    const DiskHandle* link = parent;
    for (uint32_t depth = 0; depth <= VHD_MAX_PARENT_DEPTH && link != nullptr &&
                             Disk_GetKind(link) == DISK_KIND_VHD && Disk_GetObject(link) != nullptr;
         depth++) {
        const VhdImage* image = static_cast<const VhdImage*>(Disk_GetObject(link));
        if (SameFile(reinterpret_cast<const char*>(image->pathStorage), childPath))
            return DISK_ERR_ARG;
        link = image->parent;
    }

    VhdFooter fresh;
    const VhdFooter* parentFooter = &fresh;
    uint32_t footerLength = 512;
    if (Disk_GetKind(parent) == DISK_KIND_VHD) {
        const VhdImage* image = static_cast<const VhdImage*>(Disk_GetObject(parent));
        parentFooter = &image->footer;
        footerLength = image->footerLength;
    } else if (Disk_GetKind(parent) == DISK_KIND_VHD_FIXED) {
        const VhdFixedImage* image = static_cast<const VhdFixedImage*>(Disk_GetObject(parent));
        parentFooter = &image->footer;
        footerLength = image->footerLength;
    } else {
        VhdCreateOptions sizing = *options;
        sizing.creatorApplication = VHD_CODE_WIN;
        int rc = Vhd_InitFooter(&fresh, &geometry, &sizing, VHD_DISK_TYPE_DIFFERENCING);
        if (rc == DISK_ERR_ARG) {
            DiskGeometry g = {};
            Vhd_ComputeGeometry(Geometry_GetTotalSectors(&geometry) * 512, &g);
            rc = Vhd_InitFooter(&fresh, &g, &sizing, VHD_DISK_TYPE_DIFFERENCING);
        }
        if (rc != DISK_OK) return rc;
        fresh.creatorApplication = options->creatorApplication;
    }
    TextView parentView, childView;
    Text_FromCStringUtf8(&parentView, parentPath);
    Text_FromCStringUtf8(&childView, childPath);
    return Vhd_WriteChild(op, options, footerLength, parentFooter, &geometry, parentView,
                          childView);
}

namespace {

// The child's footer and dynamic header: the parent's unique ID, file time and file name
// (UTF-16 big-endian, terminated in 512 bytes) stored in the header.
int BuildChildRecords(const VhdCreateOptions* options, const VhdFooter* parentFooter,
                      const DiskGeometry* parentGeometry, uint32_t total, TextView parentPath,
                      const char* parentC, VhdFooter* footer, VhdDynamicHeader* header)
{
    int rc = BuildChildFooter(footer, parentGeometry, options, parentFooter);
    if (rc != DISK_OK) return rc;
    if ((rc = Vhd_InitDynamicHeader(header, total, options)) != DISK_OK) return rc;
    std::memcpy(header->parentUniqueId, parentFooter->uniqueId, sizeof(header->parentUniqueId));
    int32_t parentTime = 0;
    if (!File_GetModTimeSince2000(parentC, &parentTime))
        return Refusal_Record("VHD parent: file time cannot be read or stored");
    header->parentTimestamp = static_cast<uint32_t>(parentTime);

    // Parent name: the file name of the parent, UTF-16 big-endian, terminated in 512 bytes.
    TextView parentName;
    Path_SplitDir(parentPath, nullptr, &parentName, TEXT_ENC_UTF8);
    TextBuffer nameBuffer;
    TextBuffer_Init(&nameBuffer, header->parentName, 0, sizeof(header->parentName));
    if (parentName.length == 0 ||
        Enc_Convert(parentName, TEXT_ENC_UTF8, &nameBuffer, TEXT_ENC_UTF16BE) == ENC_FAILED ||
        !TextBuffer_Terminate(&nameBuffer, TEXT_ENC_UTF16BE))
        return DISK_ERR_ARG;
    return DISK_OK;
}

// Creates the temporary file of the child beside its path: never the parent (nor any existing
// file); a file replaced at the child's path is kept only under a free name until the child is
// in place. *output is allocated here and freed by FinishChildOutput.
int OpenChildOutput(InPlaceOp* op, const char* parentC, const char* childC, OutputFile** output,
                    ByteStream** out)
{
    if (op == nullptr) return DISK_ERR_ARG;  // new files are an operation's own
    *output = static_cast<OutputFile*>(Mem_Alloc(sizeof(OutputFile)));
    if (*output == nullptr) return DISK_ERR_NOMEM;
    OutputFile_Init(*output);
    const char* parentFiles[1] = {parentC};
    const TextView noBackup = {nullptr, 0};
    int rc = OutputEntry_ChooseNames(op, &(*output)->entry, childC, Path_TempSuffix(TEXT_ENC_UTF8),
                                     noBackup, parentFiles, 1);
    if (rc != DISK_OK) return rc;
    if (!Stream_CreateFile(TempPath(*output), out)) return DISK_ERR_CREATE;
    (*output)->armed = true;
    return DISK_OK;
}

// Writes the table and the parent locators from `*position` on and enters the locators in the
// header; *position ends past them.
int WriteChildLocators(ByteStream* out, const VhdCreateOptions* options, bool win,
                       uint64_t tableLength, const uint32_t* bat, TextView w2ru, TextView wi2r,
                       VhdDynamicHeader* header, uint64_t* position)
{
    int rc = DISK_OK;
    if (win) {
        // Table on a 4096-byte (alignment) or 512-byte boundary, then one "W2ru" locator.
        const uint64_t step = options->batAlignment != 0 ? 4096 : 512;
        const uint64_t tableAt = Math_DivCeilU64(*position, step) * step;
        rc = WriteZeros(out, *position, tableAt - *position);
        header->tableOffset = tableAt;
        if (rc == DISK_OK) rc = WriteAt(out, tableAt, static_cast<uint32_t>(tableLength), bat);
        *position = tableAt + tableLength;
        VhdParentLocator* loc = &header->locators[1];
        loc->platformCode = VHD_CODE_W2RU;
        loc->platformDataSpace = VHD_WIN_LOCATOR_SPACE;
        loc->platformDataLength = w2ru.length;
        loc->reserved = 0;
        loc->platformDataOffset = *position;
        if (rc == DISK_OK) rc = WriteAt(out, *position, w2ru.length, w2ru.data);
        if (rc == DISK_OK)
            rc = WriteZeros(out, *position + w2ru.length, VHD_WIN_LOCATOR_SPACE - w2ru.length);
        *position += VHD_WIN_LOCATOR_SPACE;
        return rc;
    }
    // Table at 1536, then "Wi2r" (Shift_JIS) and "W2ru" (UTF-16LE) in whole sectors.
    header->tableOffset = kTableOffset;
    rc = WriteAt(out, kTableOffset, static_cast<uint32_t>(tableLength), bat);
    *position = kTableOffset + tableLength;
    const bool oldSlots = options->creatorVersion == 0x00010000;
    const TextView* data[2] = {&wi2r, &w2ru};
    const uint32_t codes[2] = {VHD_CODE_WI2R, VHD_CODE_W2RU};
    const uint32_t slots[2] = {oldSlots ? 7u : 3u, oldSlots ? 6u : 1u};
    for (uint32_t k = 0; k < 2 && rc == DISK_OK; k++) {
        const uint32_t space = static_cast<uint32_t>(Math_DivCeilU64(data[k]->length, 512) * 512);
        VhdParentLocator* loc = &header->locators[slots[k]];
        loc->platformCode = codes[k];
        loc->platformDataSpace = space;
        loc->platformDataLength = data[k]->length;
        loc->reserved = 0;
        loc->platformDataOffset = *position;
        rc = WriteAt(out, *position, data[k]->length, data[k]->data);
        if (rc == DISK_OK)
            rc = WriteZeros(out, *position + data[k]->length, space - data[k]->length);
        *position += space;
    }
    return rc;
}

// Puts the child in place when rc is DISK_OK, else removes the temporary file; frees the record.
int FinishChildOutput(OutputFile* output, int rc)
{
    if (output == nullptr) return rc;
    if (rc == DISK_OK) {
        rc = OutputFile_Commit(output, Path_DeleteSuffix(TEXT_ENC_UTF8), true);
        // A failed swap leaves the file at the path as it was; the new one goes.
        if (rc != DISK_OK) OutputEntry_Rollback(&output->entry);
    } else {
        OutputFile_Rollback(output);
    }
    Mem_Free(output);
    return rc;
}

}  // namespace

int Vhd_WriteChild(InPlaceOp* op, const VhdCreateOptions* options, uint32_t footerLength,
                   const VhdFooter* parentFooter, const DiskGeometry* parentGeometry,
                   TextView parentPath, TextView childPath)
{
    if (!ValidateOptions(options) || parentFooter == nullptr || parentGeometry == nullptr ||
        (footerLength != 512 && footerLength != 511))
        return DISK_ERR_ARG;
    if (parentGeometry->bytes_per_sector != 512)
        return Refusal_Record("VHD parent: sectors are not 512 bytes");
    if (Vhd_CheckCapacity(parentGeometry) != 0) return DISK_ERR_ARG;
    const uint32_t total = static_cast<uint32_t>(Geometry_GetTotalSectors(parentGeometry));

    // Terminated copies of both paths.
    char parentC[VHD_PATH_CAPACITY];
    char childC[VHD_PATH_CAPACITY];
    if (!Text_CopyToCString(parentPath, parentC, sizeof(parentC), TEXT_ENC_UTF8) ||
        !Text_CopyToCString(childPath, childC, sizeof(childC), TEXT_ENC_UTF8))
        return DISK_ERR_ARG;
    if (SameFile(parentC, childC)) return DISK_ERR_ARG;

    // Records.
    VhdFooter footer;
    VhdDynamicHeader header;
    int rc = BuildChildRecords(options, parentFooter, parentGeometry, total, parentPath, parentC,
                               &footer, &header);
    if (rc != DISK_OK) return rc;

    // Relative path in the locator encodings.
    uint8_t relStorage[VHD_PATH_CAPACITY];
    TextBuffer relative;
    TextBuffer_Init(&relative, relStorage, 0, sizeof(relStorage));
    if (!MakeRelativeParentPath(parentPath, childPath, &relative)) return DISK_ERR_ARG;
    TextView relView;
    TextBuffer_View(&relative, &relView);
    TextView w2ru = {nullptr, 0}, wi2r = {nullptr, 0};
    const bool win = options->creatorApplication == VHD_CODE_WIN;
    if (!Enc_ConvertAlloc(&w2ru, TEXT_ENC_UTF16LE, relView, TEXT_ENC_UTF8)) return DISK_ERR_ARG;
    if (!win && !Enc_ConvertAlloc(&wi2r, TEXT_ENC_SJIS, relView, TEXT_ENC_UTF8)) {
        Mem_Free(const_cast<uint8_t*>(w2ru.data));
        return DISK_ERR_ARG;
    }
    if (win && w2ru.length > VHD_WIN_LOCATOR_SPACE) rc = DISK_ERR_ARG;

    // Table.
    const uint32_t entries = header.maxTableEntries;
    const uint64_t tableLength =
        options->batAlignment != 0
            ? Math_DivCeilU64(static_cast<uint64_t>(entries) * 4, 4096) * 4096
            : Math_DivCeilU64(static_cast<uint64_t>(entries) * 4, 512) * 512;
    WriteBuffers buffers = {nullptr, nullptr, nullptr};
    if (rc == DISK_OK) rc = AllocBuffers(&buffers, 1, tableLength, entries);

    OutputFile* output = nullptr;
    ByteStream* out = nullptr;
    if (rc == DISK_OK) rc = OpenChildOutput(op, parentC, childC, &output, &out);

    VhdFooter diskFooter;
    VhdDynamicHeader diskHeader;
    uint64_t position = 1536;
    if (rc == DISK_OK) {
        FinishFooter(&footer, &diskFooter);
        VhdDynamicHeader first = header;
        FinishHeader(&first, &diskHeader);
        rc = WriteAt(out, 0, sizeof(diskFooter), &diskFooter);
        if (rc == DISK_OK) rc = WriteAt(out, kHeaderOffset, sizeof(diskHeader), &diskHeader);
    }
    if (rc == DISK_OK)
        rc = WriteChildLocators(out, options, win, tableLength, buffers.bat, w2ru, wi2r, &header,
                                &position);
    if (rc == DISK_OK) {
        rc = WriteZeros(out, position, static_cast<uint64_t>(options->zeroSectorsAfterBat) * 512);
        position += static_cast<uint64_t>(options->zeroSectorsAfterBat) * 512;
    }
    if (rc == DISK_OK) {
        FinishHeader(&header, &diskHeader);
        rc = WriteAt(out, kHeaderOffset, sizeof(diskHeader), &diskHeader);
    }
    if (rc == DISK_OK) rc = WriteAt(out, position, footerLength, &diskFooter);
    if (out != nullptr) rc = CloseOutput(out, false, rc);
    rc = FinishChildOutput(output, rc);
    FreeBuffers(&buffers);
    Mem_Free(const_cast<uint8_t*>(w2ru.data));
    Mem_Free(const_cast<uint8_t*>(wi2r.data));
    return rc;
}
