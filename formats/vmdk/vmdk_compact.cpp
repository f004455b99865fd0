// VMDK compaction in place and rewriting without free space: the image's kept data goes to new
// files under temporary names, a set that the caller commits or discards.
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

// ---- Compaction ------------------------------------------------------------------------------------

int Vmdk_Compact(InPlaceOp* op, const DiskHandle* source, UsedSectorMap* map, VmdkCompactSet* set,
                 bool preallocated, ProgressCallback progress, void* user)
{
    if (op == nullptr) return DISK_ERR_ARG;
    VmdkImage* image = ImageOf(source);
    if (!image || !set || image->flat || !Vmdk_CanCompact(image)) return DISK_ERR_ARG;
    // Every file of the image is the operation's from here to its commit.
    if (int locked = InPlace_LockDisk(op, source)) return locked;
    if (ExtentsShareAFile(image)) return DISK_ERR_ARG;
    const uint32_t n = image->extentCount;
    // Compressed grains and the stream layout would end up under a header that no longer
    // describes them.
    for (uint32_t i = 0; i < n; ++i)
        if (VmdkSparse_IsCompressedOrStream(&image->sparseExtents[i])) return DISK_ERR_ARG;
    const uint64_t total = TotalOf(image);
    if (!OutputList_Alloc(&set->extents, n)) return DISK_ERR_NOMEM;
    int r = Report(progress, user, 0, total) ? DISK_OK : DISK_CANCELLED;
    const bool layer = Vmdk_HasParent(image);
    // Grains that hold used sectors are stored without the garbage of their free sectors (a
    // child keeps its layer as it is).
    DiskHandle filtered;
    Disk_Init(&filtered);
    const DiskHandle* from = source;
    if (r == DISK_OK && map && !layer) {
        r = Vmdk_OpenFreeSpaceFilter(&filtered, source, map);
        from = &filtered;
    }
    // Temporary names are never an existing file nor a file of the chain, and no replaced
    // file may be kept under the name of one. A descriptor file of its own names every extent
    // under a fresh name.
    const TextView suffix = Path_CompactSuffix();
    const bool separate = image->descriptor.split != 0;
    InPlaceChainFiles files;
    std::vector<std::string> chosen;
    VmdkDescriptorEdits* edits = separate ? AllocEdits() : nullptr;
    VmdkDescriptor* check = separate ? AllocDescriptor() : nullptr;
    uint8_t* textStorage = separate ? static_cast<uint8_t*>(Mem_Alloc(kTextCapacity)) : nullptr;
    char* fresh = static_cast<char*>(Mem_Alloc(kNameCapacity));
    if (r == DISK_OK && (!fresh || (separate && (!edits || !check || !textStorage))))
        r = DISK_ERR_NOMEM;
    if (r == DISK_OK) r = files.Collect(DISK_KIND_VMDK, image);
    if (r == DISK_OK && separate && !OutputList_Alloc(&set->retired, n)) r = DISK_ERR_NOMEM;
    const char* const backupOf = separate ? image->path : nullptr;
    if (r == DISK_OK && separate) r = CheckBackupName(backupOf, files.paths(), files.count());
    for (uint32_t i = 0; r == DISK_OK && !separate && i < n; ++i)
        r = CheckBackupName(image->sparseExtents[i].path, files.paths(), files.count());
    if (r == DISK_OK && separate) edits->extentCount = n;
    for (uint32_t i = 0; r == DISK_OK && i < n; ++i) {
        VmdkSparseExtent* e = &image->sparseExtents[i];
        OutputEntry* entry = &set->extents.entries[i];
        const char* target = e->path;
        if (separate) {
            r = ChooseFresh(files, &chosen, e->path, fresh);
            if (r == DISK_OK &&
                !RenamedExtent(image, i, fresh, image->descriptor.extents[i].sectors,
                               &edits->extents[i]))
                r = DISK_ERR_ARG;
            if (r == DISK_OK && !AddRetired(&set->retired, e->path)) r = DISK_ERR_ARG;
            if (r != DISK_OK) break;
            target = fresh;
        }
        r = OutputEntry_ChooseNames(
            op, entry, target, suffix,
            separate ? TextView{nullptr, 0} : Path_DeleteSuffix(TEXT_ENC_UTF8), files.paths(),
            files.count());
        if (r != DISK_OK) break;
        // The temporary file exists from here on: a failure below discards it with the others.
        set->extents.count = i + 1;
        r = VmdkSparse_Compact(e, reinterpret_cast<const char*>(entry->tempPath.data), from, map,
                               layer, preallocated, progress, user, total);
    }
    if (r == DISK_OK && separate) {
        TextBuffer text;
        TextBuffer_Init(&text, textStorage, 0, kTextCapacity);
        r = RewriteChecked(image, edits, &text, false, n, check);
        if (r == DISK_OK && !SameExtentLines(image->descriptor, *check, n, VMDK_MAX_EXTENTS))
            r = Refusal_Record("VMDK descriptor: rewritten extent lines differ");
        if (r == DISK_OK)
            r = WriteTempFile(op, &set->descriptor, image->path, text.data, text.length);
    }
    Mem_Free(fresh);
    Mem_Free(textStorage);
    Mem_Free(check);
    Mem_Free(edits);
    Disk_Close(&filtered);
    if (r != DISK_OK) Vmdk_DiscardCompact(set);
    return r;
}

