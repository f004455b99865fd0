// The rows of the emulator images, the NDI descriptor image and the overlay.
#include "disk/disk_rows.h"

#include "disk/builtin_disks.h"
#include "disk/emulator_images.h"
#include "disk/raw_image.h"
#include "disk/raw_writer.h"
#include "disk/split_disk.h"
#include "foundation/platform.h"

namespace {

bool CarriesNhdMark(const DiskFileMarks* m)
{
    return DiskMarks_StartsWith(m->head, m->length, "T98HDDIMAGE.R0\0", 15);
}

bool CarriesVhd100Mark(const DiskFileMarks* m)
{
    return DiskMarks_StartsWith(m->head, m->length, "VHD1.00\0", 8);
}

bool CarriesHdimMark(const DiskFileMarks* m)
{
    return DiskMarks_StartsWith(m->head, m->length, "HDIM", 4);
}

bool CarriesOverlayMark(const DiskFileMarks* m)
{
    return DiskMarks_StartsWith(m->head, m->length, "NVT \0\0\0\0", 8);
}

// The NDI descriptor image, the raw kind's place in the probe order.
int OpenNdiWithHandler(DiskHandle* handle, const FileOpener* opener, const char* path,
                       bool readOnly, int, void*)
{
    return Disk_OpenObject(
        handle, DISK_KIND_RAW, RawImage_Alloc, RawImage_Init,
        [&](RawImage* obj) { return RawImage_OpenNdi(obj, opener, path, readOnly); });
}

// The "NVT " overlay over its base image.
int OpenOverlayWithHandler(DiskHandle* handle, const FileOpener* opener, const char* path,
                           bool readOnly, int, void*)
{
    return Disk_OpenObject(
        handle, DISK_KIND_OVERLAY, Overlay_Alloc, Overlay_Init,
        [&](OverlayDisk* obj) { return Overlay_OpenWithHandler(obj, opener, path, readOnly); });
}

// The one file of an image on the raw layer; an NDI image's data file, then its descriptor.
void ListRawFiles(const void* object, DiskFileSink* sink)
{
    const RawImage* image = static_cast<const RawImage*>(object);
    sink->File(image->path, image->stream);
    if (image->ndiPath != nullptr)
        sink->ReadFile(image->ndiPath, image->ndiIdentified, image->ndiDevice, image->ndiInode);
}

// The overlay file, then its base image.
void ListOverlayFiles(const void* object, DiskFileSink* sink)
{
    const OverlayDisk* overlay = static_cast<const OverlayDisk*>(object);
    sink->File(overlay->path, overlay->file);
    DiskFiles_Parent(sink, overlay->base);
}

// The writer's options record is a SplitCreateOptions.
void SplitFiles(const char* path, const DiskGeometry* geometry, const void* options,
                std::vector<std::string>* files)
{
    SplitDisk_CreateFiles(path, geometry, static_cast<const SplitCreateOptions*>(options), files);
}

}  // namespace

const DiskFormatRow HdiRow = {
    DISK_KIND_HDI,
    "HDI",
    Disk_OpenHdi,
    DiskOpenWithoutParent<Disk_OpenHdiWithHandler>,
    Hdi_Close,
    Hdi_GetGeometry,
    Hdi_Read,
    Hdi_IsRangeEmpty,
    nullptr,
    nullptr,
    nullptr,
    /*probed*/ true,
    /*keyed*/ false,
    /*directories*/ false,
    nullptr,
    {"hdi"},
    nullptr,
    &HdiWriterRow,
    ListRawFiles,
    nullptr,
    nullptr,
};

const DiskFormatRow ThdRow = {
    DISK_KIND_THD,
    "THD",
    Disk_OpenThd,
    DiskOpenWithoutParent<Disk_OpenThdWithHandler>,
    Thd_Close,
    Thd_GetGeometry,
    Thd_Read,
    Thd_IsRangeEmpty,
    nullptr,
    nullptr,
    nullptr,
    /*probed*/ true,
    /*keyed*/ false,
    /*directories*/ false,
    nullptr,
    {"thd"},
    nullptr,
    &ThdWriterRow,
    ListRawFiles,
    nullptr,
    nullptr,
};

