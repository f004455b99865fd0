// Creating a child (delta) disk of an open VMDK image: a monolithic sparse image that names its
// parent by path hint and CID.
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

namespace {

const uint32_t kEmbeddedBytes = VMDK_EMBEDDED_DESCRIPTOR_SECTORS * VMDK_SECTOR_BYTES;

}  // namespace

// ---- Child disks ---------------------------------------------------------------------------------

namespace {

// An absolute, normalised form of a UTF-8 path (relative paths against the working directory).
bool AbsolutePath(const char* path, char* out)
{
    char* joined = static_cast<char*>(Mem_Alloc(kNameCapacity));
    if (!joined) return false;
    bool ok = true;
    if (path[0] == '/') {
        std::strcpy(joined, path);
    } else {
        ok = getcwd(joined, kNameCapacity) != nullptr;
        size_t have = ok ? std::strlen(joined) : 0;
        ok = ok && have + 1 + std::strlen(path) < kNameCapacity;
        if (ok) {
            joined[have] = '/';
            std::strcpy(joined + have + 1, path);
        }
    }
    TextBuffer result;
    TextBuffer_Init(&result, out, 0, kNameCapacity);
    ok = ok && Path_Normalize(CView(joined), &result, TEXT_ENC_UTF8, true) &&
         TextBuffer_TerminateUtf8(&result);
    Mem_Free(joined);
    return ok;
}

// parentFileNameHint of a child: the parent path as given, the bare name when both lie in one
// directory, or the parent path relative to the child's directory.
int ParentHint(const char* parentPath, const char* childPath, bool absolute, TextBuffer* hint)
{
    hint->length = 0;
    if (absolute)
        return TextBuffer_Set(hint, CView(parentPath)) && TextBuffer_TerminateUtf8(hint)
                   ? DISK_OK
                   : DISK_ERR_ARG;
    char* a = static_cast<char*>(Mem_Alloc(kNameCapacity));
    char* b = static_cast<char*>(Mem_Alloc(kNameCapacity));
    int r = DISK_OK;
    if (!a || !b) r = DISK_ERR_NOMEM;
    if (r == DISK_OK && (!AbsolutePath(parentPath, a) || !AbsolutePath(childPath, b)))
        r = DISK_ERR_ARG;
    if (r == DISK_OK) {
        TextView parentDir, parentName, childDir;
        Path_SplitDir(CView(a), &parentDir, &parentName, TEXT_ENC_UTF8);
        Path_SplitDir(CView(b), &childDir, nullptr, TEXT_ENC_UTF8);
        bool ok = Text_CompareUtf8(parentDir, childDir) == 0
                      ? TextBuffer_Set(hint, parentName)
                      : Path_MakeRelative(CView(b), CView(a), hint, TEXT_ENC_UTF8);
        if (!ok || hint->length == 0 || !TextBuffer_TerminateUtf8(hint)) r = DISK_ERR_ARG;
    }
    Mem_Free(a);
    Mem_Free(b);
    return r;
}

}  // namespace

