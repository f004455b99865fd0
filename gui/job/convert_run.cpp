// The conversion run: destination dispatch, in-place trim, options records and file checks.
#include "gui/job/convert_run.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "disk/builtin_disks.h"
#include "disk/disk_open.h"
#include "disk/emulator_images.h"
#include "disk/plugin.h"
#include "disk/raw_writer.h"
#include "formats/bochs/bochs.h"
#include "formats/parallels/parallels.h"
#include "formats/parallels/parallels_bundle.h"
#include "formats/qcow/qcow.h"
#include "formats/qcow2/qcow2_maintain.h"
#include "formats/qcow2/qcow2_writer.h"
#include "formats/vdi/vdi.h"
#include "formats/vhd/vhd_fixed.h"
#include "formats/vhd/vhd_writer.h"
#include "formats/vhdx/vhdx_writer.h"
#include "formats/vmdk/vmdk.h"
#include "formats/vmdk/vmdk_create.h"
#include "formats/vmdk/vmdk_maintain.h"
#include "formats/in_place_image.h"
#include "formats/in_place_ops.h"
#include "foundation/in_place.h"
#include "foundation/in_place_files.h"
#include "foundation/refusal.h"
#include "foundation/io_failure.h"
#include "foundation/output_file.h"
#include "foundation/path.h"
#include "foundation/platform.h"
#include "foundation/text.h"
#include "gui/job/option_rules.h"
#include "gui/utility/utility_common.h"
#include "volume/used_map.h"

