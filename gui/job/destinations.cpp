// The destination table.
#include "gui/job/destinations.h"

#include "disk/disk_rows.h"
#include "disk/emulator_images.h"
#include "disk/plugin.h"
#include "disk/raw_writer.h"
#include "formats/bochs/bochs.h"
#include "formats/cowd/cowd.h"
#include "formats/format_rows.h"
#include "formats/parallels/parallels.h"
#include "formats/parallels/parallels_bundle.h"
#include "formats/qcow/qcow.h"
#include "formats/qcow2/qcow2_writer.h"
#include "formats/vdi/vdi.h"
#include "formats/vhd/vhd_fixed.h"
#include "formats/vhd/vhd_writer.h"
#include "formats/vhdx/vhdx.h"
#include "formats/vhdx/vhdx_writer.h"
#include "formats/vmdk/vmdk.h"
#include "formats/vmdk/vmdk_create.h"
#include "foundation/platform.h"
#include "gui/frame/messages.h"
#include "gui/job/conversion_job.h"
#include "gui/job/convert_run.h"

namespace {

// ---- Checks -------------------------------------------------------------------------------------
// A kind without a check of its own here asks its writer row.

int CheckCowd3(ConversionJob* job, DiskGeometry* g)
{
    if (CowdV3WriterRow.check(g) != 0) return -1;
    // Rounded up to whole SCSI cylinders, a larger total would pass the SCSI limit.
    const bool scsi = (job->formatFlags & 1u) != 0;
    return scsi && Geometry_GetTotalSectors(g) > COWD_MAX_SCSI_SECTORS ? -1 : 0;
}
int CheckPlugin(ConversionJob* job, DiskGeometry* g)
{
    PluginListEntry* entry = ConversionJob_DestPlugin(job);
    if (entry == NULL || entry->module == NULL) return -1;
    return Plugin_CheckDestinationGeometry(entry->module, g);
}

// ---- Writers ------------------------------------------------------------------------------------

bool RoundUp(const DestinationWrite& w) { return w.job->formatFlags != 0; }

int VmdkOptions(const ConversionJob* job, uint64_t total, void** options)
{
    VmdkCreateOptions* o = NULL;
    const int rc = ConvertRun_BuildVmdkOptions(job, total, &o);
    *options = o;
    return rc;
}
int WriteVmdk(const DestinationWrite& w)
{
    void* options = NULL;
    int rc = VmdkOptions(w.job, w.total, &options);
    if (rc != DISK_OK) return rc;
    rc = Vmdk_Create(w.path, w.source, w.map, w.progress, w.user,
                     static_cast<VmdkCreateOptions*>(options));
    Mem_Free(options);
    return rc;
}
int WriteCowd3(const DestinationWrite& w)
{
    return Cowd_CreateV3(w.path, w.source, w.map, w.progress, w.user,
                         (w.job->formatFlags & 1u) != 0);
}
int WriteCowd2(const DestinationWrite& w)
{
    return Cowd_CreateV1(w.path, w.source, w.map, w.progress, w.user, w.job->formatFlags != 0);
}
int WriteVhdx(const DestinationWrite& w)
{
    VhdxCreateOptions* options = Vhdx_AllocCreateOptions();
    if (options == NULL) return DISK_ERR_NOMEM;
    options->keepEveryBlock = w.job->vhdxCheck != 0 ? 1 : 0;
    options->blockSizeShift = w.job->vhdxBlockIndex;
    options->logicalSector4096 = w.job->vhdxList1;
    options->physicalSector4096 = w.job->vhdxList2;
    int rc = Vhdx_Create(w.path, w.source, w.map, w.progress, w.user, options);
    Mem_Free(options);
    return rc;
}
int WriteVhd(const DestinationWrite& w)
{
    VhdCreateOptions options;
    ConvertRun_BuildVhdOptions(w.job, true, &options);
    return Vhd_Create(w.path, w.source, w.map, w.progress, w.user, &options, w.job->formatFlags);
}
int WriteVhdFixed(const DestinationWrite& w)
{
    VhdCreateOptions options;
    ConvertRun_BuildVhdOptions(w.job, false, &options);
    return VhdFixed_Create(w.path, w.source, w.map, w.progress, w.user, &options);
}
int BundleOptions(const ConversionJob* job, uint64_t, void** options)
{
    ParallelsBundleCreateOptions* o = ParallelsBundle_AllocCreateOptions();
    *options = o;
    if (o == NULL) return DISK_ERR_NOMEM;
    o->compressed = job->parallelsRadio == 0 ? 1 : 0;
    o->splitSectors = job->parallelsFlag != 0 ? job->parallelsNumber : 0;
    o->extra = 0;
    return DISK_OK;
}
int WriteBundle(const DestinationWrite& w)
{
    void* options = NULL;
    int rc = BundleOptions(w.job, w.total, &options);
    if (rc != DISK_OK) return rc;
    rc = ParallelsBundle_Create(w.path, w.source, w.map, w.progress, w.user,
                                static_cast<ParallelsBundleCreateOptions*>(options));
    Mem_Free(options);
    return rc;
}
int WriteParallels(const DestinationWrite& w)
{
    return Parallels_Create(w.path, w.source, w.map, w.progress, w.user, w.job->formatFlags);
}
int WriteBochs(const DestinationWrite& w)
{
    BochsCreateOptions options = {w.job->bochsGrowingList != 0 ? (uint32_t)BOCHS_VERSION_2
                                                               : (uint32_t)BOCHS_VERSION_1};
    return Bochs_Create(w.path, w.source, w.map, w.progress, w.user, &options);
}
int WriteBochsSparse(const DestinationWrite& w)
{
    BochsSparseCreateOptions options = {w.job->bochsSparseList != 0 ? 2u : 1u};
    return BochsSparse_Create(w.path, w.source, w.map, w.progress, w.user, &options);
}
int WriteQcow(const DestinationWrite& w)
{
    return Qcow_Create(w.path, w.source, w.map, w.progress, w.user, (int)w.job->formatFlags,
                       w.job->encryptionKey);
}
int WriteQcow2(const DestinationWrite& w)
{
    Qcow2CreateOptions options;
    options.clusterBits = w.job->qcow2ClusterIndex + 9;
    return Qcow2_Create(w.path, w.source, w.map, w.progress, w.user, (int)w.job->formatFlags,
                        w.job->encryptionKey, &options);
}
int WriteVdi(const DestinationWrite& w)
{
    VdiCreateOptions options = {w.job->vdiList4, (uint8_t)(w.job->vdiCheck != 0 ? 1 : 0),
                                w.job->vdiList3};
    return Vdi_Create(w.path, w.source, w.map, w.progress, w.user, &options);
}
int WriteHdi(const DestinationWrite& w)
{
    return Hdi_Create(w.path, w.source, w.progress, w.user, RoundUp(w));
}
int WriteThd(const DestinationWrite& w)
{
    return Thd_Create(w.path, w.source, w.progress, w.user, RoundUp(w));
}
int WriteNhd(const DestinationWrite& w)
{
    return Nhd_Create(w.path, w.source, w.progress, w.user, RoundUp(w));
}
int WriteVhd100(const DestinationWrite& w)
{
    return Vhd100_Create(w.path, w.source, w.progress, w.user, RoundUp(w));
}
int WritePc98e(const DestinationWrite& w)
{
    return Pc98e_Create(w.path, w.source, w.progress, w.user);
}
int WriteHdim(const DestinationWrite& w)
{
    return Hdim_Create(w.path, w.source, w.progress, w.user);
}
int WriteUnz(const DestinationWrite& w)
{
    return Unz_Create(w.path, w.source, w.progress, w.user, RoundUp(w));
}
int SplitOptions(const ConversionJob* job, uint64_t, void** options)
{
    SplitCreateOptions* o = SplitDisk_AllocCreateOptions();
    *options = o;
    if (o == NULL) return DISK_ERR_NOMEM;
    o->firstValue = job->splitValues[0];
    o->cylindersValue = job->splitValues[1];
    o->heads = job->splitValues[2];
    o->sectorsPerTrack = job->splitValues[3];
    o->compressionLevel = job->splitValues[4];
    o->partsFromDescriptor = job->splitCheck1 != 0;
    o->partMiB = job->splitNumber;
    o->nameWithoutAsking = job->splitCheck2 != 0;
    return DISK_OK;
}
int WriteSplit(const DestinationWrite& w)
{
    void* options = NULL;
    int rc = SplitOptions(w.job, w.total, &options);
    if (rc != DISK_OK) return rc;
    rc = SplitDisk_Create(w.path, w.source, w.progress, w.user, w.partCallback, w.partUser,
                          static_cast<SplitCreateOptions*>(options));
    Mem_Free(options);
    return rc;
}
int WriteFlat(const DestinationWrite& w)
{
    return FlatImage_Create(w.path, w.source, w.map, w.progress, w.user);
}
int WritePlugin(const DestinationWrite& w)
{
    PluginListEntry* entry = ConversionJob_DestPlugin(w.job);
    if (entry == NULL || entry->module == NULL) return DISK_ERR_ARG;
    return Plugin_WriteImage(entry->module, w.path, w.source, w.map, w.progress, w.user,
                             w.job->pluginDest);
}

const int kFirstOptionPage = 9;

// kind, list item, option page, pattern, auto geometry, VHD cylinders, needs a source disk,
// check, writer, writer row, options record
DestinationRow gRows[DEST_KIND_COUNT] = {
    {DEST_VMDK, MSG_DEST_VMDK, kFirstOptionPage + 0, MSG_PATTERN_VMDK, false, false, false, NULL,
     WriteVmdk, &VmdkWriterRow, VmdkOptions},
    {DEST_COWD3, MSG_DEST_COWD3, kFirstOptionPage + 1, MSG_PATTERN_VMDK, false, false, false,
     CheckCowd3, WriteCowd3, &CowdV3WriterRow, NULL},
    {DEST_COWD2, MSG_DEST_COWD2, kFirstOptionPage + 2, MSG_PATTERN_COWD2, false, false, false, NULL,
     WriteCowd2, &CowdV1WriterRow, NULL},
    {DEST_VHDX, MSG_DEST_VHDX, kFirstOptionPage + 3, MSG_PATTERN_VHDX, true, false, false, NULL,
     WriteVhdx, &VhdxWriterRow, NULL},
    {DEST_VHD_DYNAMIC, MSG_DEST_VHD_DYNAMIC, kFirstOptionPage + 4, MSG_PATTERN_VHD, false, true,
     false, NULL, WriteVhd, &VhdWriterRow, NULL},
    {DEST_VHD_FIXED, MSG_DEST_VHD_FIXED, kFirstOptionPage + 5, MSG_PATTERN_VHD, false, true, false,
     NULL, WriteVhdFixed, &VhdFixedWriterRow, NULL},
    {DEST_PARALLELS_BUNDLE, MSG_DEST_PARALLELS_BUNDLE, kFirstOptionPage + 6, MSG_PATTERN_PARALLELS,
     false, false, false, NULL, WriteBundle, &ParallelsBundleWriterRow, BundleOptions},
    {DEST_PARALLELS_FILE, MSG_DEST_PARALLELS_FILE, kFirstOptionPage + 7, MSG_PATTERN_PARALLELS,
     false, false, false, NULL, WriteParallels, &ParallelsWriterRow, NULL},
    {DEST_BOCHS_GROWING, MSG_DEST_BOCHS_GROWING, kFirstOptionPage + 8, MSG_PATTERN_ALL_FILES, true,
     false, false, NULL, WriteBochs, &BochsWriterRow, NULL},
    {DEST_BOCHS_SPARSE, MSG_DEST_BOCHS_SPARSE, kFirstOptionPage + 9, MSG_PATTERN_ALL_FILES, true,
     false, false, NULL, WriteBochsSparse, &BochsSparseWriterRow, NULL},
    {DEST_QCOW, MSG_DEST_QCOW, kFirstOptionPage + 10, MSG_PATTERN_QCOW, true, false, false, NULL,
     WriteQcow, &QcowWriterRow, NULL},
    {DEST_QCOW2, MSG_DEST_QCOW2, kFirstOptionPage + 11, MSG_PATTERN_QCOW2, true, false, false, NULL,
     WriteQcow2, &Qcow2WriterRow, NULL},
    {DEST_VDI, MSG_DEST_VDI, kFirstOptionPage + 12, MSG_PATTERN_VDI, false, false, false, NULL,
     WriteVdi, &VdiWriterRow, NULL},
    {DEST_HDI, MSG_DEST_HDI, kFirstOptionPage + 13, MSG_PATTERN_HDI, false, false, false, NULL,
     WriteHdi, &HdiWriterRow, NULL},
    {DEST_THD, MSG_DEST_THD, kFirstOptionPage + 14, MSG_PATTERN_THD, true, false, false, NULL,
     WriteThd, &ThdWriterRow, NULL},
    {DEST_NHD, MSG_DEST_NHD, kFirstOptionPage + 15, MSG_PATTERN_NHD, false, false, false, NULL,
     WriteNhd, &NhdWriterRow, NULL},
    {DEST_VHD100, MSG_DEST_VHD100, kFirstOptionPage + 16, MSG_PATTERN_VHD100, false, false, false,
     NULL, WriteVhd100, &Vhd100WriterRow, NULL},
    {DEST_PC98E, MSG_DEST_PC98E, kFirstOptionPage + 17, MSG_PATTERN_ALL_FILES, true, false, false,
     NULL, WritePc98e, &Pc98eWriterRow, NULL},
    {DEST_HDIM, MSG_DEST_HDIM, kFirstOptionPage + 18, MSG_PATTERN_ALL_FILES, false, false, false,
     NULL, WriteHdim, &HdimWriterRow, NULL},
    {DEST_UNZ, MSG_DEST_UNZ, kFirstOptionPage + 19, MSG_PATTERN_ALL_FILES, true, false, false, NULL,
     WriteUnz, &UnzWriterRow, NULL},
    {DEST_SPLIT, MSG_DEST_SPLIT, kFirstOptionPage + 20, MSG_PATTERN_ALL_FILES, false, false, true,
     NULL, WriteSplit, &SplitWriterRow, SplitOptions},
    {DEST_FLAT, MSG_DEST_FLAT, kFirstOptionPage + 21, MSG_PATTERN_ALL_FILES, false, false, false,
     NULL, WriteFlat, &FlatWriterRow, NULL},
    {DEST_PLUGIN, -1, -1, MSG_PATTERN_ALL_FILES, false, false, true, CheckPlugin, WritePlugin, NULL,
     NULL},
};

}  // namespace

