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

// The shape of an expansion, fixed before anything is written: sizes of the last old extent and
// of the new extents.
struct ExpandPlan {
    VmdkImage* image = nullptr;
    const char* path = nullptr;  // the descriptor's (or one-file image's) path
    uint64_t newSectors = 0;
    uint32_t hw = 0;
    uint32_t count = 0;     // old extents
    uint32_t last = 0;      // the last old extent, the one that grows
    uint32_t newCount = 0;  // extents afterwards
    uint64_t lastFirst = 0;
    uint64_t unit = 0, grown = 0, added = 0, lastSize = 0;
    bool flat = false;
    bool split = false;
    bool stream = false;
    bool embedded = false;
};

// What an expansion allocates and builds up: the descriptor edits and text, the copy buffer of
// flat extents, the paths of the rewritten last extent and of a new one, and the chain's files
// with the fresh names chosen so far.
struct ExpandWork {
    VmdkDescriptorEdits* edits = nullptr;
    VmdkDescriptor* check = nullptr;
    uint8_t* textStorage = nullptr;
    uint8_t* buffer = nullptr;
    char* extentPath = nullptr;
    char* lastPath = nullptr;
    InPlaceChainFiles files;
    std::vector<std::string> chosen;
    TextBuffer text;
};

// Sizes the last extent and the new ones; DISK_ERR_ARG when the new size needs more extents
// than an image may have or a single extent larger than its field.
int PlanExpansion(VmdkImage* image, const char* path, uint64_t newSectors, uint32_t hw,
                  ExpandPlan* p)
{
    const VmdkDescriptor& d = image->descriptor;
    p->image = image;
    p->path = path;
    p->newSectors = newSectors;
    p->hw = hw;
    p->count = image->extentCount;
    p->flat = image->flat != 0;
    p->split = d.split != 0;
    const uint64_t total = TotalOf(image);
    p->last = p->count - 1;
    p->lastFirst = total - ExtentSectors(image, p->last);
    if (!p->split) {
        if (newSectors > 0xFFFFFFFFull) return DISK_ERR_ARG;
        p->lastSize = newSectors;
    } else {
        uint32_t largest = 0;
        for (uint32_t i = 0; i < p->count; ++i)
            if (ExtentSectors(image, i) > largest) largest = ExtentSectors(image, i);
        uint64_t unit = largest > VMDK_EXPAND_MIN_UNIT ? largest : VMDK_EXPAND_MIN_UNIT;
        // Extents that another follows hold whole grains (of the last extent, at least 128
        // sectors): other readers take a whole grain from the extent that holds its start.
        if (!p->flat) {
            const uint64_t grain = image->sparseExtents[p->last].header.grainSize;
            const uint64_t g =
                grain > VMDK_DEFAULT_GRAIN_SECTORS ? grain : uint64_t(VMDK_DEFAULT_GRAIN_SECTORS);
            uint64_t rounded = (unit + g - 1) / g * g;
            if (rounded > 0xFFFFFFFFull) rounded = unit / g * g;
            unit = rounded;
        }
        p->unit = unit;
        p->grown = ExtentSectors(image, p->last) + (newSectors - total);
        p->added = (p->grown + unit - 1) / unit - 1;
        if (p->added > VMDK_MAX_EXTENTS - p->count) return DISK_ERR_ARG;
        p->lastSize = p->added ? unit : p->grown;
    }
    p->newCount = p->count + static_cast<uint32_t>(p->added);
    p->stream = !p->split && !p->flat &&
                (d.createTypeIndex == VMDK_CREATE_STREAM_OPTIMIZED ||
                 image->sparseExtents[0].header.gdOffset == VMDK_GD_AT_END);
    p->embedded = !p->split && !p->flat;
    return DISK_OK;
}

