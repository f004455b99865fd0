// The VDI row.
#include "formats/format_rows.h"
#include "formats/vdi/vdi.h"
#include "foundation/platform.h"

namespace {

// The signature after the banner.
bool CarriesVdiMark(const DiskFileMarks* m)
{
    return m->length >= 68 && Bytes_LoadLe32(m->head + 64) == 0xBEDA107Fu;
}

// The image's one file, then its parent's files.
void ListVdiFiles(const void* object, DiskFileSink* sink)
{
    const VdiImage* image = static_cast<const VdiImage*>(object);
    sink->File(image->path, image->stream);
    sink->Parent(DISK_KIND_VDI, image->parent);
}

}  // namespace

const DiskFormatRow VdiRow = {
    DISK_KIND_VDI,
    "VDI",
    Disk_OpenVdi,
    DiskOpenWithoutParent<Disk_OpenVdiWithHandler>,
    Vdi_Close,
    Vdi_GetGeometry,
    Vdi_Read,
    Vdi_IsRangeEmpty,
    Vdi_CanCompact,
    Vdi_HasParent,
    Vdi_IsRangeUnallocated,
    /*probed*/ true,
    /*keyed*/ false,
    /*directories*/ false,
    CarriesVdiMark,
    {"vdi"},
    Vdi_Locate,
    &VdiWriterRow,
    ListVdiFiles,
    nullptr,
    nullptr,
};

const DiskWriterRow VdiWriterRow = {"VDI",
                                    DiskWrite_OneFile,
                                    Vdi_CheckGeometry,
                                    DiskCreateWithRecord<VdiCreateOptions, Vdi_Create>,
                                    nullptr,
                                    DiskWrite_ChsProposed,
                                    /*ownChs*/ false,
                                    /*standardCylinders*/ false,
                                    /*onlySectorSize*/ 0,
                                    /*limits*/ nullptr,
                                    /*total*/ nullptr,
                                    /*layout*/ nullptr,
                                    /*directory*/ false,
                                    /*pathLists*/ nullptr};
