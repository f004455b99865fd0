// The rows of the COWD base and child disks, versions 3 and 1.
#include <cstring>

#include "formats/cowd/cowd.h"
#include "formats/format_rows.h"
#include "formats/vmdk/vmdk_descriptor.h"
#include "foundation/platform.h"

namespace {

// "COWD" and the version. Base and child files share the signature; the base kind, probed
// first, claims it for both.
template <uint32_t Version>
bool CarriesCowdMark(const DiskFileMarks* m)
{
    return m->length >= 8 && memcmp(m->head, "COWD", 4) == 0 &&
           Bytes_LoadLe32(m->head + 4) == Version;
}

// Every extent file, then the parent of a child disk.
void ListCowdFiles(const void* object, DiskFileSink* sink)
{
    const CowdImage* image = static_cast<const CowdImage*>(object);
    for (uint32_t i = 0; image->extents != nullptr && i < image->extentCount; ++i)
        sink->File(image->extents[i].path, image->extents[i].stream);
    DiskFiles_Parent(sink, image->parent);
}

}  // namespace

const DiskFormatRow CowdV3Row = {
    DISK_KIND_COWD3,
    "COWD3",
    Disk_OpenCowdV3,
    DiskOpenWithoutParent<Disk_OpenCowdV3WithHandler>,
    Cowd_Close,
    Cowd_GetGeometry,
    Cowd_ReadV3,
    Cowd_IsRangeEmptyV3,
    nullptr,
    nullptr,
    nullptr,
    /*probed*/ true,
    /*keyed*/ false,
    /*directories*/ false,
    CarriesCowdMark<3>,
    {"vmdk"},
    Cowd_Locate,
    &CowdV3WriterRow,
    ListCowdFiles,
    nullptr,
    nullptr,
};

const DiskFormatRow CowdV3ChildRow = {
    DISK_KIND_COWD3_CHILD,
    "COWD3 child",
    Disk_OpenCowdV3Child,
    DiskOpenWithoutParent<Disk_OpenCowdV3ChildWithHandler>,
    Cowd_Close,
    Cowd_GetGeometry,
    Cowd_ReadV3Child,
    Cowd_IsRangeEmptyV3Child,
    nullptr,
    nullptr,
    nullptr,
    /*probed*/ true,
    /*keyed*/ false,
    /*directories*/ false,
    nullptr,
    {"vmdk"},
    Cowd_Locate,
    nullptr,
    ListCowdFiles,
    nullptr,
    nullptr,
};

const DiskFormatRow CowdV1Row = {
    DISK_KIND_COWD1,
    "COWD1",
    Disk_OpenCowdV1,
    DiskOpenWithoutParent<Disk_OpenCowdV1WithHandler>,
    Cowd_Close,
    Cowd_GetGeometry,
    Cowd_ReadV1,
    Cowd_IsRangeEmptyV1,
    nullptr,
    nullptr,
    nullptr,
    /*probed*/ true,
    /*keyed*/ false,
    /*directories*/ false,
    CarriesCowdMark<1>,
    {"dsk"},
    Cowd_Locate,
    &CowdV1WriterRow,
    ListCowdFiles,
    nullptr,
    nullptr,
};

const DiskFormatRow CowdV1ChildRow = {
    DISK_KIND_COWD1_CHILD,
    "COWD1 child",
    Disk_OpenCowdV1Child,
    DiskOpenWithoutParent<Disk_OpenCowdV1ChildWithHandler>,
    Cowd_Close,
    Cowd_GetGeometry,
    Cowd_ReadV1Child,
    Cowd_IsRangeEmptyV1Child,
    nullptr,
    nullptr,
    nullptr,
    /*probed*/ true,
    /*keyed*/ false,
    /*directories*/ false,
    nullptr,
    {"dsk"},
    Cowd_Locate,
    nullptr,
    ListCowdFiles,
    nullptr,
    nullptr,
};

