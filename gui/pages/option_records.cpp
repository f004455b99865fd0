// The option pages' defaults and their writers' options records, one pair per page.
#include "gui/pages/option_records.h"

#include <cstddef>
#include <cstring>

#include "disk/emulator_images.h"
#include "disk/split_disk.h"
#include "formats/bochs/bochs.h"
#include "formats/cowd/cowd.h"
#include "formats/parallels/parallels.h"
#include "formats/parallels/parallels_bundle.h"
#include "formats/qcow/qcow.h"
#include "formats/qcow2/qcow2_writer.h"
#include "formats/vdi/vdi.h"
#include "formats/vhd/vhd_records.h"
#include "formats/vhdx/vhdx_writer.h"
#include "formats/vmdk/vmdk_create.h"
#include "foundation/platform.h"
#include "gui/job/routing.h"

namespace {

// Each record is preceded by its size, so that OptionRecords_Free can wipe it (the qcow records
// hold an encryption key).
const size_t kRecordHead =
    alignof(std::max_align_t) > sizeof(size_t) ? alignof(std::max_align_t) : sizeof(size_t);

// A zeroed record of the writer's type, stored in *options; NULL when memory is exhausted.
template <class Record>
Record* NewRecord(void** options)
{
    *options = NULL;
    uint8_t* block = static_cast<uint8_t*>(Mem_Alloc(kRecordHead + sizeof(Record)));
    if (block == NULL) return NULL;
    memset(block, 0, kRecordHead + sizeof(Record));
    const size_t size = sizeof(Record);
    memcpy(block, &size, sizeof size);
    Record* r = reinterpret_cast<Record*>(block + kRecordHead);
    *options = r;
    return r;
}

// ---- VMDK (page 9) ----------------------------------------------------------------------------

void VmdkDefaults(ConversionJob* job)
{
    job->vmdkList4 = 0;
    job->vmdkRadio = 0;
    job->vmdkList14 = 11;
    job->vmdkList3 = 0;
    job->vmdkCheck = 0;
    job->vmdkSplit = 0;
    job->vmdkSplitSectors = 0;
}
bool VmdkRecord(const ConversionJob* job, void** options)
{
    VmdkWriteOptions* o = NewRecord<VmdkWriteOptions>(options);
    if (o != NULL) OptionRecords_Vmdk(job, o);
    return o != NULL;
}

// ---- COWD version 3 and 1 (pages 10 and 11), Parallels image file (page 16) -------------------

void FormatFlagsDefault(ConversionJob* job) { job->formatFlags = 0; }
bool Cowd3Record(const ConversionJob* job, void** options)
{
    CowdWriteOptions* o = NewRecord<CowdWriteOptions>(options);
    if (o != NULL) o->scsi = (job->formatFlags & 1u) != 0 ? 1 : 0;
    return o != NULL;
}
bool Cowd1Record(const ConversionJob* job, void** options)
{
    CowdWriteOptions* o = NewRecord<CowdWriteOptions>(options);
    if (o != NULL) o->scsi = job->formatFlags != 0 ? 1 : 0;
    return o != NULL;
}
bool ParallelsRecord(const ConversionJob* job, void** options)
{
    ParallelsWriteOptions* o = NewRecord<ParallelsWriteOptions>(options);
    if (o != NULL) o->flags = job->formatFlags;
    return o != NULL;
}

// ---- VHDX (page 12) ---------------------------------------------------------------------------

void VhdxDefaults(ConversionJob* job)
{
    job->vhdxBlockIndex = 5;
    job->vhdxList1 = 0;
    job->vhdxList2 = 0;
    job->vhdxCheck = 0;
}
bool VhdxRecord(const ConversionJob* job, void** options)
{
    VhdxCreateOptions* o = NewRecord<VhdxCreateOptions>(options);
    if (o == NULL) return false;
    o->keepEveryBlock = job->vhdxCheck != 0 ? 1 : 0;
    o->blockSizeShift = job->vhdxBlockIndex;
    o->logicalSector4096 = job->vhdxList1;
    o->physicalSector4096 = job->vhdxList2;
    return true;
}

// ---- Dynamic and fixed VHD (pages 13 and 14) --------------------------------------------------

void VhdDefaults(ConversionJob* job)
{
    job->vhdLayoutIndex = 5;
    job->vhdCreatorIndex = 4;
}
bool VhdRecord(const ConversionJob* job, void** options)
{
    VhdWriteOptions* o = NewRecord<VhdWriteOptions>(options);
    if (o == NULL) return false;
    o->creatorPreset = job->vhdCreatorIndex;
    o->layoutPreset = job->vhdLayoutIndex;
    o->flags = job->formatFlags;
    return true;
}
void VhdFixedDefaults(ConversionJob* job) { job->vhdFixedCreatorIndex = 4; }
bool VhdFixedRecord(const ConversionJob* job, void** options)
{
    VhdWriteOptions* o = NewRecord<VhdWriteOptions>(options);
    if (o != NULL) o->creatorPreset = job->vhdFixedCreatorIndex;
    return o != NULL;
}

// ---- Parallels bundle (page 15) ---------------------------------------------------------------

void BundleDefaults(ConversionJob* job)
{
    job->parallelsRadio = 0;
    job->parallelsFlag = 0;
    job->parallelsNumber = 0;
}
bool BundleRecord(const ConversionJob* job, void** options)
{
    ParallelsBundleCreateOptions* o = NewRecord<ParallelsBundleCreateOptions>(options);
    if (o == NULL) return false;
    o->compressed = job->parallelsRadio == 0 ? 1 : 0;
    o->splitSectors = job->parallelsFlag != 0 ? job->parallelsNumber : 0;
    o->extra = 0;
    return true;
}

// ---- Bochs growing and sparse (pages 17 and 18) -----------------------------------------------

void BochsDefaults(ConversionJob* job) { job->bochsGrowingList = 1; }
bool BochsRecord(const ConversionJob* job, void** options)
{
    BochsCreateOptions* o = NewRecord<BochsCreateOptions>(options);
    if (o != NULL) o->version = job->bochsGrowingList != 0 ? BOCHS_VERSION_2 : BOCHS_VERSION_1;
    return o != NULL;
}
void BochsSparseDefaults(ConversionJob* job) { job->bochsSparseList = 1; }
bool BochsSparseRecord(const ConversionJob* job, void** options)
{
    BochsSparseCreateOptions* o = NewRecord<BochsSparseCreateOptions>(options);
    if (o != NULL) o->version = job->bochsSparseList != 0 ? 2u : 1u;
    return o != NULL;
}

// ---- qcow and qcow2 (pages 19 and 20) ---------------------------------------------------------

void QcowDefaults(ConversionJob* job)
{
    job->qcowKeyText = FXString::null;
    job->formatFlags = 0;
}
bool QcowRecord(const ConversionJob* job, void** options)
{
    QcowWriteOptions* o = NewRecord<QcowWriteOptions>(options);
    if (o == NULL) return false;
    o->storageMode = (int32_t)job->formatFlags;
    memcpy(o->key, job->encryptionKey, sizeof o->key);
    return true;
}
void Qcow2Defaults(ConversionJob* job)
{
    job->qcow2ClusterIndex = 7;
    job->qcow2KeyText = FXString::null;
    job->formatFlags = 0;
}
bool Qcow2Record(const ConversionJob* job, void** options)
{
    Qcow2WriteOptions* o = NewRecord<Qcow2WriteOptions>(options);
    if (o == NULL) return false;
    o->storageMode = (int32_t)job->formatFlags;
    memcpy(o->key, job->encryptionKey, sizeof o->key);
    o->clusterBits = job->qcow2ClusterIndex + QCOW2_MIN_CLUSTER_BITS;
    return true;
}

// ---- VDI (page 21) ----------------------------------------------------------------------------

void VdiDefaults(ConversionJob* job)
{
    job->vdiList4 = 3;
    job->vdiCheck = 0;
    job->vdiList3 = 0;
}
bool VdiRecord(const ConversionJob* job, void** options)
{
    VdiCreateOptions* o = NewRecord<VdiCreateOptions>(options);
    if (o == NULL) return false;
    o->headerVariant = job->vdiList4;
    o->fixed = job->vdiCheck != 0 ? 1 : 0;
    o->dataAlignment = job->vdiList3;
    return true;
}

// ---- HDI, THD, NHD, "VHD1.00" and Unz (pages 22, 23, 24, 25 and 28) ---------------------------
// Their pages keep the flags they had.

bool EmulatorRecord(const ConversionJob* job, void** options)
{
    EmulatorWriteOptions* o = NewRecord<EmulatorWriteOptions>(options);
    if (o != NULL) o->roundUp = job->formatFlags != 0 ? 1 : 0;
    return o != NULL;
}

// ---- Split set (page 29) ----------------------------------------------------------------------

void SplitDefaults(ConversionJob* job)
{
    job->splitValues[0] = 0;
    job->splitValues[1] = Routing_CylinderCount(&job->workGeometry);
    job->splitValues[2] = job->workGeometry.heads;
    job->splitValues[3] = job->workGeometry.sectors_per_track;
    job->splitValues[4] = 5;
    job->splitCheck1 = 0;
    job->splitNumber = 2048;
    job->splitCheck2 = 0;
}
bool SplitRecord(const ConversionJob* job, void** options)
{
    SplitCreateOptions* o = NewRecord<SplitCreateOptions>(options);
    if (o == NULL) return false;
    o->firstValue = job->splitValues[0];
    o->cylindersValue = job->splitValues[1];
    o->heads = job->splitValues[2];
    o->sectorsPerTrack = job->splitValues[3];
    o->compressionLevel = job->splitValues[4];
    o->partsFromDescriptor = job->splitCheck1 != 0;
    o->partMiB = job->splitNumber;
    o->nameWithoutAsking = job->splitCheck2 != 0;
    return true;
}

// ---- The pages in destination-kind order ------------------------------------------------------
// PC98E, HDIM and the flat raw image take no record, and their pages set nothing on entry.

struct PageRecord {
    void (*defaults)(ConversionJob* job);                  // NULL: nothing set on entry
    bool (*record)(const ConversionJob* job, void** out);  // NULL: the writer takes none
};

const PageRecord kPages[DEST_BUILTIN_COUNT] = {
    {VmdkDefaults, VmdkRecord},                // DEST_VMDK
    {FormatFlagsDefault, Cowd3Record},         // DEST_COWD3
    {FormatFlagsDefault, Cowd1Record},         // DEST_COWD2
    {VhdxDefaults, VhdxRecord},                // DEST_VHDX
    {VhdDefaults, VhdRecord},                  // DEST_VHD_DYNAMIC
    {VhdFixedDefaults, VhdFixedRecord},        // DEST_VHD_FIXED
    {BundleDefaults, BundleRecord},            // DEST_PARALLELS_BUNDLE
    {FormatFlagsDefault, ParallelsRecord},     // DEST_PARALLELS_FILE
    {BochsDefaults, BochsRecord},              // DEST_BOCHS_GROWING
    {BochsSparseDefaults, BochsSparseRecord},  // DEST_BOCHS_SPARSE
    {QcowDefaults, QcowRecord},                // DEST_QCOW
    {Qcow2Defaults, Qcow2Record},              // DEST_QCOW2
    {VdiDefaults, VdiRecord},                  // DEST_VDI
    {NULL, EmulatorRecord},                    // DEST_HDI
    {NULL, EmulatorRecord},                    // DEST_THD
    {NULL, EmulatorRecord},                    // DEST_NHD
    {NULL, EmulatorRecord},                    // DEST_VHD100
    {NULL, NULL},                              // DEST_PC98E
    {NULL, NULL},                              // DEST_HDIM
    {NULL, EmulatorRecord},                    // DEST_UNZ
    {SplitDefaults, SplitRecord},              // DEST_SPLIT
    {NULL, NULL},                              // DEST_FLAT
};

const PageRecord* PageOf(int32_t destKind)
{
    return destKind >= 0 && destKind < DEST_BUILTIN_COUNT ? &kPages[destKind] : NULL;
}

}  // namespace