// Names a new extent j (0 for the first new one) after the descriptor's path, with a fresh
// variant when the name is taken, and sizes it.
int NameNewExtent(const ExpandPlan& p, uint32_t j, ExpandWork* w)
{
    VmdkExtentEdit* x = &w->edits->extents[p.count + j];
    TextBuffer name;
    TextBuffer_Init(&name, x->fileNameStorage, 0, sizeof x->fileNameStorage);
    if (!NumberedName(p.path, p.count + j + 1, &name)) return DISK_ERR_ARG;
    TextBuffer_View(&name, &x->fileName);
    // A new extent never takes the place of a file of the image or its parents, nor of any
    // other file: a name that is taken gets a fresh variant.
    int r = JoinDir(p.path, x->fileName, w->extentPath);
    if (r == DISK_OK && IsFileOfChain(p.image, w->extentPath)) r = DISK_ERR_ARG;
    char* fresh = r == DISK_OK ? static_cast<char*>(Mem_Alloc(kNameCapacity)) : nullptr;
    if (r == DISK_OK && !fresh) r = DISK_ERR_NOMEM;
    if (r == DISK_OK) r = ChooseFresh(w->files, &w->chosen, w->extentPath, fresh);
    if (r == DISK_OK) {
        name.length = 0;
        if (!TextBuffer_Append(&name, CView(BareName(fresh)))) r = DISK_ERR_ARG;
        TextBuffer_View(&name, &x->fileName);
    }
    Mem_Free(fresh);
    if (r != DISK_OK) return r;
    x->set = p.flat ? 0 : 1;
    x->sectors = j + 1 < p.added ? static_cast<uint32_t>(p.unit)
                                 : static_cast<uint32_t>(p.grown - p.added * p.unit);
    return DISK_OK;
}

// The descriptor edits of the expansion: a fresh name for the rewritten last extent (a
// descriptor file of its own names it and every new extent under names that no file has), the
// geometry of a base image, the last extent's size and the new extents.
int EditExpandedDescriptor(const ExpandPlan& p, VmdkTempFileSet* set, ExpandWork* w)
{
    VmdkImage* image = p.image;
    const VmdkDescriptor& d = image->descriptor;
    VmdkDescriptorEdits* edits = w->edits;
    int r = DISK_OK;
    if (!p.embedded) {
        const char* lastOld =
            p.flat ? image->flatExtents[p.last].path : image->sparseExtents[p.last].path;
        r = ChooseFresh(w->files, &w->chosen, lastOld, w->lastPath);
        if (r == DISK_OK && !OutputList_Alloc(&set->retired, 1)) r = DISK_ERR_NOMEM;
        if (r == DISK_OK && !AddRetired(&set->retired, lastOld)) r = DISK_ERR_ARG;
    }
    if (r != DISK_OK) return r;

    if (!Vmdk_HasParent(image) && d.heads && d.sectorsPerTrack) {
        uint64_t cylinders = p.newSectors / d.heads / d.sectorsPerTrack;
        if (d.adapter == VMDK_ADAPTER_IDE && cylinders > 0x3FFF) cylinders = 0x3FFF;
        if (cylinders > 0xFFFFFFFFull) cylinders = 0xFFFFFFFFull;
        edits->cylinders.set = 1;
        edits->cylinders.value = static_cast<uint32_t>(cylinders);
    }
    if (p.stream) SetText(&edits->createType, CView("monolithicSparse"));
    edits->extentCount = p.flat ? p.count : p.newCount;
    if (p.embedded ? !SetExtent(&edits->extents[p.last], static_cast<uint32_t>(p.lastSize),
                                d.extents[p.last].fileName, d.textEncoding, p.stream)
                   : !RenamedExtent(image, p.last, w->lastPath, static_cast<uint32_t>(p.lastSize),
                                    &edits->extents[p.last]))
        return DISK_ERR_ARG;
    for (uint32_t j = 0; j < p.added; ++j) {
        r = NameNewExtent(p, j, w);
        if (r != DISK_OK) return r;
    }
    return DISK_OK;
}

// The new descriptor text from the edits, checked to read back with every extent and, for a
// descriptor file of its own, to keep the old extent lines but the last one's size.
int RenderExpandedDescriptor(const ExpandPlan& p, ExpandWork* w)
{
    const VmdkImage* image = p.image;
    const VmdkDescriptor& d = image->descriptor;
    int r = DISK_OK;
    if (p.flat && p.added) {
        if (!Vmdk_RewriteDescriptorUtf8(OldText(image), d.textEncoding, &w->text, w->edits,
                                        TEXT_ENC_UTF8))
            r = Refusal_Record("VMDK descriptor: cannot be rewritten");
        if (r == DISK_OK)
            r = InsertFlatExtentLines(&w->text, d.textEncoding, w->edits, p.count, p.newCount,
                                      w->check);
        uint32_t length = 0;
        if (r == DISK_OK && w->text.length > VMDK_MAX_DESCRIPTOR_BYTES)
            r = Refusal_Record("VMDK descriptor: text too large");
        if (r == DISK_OK)
            r = Vmdk_CheckDescriptorText(w->check, w->text.data, w->text.length, false, &length);
        if (r == DISK_OK && w->check->extentCount != p.newCount)
            r = Refusal_Record("VMDK descriptor: rewritten text has another number of extents");
    } else {
        r = RewriteChecked(image, w->edits, &w->text, p.embedded, p.newCount, w->check);
    }
    if (r == DISK_OK && !p.embedded && !SameExtentLines(d, *w->check, p.count, p.last))
        r = Refusal_Record("VMDK descriptor: rewritten extent lines differ");
    return r;
}

