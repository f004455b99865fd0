// The rows of the Parallels single image file and of the Parallels bundle.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "formats/format_rows.h"
#include "formats/parallels/parallels.h"
#include "formats/parallels/parallels_bundle.h"
#include "foundation/platform.h"

namespace {

// Either layout's signature.
bool CarriesParallelsMark(const DiskFileMarks* m)
{
    return DiskMarks_StartsWith(m->head, m->length, "WithoutFreeSpace", 16) ||
           DiskMarks_StartsWith(m->head, m->length, "WithouFreSpacExt", 16);
}

// A bundle descriptor's first bytes: its root element, or an XML declaration followed by it
// (within the bytes given).
bool StartsBundleDescriptor(const uint8_t* head, uint32_t length)
{
    static const char kRoot[] = "<Parallels_disk_image";
    const uint32_t rootLength = sizeof kRoot - 1;
    if (DiskMarks_StartsWith(head, length, kRoot, rootLength)) return true;
    if (!DiskMarks_StartsWith(head, length, "<?xml", 5)) return false;
    for (uint32_t i = 5; i + rootLength <= length; ++i)
        if (memcmp(head + i, kRoot, rootLength) == 0) return true;
    return false;
}

// The bundle's descriptor, or an entry of its directory that stands for it (an empty marker file,
// or one of 4096 bytes, not itself named as the descriptor) beside such a descriptor.
bool CarriesBundleMark(const DiskFileMarks* m)
{
    if (StartsBundleDescriptor(m->head, m->length)) return true;
    if (m->path == NULL) return false;
    const std::string path = m->path;
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (strcasecmp(name.c_str(), "DiskDescriptor.xml") == 0) return false;
    uint64_t size = 0;
    if (!File_GetSizeByPath(m->path, &size) || (size != 0 && size != 4096)) return false;
    const std::string beside =
        (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) +
        "DiskDescriptor.xml";
    FILE* f = NULL;
    if (!File_Open(beside.c_str(), true, &f)) return false;
    uint8_t head[DISK_MARK_BYTES];
    uint64_t besideSize = 0;
    const bool got = File_GetSize(f, &besideSize);
    const uint32_t length =
        got ? static_cast<uint32_t>(besideSize < sizeof head ? besideSize : sizeof head) : 0;
    const bool carries =
        got && File_ReadAt(f, 0, length, head) && StartsBundleDescriptor(head, length);
    File_Close(f);
    return carries;
}

// The writer's options record is a ParallelsBundleCreateOptions.
void BundleFiles(const char* path, const DiskGeometry* geometry, const void* options,
                 std::vector<std::string>* files)
{
    ParallelsBundle_CreateFiles(path, geometry,
                                static_cast<const ParallelsBundleCreateOptions*>(options), files);
}

// The image's one file.
void ListParallelsFiles(const void* object, DiskFileSink* sink)
{
    const ParallelsImage* image = static_cast<const ParallelsImage*>(object);
    sink->File(image->path, image->stream);
}

// The descriptor, then the data file of every image of every storage (the snapshots' too).
void ListBundleFiles(const void* object, DiskFileSink* sink)
{
    const ParallelsBundle* bundle = static_cast<const ParallelsBundle*>(object);
    sink->ReadFile(bundle->descriptorPath, bundle->descriptorIdentified, bundle->descriptorDevice,
                   bundle->descriptorInode);
    for (uint32_t s = 0; bundle->storages != nullptr && s < bundle->storageCount; ++s) {
        const ParallelsStorage& storage = bundle->storages[s];
        for (uint32_t i = 0; storage.images != nullptr && i < storage.imageCount; ++i) {
            const ParallelsStorageImage& image = storage.images[i];
            if (image.type == 0) sink->File(image.path, image.data.stream);
            if (image.type == 1) sink->File(image.path, image.flat.stream);
        }
    }
}

// The data files a bundle descriptor names: only a file of the descriptor's name (or a name
// made from it, such as its backup's) is read as one.
void ListBundleDataFiles(const char* path, void (*sink)(const char* path, void* sinkUser),
                         void* sinkUser)
{
    const char* slash = std::strrchr(path, '/');
    const char* name = slash != nullptr ? slash + 1 : path;
    if (std::strncmp(name, "DiskDescriptor.xml", 18) == 0)
        ParallelsBundle_ListDataFiles(path, sink, sinkUser);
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
    ListParallelsFiles,
    nullptr,
    nullptr,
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
    ListBundleFiles,
    nullptr,
    ListBundleDataFiles,
};

namespace {

int CreateFile(const DiskWriteArgs* a, const void* options)
{
    if (options == NULL) return DISK_ERR_ARG;
    return Parallels_Create(a->path, a->source, a->map, a->progress, a->user,
                            static_cast<const ParallelsWriteOptions*>(options)->flags);
}

}  // namespace

const DiskWriterRow ParallelsWriterRow = {
    "Parallels",       DiskWrite_OneFile,           Parallels_CheckGeometry, CreateFile,
    nullptr,           DiskWrite_ChsCylinders,
    /*ownChs*/ false,  /*standardCylinders*/ false, /*onlySectorSize*/ 0,    /*limits*/ nullptr,
    /*total*/ nullptr, /*layout*/ nullptr,          /*directory*/ false,     /*pathLists*/ nullptr};

const DiskWriterRow ParallelsBundleWriterRow = {
    "Parallels bundle",
    BundleFiles,
    ParallelsBundle_CheckGeometry,
    DiskCreateWithRecord<ParallelsBundleCreateOptions, ParallelsBundle_Create>,
    nullptr,
    DiskWrite_UsualGeometry<1>,
    /*ownChs*/ false,
    /*standardCylinders*/ false,
    /*onlySectorSize*/ 0,
    /*limits*/ nullptr,
    /*total*/ nullptr,
    /*layout*/ nullptr,
    /*directory*/ true,
    /*pathLists*/ nullptr};
