// The destination table.
#include "gui/job/destinations.h"

#include "disk/disk_rows.h"
#include "disk/plugin.h"
#include "formats/format_rows.h"
#include "foundation/platform.h"
#include "gui/frame/messages.h"
#include "gui/job/conversion_job.h"
#include "gui/pages/option_records.h"

namespace {

// ---- Checks -------------------------------------------------------------------------------------
// A kind without a check of its own here asks its writer row.

int CheckPlugin(ConversionJob* job, DiskGeometry* g)
{
    PluginListEntry* entry = ConversionJob_DestPlugin(job);
    if (entry == NULL || entry->module == NULL) return -1;
    return Plugin_CheckDestinationGeometry(entry->module, g);
}

// ---- Writers ------------------------------------------------------------------------------------

// Every built-in kind: the writer row's create with the options record its page's fields make.
int WriteWithDriver(const DestinationWrite& w)
{
    const DestinationRow* row = Destination_Row(w.job->destKind);
    if (row == NULL || row->writer == NULL || row->writer->create == NULL) return DISK_ERR_ARG;
    void* options = NULL;
    int rc = OptionRecords_Build(w.job, w.job->destKind, &options);
    if (rc != DISK_OK) return rc;
    const DiskWriteArgs args = {w.path,     w.source, w.total,        w.map,
                                w.progress, w.user,   w.partCallback, w.partUser};
    rc = row->writer->create(&args, options);
    OptionRecords_Free(options);
    return rc;
}
int WritePlugin(const DestinationWrite& w)
{
    PluginListEntry* entry = ConversionJob_DestPlugin(w.job);
    if (entry == NULL || entry->module == NULL) return DISK_ERR_ARG;
    return Plugin_WriteImage(entry->module, w.path, w.source, w.map, w.progress, w.user,
                             w.job->pluginDest);
}

const int kFirstOptionPage = 9;

// kind, list item, option page, pattern, needs a source disk, check, writer, writer row
DestinationRow gRows[DEST_KIND_COUNT] = {
    {DEST_VMDK, MSG_DEST_VMDK, kFirstOptionPage + 0, MSG_PATTERN_VMDK, false, NULL, WriteWithDriver,
     &VmdkWriterRow},
    {DEST_COWD3, MSG_DEST_COWD3, kFirstOptionPage + 1, MSG_PATTERN_VMDK, false, NULL,
     WriteWithDriver, &CowdV3WriterRow},
    {DEST_COWD2, MSG_DEST_COWD2, kFirstOptionPage + 2, MSG_PATTERN_COWD2, false, NULL,
     WriteWithDriver, &CowdV1WriterRow},
    {DEST_VHDX, MSG_DEST_VHDX, kFirstOptionPage + 3, MSG_PATTERN_VHDX, false, NULL, WriteWithDriver,
     &VhdxWriterRow},
    {DEST_VHD_DYNAMIC, MSG_DEST_VHD_DYNAMIC, kFirstOptionPage + 4, MSG_PATTERN_VHD, false, NULL,
     WriteWithDriver, &VhdWriterRow},
    {DEST_VHD_FIXED, MSG_DEST_VHD_FIXED, kFirstOptionPage + 5, MSG_PATTERN_VHD, false, NULL,
     WriteWithDriver, &VhdFixedWriterRow},
    {DEST_PARALLELS_BUNDLE, MSG_DEST_PARALLELS_BUNDLE, kFirstOptionPage + 6, MSG_PATTERN_PARALLELS,
     false, NULL, WriteWithDriver, &ParallelsBundleWriterRow},
    {DEST_PARALLELS_FILE, MSG_DEST_PARALLELS_FILE, kFirstOptionPage + 7, MSG_PATTERN_PARALLELS,
     false, NULL, WriteWithDriver, &ParallelsWriterRow},
    {DEST_BOCHS_GROWING, MSG_DEST_BOCHS_GROWING, kFirstOptionPage + 8, MSG_PATTERN_ALL_FILES, false,
     NULL, WriteWithDriver, &BochsWriterRow},
    {DEST_BOCHS_SPARSE, MSG_DEST_BOCHS_SPARSE, kFirstOptionPage + 9, MSG_PATTERN_ALL_FILES, false,
     NULL, WriteWithDriver, &BochsSparseWriterRow},
    {DEST_QCOW, MSG_DEST_QCOW, kFirstOptionPage + 10, MSG_PATTERN_QCOW, false, NULL,
     WriteWithDriver, &QcowWriterRow},
    {DEST_QCOW2, MSG_DEST_QCOW2, kFirstOptionPage + 11, MSG_PATTERN_QCOW2, false, NULL,
     WriteWithDriver, &Qcow2WriterRow},
    {DEST_VDI, MSG_DEST_VDI, kFirstOptionPage + 12, MSG_PATTERN_VDI, false, NULL, WriteWithDriver,
     &VdiWriterRow},
    {DEST_HDI, MSG_DEST_HDI, kFirstOptionPage + 13, MSG_PATTERN_HDI, false, NULL, WriteWithDriver,
     &HdiWriterRow},
    {DEST_THD, MSG_DEST_THD, kFirstOptionPage + 14, MSG_PATTERN_THD, false, NULL, WriteWithDriver,
     &ThdWriterRow},
    {DEST_NHD, MSG_DEST_NHD, kFirstOptionPage + 15, MSG_PATTERN_NHD, false, NULL, WriteWithDriver,
     &NhdWriterRow},
    {DEST_VHD100, MSG_DEST_VHD100, kFirstOptionPage + 16, MSG_PATTERN_VHD100, false, NULL,
     WriteWithDriver, &Vhd100WriterRow},
    {DEST_PC98E, MSG_DEST_PC98E, kFirstOptionPage + 17, MSG_PATTERN_ALL_FILES, false, NULL,
     WriteWithDriver, &Pc98eWriterRow},
    {DEST_HDIM, MSG_DEST_HDIM, kFirstOptionPage + 18, MSG_PATTERN_ALL_FILES, false, NULL,
     WriteWithDriver, &HdimWriterRow},
    {DEST_UNZ, MSG_DEST_UNZ, kFirstOptionPage + 19, MSG_PATTERN_ALL_FILES, false, NULL,
     WriteWithDriver, &UnzWriterRow},
    {DEST_SPLIT, MSG_DEST_SPLIT, kFirstOptionPage + 20, MSG_PATTERN_ALL_FILES, true, NULL,
     WriteWithDriver, &SplitWriterRow},
    {DEST_FLAT, MSG_DEST_FLAT, kFirstOptionPage + 21, MSG_PATTERN_ALL_FILES, false, NULL,
     WriteWithDriver, &FlatWriterRow},
    {DEST_PLUGIN, -1, -1, MSG_PATTERN_ALL_FILES, true, CheckPlugin, WritePlugin, NULL},
};

}  // namespace