// The record of the rewritten last sparse extent, with a header of the writers' layout for its
// new size (a monolithic sparse image: one new file with the new descriptor embedded).
int PrepareLastExtent(const ExpandPlan& p, const TextBuffer& text, VmdkSparseExtent** prepared)
{
    const VmdkSparseExtent& e = p.image->sparseExtents[p.last];
    int r = DISK_OK;
    *prepared = PrepareExtent(&e);
    if (!*prepared) r = DISK_ERR_NOMEM;
    uint32_t descriptorSectors = 0;
    if (p.embedded) {
        descriptorSectors = VMDK_EMBEDDED_DESCRIPTOR_SECTORS;
        if (e.header.descriptorOffset && e.header.descriptorSize > descriptorSectors)
            descriptorSectors = static_cast<uint32_t>(e.header.descriptorSize);
        if (r == DISK_OK && text.length > descriptorSectors * kSector) r = DISK_ERR_ARG;
    }
    if (r == DISK_OK)
        r = BuildFixedHeader(&(*prepared)->header, HeaderCapacity(p.lastSize, p.hw),
                             e.header.grainSize, descriptorSectors, e.compressed != 0);
    return r;
}

// Writes the grown last extent and the new ones into the set's temporary files. The last old
// extent's grains are copied (for a child by the per-layer query, so that zero grains keep
// hiding the parent), the rest of it stays unallocated; new extents lie past the old end, with
// nothing to read.
int WriteExpandedExtents(InPlaceOp* op, const ExpandPlan& p, const DiskHandle* source,
                         const DiskHandle* from, UsedSectorMap* map, VmdkSparseExtent* prepared,
                         VmdkTempFileSet* set, ExpandWork* w, ProgressCallback progress, void* user)
{
    VmdkImage* image = p.image;
    const uint64_t newSectors = p.newSectors;
    int r = DISK_OK;
    if (p.embedded) {
        r = VmdkSparse_Rewrite(op, prepared, p.path, from, map, &set->descriptor, w->text.data,
                               w->text.length, image->sparseExtents[0].compressed != 0, progress,
                               user, newSectors);
    } else if (p.flat) {
        VmdkFlatExtent* e = &image->flatExtents[p.last];
        set->extents.count = 1;
        r = VmdkFlat_Write(op, w->lastPath, source, map, &set->extents.files[0], e->dataOffset,
                           p.lastFirst, static_cast<uint32_t>(p.lastSize), w->buffer, progress,
                           user, newSectors);
        if (r == DISK_OK)
            r = CopyFlatPrefix(e, &set->extents.files[0], e->dataOffset, w->buffer);
    } else {
        set->extents.count = 1;
        r = VmdkSparse_Rewrite(op, prepared, w->lastPath, from, map, &set->extents.files[0],
                               nullptr, 0, image->sparseExtents[p.last].compressed != 0, progress,
                               user, newSectors);
    }
    DiskHandle zero;
    Disk_Init(&zero);
    if (r == DISK_OK && p.added && !p.flat) r = OpenZeroDisk(&zero, newSectors, &image->geometry);
    uint64_t first = p.lastFirst + p.lastSize;
    for (uint32_t j = 0; r == DISK_OK && j < p.added; ++j) {
        const VmdkExtentEdit& x = w->edits->extents[p.count + j];
        r = JoinDir(p.path, x.fileName, w->extentPath);
        if (r != DISK_OK) break;
        set->extents.count = 2 + j;
        OutputFile* out = &set->extents.files[1 + j];
        if (p.flat) {
            r = VmdkFlat_Write(op, w->extentPath, source, nullptr, out, 0, first, x.sectors,
                               w->buffer, progress, user, newSectors);
        } else {
            // The image's grain, so that every extent shares one grain size.
            const uint64_t grain = image->sparseExtents[p.last].header.grainSize;
            r = VmdkSparse_Write(op, w->extentPath, &zero, nullptr, out, 0, nullptr, p.hw, first,
                                 x.sectors, false, image->sparseExtents[p.last].compressed != 0,
                                 false, progress, user, newSectors,
                                 grain < VMDK_DEFAULT_GRAIN_SECTORS ? static_cast<uint32_t>(grain)
                                                                    : VMDK_DEFAULT_GRAIN_SECTORS);
        }
        first += x.sectors;
    }
    Disk_Close(&zero);
    return r;
}

}  // namespace