namespace {

const uint32_t kPluginMessageBytes = 256;

uint64_t CeilDiv(uint64_t a, uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// The job's destination path as terminated UTF-8 (FXString holds UTF-8 already).
std::string Utf8(const FXString& text) { return std::string(text.text(), (size_t)text.length()); }

PluginModule* DestinationModule(ConversionJob* job)
{
    PluginListEntry* entry = ConversionJob_DestPlugin(job);
    return entry != NULL ? entry->module : NULL;
}

}  // namespace

// ---- Progress ---------------------------------------------------------------------------------------

bool ConvertRun_ProgressAdapter(uint64_t done, uint64_t total, void* context)
{
    ConvertRunContext* c = (ConvertRunContext*)context;
    if (c == NULL || c->progress == NULL) return true;
    return c->progress(done, total, c->user);
}

bool ConvertRun_PartAdapter(SplitPartRequest* request, void* record)
{
    ConvertPartRecord* r = (ConvertPartRecord*)record;
    if (r == NULL || r->callback == NULL) return false;
    return r->callback(request, r->user);
}

namespace {

// The part callback for a record: the adapter, or NULL where the record holds no callback (the
// split writer and reader then refuse to go past the first part).
SplitPartCallback PartCallbackFor(const ConvertPartRecord& record)
{
    return record.callback != NULL ? ConvertRun_PartAdapter : NULL;
}

}  // namespace

// ---- Source handling ----------------------------------------------------------------------------------

void ConvertRun_ReleaseSource(ConversionJob* job)
{
    ConversionJob_ReleaseMap(job);
    ConversionJob_ReleaseSource(job);
}

bool ConvertRun_NeedsResize(const DiskGeometry* source, const DiskGeometry* final)
{
    return Geometry_GetTotalSectors(source) != Geometry_GetTotalSectors(final) ||
           source->heads != final->heads || source->sectors_per_track != final->sectors_per_track;
}

int ConvertRun_WrapSourceResized(DiskHandle** slot, const DiskGeometry* geometry)
{
    if (slot == NULL || *slot == NULL || geometry == NULL) return DISK_ERR_ARG;
    DiskHandle* view = Disk_Alloc();
    if (view == NULL) return DISK_ERR_NOMEM;
    Disk_Init(view);
    int rc = Disk_OpenResized(view, *slot, false, Geometry_GetTotalSectors(geometry));
    if (rc != DISK_OK) {
        Mem_Free(view);
        return rc;
    }
    ResizeDisk_SetHeadsAndSectors((ResizeView*)Disk_GetObject(view), geometry->heads,
                                  geometry->sectors_per_track);
    *slot = view;
    return DISK_OK;
}

void ConvertRun_UnwrapSource(DiskHandle** slot)
{
    if (slot == NULL || *slot == NULL || Disk_GetKind(*slot) != DISK_KIND_RESIZE) return;
    DiskHandle* view = *slot;
    DiskHandle* source = Disk_DetachResizeView(view);
    if (source == NULL) return;
    Mem_Free(view);
    *slot = source;
}

UsedSectorMap* ConvertRun_EffectiveMap(const ConversionJob* job)
{
    UsedSectorMap* map = job->volumeList;
    if (map == NULL || map->regionCount == 0) return NULL;
    return map;
}

int ConvertRun_ExtendMap(const UsedSectorMap* map, uint64_t total, UsedSectorMap* out)
{
    UsedMap_Init(out);
    if (map == NULL || map->regionCount == 0) return DISK_OK;
    const VolumeRegion& last = map->regions[map->regionCount - 1];
    const uint64_t end = last.first + last.count;
    if (total <= end) return DISK_OK;
    if (map->regionCount == UINT32_MAX) return DISK_ERR_NOMEM;
    uint64_t bytes = 0;
    if (!Math_MulU64((uint64_t)map->regionCount + 1, sizeof(VolumeRegion), &bytes) ||
        bytes > SIZE_MAX)
        return DISK_ERR_NOMEM;
    VolumeRegion* regions = (VolumeRegion*)Mem_Alloc((size_t)bytes);
    if (regions == NULL) return DISK_ERR_NOMEM;
    memcpy(regions, map->regions, sizeof(VolumeRegion) * map->regionCount);
    VolumeRegion_Init(&regions[map->regionCount]);
    regions[map->regionCount].first = end;
    regions[map->regionCount].count = total - end;
    regions[map->regionCount].kind = FS_KIND_GAP;
    out->bytesPerSector = map->bytesPerSector;
    out->regionCount = map->regionCount + 1;
    out->regions = regions;
    return DISK_OK;
}

void ConvertRun_ReleaseExtendedMap(UsedSectorMap* map)
{
    // The regions' driver objects belong to the map that was extended.
    Mem_Free(map->regions);
    UsedMap_Init(map);
}

// ---- Availability ----------------------------------------------------------------------------------------

bool ConvertRun_IsDestinationAvailable(int32_t destKind)
{
    return Destination_IsAvailable(destKind);
}

int ConvertRun_TrimKey(const ConversionJob* job, bool sourceEncrypted, const uint8_t** key)
{
    *key = NULL;
    if (!sourceEncrypted) return DISK_OK;
    if (!job->keySet) return DISK_ERR_PASSWORD;
    *key = job->encryptionKey;
    return DISK_OK;
}

// ---- File identities ------------------------------------------------------------------------------------

namespace {

void IdFromStat(const struct stat& st, ConvertRunFileId* id)
{
    id->device = (uint64_t)st.st_dev;
    id->inode = (uint64_t)st.st_ino;
    id->blockDevice = S_ISBLK(st.st_mode);
    id->rdev = (uint64_t)st.st_rdev;
}

void AddPath(const FXString& path, std::vector<ConvertRunFileId>* files)
{
    if (path.empty()) return;
    ConvertRunFileId id;
    if (ConvertRun_FileId(path.text(), &id)) files->push_back(id);
}

}  // namespace

bool ConvertRun_FileId(const char* path, ConvertRunFileId* id)
{
    struct stat st;
    if (path == NULL || path[0] == 0 || stat(path, &st) != 0) return false;
    IdFromStat(st, id);
    return true;
}

bool ConvertRun_SameFile(const ConvertRunFileId& a, const ConvertRunFileId& b)
{
    if (a.device == b.device && a.inode == b.inode) return true;
    return a.blockDevice && b.blockDevice && a.rdev == b.rdev;
}

void ConvertRun_SourceFiles(const ConversionJob* job, std::vector<ConvertRunFileId>* files)
{
    if (job->sourceKind == JOB_SOURCE_IMAGE || job->sourceKind == JOB_SOURCE_RAW_FILE)
        AddPath(job->sourcePath, files);
    if (job->sourceKind == JOB_SOURCE_DEVICE) AddPath(job->sourceDevice, files);
    // The open source disk holds every file it reads open: its extents, part files and parent
    // images, whatever the format. Nothing else of this program keeps a file open meanwhile.
    DIR* dir = opendir("/proc/self/fd");
    if (dir == NULL) return;
    const int own = dirfd(dir);
    while (struct dirent* entry = readdir(dir)) {
        char* end = NULL;
        long fd = strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != 0 || fd < 0 || fd == own) continue;
        struct stat st;
        if (fstat((int)fd, &st) != 0) continue;
        if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) continue;
        ConvertRunFileId id;
        IdFromStat(st, &id);
        files->push_back(id);
    }
    closedir(dir);
}

