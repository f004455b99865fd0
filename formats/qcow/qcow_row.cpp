// The qcow row.
#include "formats/format_rows.h"
#include "formats/qcow/qcow.h"

namespace {

// "QFI\xfb", version 1.
bool CarriesQcowMark(const DiskFileMarks* m)
{
    return DiskMarks_StartsWith(m->head, m->length, "QFI\xfb\0\0\0\x01", 8);
}

// The image's file, then its backing image.
void ListQcowFiles(const void* object, DiskFileSink* sink)
{
    const QcowImage* image = static_cast<const QcowImage*>(object);
    sink->File(image->path, image->stream);
    DiskFiles_Parent(sink, image->backing);
}

}  // namespace

namespace {

int CheckQcow(const DiskGeometry* geometry) { return Qcow_CheckGeometry(*geometry); }

}  // namespace

const DiskFormatRow QcowRow = {
    DISK_KIND_QCOW,
    "qcow",
    Disk_OpenQcow,
    Disk_OpenQcowWithHandler,
    Qcow_Close,
    Qcow_GetGeometry,
    Qcow_Read,
    Qcow_IsRangeEmpty,
    nullptr,
    nullptr,
    nullptr,
    /*probed*/ true,
    /*keyed*/ true,
    /*directories*/ false,
    CarriesQcowMark,
    {"qcow"},
    Qcow_Locate,
    &QcowWriterRow,
    ListQcowFiles,
    nullptr,
    nullptr,
};

namespace {

int CreateQcow(const DiskWriteArgs* a, const void* options)
{
    if (options == NULL) return DISK_ERR_ARG;
    const QcowWriteOptions* o = static_cast<const QcowWriteOptions*>(options);
    return Qcow_Create(a->path, a->source, a->map, a->progress, a->user, o->storageMode, o->key);
}

}  // namespace

const DiskWriterRow QcowWriterRow = {"qcow",
                                     DiskWrite_OneFile,
                                     CheckQcow,
                                     CreateQcow,
                                     nullptr,
                                     DiskWrite_DefaultGeometry<Qcow_GetDefaultGeometry>,
                                     /*ownChs*/ true,
                                     /*standardCylinders*/ false,
                                     /*onlySectorSize*/ 0,
                                     /*limits*/ nullptr,
                                     /*total*/ nullptr,
                                     /*layout*/ nullptr,
                                     /*directory*/ false,
                                     /*pathLists*/ nullptr};