// ---- Expanding the capacity ------------------------------------------------------------------------

int Vmdk_ExpandCapacity(InPlaceOp* op, const char* descriptorPath, const DiskHandle* source,
                        UsedSectorMap* map, VmdkTempFileSet* set, uint64_t newSectors,
                        ProgressCallback progress, void* user)
{
    if (op == nullptr) return DISK_ERR_ARG;
    VmdkImage* image = ImageOf(source);
    if (!image || !set) return DISK_ERR_ARG;
    if (int locked = InPlace_LockDisk(op, source)) return locked;
    const char* path = DescriptorPathOf(image, descriptorPath);
    if (!path) return DISK_ERR_ARG;
    const bool flat = image->flat != 0;
    if (newSectors <= TotalOf(image)) return DISK_ERR_ARG;
    // Sparse extents are rewritten file by file (flat ones keep the bytes before their data).
    if (!flat && ExtentsShareAFile(image)) return DISK_ERR_ARG;
    int checked = CheckBackupNames(image, path);
    if (checked != DISK_OK) return checked;
    const uint32_t hw = Vmdk_GetEffectiveHwVersion(image);

    // The plan, refused before writing.
    ExpandPlan p;
    int planned = PlanExpansion(image, path, newSectors, hw, &p);
    if (planned != DISK_OK) return planned;

    ExpandWork w;
    w.edits = AllocEdits();
    w.check = AllocDescriptor();
    w.textStorage = static_cast<uint8_t*>(Mem_Alloc(kTextCapacity));
    w.buffer = flat ? static_cast<uint8_t*>(Mem_Alloc(VMDK_COPY_BLOCK_BYTES)) : nullptr;
    w.extentPath = static_cast<char*>(Mem_Alloc(kNameCapacity));
    int r = DISK_OK;
    if (!w.edits || !w.check || !w.textStorage || !w.extentPath || (flat && !w.buffer))
        r = DISK_ERR_NOMEM;
    w.lastPath = static_cast<char*>(Mem_Alloc(kNameCapacity));
    if (r == DISK_OK && !w.lastPath) r = DISK_ERR_NOMEM;
    if (r == DISK_OK) r = w.files.Collect(DISK_KIND_VMDK, image);
    if (r == DISK_OK) r = EditExpandedDescriptor(p, set, &w);
    TextBuffer_Init(&w.text, w.textStorage, 0, kTextCapacity);
    if (r == DISK_OK) r = RenderExpandedDescriptor(p, &w);

    VmdkSparseExtent* prepared = nullptr;
    if (r == DISK_OK && !flat) r = PrepareLastExtent(p, w.text, &prepared);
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
    const uint32_t outputs = p.embedded ? 0 : 1 + static_cast<uint32_t>(p.added);
    if (r == DISK_OK && outputs && !OutputFileList_Alloc(&set->extents, outputs))
        r = DISK_ERR_NOMEM;
    if (r == DISK_OK)
        r = WriteExpandedExtents(op, p, source, from, map, prepared, set, &w, progress, user);
    Disk_Close(&filtered);
    if (r == DISK_OK && !p.embedded)
        r = WriteTempFile(op, &set->descriptor, path, w.text.data, w.text.length);
    if (r == DISK_OK && !Report(progress, user, newSectors, newSectors)) r = DISK_CANCELLED;

    Mem_Free(prepared);
    Mem_Free(w.lastPath);
    Mem_Free(w.extentPath);
    Mem_Free(w.buffer);
    Mem_Free(w.textStorage);
    Mem_Free(w.check);
    Mem_Free(w.edits);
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
