// The qcow2 row.
#include "formats/format_rows.h"
#include "formats/qcow2/qcow2.h"
#include "formats/qcow2/qcow2_writer.h"

namespace {

// "QFI\xfb", version 2 or 3.
bool CarriesQcow2Mark(const DiskFileMarks* m)
{
    return DiskMarks_StartsWith(m->head, m->length, "QFI\xfb\0\0\0\x02", 8) ||
           DiskMarks_StartsWith(m->head, m->length, "QFI\xfb\0\0\0\x03", 8);
}

// The image's one file, then its backing image.
void ListQcow2Files(const void* object, DiskFileSink* sink)
{
    const Qcow2Image* image = static_cast<const Qcow2Image*>(object);
    sink->File(image->path, image->stream);
    DiskFiles_Parent(sink, image->backing);
}

// The place of the backing file's name, rewritten in place when the image is relinked: the
// header read now must place it where the open image found it.
int SameQcow2BackingPlace(const void* object, ByteStream* fresh, bool* same)
{
    const Qcow2Image* image = static_cast<const Qcow2Image*>(object);
    uint8_t raw[QCOW2_HEADER_BYTES];
    *same = false;
    if (!Stream_ReadAt(fresh, 0, sizeof raw, raw)) return DISK_OK;
    Qcow2Header now;
    Qcow2_HeaderToHost(raw, &now);
    *same = now.backingNameOffset == image->header.backingNameOffset &&
            now.backingNameLength == image->header.backingNameLength;
    return DISK_OK;
}

}  // namespace

namespace {

int CheckQcow2(const DiskGeometry* geometry) { return Qcow2_CheckGeometry(*geometry); }

}  // namespace

const DiskFormatRow Qcow2Row = {
    DISK_KIND_QCOW2,
    "qcow2",
    Disk_OpenQcow2,
    Disk_OpenQcow2WithHandler,
    Qcow2_Close,
    Qcow2_GetGeometry,
    Qcow2_Read,
    Qcow2_IsRangeEmpty,
    Qcow2_CanCompact,
    Qcow2_HasParent,
    Qcow2_IsRangeUnallocated,
    /*probed*/ true,
    /*keyed*/ true,
    /*directories*/ false,
    CarriesQcow2Mark,
    {"qcow2"},
    Qcow2_Locate,
    &Qcow2WriterRow,
    ListQcow2Files,
    SameQcow2BackingPlace,
    nullptr,
};

namespace {

int CreateQcow2(const DiskWriteArgs* a, const void* options)
{
    if (options == NULL) return DISK_ERR_ARG;
    const Qcow2WriteOptions* o = static_cast<const Qcow2WriteOptions*>(options);
    Qcow2CreateOptions create;
    create.clusterBits = o->clusterBits;
    return Qcow2_Create(a->path, a->source, a->map, a->progress, a->user, o->storageMode, o->key,
                        &create);
}

}  // namespace

int Qcow2_CheckOptions(const DiskGeometry* geometry, const void* options)
{
    if (geometry == NULL || options == NULL) return -1;
    const uint32_t bits = static_cast<const Qcow2WriteOptions*>(options)->clusterBits;
    if (bits < QCOW2_MIN_CLUSTER_BITS || bits > QCOW2_MAX_CLUSTER_BITS) return -1;
    Qcow2Writer w;
    Qcow2_InitWriter(&w);
    return Qcow2_ComputeLayout(&w, Geometry_GetTotalSectors(geometry), bits) == DISK_OK ? 0 : -1;
}

int Qcow2_CheckLayout(const DiskGeometry* geometry, const void* options, uint64_t* largestGiB)
{
    *largestGiB = 0;
    if (geometry == NULL || options == NULL) return -1;
    const uint32_t bits = static_cast<const Qcow2WriteOptions*>(options)->clusterBits;
    if (bits < QCOW2_MIN_CLUSTER_BITS || bits > QCOW2_MAX_CLUSTER_BITS) return -1;
    const uint64_t cluster = uint64_t(1) << bits;
    *largestGiB = cluster * (cluster / 8) * QCOW2_MAX_L1_ENTRIES >> 30;
    return Qcow2_CheckOptions(geometry, options);
}

const DiskWriterRow Qcow2WriterRow = {"qcow2",
                                      DiskWrite_OneFile,
                                      CheckQcow2,
                                      CreateQcow2,
                                      Qcow2_CheckOptions,
                                      DiskWrite_DefaultGeometry<Qcow2_GetDefaultGeometry>,
                                      /*ownChs*/ true,
                                      /*standardCylinders*/ false,
                                      /*onlySectorSize*/ 0,
                                      /*limits*/ nullptr,
                                      /*total*/ nullptr,
                                      /*layout*/ Qcow2_CheckLayout,
                                      /*directory*/ false,
                                      /*pathLists*/ nullptr};