const DiskFormatRow NhdRow = {
    DISK_KIND_NHD,
    "NHD",
    Disk_OpenNhd,
    DiskOpenWithoutParent<Disk_OpenNhdWithHandler>,
    Nhd_Close,
    Nhd_GetGeometry,
    Nhd_Read,
    Nhd_IsRangeEmpty,
    nullptr,
    nullptr,
    nullptr,
    /*probed*/ true,
    /*keyed*/ false,
    /*directories*/ false,
    CarriesNhdMark,
    {"nhd"},
    nullptr,
    &NhdWriterRow,
    ListRawFiles,
    nullptr,
    nullptr,
};

const DiskFormatRow Vhd100Row = {
    DISK_KIND_VHD100,
    "VHD1.00",
    Disk_OpenVhd100,
    DiskOpenWithoutParent<Disk_OpenVhd100WithHandler>,
    Vhd100_Close,
    Vhd100_GetGeometry,
    Vhd100_Read,
    Vhd100_IsRangeEmpty,
    nullptr,
    nullptr,
    nullptr,
    /*probed*/ true,
    /*keyed*/ false,
    /*directories*/ false,
    CarriesVhd100Mark,
    {"hdd"},
    nullptr,
    &Vhd100WriterRow,
    ListRawFiles,
    nullptr,
    nullptr,
};

const DiskFormatRow Pc98eRow = {
    DISK_KIND_PC98E,
    "PC98E",
    Disk_OpenPc98e,
    DiskOpenWithoutParent<Disk_OpenPc98eWithHandler>,
    Pc98e_Close,
    Pc98e_GetGeometry,
    Pc98e_Read,
    Pc98e_IsRangeEmpty,
    nullptr,
    nullptr,
    nullptr,
    /*probed*/ true,
    /*keyed*/ false,
    /*directories*/ false,
    nullptr,
    {},
    nullptr,
    &Pc98eWriterRow,
    ListRawFiles,
    nullptr,
    nullptr,
};

const DiskFormatRow HdimRow = {
    DISK_KIND_HDIM,
    "HDIM",
    Disk_OpenHdim,
    DiskOpenWithoutParent<Disk_OpenHdimWithHandler>,
    Hdim_Close,
    Hdim_GetGeometry,
    Hdim_Read,
    Hdim_IsRangeEmpty,
    nullptr,
    nullptr,
    nullptr,
    /*probed*/ true,
    /*keyed*/ false,
    /*directories*/ false,
    CarriesHdimMark,
    {"slh"},
    nullptr,
    &HdimWriterRow,
    ListRawFiles,
    nullptr,
    nullptr,
};

// Any file of whole MiB would do: only its extensions name it.
const DiskFormatRow UnzRow = {
    DISK_KIND_UNZ,
    "UNZ",
    Disk_OpenUnz,
    DiskOpenWithoutParent<Disk_OpenUnzWithHandler>,
    Unz_Close,
    Unz_GetGeometry,
    Unz_Read,
    Unz_IsRangeEmpty,
    nullptr,
    nullptr,
    nullptr,
    /*probed*/ false,
    /*keyed*/ false,
    /*directories*/ false,
    nullptr,
    {"h0", "h1", "h2", "h3", "h4"},
    nullptr,
    &UnzWriterRow,
    ListRawFiles,
    nullptr,
    nullptr,
};

const DiskFormatRow NdiRow = {
    DISK_KIND_RAW,
    "NDI",
    nullptr,
    OpenNdiWithHandler,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    /*probed*/ true,
    /*keyed*/ false,
    /*directories*/ false,
    nullptr,
    {},
    nullptr,
    nullptr,
    ListRawFiles,
    nullptr,
    nullptr,
};

const DiskFormatRow OverlayRow = {
    DISK_KIND_OVERLAY,
    "overlay",
    nullptr,
    OpenOverlayWithHandler,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    /*probed*/ true,
    /*keyed*/ false,
    /*directories*/ false,
    CarriesOverlayMark,
    {},
    nullptr,
    nullptr,
    ListOverlayFiles,
    nullptr,
    nullptr,
};