// ---- Rewriting without free space ---------------------------------------------------------------------

int Vmdk_RewriteWithoutFreeSpace(InPlaceOp* op, const char* descriptorPath,
                                 const DiskHandle* source, UsedSectorMap* map, VmdkTempFileSet* set,
                                 bool compress, ProgressCallback progress, void* user)
{
    if (op == nullptr) return DISK_ERR_ARG;
    VmdkImage* image = ImageOf(source);
    if (!image || !set || image->flat) return DISK_ERR_ARG;
    if (map && Vmdk_HasParent(image)) return DISK_ERR_ARG;
    if (int locked = InPlace_LockDisk(op, source)) return locked;
    if (ExtentsShareAFile(image)) return DISK_ERR_ARG;
    const char* path = DescriptorPathOf(image, descriptorPath);
    if (!path) return DISK_ERR_ARG;
    const VmdkDescriptor& d = image->descriptor;
    const uint32_t n = image->extentCount;
    const uint64_t total = TotalOf(image);
    const uint32_t hw = Vmdk_GetEffectiveHwVersion(image);
    const bool toOneFile = d.split != 0 && compress;
    const bool stream = d.split == 0 && (d.createTypeIndex == VMDK_CREATE_STREAM_OPTIMIZED ||
                                         image->sparseExtents[0].header.gdOffset == VMDK_GD_AT_END);
    if (toOneFile && total > 0xFFFFFFFFull) return DISK_ERR_ARG;
    int checked = CheckBackupNames(image, path);
    if (checked != DISK_OK) return checked;

    // A new embedded descriptor when the image becomes one file, or when a stream-optimised
    // image gets tables in place.
    VmdkDescriptorEdits* edits = nullptr;
    VmdkDescriptor* check = nullptr;
    uint8_t* textStorage = nullptr;
    VmdkSparseExtent* prepared = nullptr;
    TextBuffer text;
    TextBuffer_InitEmpty(&text);
    int r = DISK_OK;
    if (toOneFile || stream) {
        edits = AllocEdits();
        check = AllocDescriptor();
        textStorage = static_cast<uint8_t*>(Mem_Alloc(kTextCapacity));
        prepared = PrepareExtent(&image->sparseExtents[0]);
        if (!edits || !check || !textStorage || !prepared) r = DISK_ERR_NOMEM;
    }
    if (r == DISK_OK && (toOneFile || stream)) {
        SetText(&edits->createType, CView("monolithicSparse"));
        edits->extentCount = 1;
        if (!SetExtent(&edits->extents[0], static_cast<uint32_t>(total), CView(BareName(path)),
                       TEXT_ENC_UTF8, true))
            r = DISK_ERR_ARG;
        TextBuffer_Init(&text, textStorage, 0, kTextCapacity);
        if (r == DISK_OK) r = RewriteChecked(image, edits, &text, true, 1, check);
        const VmdkSparseHeader& old = image->sparseExtents[0].header;
        uint32_t descriptorSectors = VMDK_EMBEDDED_DESCRIPTOR_SECTORS;
        if (!toOneFile && old.descriptorOffset && old.descriptorSize > descriptorSectors)
            descriptorSectors = static_cast<uint32_t>(old.descriptorSize);
        if (r == DISK_OK && text.length > descriptorSectors * kSector) r = DISK_ERR_ARG;
        if (r == DISK_OK) {
            uint64_t capacity = toOneFile ? HeaderCapacity(total, hw) : old.capacity;
            // One file of a split image takes the grain of its last extent: the first may have
            // tiny grains of its own (a 63-sector first track).
            uint64_t grain = toOneFile
                                 ? image->sparseExtents[image->extentCount - 1].header.grainSize
                                 : old.grainSize;
            r = BuildFixedHeader(&prepared->header, capacity, grain, descriptorSectors, compress);
        }
        if (r == DISK_OK && toOneFile) {
            prepared->extentSectors = static_cast<uint32_t>(total);
            prepared->firstSector = 0;
        }
    }
    if (r == DISK_OK && !Report(progress, user, 0, total)) r = DISK_CANCELLED;
    // A map comes only with a base image: grains are stored without the garbage of their free
    // sectors.
    DiskHandle filtered;
    Disk_Init(&filtered);
    if (r == DISK_OK && map) {
        r = Vmdk_OpenFreeSpaceFilter(&filtered, source, map);
        source = &filtered;
    }

    if (r == DISK_OK && (toOneFile || stream)) {
        r = VmdkSparse_Rewrite(op, prepared, path, source, map, &set->descriptor, text.data,
                               text.length, compress, progress, user, total);
        // The old extents of a split image are retired on commit: the kept descriptor names them.
        if (r == DISK_OK && toOneFile) {
            if (!OutputList_Alloc(&set->retired, n)) r = DISK_ERR_NOMEM;
            for (uint32_t i = 0; r == DISK_OK && i < n; ++i) {
                const char* extentPath = image->sparseExtents[i].path;
                if (std::strcmp(extentPath, path) == 0) continue;
                if (!AddRetired(&set->retired, extentPath)) r = DISK_ERR_ARG;
            }
        }
    } else if (r == DISK_OK && d.split) {
        // Every extent rewritten for a fresh name, and the descriptor naming them.
        InPlaceChainFiles files;
        std::vector<std::string> chosen;
        edits = AllocEdits();
        check = AllocDescriptor();
        textStorage = static_cast<uint8_t*>(Mem_Alloc(kTextCapacity));
        char* fresh = static_cast<char*>(Mem_Alloc(kNameCapacity));
        if (!edits || !check || !textStorage || !fresh) r = DISK_ERR_NOMEM;
        if (r == DISK_OK) r = files.Collect(DISK_KIND_VMDK, image);
        if (r == DISK_OK &&
            (!OutputFileList_Alloc(&set->extents, n) || !OutputList_Alloc(&set->retired, n)))
            r = DISK_ERR_NOMEM;
        if (r == DISK_OK) edits->extentCount = n;
        for (uint32_t i = 0; r == DISK_OK && i < n; ++i) {
            VmdkSparseExtent* e = &image->sparseExtents[i];
            r = ChooseFresh(files, &chosen, e->path, fresh);
            if (r == DISK_OK &&
                (!RenamedExtent(image, i, fresh, d.extents[i].sectors, &edits->extents[i]) ||
                 !AddRetired(&set->retired, e->path)))
                r = DISK_ERR_ARG;
            if (r != DISK_OK) break;
            set->extents.count = i + 1;
            r = VmdkSparse_Rewrite(op, e, fresh, source, map, &set->extents.files[i], nullptr, 0,
                                   compress, progress, user, total);
        }
        TextBuffer_Init(&text, textStorage, 0, kTextCapacity);
        if (r == DISK_OK) r = RewriteChecked(image, edits, &text, false, n, check);
        if (r == DISK_OK && !SameExtentLines(d, *check, n, VMDK_MAX_EXTENTS))
            r = Refusal_Record("VMDK descriptor: rewritten extent lines differ");
        if (r == DISK_OK) r = WriteTempFile(op, &set->descriptor, path, text.data, text.length);
        Mem_Free(fresh);
    } else if (r == DISK_OK) {
        r = VmdkSparse_Rewrite(op, &image->sparseExtents[0], path, source, map, &set->descriptor,
                               nullptr, 0, compress, progress, user, total);
    }
    Disk_Close(&filtered);
    Mem_Free(prepared);
    Mem_Free(textStorage);
    Mem_Free(check);
    Mem_Free(edits);
    if (r != DISK_OK) Vmdk_DiscardTempFileSet(set);
    return r;
}
