// The rows of the dynamic or differencing VHD and of the fixed VHD.
#include <cstring>

#include "formats/format_rows.h"
#include "formats/vhd/vhd.h"
#include "formats/vhd/vhd_fixed.h"
#include "formats/vhd/vhd_records.h"
#include "formats/vhd/vhd_writer.h"
#include "foundation/platform.h"

namespace {

// A footer ("conectix", disk type at byte 60) at `at` of a buffer of `length` bytes.
bool FooterAt(const uint8_t* bytes, uint32_t length, uint32_t at, bool fixed)
{
    if (length < at || length - at < 64 || memcmp(bytes + at, "conectix", 8) != 0) return false;
    const uint32_t type = Bytes_LoadBe32(bytes + at + 60);
    return fixed ? type == VHD_DISK_TYPE_FIXED
                 : (type == VHD_DISK_TYPE_DYNAMIC || type == VHD_DISK_TYPE_DIFFERENCING);
}

// The footer at the end of the file: 512 bytes, or 511 when the last byte is missing.
bool EndFooter(const DiskFileMarks* m, bool fixed)
{
    return FooterAt(m->tail, m->length, 0, fixed) ||
           (m->length == DISK_MARK_BYTES && FooterAt(m->tail, m->length, 1, fixed));
}

// The footer copy at the start, or the footer at the end.
bool CarriesVhdMark(const DiskFileMarks* m)
{
    return FooterAt(m->head, m->length, 0, false) || EndFooter(m, false);
}

bool CarriesVhdFixedMark(const DiskFileMarks* m) { return EndFooter(m, true); }

// The one file of a fixed VHD.
void ListVhdFixedFiles(const void* object, DiskFileSink* sink)
{
    const VhdFixedImage* image = static_cast<const VhdFixedImage*>(object);
    sink->File(image->raw.path, image->raw.stream);
}

// The image's one file, then the parent of a differencing disk.
void ListVhdFiles(const void* object, DiskFileSink* sink)
{
    const VhdImage* image = static_cast<const VhdImage*>(object);
    if (image->path.length != 0)
        sink->File(reinterpret_cast<const char*>(image->pathStorage), image->stream);
    DiskFiles_Parent(sink, image->parent);
}

}  // namespace

const DiskFormatRow VhdRow = {
    DISK_KIND_VHD,
    "VHD",
    Disk_OpenVhd,
    Disk_OpenVhdWithHandler,
    Vhd_Close,
    Vhd_GetGeometry,
    Vhd_Read,
    Vhd_IsRangeEmpty,
    Vhd_CanCompact,
    Vhd_HasParent,
    Vhd_IsRangeUnallocated,
    /*probed*/ true,
    /*keyed*/ false,
    /*directories*/ false,
    CarriesVhdMark,
    {"vhd"},
    Vhd_Locate,
    &VhdWriterRow,
    ListVhdFiles,
    nullptr,
    nullptr,
};

const DiskFormatRow VhdFixedRow = {
    DISK_KIND_VHD_FIXED,
    "fixed VHD",
    Disk_OpenVhdFixed,
    DiskOpenWithoutParent<Disk_OpenVhdFixedWithHandler>,
    VhdFixed_Close,
    VhdFixed_GetGeometry,
    VhdFixed_Read,
    VhdFixed_IsRangeEmpty,
    nullptr,
    nullptr,
    VhdFixed_IsRangeUnallocated,
    /*probed*/ true,
    /*keyed*/ false,
    /*directories*/ false,
    CarriesVhdFixedMark,
    {"vhd"},
    nullptr,
    &VhdFixedWriterRow,
    ListVhdFixedFiles,
    nullptr,
    nullptr,
};

namespace {

struct CreatorPreset {
    uint32_t application;
    uint32_t version;
};
const CreatorPreset kCreators[VHD_CREATOR_PRESETS] = {
    {VHD_CODE_VS, 0x00010000},  {VHD_CODE_VPC, 0x00050000}, {VHD_CODE_VPC, 0x00050003},
    {VHD_CODE_VPC, 0x00010000}, {VHD_CODE_WIN, 0x00060001}, {VHD_CODE_WIN, 0x00060002}};
const uint32_t kDefaultCreator = 2;

struct LayoutPreset {
    uint32_t align, blockSectors, afterBat, afterBlock;
};
const LayoutPreset kLayouts[VHD_LAYOUT_PRESETS] = {
    {0, 4096, 1, 0}, {0, 1024, 1, 0}, {0, 0x8000, 4, 0}, {0, 0x8000, 3, 0},
    {0, 4096, 1, 0}, {0, 4096, 0, 0}, {1, 4096, 7, 7}};

int CreateVhd(const DiskWriteArgs* a, const void* options)
{
    if (options == NULL) return DISK_ERR_ARG;
    const VhdWriteOptions* o = static_cast<const VhdWriteOptions*>(options);
    VhdCreateOptions create;
    Vhd_PresetOptions(o, true, &create);
    return Vhd_Create(a->path, a->source, a->map, a->progress, a->user, &create, o->flags);
}

int CreateVhdFixed(const DiskWriteArgs* a, const void* options)
{
    if (options == NULL) return DISK_ERR_ARG;
    VhdCreateOptions create;
    Vhd_PresetOptions(static_cast<const VhdWriteOptions*>(options), false, &create);
    return VhdFixed_Create(a->path, a->source, a->map, a->progress, a->user, &create);
}

}  // namespace

void Vhd_CreatorPreset(uint32_t index, VhdCreateOptions* options)
{
    if (index >= VHD_CREATOR_PRESETS) index = kDefaultCreator;
    options->creatorApplication = kCreators[index].application;
    options->creatorVersion = kCreators[index].version;
}

void Vhd_LayoutPreset(uint32_t index, VhdCreateOptions* options)
{
    if (index >= VHD_LAYOUT_PRESETS) index = 0;
    options->batAlignment = kLayouts[index].align;
    options->blockSectors = kLayouts[index].blockSectors;
    options->zeroSectorsAfterBat = kLayouts[index].afterBat;
    options->zeroSectorsAfterBlock = kLayouts[index].afterBlock;
}

void Vhd_PresetOptions(const VhdWriteOptions* options, bool dynamic, VhdCreateOptions* out)
{
    memset(out, 0, sizeof *out);
    Vhd_CreatorPreset(options->creatorPreset, out);
    if (dynamic) Vhd_LayoutPreset(options->layoutPreset, out);
}

const DiskWriterRow VhdWriterRow = {"VHD",
                                    DiskWrite_OneFile,
                                    Vhd_CheckGeometry,
                                    CreateVhd,
                                    nullptr,
                                    DiskWrite_ChsCylinders,
                                    /*ownChs*/ false,
                                    /*standardCylinders*/ true,
                                    /*onlySectorSize*/ 0,
                                    /*limits*/ nullptr,
                                    /*total*/ nullptr,
                                    /*layout*/ nullptr,
                                    /*directory*/ false,
                                    /*pathLists*/ nullptr};

const DiskWriterRow VhdFixedWriterRow = {
    "fixed VHD",       DiskWrite_OneFile,          VhdFixed_CheckGeometry, CreateVhdFixed,
    nullptr,           DiskWrite_ChsCylinders,
    /*ownChs*/ false,  /*standardCylinders*/ true, /*onlySectorSize*/ 0,   /*limits*/ nullptr,
    /*total*/ nullptr, /*layout*/ nullptr,         /*directory*/ false,    /*pathLists*/ nullptr};