namespace {

// The emulator writers that may round up take an EmulatorWriteOptions record.
typedef int (*RoundingCreate)(const char*, const DiskHandle*, ProgressCallback, void*, bool);
template <RoundingCreate Create>
int CreateRounding(const DiskWriteArgs* a, const void* options)
{
    if (options == NULL) return DISK_ERR_ARG;
    return Create(a->path, a->source, a->progress, a->user,
                  static_cast<const EmulatorWriteOptions*>(options)->roundUp != 0);
}

// Formats of one fixed geometry: always these heads and sectors per track, whole cylinders.
template <uint32_t Heads, uint32_t SectorsPerTrack>
bool FixedChs(const DiskGeometry* w, bool, const void*, DiskGeometry* out, uint8_t* cylinderBased)
{
    *out = *w;
    out->heads = Heads;
    out->sectors_per_track = SectorsPerTrack;
    *cylinderBased = 1;
    return true;
}

// PC98E holds exactly PC98E_TOTAL_SECTORS sectors.
bool Pc98eGeometry(const DiskGeometry* w, bool recompute, const void* options, DiskGeometry* out,
                   uint8_t* cylinderBased)
{
    FixedChs<8, 20>(w, recompute, options, out, cylinderBased);
    Geometry_SetTotalSectors(out, PC98E_TOTAL_SECTORS);
    return true;
}

// The split set takes the heads and sectors per track typed on its page.
bool SplitGeometry(const DiskGeometry* w, bool, const void* options, DiskGeometry* out,
                   uint8_t* cylinderBased)
{
    *out = *w;
    const SplitCreateOptions* o = static_cast<const SplitCreateOptions*>(options);
    if (o != NULL && o->heads != 0 && o->sectorsPerTrack != 0) {
        out->heads = o->heads;
        out->sectors_per_track = o->sectorsPerTrack;
    }
    *cylinderBased = 0;
    return true;
}

int CreatePc98e(const DiskWriteArgs* a, const void*)
{
    return Pc98e_Create(a->path, a->source, a->progress, a->user);
}

int CreateHdim(const DiskWriteArgs* a, const void*)
{
    return Hdim_Create(a->path, a->source, a->progress, a->user);
}

int CreateSplit(const DiskWriteArgs* a, const void* options)
{
    if (options == NULL) return DISK_ERR_ARG;
    return SplitDisk_Create(a->path, a->source, a->progress, a->user, a->partCallback, a->partUser,
                            static_cast<const SplitCreateOptions*>(options));
}

int CreateFlat(const DiskWriteArgs* a, const void*)
{
    return FlatImage_Create(a->path, a->source, a->map, a->progress, a->user);
}

}  // namespace

// Every emulator image is one file.
const DiskWriterRow HdiWriterRow = {"HDI",
                                    DiskWrite_OneFile,
                                    Hdi_CheckGeometry,
                                    CreateRounding<Hdi_Create>,
                                    nullptr,
                                    DiskWrite_ChsCylinders,
                                    /*ownChs*/ false,
                                    /*standardCylinders*/ false,
                                    /*onlySectorSize*/ 0,
                                    /*limits*/ nullptr,
                                    /*total*/ nullptr,
                                    /*layout*/ nullptr,
                                    /*directory*/ false,
                                    /*pathLists*/ nullptr};
const DiskWriterRow ThdWriterRow = {"THD",
                                    DiskWrite_OneFile,
                                    Thd_CheckGeometry,
                                    CreateRounding<Thd_Create>,
                                    nullptr,
                                    FixedChs<8, 33>,
                                    /*ownChs*/ true,
                                    /*standardCylinders*/ false,
                                    /*onlySectorSize*/ 256,
                                    /*limits*/ nullptr,
                                    /*total*/ nullptr,
                                    /*layout*/ nullptr,
                                    /*directory*/ false,
                                    /*pathLists*/ nullptr};
