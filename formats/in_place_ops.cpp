#include "formats/in_place_ops.h"

#include <cstring>
#include <string>

#include "disk/disk_open.h"
#include "formats/parallels/parallels.h"
#include "formats/parallels/parallels_bundle.h"
#include "formats/qcow2/qcow2_maintain.h"
#include "formats/vdi/vdi.h"
#include "formats/vhd/vhd_writer.h"
#include "formats/vhdx/vhdx_writer.h"
#include "foundation/path.h"
#include "foundation/platform.h"
#include "foundation/result_codes.h"
#include "volume/used_map.h"

namespace {

// ---- Compaction ----

typedef int (*CompactFn)(InPlaceOp* op, InPlaceCompaction* c, ProgressCallback progress,
                         void* user);
typedef int (*CommitFn)(InPlaceCompaction* c, TextView suffix, uint32_t flags);
typedef void (*DiscardFn)(InPlaceCompaction* c);

struct CompactRow {
    DiskKind kind;
    CompactFn compact;
    CommitFn commit;
    DiscardFn discard;
};

template <int (*Compact)(InPlaceOp*, const char*, const DiskHandle*, UsedSectorMap*, OutputFile*,
                         bool, ProgressCallback, void*)>
int CompactFile(InPlaceOp* op, InPlaceCompaction* c, ProgressCallback progress, void* user)
{
    return Compact(op, c->path, c->source, c->map, &c->file, c->preallocate, progress, user);
}
int CompactQcow2(InPlaceOp* op, InPlaceCompaction* c, ProgressCallback progress, void* user)
{
    return Qcow2_Compact(op, c->path, c->source, c->map, &c->file, c->preallocate, progress, user,
                         c->key);
}
int CompactVmdk(InPlaceOp* op, InPlaceCompaction* c, ProgressCallback progress, void* user)
{
    return Vmdk_Compact(op, c->source, c->map, &c->set, c->preallocate, progress, user);
}
int CompactBundle(InPlaceOp* op, InPlaceCompaction* c, ProgressCallback progress, void* user)
{
    return ParallelsBundle_Compact(op, c->path, c->source, c->map, &c->list, c->preallocate,
                                   progress, user);
}

template <int (*Commit)(OutputFile*, TextView, uint32_t)>
int CommitFile(InPlaceCompaction* c, TextView suffix, uint32_t flags)
{
    return Commit(&c->file, suffix, flags);
}
int CommitVhd(OutputFile* o, TextView suffix, uint32_t flags)
{
    return Vhd_CommitCompact(o, suffix, flags, false);
}
int CommitVmdk(InPlaceCompaction* c, TextView suffix, uint32_t flags)
{
    return Vmdk_CommitCompact(&c->set, suffix, flags);
}
int CommitBundle(InPlaceCompaction* c, TextView suffix, uint32_t flags)
{
    return ParallelsBundle_CommitCompact(&c->list, suffix, flags);
}

template <int (*Discard)(OutputFile*)>
void DiscardFile(InPlaceCompaction* c)
{
    Discard(&c->file);
}
void DiscardVmdk(InPlaceCompaction* c) { Vmdk_DiscardCompact(&c->set); }
void DiscardBundle(InPlaceCompaction* c) { ParallelsBundle_DiscardCompact(&c->list); }

const CompactRow kCompactRows[] = {
    {DISK_KIND_VMDK, CompactVmdk, CommitVmdk, DiscardVmdk},
    {DISK_KIND_VHD, CompactFile<Vhd_Compact>, CommitFile<CommitVhd>,
     DiscardFile<Vhd_DiscardCompact>},
    {DISK_KIND_VHDX, CompactFile<Vhdx_Compact>, CommitFile<Vhdx_CommitCompact>,
     DiscardFile<Vhdx_DiscardCompact>},
    {DISK_KIND_QCOW2, CompactQcow2, CommitFile<Qcow2_CommitCompact>,
     DiscardFile<Qcow2_DiscardCompact>},
    {DISK_KIND_VDI, CompactFile<Vdi_Compact>, CommitFile<Vdi_CommitCompact>,
     DiscardFile<Vdi_DiscardCompact>},
    {DISK_KIND_PARALLELS, CompactFile<Parallels_Compact>, CommitFile<Parallels_CommitCompact>,
     DiscardFile<Parallels_DiscardCompact>},
    {DISK_KIND_PARALLELS_BUNDLE, CompactBundle, CommitBundle, DiscardBundle},
};

const CompactRow* RowOf(DiskKind kind)
{
    for (const CompactRow& row : kCompactRows)
        if (row.kind == kind) return &row;
    return nullptr;
}

int CompactionWork(InPlaceOp* op, void* user, InPlaceProgressFn progress, void* progressUser)
{
    InPlaceCompaction* c = static_cast<InPlaceCompaction*>(user);
    const CompactRow* row = static_cast<const CompactRow*>(c->row);
    c->written = true;
    const int rc = c->progress != nullptr ? row->compact(op, c, c->progress, c->progressUser)
                                          : row->compact(op, c, progress, progressUser);
    // The image's files are closed before anything takes their names.
    if (c->releaseSource != nullptr)
        c->releaseSource(c->releaseUser);
    else
        Disk_Close(c->source);
    return rc;
}

int CompactionCommit(InPlaceOp*, void* user, uint32_t flags)
{
    InPlaceCompaction* c = static_cast<InPlaceCompaction*>(user);
    const CompactRow* row = static_cast<const CompactRow*>(c->row);
    const int rc = row->commit(c, Path_DeleteSuffix(TEXT_ENC_UTF8), flags);
    // The image kept its names; the new files must not linger beside it.
    if (rc != DISK_OK) row->discard(c);
    return rc;
}

// The files the commit replaces, as the work's output records name them: the image's file, a
// VMDK image's descriptor and extents, a bundle's files.
void SinkEntry(const OutputEntry& entry, InPlacePathSink sink, void* sinkUser)
{
    const std::string name(reinterpret_cast<const char*>(entry.finalPath.data),
                           entry.finalPath.length);
    sink(name.c_str(), sinkUser);
}
void CompactionReplaced(void* user, InPlacePathSink sink, void* sinkUser)
{
    InPlaceCompaction* c = static_cast<InPlaceCompaction*>(user);
    if (c->file.armed) SinkEntry(c->file.entry, sink, sinkUser);
    if (c->set.descriptor.armed) SinkEntry(c->set.descriptor.entry, sink, sinkUser);
    for (uint32_t i = 0; i < c->set.extents.count; ++i)
        SinkEntry(c->set.extents.entries[i], sink, sinkUser);
    for (uint32_t i = 0; i < c->list.count; ++i) SinkEntry(c->list.entries[i], sink, sinkUser);
}

void CompactionRollback(InPlaceOp*, void* user)
{
    InPlaceCompaction* c = static_cast<InPlaceCompaction*>(user);
    if (c->written) static_cast<const CompactRow*>(c->row)->discard(c);
}

// ---- Rewrites ----

int RewriteWork(InPlaceOp* op, void* user, InPlaceProgressFn progress, void* progressUser)
{
    InPlaceRewrite* w = static_cast<InPlaceRewrite*>(user);
    DiskHandle disk;
    Disk_Init(&disk);
    int r = Disk_OpenEx(&disk, w->path, false, 1, nullptr);
    const DiskKind wanted = w->kind == IN_PLACE_VHD_EXPAND ? DISK_KIND_VHD : DISK_KIND_VMDK;
    if (r == DISK_OK && Disk_GetKind(&disk) != wanted) r = DISK_ERR_ARG;
    UsedSectorMap* map = nullptr;
    if (r == DISK_OK && w->kind == IN_PLACE_VMDK_REWRITE && w->useMap) {
        map = static_cast<UsedSectorMap*>(Mem_Alloc(sizeof(UsedSectorMap)));
        if (map == nullptr) {
            r = DISK_ERR_NOMEM;
        } else {
            UsedMap_Init(map);
            r = UsedMap_BuildFromPartitions(map, &disk);
        }
    }
    if (r == DISK_OK) {
        switch (w->kind) {
        case IN_PLACE_VMDK_REWRITE:
            r = Vmdk_RewriteWithoutFreeSpace(op, w->path, &disk, map, &w->set, w->compress,
                                             progress, progressUser);
            break;
        case IN_PLACE_VMDK_EXPAND:
            r = Vmdk_ExpandCapacity(op, w->path, &disk, nullptr, &w->set, w->newSectors, progress,
                                    progressUser);
            break;
        default:
            r = w->newSectors > UINT32_MAX
                    ? DISK_ERR_ARG
                    : Vhd_ExpandCapacity(op, w->path, &disk, nullptr, &w->output,
                                         static_cast<uint32_t>(w->newSectors), progress,
                                         progressUser);
            break;
        }
    }
    if (map != nullptr) {
        UsedMap_Destroy(map);
        Mem_Free(map);
    }
    Disk_Close(&disk);
    return r;
}

void RewriteReplaced(void* user, InPlacePathSink sink, void* sinkUser)
{
    InPlaceRewrite* w = static_cast<InPlaceRewrite*>(user);
    if (w->kind == IN_PLACE_VHD_EXPAND) {
        sink(w->path, sinkUser);
        return;
    }
    // Each file of the set is kept under its name + "_del".
    auto name = [](const OutputFile& f) {
        return std::string(reinterpret_cast<const char*>(f.entry.finalPath.data),
                           f.entry.finalPath.length);
    };
    if (w->set.descriptor.armed) sink(name(w->set.descriptor).c_str(), sinkUser);
    for (uint32_t i = 0; i < w->set.extents.count; ++i)
        if (w->set.extents.files[i].armed) sink(name(w->set.extents.files[i]).c_str(), sinkUser);
}

// The image is closed: its files are swapped as one, the old ones kept under "_del".
int RewriteCommit(InPlaceOp*, void* user, uint32_t flags)
{
    InPlaceRewrite* w = static_cast<InPlaceRewrite*>(user);
    const TextView suffix = Path_DeleteSuffix(TEXT_ENC_UTF8);
    if (w->kind != IN_PLACE_VHD_EXPAND) return Vmdk_CommitTempFileSet(&w->set, suffix, flags);
    const int rc = OutputFile_Commit(&w->output, suffix, flags);
    // The image kept its name; the new file must not linger beside it.
    if (rc != DISK_OK) OutputFile_Rollback(&w->output);
    return rc;
}

void RewriteRollback(InPlaceOp*, void* user)
{
    InPlaceRewrite* w = static_cast<InPlaceRewrite*>(user);
    if (w->kind == IN_PLACE_VHD_EXPAND)
        OutputFile_Rollback(&w->output);
    else
        Vmdk_DiscardTempFileSet(&w->set);
}

}  // namespace

