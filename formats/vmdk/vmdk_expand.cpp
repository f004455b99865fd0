// Expanding the capacity of a VMDK image: the last extent grows (rewritten under a fresh name
// when the descriptor is a file of its own) and new extents are added for a split image.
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

uint32_t ExtentSectors(const VmdkImage* image, uint32_t i)
{
    return image->flat ? image->flatExtents[i].sectors : image->sparseExtents[i].extentSectors;
}

// After the last extent line of a rewritten text, inserts flat extent lines for edits
// from..to-1 (the rewrite adds new extents as sparse lines only).
int InsertFlatExtentLines(TextBuffer* text, TextEncoding encoding, const VmdkDescriptorEdits* edits,
                          uint32_t from, uint32_t to, VmdkDescriptor* scratch)
{
    Vmdk_InitDescriptor(scratch);
    if (!Vmdk_ParseDescriptor(scratch, TextView{text->data, text->length}))
        return Refusal_Record("VMDK descriptor: text does not parse");
    if (scratch->extentCount == 0) return Refusal_Record("VMDK descriptor: no extent lines");
    const TextView& name = scratch->extents[scratch->extentCount - 1].fileName;
    uint32_t at = static_cast<uint32_t>(name.data + name.length - text->data);
    while (at < text->length && text->data[at] != '\n') ++at;
    if (at < text->length) ++at;
    const uint32_t capacity = (to - from) * (kNameCapacity + 64) + 8;
    uint8_t* storage = static_cast<uint8_t*>(Mem_Alloc(capacity));
    if (!storage) return DISK_ERR_NOMEM;
    TextBuffer lines;
    TextBuffer_Init(&lines, storage, 0, capacity);
    bool ok = true;
    for (uint32_t i = from; ok && i < to; ++i)
        ok = Text_Format(&lines, encoding, "RW %u FLAT \"%t\" 0\n", TEXT_ENC_UTF8,
                         edits->extents[i].sectors, edits->extents[i].fileName, TEXT_ENC_UTF8);
    TextView view;
    TextBuffer_View(&lines, &view);
    ok = ok && TextBuffer_Insert(text, at, view) && TextBuffer_Terminate(text, encoding);
    Mem_Free(storage);
    return ok ? DISK_OK : Refusal_Record("VMDK descriptor: extent lines do not fit the text");
}

// Copies the first `bytes` bytes of a flat extent's file (the part before its data) into the
// temporary file of its output.
int CopyFlatPrefix(VmdkFlatExtent* extent, const OutputFile* output, uint64_t bytes,
                   uint8_t* buffer)
{
    if (bytes == 0) return DISK_OK;
    ByteStream* s = nullptr;
    if (!Stream_OpenFile(reinterpret_cast<const char*>(output->entry.tempPath.data), false, &s))
        return DISK_ERR_CREATE;
    int r = DISK_OK;
    for (uint64_t at = 0; r == DISK_OK && at < bytes;) {
        uint32_t n = bytes - at < VMDK_COPY_BLOCK_BYTES ? static_cast<uint32_t>(bytes - at)
                                                        : VMDK_COPY_BLOCK_BYTES;
        if (!Stream_ReadAt(extent->stream, at, n, buffer))
            r = DISK_ERR_READ;
        else if (!Stream_WriteAt(s, at, n, buffer))
            r = DISK_ERR_WRITE;
        at += n;
    }
    if (!Stream_Close(s) && r == DISK_OK) r = DISK_ERR_WRITE;
    return r;
}

}  // namespace

// ---- Expanding the capacity ------------------------------------------------------------------------

