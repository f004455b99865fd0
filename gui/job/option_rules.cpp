// The rules of the destination option pages and of the cylinder rounding.
#include "gui/job/option_rules.h"

#include <cstring>

#include "formats/qcow2/qcow2_writer.h"
#include "formats/vhd/vhd_records.h"
#include "foundation/platform.h"
#include "gui/pages/option_records.h"

namespace {

int CheckResult(int32_t r) { return r == 0 ? 0 : -1; }

}  // namespace

int OptionRules_CheckGeometry(ConversionJob* job, int32_t destKind, const DiskGeometry* geometry)
{
    const DestinationRow* row = Destination_Row(destKind);
    if (row == NULL) return -1;
    DiskGeometry g = *geometry;  // the checks get a copy
    return CheckResult(Destination_Check(row, job, &g));
}

int OptionRules_CheckDestination(ConversionJob* job, int32_t destKind)
{
    DiskGeometry g;
    uint8_t based = 0;
    if (!OptionRules_DestinationGeometry(job, destKind, &g, &based)) return -1;
    if (Geometry_GetTotalSectors(&g) < Geometry_GetTotalSectors(&job->workGeometry)) return -1;
    return OptionRules_CheckGeometry(job, destKind, &g);
}

uint32_t OptionRules_OnlySectorSize(int32_t destKind)
{
    const DiskWriterRow* writer = Destination_Writer(destKind);
    return writer != NULL ? writer->onlySectorSize : 0u;
}

int OptionRules_CheckFinal(ConversionJob* job, int32_t destKind, const DiskGeometry* geometry)
{
    if (OptionRules_CheckGeometry(job, destKind, geometry) != 0) return -1;
    // The writer's rules on the options the job's fields make.
    const DestinationRow* row = Destination_Row(destKind);
    if (row == NULL || row->writer == NULL || row->writer->rules == NULL) return 0;
    void* options = NULL;
    if (OptionRecords_Build(job, destKind, &options) != DISK_OK) return -1;
    const int rc = row->writer->rules(geometry, options);
    OptionRecords_Free(options);
    return rc == 0 ? 0 : -1;
}

int OptionRules_CheckQcow2Clusters(const DiskGeometry* geometry, uint32_t clusterIndex,
                                   uint64_t* largestGiB)
{
    // The writer's own rule.
    Qcow2WriteOptions options;
    memset(&options, 0, sizeof options);
    options.clusterBits = QCOW2_MIN_CLUSTER_BITS + clusterIndex;
    return Qcow2_CheckLayout(geometry, &options, largestGiB);
}

uint32_t OptionRules_RoundVmdkSplit(uint32_t sectors)
{
    const uint64_t grain = 128;
    uint64_t up = ((uint64_t)sectors + grain - 1) / grain * grain;
    if (up > 0xFFFFFFFEull) up = (uint64_t)sectors / grain * grain;
    return (uint32_t)up;
}

bool OptionRules_DestinationGeometry(const ConversionJob* job, int32_t destKind, DiskGeometry* out,
                                     uint8_t* cylinderBased)
{
    const DiskGeometry& w = job->workGeometry;
    const bool due = job->geometryRecompute != 0 || w.heads == 0 || w.sectors_per_track == 0;
    const DestinationRow* row = Destination_Row(destKind);
    if (row == NULL) return false;
    // A plug-in's output, and a writer without a rule of its own, take W as it is.
    if (row->writer == NULL || row->writer->geometry == NULL) {
        *out = w;
        *cylinderBased = 0;
        return true;
    }
    void* options = NULL;
    if (OptionRecords_Build(job, destKind, &options) != DISK_OK) return false;
    DiskGeometry g;
    uint8_t based = 0;
    const bool ok = row->writer->geometry(&w, due, options, &g, &based);
    OptionRecords_Free(options);
    if (!ok) return false;
    *out = g;
    *cylinderBased = based;
    return true;
}

bool OptionRules_StoreGeometry(ConversionJob* job)
{
    DiskGeometry g;
    uint8_t based = 0;
    if (!OptionRules_DestinationGeometry(job, job->destKind, &g, &based)) return false;
    job->destGeometry = g;
    job->finalGeometry = g;
    job->cylinderBased = based;
    return true;
}

int OptionRules_RoundToCylinders(ConversionJob* job, int32_t rounding, DiskGeometry* out)
{
    DiskGeometry g = job->destGeometry;
    const uint64_t t = Geometry_GetTotalSectors(&g);
    uint64_t rounded = t;
    const DiskWriterRow* writer = Destination_Writer(job->destKind);
    if (writer != NULL && writer->standardCylinders) {
        rounded = Geometry_RoundToCylinders(&g, rounding == 1 ? 1 : rounding == 2 ? -1 : 0);
    } else {
        const uint64_t c = (uint64_t)g.heads * g.sectors_per_track;
        if (c != 0 && rounding == 2) {
            rounded = t / c * c;
        } else if (c != 0 && rounding == 1 && t % c != 0) {
            if (!Math_AddU64(t / c * c, c, &rounded)) rounded = UINT64_MAX;
        }
    }
    Geometry_SetTotalSectors(&g, rounded == UINT64_MAX ? t : rounded);
    *out = g;
    if (rounded == 0) return CYLINDER_ZERO;
    if (rounded > OPTION_MAX_TOTAL_SECTORS) return CYLINDER_DOES_NOT_FIT;
    if (OptionRules_CheckFinal(job, job->destKind, &g) != 0) return CYLINDER_DOES_NOT_FIT;
    return CYLINDER_OK;
}
