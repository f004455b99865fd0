// The VHDX row.
#include "formats/format_rows.h"
#include "formats/vhdx/vhdx.h"
#include "formats/vhdx/vhdx_writer.h"

namespace {

bool CarriesVhdxMark(const DiskFileMarks* m)
{
    return DiskMarks_StartsWith(m->head, m->length, "vhdxfile", 8);
}

// The image's one file, then its parent's files.
void ListVhdxFiles(const void* object, DiskFileSink* sink)
{
    const VhdxImage* image = static_cast<const VhdxImage*>(object);
    sink->File(image->path, image->stream);
    sink->Parent(DISK_KIND_VHDX, image->parent);
}

}  // namespace

const DiskFormatRow VhdxRow = {
    DISK_KIND_VHDX,
    "VHDX",
    Disk_OpenVhdx,
    Disk_OpenVhdxWithHandler,
    Vhdx_Close,
    Vhdx_GetGeometry,
    Vhdx_Read,
    Vhdx_IsRangeEmpty,
    Vhdx_CanCompact,
    Vhdx_HasParent,
    Vhdx_IsRangeUnallocated,
    /*probed*/ true,
    /*keyed*/ false,
    /*directories*/ false,
    CarriesVhdxMark,
    {"vhdx", "avhdx"},
    Vhdx_Locate,
    &VhdxWriterRow,
    ListVhdxFiles,
    nullptr,
    nullptr,
};

const DiskWriterRow VhdxWriterRow = {"VHDX",
                                     DiskWrite_OneFile,
                                     Vhdx_CheckGeometry,
                                     DiskCreateWithRecord<VhdxCreateOptions, Vhdx_Create>,
                                     nullptr,
                                     nullptr,
                                     /*ownChs*/ true,
                                     /*standardCylinders*/ false,
                                     /*onlySectorSize*/ 0,
                                     /*limits*/ nullptr,
                                     /*total*/ nullptr,
                                     /*layout*/ nullptr,
                                     /*directory*/ false,
                                     /*pathLists*/ nullptr};