const DestinationRow* Destination_Row(int32_t kind)
{
    if (kind < 0 || kind >= DEST_KIND_COUNT) return NULL;
    return &gRows[kind];
}

DestinationRow* Destination_Rows() { return gRows; }

const DiskWriterRow* Destination_Writer(int32_t kind)
{
    const DestinationRow* row = Destination_Row(kind);
    return row != NULL ? row->writer : NULL;
}

void Destination_Files(const ConversionJob* job, const char* path, std::vector<std::string>* files)
{
    const DestinationRow* row = Destination_Row(job->destKind);
    if (row == NULL || row->writer == NULL) {
        files->push_back(path);
        return;
    }
    // Without a record (memory exhausted) the writer names what it always makes.
    void* options = NULL;
    if (OptionRecords_Build(job, job->destKind, &options) != DISK_OK) options = NULL;
    row->writer->files(path, &job->finalGeometry, options, files);
    OptionRecords_Free(options);
}

bool Destination_WrittenTotal(int32_t kind, const DiskGeometry* geometry, uint64_t* total)
{
    const DiskWriterRow* writer = Destination_Writer(kind);
    if (writer == NULL || writer->total == NULL) {
        *total = Geometry_GetTotalSectors(geometry);
        return true;
    }
    return writer->total(geometry, total);
}

int Destination_LayoutLimit(const ConversionJob* job, const DiskGeometry* geometry,
                            uint64_t* largestGiB)
{
    *largestGiB = 0;
    const DiskWriterRow* writer = Destination_Writer(job->destKind);
    if (writer == NULL || writer->layout == NULL) return 0;
    // Without a record (memory exhausted) no layout is told.
    void* options = NULL;
    if (OptionRecords_Build(job, job->destKind, &options) != DISK_OK) return 0;
    const int rc = writer->layout(geometry, options, largestGiB);
    OptionRecords_Free(options);
    return rc;
}

bool Destination_MakesDirectory(int32_t kind)
{
    const DiskWriterRow* writer = Destination_Writer(kind);
    return writer != NULL && writer->directory;
}

bool Destination_PathListsFiles(const ConversionJob* job)
{
    const DiskWriterRow* writer = Destination_Writer(job->destKind);
    if (writer == NULL || writer->pathLists == NULL) return false;
    void* options = NULL;
    if (OptionRecords_Build(job, job->destKind, &options) != DISK_OK) return false;
    const bool lists = writer->pathLists(options);
    OptionRecords_Free(options);
    return lists;
}

int Destination_Check(const DestinationRow* row, ConversionJob* job, DiskGeometry* geometry)
{
    if (row->check != NULL) return row->check(job, geometry);
    if (row->writer == NULL) return -1;
    if (row->writer->limits != NULL) {
        void* options = NULL;
        if (OptionRecords_Build(job, row->kind, &options) != DISK_OK) return -1;
        const int rc = row->writer->limits(geometry, options);
        OptionRecords_Free(options);
        return rc;
    }
    if (row->writer->check != NULL) return row->writer->check(geometry);
    return -1;
}

bool Destination_IsAvailable(int32_t kind)
{
    const DestinationRow* row = Destination_Row(kind);
    return row != NULL && row->write != NULL &&
           (row->check != NULL ||
            (row->writer != NULL && (row->writer->check != NULL || row->writer->limits != NULL)));
}