const DiskWriterRow NhdWriterRow = {"NHD",
                                    DiskWrite_OneFile,
                                    Nhd_CheckGeometry,
                                    CreateRounding<Nhd_Create>,
                                    nullptr,
                                    DiskWrite_ChsCylinders,
                                    /*ownChs*/ false,
                                    /*standardCylinders*/ false,
                                    /*onlySectorSize*/ 0,
                                    /*limits*/ nullptr,
                                    /*total*/ nullptr,
                                    /*layout*/ nullptr,
                                    /*directory*/ false,
                                    /*pathLists*/ nullptr};
const DiskWriterRow Vhd100WriterRow = {"VHD1.00",
                                       DiskWrite_OneFile,
                                       Vhd100_CheckGeometry,
                                       CreateRounding<Vhd100_Create>,
                                       nullptr,
                                       DiskWrite_ChsCylinders,
                                       /*ownChs*/ false,
                                       /*standardCylinders*/ false,
                                       /*onlySectorSize*/ 0,
                                       /*limits*/ nullptr,
                                       /*total*/ nullptr,
                                       /*layout*/ nullptr,
                                       /*directory*/ false,
                                       /*pathLists*/ nullptr};
const DiskWriterRow Pc98eWriterRow = {"PC98E",
                                      DiskWrite_OneFile,
                                      Pc98e_CheckGeometry,
                                      CreatePc98e,
                                      nullptr,
                                      Pc98eGeometry,
                                      /*ownChs*/ true,
                                      /*standardCylinders*/ false,
                                      /*onlySectorSize*/ 0,
                                      /*limits*/ nullptr,
                                      /*total*/ nullptr,
                                      /*layout*/ nullptr,
                                      /*directory*/ false,
                                      /*pathLists*/ nullptr};
const DiskWriterRow HdimWriterRow = {"HDIM",
                                     DiskWrite_OneFile,
                                     Hdim_CheckGeometry,
                                     CreateHdim,
                                     nullptr,
                                     DiskWrite_ChsCylinders,
                                     /*ownChs*/ false,
                                     /*standardCylinders*/ false,
                                     /*onlySectorSize*/ 0,
                                     /*limits*/ nullptr,
                                     /*total*/ nullptr,
                                     /*layout*/ nullptr,
                                     /*directory*/ false,
                                     /*pathLists*/ nullptr};
const DiskWriterRow UnzWriterRow = {"UNZ",
                                    DiskWrite_OneFile,
                                    Unz_CheckGeometry,
                                    CreateRounding<Unz_Create>,
                                    nullptr,
                                    FixedChs<64, 32>,
                                    /*ownChs*/ true,
                                    /*standardCylinders*/ false,
                                    /*onlySectorSize*/ 0,
                                    /*limits*/ nullptr,
                                    /*total*/ nullptr,
                                    /*layout*/ nullptr,
                                    /*directory*/ false,
                                    /*pathLists*/ nullptr};
namespace {

// A split set written to the parts a descriptor at the path lists.
bool SplitPathLists(const void* options)
{
    return options != NULL && static_cast<const SplitCreateOptions*>(options)->partsFromDescriptor;
}

}  // namespace

// The split set's parts; the flat raw image and its ".txt" description.
const DiskWriterRow SplitWriterRow = {"split set",
                                      SplitFiles,
                                      SplitDisk_CheckGeometry,
                                      CreateSplit,
                                      nullptr,
                                      SplitGeometry,
                                      /*ownChs*/ false,
                                      /*standardCylinders*/ false,
                                      /*onlySectorSize*/ 0,
                                      /*limits*/ nullptr,
                                      /*total*/ nullptr,
                                      /*layout*/ nullptr,
                                      /*directory*/ false,
                                      /*pathLists*/ SplitPathLists};
const DiskWriterRow FlatWriterRow = {
    "flat raw image",  FlatImage_CreateFiles,       FlatImage_CheckGeometry, CreateFlat,
    nullptr,           DiskWrite_ChsProposed,
    /*ownChs*/ false,  /*standardCylinders*/ false, /*onlySectorSize*/ 0,    /*limits*/ nullptr,
    /*total*/ nullptr, /*layout*/ nullptr,          /*directory*/ false,     /*pathLists*/ nullptr};