int Vmdk_ExpandCapacity(const char* descriptorPath, const DiskHandle* source, UsedSectorMap* map,
                        VmdkTempFileSet* set, uint64_t newSectors, ProgressCallback progress,
                        void* user)
{
    VmdkImage* image = ImageOf(source);
    if (!image || !set) return DISK_ERR_ARG;
    if (int locked = InPlace_LockDisk(source)) return locked;
    const char* path = DescriptorPathOf(image, descriptorPath);
    if (!path) return DISK_ERR_ARG;
    const VmdkDescriptor& d = image->descriptor;
    const uint32_t count = image->extentCount;
    const uint64_t total = TotalOf(image);
    const bool flat = image->flat != 0;
    const bool split = d.split != 0;
    if (newSectors <= total) return DISK_ERR_ARG;
    // Sparse extents are rewritten file by file (flat ones keep the bytes before their data).
    if (!flat && ExtentsShareAFile(image)) return DISK_ERR_ARG;
    int checked = CheckBackupNames(image, path);
    if (checked != DISK_OK) return checked;
    const uint32_t hw = Vmdk_GetEffectiveHwVersion(image);

    // The plan: sizes of the last old extent and of the new extents, refused before writing.
    const uint32_t last = count - 1;
    const uint64_t lastFirst = total - ExtentSectors(image, last);
    uint64_t unit = 0, grown = 0, added = 0, lastSize = 0;
    if (!split) {
        if (newSectors > 0xFFFFFFFFull) return DISK_ERR_ARG;
        lastSize = newSectors;
    } else {
        uint32_t largest = 0;
        for (uint32_t i = 0; i < count; ++i)
            if (ExtentSectors(image, i) > largest) largest = ExtentSectors(image, i);
        unit = largest > VMDK_EXPAND_MIN_UNIT ? largest : VMDK_EXPAND_MIN_UNIT;
        // Extents that another follows hold whole grains (of the last extent, at least 128
        // sectors): other readers take a whole grain from the extent that holds its start.
        if (!flat) {
            const uint64_t grain = image->sparseExtents[last].header.grainSize;
            const uint64_t g =
                grain > VMDK_DEFAULT_GRAIN_SECTORS ? grain : uint64_t(VMDK_DEFAULT_GRAIN_SECTORS);
            uint64_t rounded = (unit + g - 1) / g * g;
            if (rounded > 0xFFFFFFFFull) rounded = unit / g * g;
            unit = rounded;
        }
        grown = ExtentSectors(image, last) + (newSectors - total);
        added = (grown + unit - 1) / unit - 1;
        if (added > VMDK_MAX_EXTENTS - count) return DISK_ERR_ARG;
        lastSize = added ? unit : grown;
    }
    const uint32_t newCount = count + static_cast<uint32_t>(added);
    const bool stream = !split && !flat &&
                        (d.createTypeIndex == VMDK_CREATE_STREAM_OPTIMIZED ||
                         image->sparseExtents[0].header.gdOffset == VMDK_GD_AT_END);
    const bool embedded = !split && !flat;

    VmdkDescriptorEdits* edits = AllocEdits();
    VmdkDescriptor* check = AllocDescriptor();
    uint8_t* textStorage = static_cast<uint8_t*>(Mem_Alloc(kTextCapacity));
    uint8_t* buffer = flat ? static_cast<uint8_t*>(Mem_Alloc(VMDK_COPY_BLOCK_BYTES)) : nullptr;
    char* extentPath = static_cast<char*>(Mem_Alloc(kNameCapacity));
    int r = DISK_OK;
    if (!edits || !check || !textStorage || !extentPath || (flat && !buffer)) r = DISK_ERR_NOMEM;

    // A descriptor file of its own names the rewritten last extent and every new extent under
    // names that no file has.
    PtrArray files;
    PtrArray_Init(&files);
    std::vector<std::string> chosen;
    char* lastPath = static_cast<char*>(Mem_Alloc(kNameCapacity));
    if (r == DISK_OK && (!lastPath || !CollectChainFiles(image, &files))) r = DISK_ERR_NOMEM;
    if (r == DISK_OK && !embedded) {
        r = ChooseFresh(files, &chosen,
                        flat ? image->flatExtents[last].path : image->sparseExtents[last].path,
                        lastPath);
        if (r == DISK_OK && !OutputList_Alloc(&set->retired, 1)) r = DISK_ERR_NOMEM;
        if (r == DISK_OK && !AddRetired(&set->retired, flat ? image->flatExtents[last].path
                                                            : image->sparseExtents[last].path))
            r = DISK_ERR_ARG;
    }

    // The descriptor: geometry of a base image, the last extent's size and the new extents.
    if (r == DISK_OK) {
        if (!Vmdk_HasParent(image) && d.heads && d.sectorsPerTrack) {
            uint64_t cylinders = newSectors / d.heads / d.sectorsPerTrack;
            if (d.adapter == VMDK_ADAPTER_IDE && cylinders > 0x3FFF) cylinders = 0x3FFF;
            if (cylinders > 0xFFFFFFFFull) cylinders = 0xFFFFFFFFull;
            edits->cylinders.set = 1;
            edits->cylinders.value = static_cast<uint32_t>(cylinders);
        }
        if (stream) SetText(&edits->createType, CView("monolithicSparse"));
        edits->extentCount = flat ? count : newCount;
        if (embedded ? !SetExtent(&edits->extents[last], static_cast<uint32_t>(lastSize),
                                  d.extents[last].fileName, d.textEncoding, stream)
                     : !RenamedExtent(image, last, lastPath, static_cast<uint32_t>(lastSize),
                                      &edits->extents[last]))
            r = DISK_ERR_ARG;
        for (uint32_t j = 0; r == DISK_OK && j < added; ++j) {
            VmdkExtentEdit* x = &edits->extents[count + j];
            TextBuffer name;
            TextBuffer_Init(&name, x->fileNameStorage, 0, sizeof x->fileNameStorage);
            if (!NumberedName(path, count + j + 1, &name)) {
                r = DISK_ERR_ARG;
                break;
            }
            TextBuffer_View(&name, &x->fileName);
            // A new extent never takes the place of a file of the image or its parents, nor of
            // any other file: a name that is taken gets a fresh variant.
            r = JoinDir(path, x->fileName, extentPath);
            if (r == DISK_OK && IsFileOfChain(image, extentPath)) r = DISK_ERR_ARG;
            char* fresh = r == DISK_OK ? static_cast<char*>(Mem_Alloc(kNameCapacity)) : nullptr;
            if (r == DISK_OK && !fresh) r = DISK_ERR_NOMEM;
            if (r == DISK_OK) r = ChooseFresh(files, &chosen, extentPath, fresh);
            if (r == DISK_OK) {
                name.length = 0;
                if (!TextBuffer_Append(&name, CView(BareName(fresh)))) r = DISK_ERR_ARG;
                TextBuffer_View(&name, &x->fileName);
            }
            Mem_Free(fresh);
            if (r != DISK_OK) break;
            x->set = flat ? 0 : 1;
            x->sectors = j + 1 < added ? static_cast<uint32_t>(unit)
                                       : static_cast<uint32_t>(grown - added * unit);
        }
    }
    TextBuffer text;
    TextBuffer_Init(&text, textStorage, 0, kTextCapacity);
    if (r == DISK_OK && flat && added) {
        if (!Vmdk_RewriteDescriptorUtf8(OldText(image), d.textEncoding, &text, edits,
                                        TEXT_ENC_UTF8))
            r = Refusal_Record("VMDK descriptor: cannot be rewritten");
        if (r == DISK_OK)
            r = InsertFlatExtentLines(&text, d.textEncoding, edits, count, newCount, check);
        uint32_t length = 0;
        if (r == DISK_OK && text.length > VMDK_MAX_DESCRIPTOR_BYTES)
            r = Refusal_Record("VMDK descriptor: text too large");
        if (r == DISK_OK)
            r = Vmdk_CheckDescriptorText(check, text.data, text.length, false, &length);
        if (r == DISK_OK && check->extentCount != newCount)
            r = Refusal_Record("VMDK descriptor: rewritten text has another number of extents");
    } else if (r == DISK_OK) {
        r = RewriteChecked(image, edits, &text, embedded, newCount, check);
    }
    if (r == DISK_OK && !embedded && !SameExtentLines(d, *check, count, last))
        r = Refusal_Record("VMDK descriptor: rewritten extent lines differ");

    // A monolithic sparse image: one new file with the new descriptor embedded.
    VmdkSparseExtent* prepared = nullptr;
    uint32_t descriptorSectors = 0;
    if (r == DISK_OK && !flat) {
        const VmdkSparseExtent& e = image->sparseExtents[last];
        prepared = PrepareExtent(&e);
        if (!prepared) r = DISK_ERR_NOMEM;
        if (embedded) {
            descriptorSectors = VMDK_EMBEDDED_DESCRIPTOR_SECTORS;
            if (e.header.descriptorOffset && e.header.descriptorSize > descriptorSectors)
                descriptorSectors = static_cast<uint32_t>(e.header.descriptorSize);
            if (r == DISK_OK && text.length > descriptorSectors * kSector) r = DISK_ERR_ARG;
        }
        if (r == DISK_OK)
            r = BuildFixedHeader(&prepared->header, HeaderCapacity(lastSize, hw),
                                 e.header.grainSize, descriptorSectors, e.compressed != 0);
    }
    if (r == DISK_OK && !Report(progress, user, 0, newSectors)) r = DISK_CANCELLED;

    // With a map, a base image's kept grains lose the garbage of their free sectors; a child
    // is copied by its layer.
    DiskHandle filtered;
    Disk_Init(&filtered);
    const DiskHandle* from = source;
    if (r == DISK_OK && map && !flat && !Vmdk_HasParent(image)) {
        r = Vmdk_OpenFreeSpaceFilter(&filtered, source, map);
        from = &filtered;
    }
    const uint32_t outputs = embedded ? 0 : 1 + static_cast<uint32_t>(added);
    if (r == DISK_OK && outputs && !OutputFileList_Alloc(&set->extents, outputs))
        r = DISK_ERR_NOMEM;

    // The last old extent grows: its grains are copied (for a child by the per-layer query, so
    // that zero grains keep hiding the parent), the rest of it stays unallocated.
    if (r == DISK_OK) {
        if (embedded) {
            r = VmdkSparse_Rewrite(prepared, path, from, map, &set->descriptor, text.data,
                                   text.length, image->sparseExtents[0].compressed != 0, progress,
                                   user, newSectors);
        } else if (flat) {
            VmdkFlatExtent* e = &image->flatExtents[last];
            set->extents.count = 1;
            r = VmdkFlat_Write(lastPath, source, map, &set->extents.files[0], e->dataOffset,
                               lastFirst, static_cast<uint32_t>(lastSize), buffer, progress, user,
                               newSectors);
            if (r == DISK_OK) r = CopyFlatPrefix(e, &set->extents.files[0], e->dataOffset, buffer);
        } else {
            set->extents.count = 1;
            r = VmdkSparse_Rewrite(prepared, lastPath, from, map, &set->extents.files[0], nullptr,
                                   0, image->sparseExtents[last].compressed != 0, progress, user,
                                   newSectors);
        }
    }
    // New extents lie past the old end: nothing to read.
    DiskHandle zero;
    Disk_Init(&zero);
    if (r == DISK_OK && added && !flat) r = OpenZeroDisk(&zero, newSectors, &image->geometry);
    uint64_t first = lastFirst + lastSize;
    for (uint32_t j = 0; r == DISK_OK && j < added; ++j) {
        const VmdkExtentEdit& x = edits->extents[count + j];
        r = JoinDir(path, x.fileName, extentPath);
        if (r != DISK_OK) break;
        set->extents.count = 2 + j;
        OutputFile* out = &set->extents.files[1 + j];
        if (flat) {
            r = VmdkFlat_Write(extentPath, source, nullptr, out, 0, first, x.sectors, buffer,
                               progress, user, newSectors);
        } else {
            // The image's grain, so that every extent shares one grain size.
            const uint64_t grain = image->sparseExtents[last].header.grainSize;
            r = VmdkSparse_Write(extentPath, &zero, nullptr, out, 0, nullptr, hw, first, x.sectors,
                                 false, image->sparseExtents[last].compressed != 0, false, progress,
                                 user, newSectors,
                                 grain < VMDK_DEFAULT_GRAIN_SECTORS ? static_cast<uint32_t>(grain)
                                                                    : VMDK_DEFAULT_GRAIN_SECTORS);
        }
        first += x.sectors;
    }
    Disk_Close(&zero);
    Disk_Close(&filtered);
    if (r == DISK_OK && !embedded)
        r = WriteTempFile(&set->descriptor, path, text.data, text.length);
    if (r == DISK_OK && !Report(progress, user, newSectors, newSectors)) r = DISK_CANCELLED;

    Mem_Free(prepared);
    Mem_Free(lastPath);
    PtrArray_Free(&files);
    Mem_Free(extentPath);
    Mem_Free(buffer);
    Mem_Free(textStorage);
    Mem_Free(check);
    Mem_Free(edits);
    if (r != DISK_OK) Vmdk_DiscardTempFileSet(set);
    return r;
}