void OptionRecords_ApplyDefaults(ConversionJob* job, int32_t destKind)
{
    const PageRecord* page = PageOf(destKind);
    if (page != NULL && page->defaults != NULL) page->defaults(job);
}

void OptionRecords_Free(void* options)
{
    if (options == NULL) return;
    uint8_t* block = static_cast<uint8_t*>(options) - kRecordHead;
    size_t size = 0;
    memcpy(&size, block, sizeof size);
    explicit_bzero(block, kRecordHead + size);
    Mem_Free(block);
}

int OptionRecords_Build(const ConversionJob* job, int32_t destKind, void** options)
{
    *options = NULL;
    const PageRecord* page = PageOf(destKind);
    if (page == NULL || page->record == NULL) return DISK_OK;
    return page->record(job, options) ? DISK_OK : DISK_ERR_NOMEM;
}

void OptionRecords_Vmdk(const ConversionJob* job, VmdkWriteOptions* out)
{
    memset(out, 0, sizeof *out);
    out->adapter = job->vmdkRadio <= 1 ? job->vmdkRadio : 2;
    out->hwVersionIndex = job->vmdkList14;
    out->encodingChoice = job->vmdkList3;
    out->diskType = job->vmdkList4;
    out->firstTrack = job->vmdkCheck != 0 ? 1 : 0;
    out->split = job->vmdkSplit != 0 ? 1 : 0;
    out->splitSectors = job->vmdkSplitSectors;
}
