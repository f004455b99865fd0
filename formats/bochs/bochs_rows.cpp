// The rows of the Bochs redolog and of the Bochs sparse image.
#include <cstring>

#include "disk/raw_writer.h"
#include "formats/bochs/bochs.h"
#include "formats/format_rows.h"
#include "foundation/platform.h"

namespace {

bool CarriesRedologMark(const DiskFileMarks* m)
{
    return m->length >= 40 && memcmp(m->head, "Bochs Virtual HD Image", 23) == 0 &&
           memcmp(m->head + 32, "Redolog", 8) == 0;
}

bool CarriesSparseMark(const DiskFileMarks* m)
{
    return m->length >= 4 && Bytes_LoadLe32(m->head) == 0x02468ACEu;
}

// The redolog's file, then the base image of an undoable or volatile one.
void ListRedologFiles(const void* object, DiskFileSink* sink)
{
    const BochsImage* image = static_cast<const BochsImage*>(object);
    sink->File(image->path, image->stream);
    DiskFiles_Parent(sink, image->base);
}

// The image's file, then the image one digit down that it reads absent pages from.
void ListSparseFiles(const void* object, DiskFileSink* sink)
{
    const BochsSparseImage* image = static_cast<const BochsSparseImage*>(object);
    sink->File(image->path, image->stream);
    DiskFiles_Parent(sink, image->parent);
}

}  // namespace

const DiskFormatRow BochsRedologRow = {
    DISK_KIND_BOCHS_REDOLOG,
    "Bochs redolog",
    Disk_OpenBochs,
    DiskOpenWithoutParent<Disk_OpenBochsWithHandler>,
    Bochs_Close,
    Bochs_GetGeometry,
    Bochs_Read,
    Bochs_IsRangeEmpty,
    nullptr,
    nullptr,
    nullptr,
    /*probed*/ true,
    /*keyed*/ false,
    /*directories*/ false,
    CarriesRedologMark,
    {},
    Bochs_Locate,
    &BochsWriterRow,
    ListRedologFiles,
    nullptr,
    nullptr,
};

const DiskFormatRow BochsSparseRow = {
    DISK_KIND_BOCHS_SPARSE,
    "Bochs sparse",
    Disk_OpenBochsSparse,
    DiskOpenWithoutParent<Disk_OpenBochsSparseWithHandler>,
    BochsSparse_Close,
    BochsSparse_GetGeometry,
    BochsSparse_Read,
    BochsSparse_IsRangeEmpty,
    nullptr,
    nullptr,
    nullptr,
    /*probed*/ true,
    /*keyed*/ false,
    /*directories*/ false,
    CarriesSparseMark,
    {},
    BochsSparse_Locate,
    &BochsSparseWriterRow,
    ListSparseFiles,
    nullptr,
    nullptr,
};

// The image and its ".txt" description.
const DiskWriterRow BochsWriterRow = {"Bochs growing",
                                      FlatImage_CreateFiles,
                                      Bochs_CheckGeometry,
                                      DiskCreateWithRecord<BochsCreateOptions, Bochs_Create>,
                                      nullptr,
                                      DiskWrite_UsualGeometry<0>,
                                      /*ownChs*/ true,
                                      /*standardCylinders*/ false,
                                      /*onlySectorSize*/ 0,
                                      /*limits*/ nullptr,
                                      /*total*/ nullptr,
                                      /*layout*/ nullptr,
                                      /*directory*/ false,
                                      /*pathLists*/ nullptr};
const DiskWriterRow BochsSparseWriterRow = {
    "Bochs sparse",
    FlatImage_CreateFiles,
    BochsSparse_CheckGeometry,
    DiskCreateWithRecord<BochsSparseCreateOptions, BochsSparse_Create>,
    nullptr,
    DiskWrite_UsualGeometry<0>,
    /*ownChs*/ true,
    /*standardCylinders*/ false,
    /*onlySectorSize*/ 0,
    /*limits*/ nullptr,
    /*total*/ nullptr,
    /*layout*/ nullptr,
    /*directory*/ false,
    /*pathLists*/ nullptr};