uint64_t Vmdk_MaxExpandCapacity(const VmdkImage* image)
{
    const uint64_t limit = 0x3FFFFFFFFFFFFFull;
    if (image == nullptr || image->extentCount == 0) return 0;
    if (!image->descriptor.split) return 0xFFFFFFFFull;
    const uint32_t count = image->extentCount;
    const bool flat = image->flat != 0;
    uint64_t total = 0;
    uint32_t largest = 0, last = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t s =
            flat ? image->flatExtents[i].sectors : image->sparseExtents[i].extentSectors;
        total += s;
        if (s > largest) largest = s;
        last = s;
    }
    if (count > VMDK_MAX_EXTENTS) return total;
    uint64_t unit = largest > VMDK_EXPAND_MIN_UNIT ? largest : VMDK_EXPAND_MIN_UNIT;
    if (!flat) {
        // The grain size was bounded when the extent was opened.
        const uint64_t grain = image->sparseExtents[count - 1].header.grainSize;
        const uint64_t smallest = VMDK_DEFAULT_GRAIN_SECTORS;
        const uint64_t g = grain > smallest ? grain : smallest;
        uint64_t rounded = (unit + g - 1) / g * g;
        if (rounded > 0xFFFFFFFFull) rounded = unit / g * g;
        unit = rounded;
    }
    // The last extent grows to the unit and at most VMDK_MAX_EXTENTS - count extents follow it.
    const uint64_t maximum = total - last + unit * (uint64_t)(VMDK_MAX_EXTENTS + 1 - count);
    return maximum < limit ? maximum : limit;
}
