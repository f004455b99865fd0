// The VMDK row: a descriptor with its extents and parent chain.
#include <cstring>

#include "formats/format_rows.h"
#include "formats/vmdk/vmdk.h"
#include "formats/vmdk/vmdk_create.h"
#include "formats/vmdk/vmdk_maintain.h"
#include "foundation/platform.h"

namespace {

// A sparse extent's header, or a text descriptor.
bool CarriesVmdkMark(const DiskFileMarks* m)
{
    return DiskMarks_StartsWith(m->head, m->length, "KDMV", 4) ||
           DiskMarks_StartsWith(m->head, m->length, "# Disk DescriptorFile", 21);
}

uint64_t CeilDiv(uint64_t a, uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// The writer's options record is a VmdkWriteOptions block; its extents follow from the total.
void VmdkFiles(const char* path, const DiskGeometry* geometry, const void* options,
               std::vector<std::string>* files)
{
    VmdkCreateOptions* o = NULL;
    if (options != NULL && geometry != NULL)
        Vmdk_BuildCreateOptions(static_cast<const VmdkWriteOptions*>(options),
                                Geometry_GetTotalSectors(geometry), &o);
    Vmdk_CreateFiles(path, o, files);
    Mem_Free(o);
}

int VmdkRules(const DiskGeometry* geometry, const void* options)
{
    return Vmdk_CheckLayout(Geometry_GetTotalSectors(geometry),
                            static_cast<const VmdkWriteOptions*>(options));
}

// When recomputed, the VMDK default for the disk's bytes with the adapter (any but IDE: SCSI);
// the SCSI default holds whole MiB, never less than the disk.
bool VmdkGeometry(const DiskGeometry* w, bool recompute, const void* options, DiskGeometry* out,
                  uint8_t* cylinderBased)
{
    *out = *w;
    *cylinderBased = 0;
    if (!recompute) return true;
    uint64_t bytes = 0;
    if (!DiskWrite_ByteSize(w, &bytes)) return false;
    const bool scsi =
        options != NULL && static_cast<const VmdkWriteOptions*>(options)->adapter != 0;
    DiskGeometry computed;
    memset(&computed, 0, sizeof computed);
    Vmdk_GetDefaultGeometry(bytes, scsi, &computed);
    out->heads = computed.heads;
    out->sectors_per_track = computed.sectors_per_track;
    if (w->bytes_per_sector == 512 &&
        Geometry_GetTotalSectors(&computed) > Geometry_GetTotalSectors(w))
        Geometry_SetTotalSectors(out, Geometry_GetTotalSectors(&computed));
    return true;
}

// The descriptor (a file of its own, or the first extent, which is listed again below), every
// extent, then the parent: the image's own, or the one its sparse extents read from.
void ListVmdkFiles(const void* object, DiskFileSink* sink)
{
    const VmdkImage* image = static_cast<const VmdkImage*>(object);
    sink->ReadFile(image->path, image->descriptorIdentified != 0, image->descriptorDevice,
                   image->descriptorInode);
    const DiskSource* parent = image->parent;
    for (uint32_t i = 0; i < image->extentCount; ++i) {
        if (image->flat) {
            if (image->flatExtents != NULL)
                sink->File(image->flatExtents[i].path, image->flatExtents[i].stream);
        } else if (image->sparseExtents != NULL) {
            sink->File(image->sparseExtents[i].path, image->sparseExtents[i].stream);
            if (parent == NULL) parent = image->sparseExtents[i].parent;
        }
    }
    DiskFiles_ParentSource(sink, parent);
}

// The descriptor, rewritten in place by parameter changes: the text read now must be the text
// the image was opened from.
int SameVmdkDescriptor(const void* object, ByteStream* fresh, bool* same)
{
    const VmdkImage* image = static_cast<const VmdkImage*>(object);
    *same = false;
    VmdkDescriptor* d = static_cast<VmdkDescriptor*>(Mem_Alloc(sizeof(VmdkDescriptor)));
    if (d == NULL) return DISK_ERR_NOMEM;
    Vmdk_InitDescriptor(d);
    TextBuffer text;
    const int read = Vmdk_ReadDescriptor(fresh, d, &text);
    *same = read == DISK_OK && text.length == image->descriptorText.length &&
            (text.length == 0 || memcmp(text.data, image->descriptorText.data, text.length) == 0);
    if (read == DISK_OK) Mem_Free(text.data);
    Mem_Free(d);
    return read == DISK_ERR_NOMEM ? read : DISK_OK;
}

int CreateVmdk(const DiskWriteArgs* a, const void* options)
{
    if (options == NULL) return DISK_ERR_ARG;
    VmdkCreateOptions* o = NULL;
    int rc = Vmdk_BuildCreateOptions(static_cast<const VmdkWriteOptions*>(options), a->total, &o);
    if (rc != DISK_OK) return rc;
    rc = Vmdk_Create(a->path, a->source, a->map, a->progress, a->user, o);
    Mem_Free(o);
    return rc;
}

}  // namespace

const DiskFormatRow VmdkRow = {
    DISK_KIND_VMDK,
    "VMDK",
    Disk_OpenVmdk,
    Disk_OpenVmdkWithHandler,
    Vmdk_Close,
    Vmdk_GetGeometry,
    Vmdk_Read,
    Vmdk_IsRangeEmpty,
    Vmdk_CanCompact,
    Vmdk_HasParent,
    Vmdk_IsRangeUnallocated,
    /*probed*/ true,
    /*keyed*/ false,
    /*directories*/ false,
    CarriesVmdkMark,
    {"vmdk"},
    Vmdk_Locate,
    &VmdkWriterRow,
    ListVmdkFiles,
    SameVmdkDescriptor,
    Vmdk_ListExtentFiles,
};

const DiskWriterRow VmdkWriterRow = {"VMDK",
                                     VmdkFiles,
                                     Vmdk_CheckGeometry,
                                     CreateVmdk,
                                     VmdkRules,
                                     VmdkGeometry,
                                     /*ownChs*/ false,
                                     /*standardCylinders*/ false,
                                     /*onlySectorSize*/ 0,
                                     /*limits*/ nullptr,
                                     /*total*/ nullptr,
                                     /*layout*/ nullptr,
                                     /*directory*/ false,
                                     /*pathLists*/ nullptr};

int Vmdk_ExtentPlan(uint64_t total, bool firstTrack, bool split, uint32_t splitSectors,
                    uint64_t* count, uint64_t* largest)
{
    *count = 0;
    *largest = 0;
    if (total == 0 || (split && splitSectors == 0)) return VMDK_LAYOUT_NO_SECTORS;
    if (firstTrack && total <= VMDK_FIRST_TRACK_SECTORS) {
        // The rest after the first track would be empty or wrap below zero.
        *count = 1;
        *largest = total;
        return VMDK_LAYOUT_FIRST_TRACK_TOO_SMALL;
    }
    const uint64_t rest = firstTrack ? total - VMDK_FIRST_TRACK_SECTORS : total;
    const uint64_t pieces = split ? CeilDiv(rest, splitSectors) : 1;
    const uint64_t piece = split ? (rest < splitSectors ? rest : splitSectors) : rest;
    *count = pieces + (firstTrack ? 1 : 0);
    *largest =
        firstTrack && piece < VMDK_FIRST_TRACK_SECTORS ? (uint64_t)VMDK_FIRST_TRACK_SECTORS : piece;
    if (*count > VMDK_MAX_EXTENTS) return VMDK_LAYOUT_TOO_MANY_EXTENTS;
    if (*largest > 0xFFFFFFFFull) return VMDK_LAYOUT_EXTENT_TOO_LARGE;
    return VMDK_LAYOUT_OK;
}

int Vmdk_CheckLayout(uint64_t total, const VmdkWriteOptions* options)
{
    uint64_t count, largest;
    const int rc = Vmdk_ExtentPlan(total, options->firstTrack != 0, options->split != 0,
                                   options->splitSectors, &count, &largest);
    if (rc != VMDK_LAYOUT_OK) return rc;
    if (options->diskType >= 3 && count != 1) return VMDK_LAYOUT_STREAM_NOT_SINGLE;
    return VMDK_LAYOUT_OK;
}

int Vmdk_BuildCreateOptions(const VmdkWriteOptions* options, uint64_t total,
                            VmdkCreateOptions** out)
{
    *out = NULL;
    if (Vmdk_CheckLayout(total, options) != VMDK_LAYOUT_OK) return DISK_ERR_ARG;
    const bool firstTrack = options->firstTrack != 0, split = options->split != 0;
    const uint32_t size = options->splitSectors;
    uint64_t count, largest;
    Vmdk_ExtentPlan(total, firstTrack, split, size, &count, &largest);
    VmdkCreateOptions* o = Vmdk_AllocCreateOptions((uint32_t)count);
    if (o == NULL) return DISK_ERR_NOMEM;
    o->mode = 0;
    o->adapter = options->adapter <= 1 ? options->adapter : 2;
    o->hwVersionIndex = options->hwVersionIndex;
    o->encodingChoice = options->encodingChoice;
    o->flat = options->diskType == 1 ? VMDK_LAYOUT_FLAT : VMDK_LAYOUT_SPARSE;
    o->compressedGrains = options->diskType >= 2 ? 1 : 0;
    o->streamOptimized = options->diskType >= 3 ? 1 : 0;
    // Several extents are listed in a descriptor of their own; a single extent never is, since
    // it would share its name with that descriptor.
    o->split = count > 1 ? 1 : 0;
    uint64_t left = total;
    uint32_t index = 0;
    if (firstTrack) {
        Vmdk_CreateOptionsExtent(o, index++)->sectors = VMDK_FIRST_TRACK_SECTORS;
        left -= VMDK_FIRST_TRACK_SECTORS;
    }
    while (index < count) {
        const uint64_t n = split && left > size ? size : left;
        Vmdk_CreateOptionsExtent(o, index++)->sectors = (uint32_t)n;
        left -= n;
    }
    *out = o;
    return DISK_OK;
}