bool ConvertRun_DestinationLeft(const ConversionJob* job)
{
    if (job->destKind == DEST_PLUGIN) return true;
    if (job->destPath.empty()) return false;
    std::vector<std::string> files;
    Destination_Files(job, Utf8(job->destPath).c_str(), &files);
    for (const std::string& f : files) {
        struct stat st;
        if (lstat(f.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return true;
    }
    return false;
}

int ConvertRun_CheckDestination(const ConversionJob* job, const std::string& path,
                                std::string* which)
{
    std::vector<std::string> outputs;
    Destination_Files(job, path.c_str(), &outputs);
    std::vector<ConvertRunFileId> outputIds(outputs.size());
    std::vector<bool> exists(outputs.size());
    for (size_t i = 0; i < outputs.size(); ++i)
        exists[i] = ConvertRun_FileId(outputs[i].c_str(), &outputIds[i]);
    for (size_t i = 0; i < outputs.size(); ++i) {
        for (size_t j = 0; j < i; ++j) {
            bool same = outputs[i] == outputs[j] ||
                        (exists[i] && exists[j] && ConvertRun_SameFile(outputIds[i], outputIds[j]));
            if (same) {
                if (which) *which = outputs[i];
                return CONVERT_DEST_SELF_OVERLAP;
            }
        }
    }
    std::vector<ConvertRunFileId> sources;
    ConvertRun_SourceFiles(job, &sources);
    for (size_t i = 0; i < outputs.size(); ++i) {
        if (!exists[i]) continue;
        for (const ConvertRunFileId& s : sources) {
            if (ConvertRun_SameFile(outputIds[i], s)) {
                if (which) *which = outputs[i];
                return CONVERT_DEST_IS_SOURCE;
            }
        }
    }
    return CONVERT_DEST_OK;
}

// ---- Conversion ----------------------------------------------------------------------------------------

namespace {

int WriteDestination(ConversionJob* job, ConvertRunContext* context, const char* path,
                     DiskHandle* source, UsedSectorMap* map, uint64_t total)
{
    const DestinationRow* row = Destination_Row(job->destKind);
    if (row == NULL || row->write == NULL) return DISK_ERR_ARG;
    DestinationWrite write = {job,
                              path,
                              source,
                              map,
                              total,
                              ConvertRun_ProgressAdapter,
                              context,
                              PartCallbackFor(context->outputPart),
                              &context->outputPart};
    const int rc = row->write(write);
    if (job->destKind == DEST_PLUGIN && rc == DISK_ERR_PLUGIN) {
        PluginModule* module = DestinationModule(job);
        char text[kPluginMessageBytes];
        int encoding = -1;
        if (module != NULL && Plugin_FetchErrorMessage(module, text, sizeof text, &encoding) &&
            encoding == 0)
            context->pluginMessage = FXString(text);
    }
    return rc;
}

}  // namespace

namespace {

std::string ParentFolder(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool IsFolder(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The first sector in [first, first + count) that the source cannot read; `first` when every
// one reads (the failure came from elsewhere in that range).
uint64_t FirstUnreadableSector(DiskHandle* source, uint64_t first, uint64_t count,
                               uint32_t bytesPerSector)
{
    std::vector<uint8_t> sector(bytesPerSector);
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t offset = 0;
        if (!Math_MulU64(first + i, bytesPerSector, &offset)) break;
        if (Disk_Read(source, offset, bytesPerSector, sector.data()) != DISK_OK) return first + i;
    }
    return first;
}

// What the failed engine call of this thread left: which file operation failed and how, or
// which source range could not be read.
RunCause TakeCause(DiskHandle* source, const std::string& path)
{
    RunCause cause;
    const IoFailure failure = IoFailure_Get();
    switch (failure.kind) {
    case IO_FAILURE_CREATE:
        cause.kind = RUN_CAUSE_CREATE;
        cause.error = failure.error;
        cause.folderMissing = !IsFolder(ParentFolder(path));
        break;
    case IO_FAILURE_WRITE:
        cause.kind = RUN_CAUSE_WRITE;
        cause.error = failure.error;
        break;
    case IO_FAILURE_READ: {
        DiskGeometry g;
        memset(&g, 0, sizeof g);
        Disk_GetGeometry(source, &g);
        const uint32_t bps = g.bytes_per_sector != 0 ? g.bytes_per_sector : UI_SECTOR_BYTES;
        cause.kind = RUN_CAUSE_READ;
        const uint64_t first = failure.offset / bps;
        const uint64_t count = CeilDiv(failure.offset % bps + failure.length, bps);
        cause.sector = FirstUnreadableSector(source, first, count, bps);
        break;
    }
    default:
        break;
    }
    return cause;
}

}  // namespace

int ConvertRun_WriteImage(ConversionJob* job, ConvertRunContext* context)
{
    if (context->progressClock) *context->progressClock = 0;
    context->pluginMessage = FXString::null;
    context->cause = RunCause();
    context->sourceWrittenElsewhere = false;
    if (job->sourceDisk == NULL) return DISK_ERR_ARG;
    // A split-set source asks the page for each next part.
    if (Disk_GetKind(job->sourceDisk) == DISK_KIND_SPLIT)
        SplitDisk_SetPartRequestCallback((SplitDisk*)Disk_GetObject(job->sourceDisk),
                                         PartCallbackFor(context->sourcePart),
                                         &context->sourcePart);
    const std::string path = Utf8(job->destPath);
    // A plug-in destination names what the plug-in understands; where that is a file the source
    // reads, it is refused as any other destination.
    if (job->destKind == DEST_PLUGIN) {
        const FXString absolute = FXPath::absolute(job->destPath);
        if (ConvertRun_CheckDestination(job, Utf8(absolute), NULL) == CONVERT_DEST_IS_SOURCE)
            return DISK_ERR_ARG;
    } else if (ConvertRun_CheckDestination(job, path, NULL) != CONVERT_DEST_OK) {
        return DISK_ERR_ARG;
    }
    // The files this run creates, so that a failure can take them away again.
    std::vector<std::string> created;
    if (job->destKind != DEST_PLUGIN) {
        std::vector<std::string> outputs;
        Destination_Files(job, path.c_str(), &outputs);
        for (const std::string& f : outputs)
            if (!Os_PathExists(f.c_str())) created.push_back(f);
    }
    IoFailure_Clear();

    DiskGeometry source;
    memset(&source, 0, sizeof source);
    Disk_GetGeometry(job->sourceDisk, &source);
    DiskGeometry final = job->finalGeometry;
    // A disk the format cannot hold whole is refused, never cut to what it holds.
    uint64_t writtenTotal = 0;
    if (!Destination_WrittenTotal(job->destKind, &final, &writtenTotal)) return DISK_ERR_ARG;
    Geometry_SetTotalSectors(&final, writtenTotal);
    UsedSectorMap* map = ConvertRun_EffectiveMap(job);

    DiskHandle* slot = job->sourceDisk;
    bool wrapped = false;
    UsedSectorMap extended;
    UsedMap_Init(&extended);
    if (ConvertRun_NeedsResize(&source, &final)) {
        int rc = ConvertRun_WrapSourceResized(&slot, &final);
        if (rc != DISK_OK) return rc;
        wrapped = true;
        // Writers ask the map about every sector they write, also those the view adds.
        if (map != NULL) {
            rc = ConvertRun_ExtendMap(map, Geometry_GetTotalSectors(&final), &extended);
            if (rc != DISK_OK) {
                ConvertRun_UnwrapSource(&slot);
                return rc;
            }
            if (extended.regions != NULL) map = &extended;
        }
    }
    // Another program (a running virtual machine) writing the source meanwhile may leave a copy
    // of no one state: the end says so.
    context->sourceWrittenElsewhere = InPlace_WrittenElsewhere(job->sourceDisk);
    int rc =
        WriteDestination(job, context, path.c_str(), slot, map, Geometry_GetTotalSectors(&final));
    context->sourceWrittenElsewhere =
        context->sourceWrittenElsewhere || InPlace_WrittenElsewhere(job->sourceDisk);
    if (rc != DISK_OK && rc != DISK_CANCELLED) {
        context->cause = TakeCause(slot, path);
        // A writer lays out only so many tables: with small clusters a large disk does not
        // fit, and the cause is said as such.
        uint64_t largest = 0;
        if (context->cause.kind == RUN_CAUSE_NONE &&
            Destination_LayoutLimit(job, &final, &largest) != 0) {
            context->cause.kind = RUN_CAUSE_QCOW2_CLUSTERS;
            context->cause.limit = largest;
        }
        // A half-written image may well read as a whole one: it must not stay behind.
        for (const std::string& f : created) Os_RemoveFile(f.c_str());
    }
    if (wrapped) ConvertRun_UnwrapSource(&slot);
    ConvertRun_ReleaseExtendedMap(&extended);
    return rc;
}

// ---- Trim ------------------------------------------------------------------------------------------------

namespace {

void ReleaseTrimSource(void* user) { ConvertRun_ReleaseSource((ConversionJob*)user); }

// The "_del" question between the trim's work and its commit: asked through the context when a
// file the commit replaces has an earlier backup.
bool TrimBackupAnswer(const char* const* replaced, uint32_t count, bool* replace, void* user)
{
    ConvertRunContext* context = (ConvertRunContext*)user;
    *replace = false;
    std::string backup;
    if (!Utility_ExistingBackup(std::vector<std::string>(replaced, replaced + count), &backup))
        return true;
    if (context->askBackup != NULL && context->askBackup(backup.c_str(), context->askBackupUser)) {
        *replace = true;
        return true;
    }
    context->keptBackup = backup.c_str();
    return false;
}

int TrimInPlaceRun(ConversionJob* job, ConvertRunContext* context)
{
    if (context->progressClock) *context->progressClock = 0;
    context->pluginMessage = FXString::null;
    if (job->sourceDisk == NULL || !InPlaceOps_CanCompact(Disk_GetKind(job->sourceDisk)))
        return DISK_ERR_ARG;
    // An encrypted qcow2 source is refused without its key before anything is locked or written.
    const uint8_t* key = NULL;
    if (Disk_GetKind(job->sourceDisk) == DISK_KIND_QCOW2) {
        const Qcow2Image* image = (const Qcow2Image*)Disk_GetObject(job->sourceDisk);
        const int refused =
            ConvertRun_TrimKey(job, image != NULL && Qcow2_IsAesEncrypted(image), &key);
        if (refused != DISK_OK) return refused;
    }
    const std::string path = Utf8(job->sourcePath);
    InPlaceCompaction compaction;
    compaction.path = path.c_str();
    compaction.source = job->sourceDisk;
    compaction.map = ConvertRun_EffectiveMap(job);
    compaction.preallocate = job->trimOption != 0;
    compaction.key = key;
    compaction.progress = ConvertRun_ProgressAdapter;
    compaction.progressUser = context;
    compaction.releaseSource = ReleaseTrimSource;
    compaction.releaseUser = job;
    InPlaceJob operation;
    const int ready = InPlaceOps_Compaction(&compaction, &operation);
    if (ready != DISK_OK) return ready;
    // The replaced files are kept as backups; an earlier backup goes only with the user's leave.
    InPlaceCaller caller;
    caller.run = NULL;  // this is the run's worker already, with its own progress
    caller.askBackup = TrimBackupAnswer;
    caller.user = context;
    return InPlace_Run(&operation, &caller);
}

}  // namespace

bool ConvertRun_IsTrimAvailable(DiskKind kind) { return InPlaceOps_CanCompact(kind); }

int ConvertRun_TrimInPlace(ConversionJob* job, ConvertRunContext* context)
{
    // One in-place operation owns the source's files from the compaction's first read to the
    // end of its commit, and takes with it whatever of its own it left.
    context->inUseReason = NULL;
    context->refusedReason = NULL;
    context->keptBackup = FXString::null;
    Refusal_Clear();
    const int rc = TrimInPlaceRun(job, context);
    if (rc == DISK_ERR_IN_USE) context->inUseReason = InPlace_InUseReason();
    if (rc == DISK_ERR_REFUSED) context->refusedReason = Refusal_Get();
    // The files a kept-leftovers note names go with it (taking the note forgets them).
    context->leftovers = rc == DISK_OK ? FXString(InPlace_UnprovenLeftovers()) : FXString::null;
    context->note = rc == DISK_OK ? InPlace_TakeNote() : IN_PLACE_NOTE_NONE;
    return rc;
}