int Vmdk_CreateChild(InPlaceOp* op, const DiskHandle* parent, const char* parentPath,
                     const char* childPath, bool absoluteHint)
{
    if (op == nullptr) return DISK_ERR_ARG;
    VmdkImage* image = ImageOf(parent);
    if (!image || !parentPath || !childPath) return DISK_ERR_ARG;
    if (std::strlen(parentPath) >= kNameCapacity || std::strlen(childPath) >= kNameCapacity)
        return DISK_ERR_ARG;
    // The parent it reads and a file it replaces are the operation's until it is done:
    // the parent's files shared (other operations may read it meanwhile, none may change it).
    int locked = InPlace_LockDiskShared(op, parent);
    if (locked == DISK_OK) locked = InPlace_LockReplaced(op, childPath);
    if (locked != DISK_OK) return locked;
    if (std::strcmp(parentPath, childPath) == 0 || std::strcmp(image->path, childPath) == 0)
        return DISK_ERR_ARG;
    const VmdkDescriptor& d = image->descriptor;
    const uint32_t count = image->extentCount;
    const uint64_t total = TotalOf(image);
    const bool split = d.split != 0;

    VmdkDescriptorEdits* edits = AllocEdits();
    VmdkDescriptor* check = AllocDescriptor();
    uint8_t* textStorage = static_cast<uint8_t*>(Mem_Alloc(kTextCapacity));
    uint8_t* hintStorage = static_cast<uint8_t*>(Mem_Alloc(kNameCapacity));
    char* extentPath = static_cast<char*>(Mem_Alloc(kNameCapacity));
    int r = DISK_OK;
    if (!edits || !check || !textStorage || !hintStorage || !extentPath) r = DISK_ERR_NOMEM;

    char cid[16];
    uint8_t parentCid[64];
    if (r == DISK_OK) {
        time_t now = std::time(nullptr);
        uint32_t seconds = now == static_cast<time_t>(-1) ? 0 : static_cast<uint32_t>(now);
        if (Text_FormatCrt(cid, sizeof cid, "%08x", seconds) < 0) r = DISK_ERR_ARG;
        SetText(&edits->cid, CView(cid));
        TextBuffer pc;
        TextBuffer_Init(&pc, parentCid, 0, sizeof parentCid);
        if (!Enc_ConvertAppend(&pc, TEXT_ENC_UTF8, d.cid, d.textEncoding))
            r = Refusal_Record("VMDK descriptor: CID does not convert to UTF-8");
        TextView pcView;
        TextBuffer_View(&pc, &pcView);
        SetText(&edits->parentCid, pcView);
    }
    // A child holds sparse extents: one file, or a descriptor with numbered extents.
    const uint32_t childType = split ? VMDK_CREATE_SPLIT_SPARSE : VMDK_CREATE_MONOLITHIC_SPARSE;
    if (r == DISK_OK && Vmdk_CreateTypeIndex(d.createType, d.textEncoding) != childType)
        SetText(&edits->createType, CView(Vmdk_CreateTypeName(childType)));
    TextBuffer hint;
    TextBuffer_Init(&hint, hintStorage, 0, kNameCapacity);
    if (r == DISK_OK) r = ParentHint(parentPath, childPath, absoluteHint, &hint);
    if (r == DISK_OK) {
        TextView hintView;
        TextBuffer_View(&hint, &hintView);
        SetText(&edits->parentFileNameHint, hintView);
        edits->extentCount = count;
        edits->dropDdbLines = 1;
    }
    for (uint32_t i = 0; r == DISK_OK && i < count; ++i) {
        VmdkExtentEdit* x = &edits->extents[i];
        TextBuffer name;
        TextBuffer_Init(&name, x->fileNameStorage, 0, sizeof x->fileNameStorage);
        bool ok = split ? NumberedName(childPath, i + 1, &name)
                        : TextBuffer_Set(&name, CView(BareName(childPath)));
        if (!ok) {
            r = DISK_ERR_ARG;
            break;
        }
        TextBuffer_View(&name, &x->fileName);
        x->set = 1;
        x->sectors = d.extents[i].sectors;
        x->makeSparse = 1;
    }
    TextBuffer text;
    TextBuffer_Init(&text, textStorage, 0, kTextCapacity);
    if (r == DISK_OK) r = RewriteChecked(image, edits, &text, !split, count, check);
    if (r == DISK_OK && (!check->isChild || check->split != d.split || check->flat))
        r = Refusal_Record("VMDK descriptor: rewritten text does not describe a child");
    if (r == DISK_OK && !split && text.length > kEmbeddedBytes)
        r = Refusal_Record("VMDK descriptor: child's text does not fit the embedded area");
    // The child's files are written over whatever lies at their paths: none may be a file of the
    // parent's chain.
    if (r == DISK_OK && IsFileOfChain(image, childPath)) r = DISK_ERR_ARG;
    for (uint32_t i = 0; r == DISK_OK && split && i < count; ++i) {
        r = JoinDir(childPath, edits->extents[i].fileName, extentPath);
        if (r == DISK_OK && IsFileOfChain(image, extentPath)) r = DISK_ERR_ARG;
    }

    // No grains: every extent is written from a zero disk. Every file goes under a temporary
    // name first; the child's names receive them only once all are written, so that a failure
    // or a crash never leaves a partial child under them.
    DiskHandle zero;
    Disk_Init(&zero);
    VmdkTempFileSet set;
    Vmdk_InitTempFileSet(&set);
    if (r == DISK_OK) r = OpenZeroDisk(&zero, total, &image->geometry);
    const uint32_t hw = Vmdk_GetEffectiveHwVersion(image);
    if (r == DISK_OK && !split) {
        // The text, zero-padded to the embedded area.
        std::memset(textStorage + text.length, 0, kEmbeddedBytes - text.length);
        r = VmdkSparse_Write(op, childPath, &zero, nullptr, &set.descriptor,
                             VMDK_EMBEDDED_DESCRIPTOR_SECTORS, textStorage, hw, 0,
                             d.extents[0].sectors, false, false, false, nullptr, nullptr, total);
    } else if (r == DISK_OK) {
        // The descriptor is the last file of the list, so that it takes its name only after
        // every extent it lists has taken its own.
        if (!OutputFileList_Alloc(&set.extents, count + 1)) r = DISK_ERR_NOMEM;
        if (r == DISK_OK) {
            set.extents.count = count + 1;
            r = WriteTempFile(op, &set.extents.files[count], childPath, text.data, text.length);
        }
        // The child's extents end on grain boundaries like a new image's (see the creator).
        uint32_t* sizes = static_cast<uint32_t*>(Mem_Alloc(count * 4));
        if (r == DISK_OK && !sizes) r = DISK_ERR_NOMEM;
        for (uint32_t i = 0; r == DISK_OK && i < count; ++i) sizes[i] = edits->extents[i].sectors;
        uint64_t first = 0;
        for (uint32_t i = 0; r == DISK_OK && i < count; ++i) {
            const VmdkExtentEdit& x = edits->extents[i];
            r = JoinDir(childPath, x.fileName, extentPath);
            if (r == DISK_OK && std::strcmp(extentPath, childPath) == 0) r = DISK_ERR_ARG;
            // A file it replaces is the operation's, and what a killed creation left beside
            // the extent's name goes.
            if (r == DISK_OK) r = InPlace_LockReplaced(op, extentPath);
            if (r == DISK_OK)
                r = VmdkSparse_Write(op, extentPath, &zero, nullptr, &set.extents.files[i], 0,
                                     nullptr, hw, first, x.sectors, false, false, false, nullptr,
                                     nullptr, total, VmdkSparse_GrainInImage(sizes, count, i));
            first += x.sectors;
        }
        Mem_Free(sizes);
    }
    Disk_Close(&zero);
    if (r == DISK_OK) {
        r = Vmdk_CommitTempFileSet(&set, Path_DeleteSuffix(TEXT_ENC_UTF8), true);
    } else {
        Vmdk_DiscardTempFileSet(&set);
    }
    Mem_Free(extentPath);
    Mem_Free(hintStorage);
    Mem_Free(textStorage);
    Mem_Free(check);
    Mem_Free(edits);
    return r;
}