// Version 3 adds an extent file for every further 2 GiB; version 1 is one file.
namespace {

int CreateV3(const DiskWriteArgs* a, const void* options)
{
    if (options == NULL) return DISK_ERR_ARG;
    return Cowd_CreateV3(a->path, a->source, a->map, a->progress, a->user,
                         static_cast<const CowdWriteOptions*>(options)->scsi != 0);
}

int CreateV1(const DiskWriteArgs* a, const void* options)
{
    if (options == NULL) return DISK_ERR_ARG;
    return Cowd_CreateV1(a->path, a->source, a->map, a->progress, a->user,
                         static_cast<const CowdWriteOptions*>(options)->scsi != 0);
}

// When recomputed, the VMDK rule for the disk's bytes with the adapter; a version-3 SCSI disk
// takes the writer's size class. One extent, and a SCSI disk of any size, must be whole
// cylinders (version 1: always).
bool CowdGeometry(bool v3, const DiskGeometry* w, bool recompute, const void* options,
                  DiskGeometry* out, uint8_t* cylinderBased)
{
    *out = *w;
    const bool scsi = options != NULL && static_cast<const CowdWriteOptions*>(options)->scsi != 0;
    if (recompute) {
        uint64_t bytes = 0;
        if (!DiskWrite_ByteSize(w, &bytes)) return false;
        DiskGeometry computed;
        memset(&computed, 0, sizeof computed);
        Vmdk_ComputeGeometry(bytes, scsi, &computed);
        out->heads = computed.heads;
        out->sectors_per_track = computed.sectors_per_track;
    }
    if (v3 && scsi && Geometry_FitsIn32Bits(out)) {
        // The SCSI heads and sectors per track the writer gives the total: the disk must be
        // whole cylinders of them.
        uint32_t heads = 0, spt = 0;
        Cowd_ScsiGeometry((uint32_t)Geometry_GetTotalSectors(out), &heads, &spt);
        out->heads = heads;
        out->sectors_per_track = spt;
    }
    *cylinderBased = !v3 || Cowd_FitsOneExtent(out) || scsi ? 1 : 0;
    return true;
}
bool GeometryV3(const DiskGeometry* w, bool recompute, const void* options, DiskGeometry* out,
                uint8_t* cylinderBased)
{
    return CowdGeometry(true, w, recompute, options, out, cylinderBased);
}
bool GeometryV1(const DiskGeometry* w, bool recompute, const void* options, DiskGeometry* out,
                uint8_t* cylinderBased)
{
    return CowdGeometry(false, w, recompute, options, out, cylinderBased);
}

}  // namespace

int Cowd_CheckLimitsV3(const DiskGeometry* g, const void* options)
{
    if (Cowd_CheckGeometryV3(g) != 0) return -1;
    const bool scsi = options != NULL && static_cast<const CowdWriteOptions*>(options)->scsi != 0;
    return scsi && Geometry_GetTotalSectors(g) > COWD_MAX_SCSI_SECTORS ? -1 : 0;
}

int Cowd_CheckOptionsV3(const DiskGeometry* g, const void* options)
{
    if (Cowd_CheckLimitsV3(g, options) != 0) return -1;
    const uint64_t total = Geometry_GetTotalSectors(g);
    const bool scsi = options != NULL && static_cast<const CowdWriteOptions*>(options)->scsi != 0;
    uint32_t heads = g->heads, spt = g->sectors_per_track;
    if (scsi) Cowd_ScsiGeometry((uint32_t)total, &heads, &spt);
    const uint64_t cylinder = (uint64_t)heads * spt;
    if (cylinder == 0) return -1;
    if ((scsi || Cowd_FitsOneExtent(g)) && total % cylinder != 0) return -1;
    return 0;
}

namespace {

// One version-1 file holds whole cylinders up to its limit: a larger disk cannot be written.
bool CowdTotalV1(const DiskGeometry* g, uint64_t* total)
{
    *total = Cowd_ClampCapacityV1(g);
    return *total >= Geometry_GetTotalSectors(g);
}

}  // namespace

const DiskWriterRow CowdV3WriterRow = {"COWD3",
                                       Cowd_CreateFilesV3,
                                       Cowd_CheckGeometryV3,
                                       CreateV3,
                                       Cowd_CheckOptionsV3,
                                       GeometryV3,
                                       /*ownChs*/ false,
                                       /*standardCylinders*/ false,
                                       /*onlySectorSize*/ 0,
                                       /*limits*/ Cowd_CheckLimitsV3,
                                       /*total*/ nullptr,
                                       /*layout*/ nullptr,
                                       /*directory*/ false,
                                       /*pathLists*/ nullptr};
const DiskWriterRow CowdV1WriterRow = {"COWD1",
                                       DiskWrite_OneFile,
                                       Cowd_CheckGeometryV1,
                                       CreateV1,
                                       nullptr,
                                       GeometryV1,
                                       /*ownChs*/ false,
                                       /*standardCylinders*/ false,
                                       /*onlySectorSize*/ 0,
                                       /*limits*/ nullptr,
                                       /*total*/ CowdTotalV1,
                                       /*layout*/ nullptr,
                                       /*directory*/ false,
                                       /*pathLists*/ nullptr};