const DestinationRow* Destination_Row(int32_t kind)
{
    if (kind < 0 || kind >= DEST_KIND_COUNT) return NULL;
    return &gRows[kind];
}

DestinationRow* Destination_Rows() { return gRows; }

void Destination_Files(const ConversionJob* job, const char* path, std::vector<std::string>* files)
{
    const DestinationRow* row = Destination_Row(job->destKind);
    if (row == NULL || row->writer == NULL) {
        files->push_back(path);
        return;
    }
    // Options the writer would refuse name what it makes without them.
    void* options = NULL;
    if (row->options != NULL &&
        row->options(job, Geometry_GetTotalSectors(&job->finalGeometry), &options) != DISK_OK) {
        Mem_Free(options);
        options = NULL;
    }
    row->writer->files(path, &job->finalGeometry, options, files);
    Mem_Free(options);
}

int Destination_Check(const DestinationRow* row, ConversionJob* job, DiskGeometry* geometry)
{
    if (row->check != NULL) return row->check(job, geometry);
    if (row->writer != NULL && row->writer->check != NULL) return row->writer->check(geometry);
    return -1;
}

bool Destination_IsAvailable(int32_t kind)
{
    const DestinationRow* row = Destination_Row(kind);
    return row != NULL && row->write != NULL &&
           (row->check != NULL || (row->writer != NULL && row->writer->check != NULL));
}