bool InPlaceOps_CanCompact(DiskKind kind) { return RowOf(kind) != nullptr; }

int InPlaceOps_Compaction(InPlaceCompaction* compaction, InPlaceJob* job)
{
    const CompactRow* row =
        compaction->source != nullptr ? RowOf(Disk_GetKind(compaction->source)) : nullptr;
    if (row == nullptr) return DISK_ERR_ARG;
    compaction->row = row;
    OutputFile_Init(&compaction->file);
    Vmdk_InitCompactSet(&compaction->set);
    OutputList_Init(&compaction->list);
    compaction->written = false;
    job->path = compaction->path;
    job->readOnly = false;
    job->work = CompactionWork;
    job->replaced = CompactionReplaced;
    job->commit = CompactionCommit;
    job->rollback = CompactionRollback;
    job->user = compaction;
    return DISK_OK;
}

void InPlaceOps_Rewrite(InPlaceRewrite* rewrite, InPlaceJob* job)
{
    Vmdk_InitTempFileSet(&rewrite->set);
    OutputFile_Init(&rewrite->output);
    job->path = rewrite->path;
    job->readOnly = false;
    job->work = RewriteWork;
    job->replaced = RewriteReplaced;
    job->commit = RewriteCommit;
    job->rollback = RewriteRollback;
    job->user = rewrite;
}
