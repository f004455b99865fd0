// The rows of the Parallels single image file and of the Parallels bundle.
#include "formats/format_rows.h"
#include "formats/parallels/parallels.h"
#include "formats/parallels/parallels_bundle.h"

namespace {

// Either layout's signature.
bool CarriesParallelsMark(const DiskFileMarks* m)
{
    return DiskMarks_StartsWith(m->head, m->length, "WithoutFreeSpace", 16) ||
           DiskMarks_StartsWith(m->head, m->length, "WithouFreSpacExt", 16);
}

bool CarriesBundleMark(const DiskFileMarks* m)
{
    return DiskMarks_StartsWith(m->head, m->length, "<Parallels_disk_image", 21);
}

// The writer's options record is a ParallelsBundleCreateOptions.
void BundleFiles(const char* path, const DiskGeometry* geometry, const void* options,
                 std::vector<std::string>* files)
{
    ParallelsBundle_CreateFiles(path, geometry,
                                static_cast<const ParallelsBundleCreateOptions*>(options), files);
}

}  // namespace

const DiskFormatRow ParallelsRow = {
    DISK_KIND_PARALLELS,
    "Parallels",
    Disk_OpenParallels,
    Disk_OpenParallelsWithHandler,
    Parallels_Close,
    Parallels_GetGeometry,
    Parallels_Read,
    Parallels_IsRangeEmpty,
    Parallels_CanCompact,
    nullptr,
    nullptr,
    /*probed*/ true,
    /*keyed*/ false,
    /*directories*/ false,
    CarriesParallelsMark,
    {"hdd"},
    Parallels_Locate,
    &ParallelsWriterRow,
};

// The bundle is named by its directory or by its descriptor file.
const DiskFormatRow ParallelsBundleRow = {
    DISK_KIND_PARALLELS_BUNDLE,
    "Parallels bundle",
    Disk_OpenParallelsBundle,
    Disk_OpenParallelsBundleWithHandler,
    ParallelsBundle_Close,
    ParallelsBundle_GetGeometry,
    ParallelsBundle_Read,
    ParallelsBundle_IsRangeEmpty,
    ParallelsBundle_CanCompact,
    ParallelsBundle_HasParent,
    ParallelsBundle_IsRangeUnallocated,
    /*probed*/ true,
    /*keyed*/ false,
    /*directories*/ true,
    CarriesBundleMark,
    {"hdd"},
    ParallelsBundle_Locate,
    &ParallelsBundleWriterRow,
};

namespace {

int CreateFile(const DiskWriteArgs* a, const void* options)
{
    if (options == NULL) return DISK_ERR_ARG;
    return Parallels_Create(a->path, a->source, a->map, a->progress, a->user,
                            static_cast<const ParallelsWriteOptions*>(options)->flags);
}

}  // namespace

const DiskWriterRow ParallelsWriterRow = {"Parallels", DiskWrite_OneFile, Parallels_CheckGeometry,
                                          CreateFile,  nullptr,           DiskWrite_ChsCylinders};

const DiskWriterRow ParallelsBundleWriterRow = {
    "Parallels bundle",
    BundleFiles,
    ParallelsBundle_CheckGeometry,
    DiskCreateWithRecord<ParallelsBundleCreateOptions, ParallelsBundle_Create>,
    nullptr,
    DiskWrite_UsualGeometry<1>};
