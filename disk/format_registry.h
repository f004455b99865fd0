// One row per disk kind, and the registry that fills the operation tables and the probe order
// from the rows.
//
// Each format describes itself in one DiskFormatRow beside its own code: its operations, whether
// probing tries it, how its files are marked, which file name extensions name it, and which
// files an open image of it reads (what an in-place operation locks and checks). The list
// of every row (DiskFormatRows_List) lives outside the disk core, so that the core includes no
// format; the registry reads it the first time a table or the probe order is asked for, so that
// nothing depends on the order in which globals of different files are initialised.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "disk/disk.h"
#include "disk/disk_open.h"
#include "disk/disk_source.h"
#include "disk/split_disk.h"

enum : uint32_t {
    // Bytes of the start and of the end of a file that the marks are tested on.
    DISK_MARK_BYTES = 512,
    // File name extensions a row may claim.
    DISK_ROW_EXTENSIONS = 5
};

// The first and last bytes of a file, taken once for every mark test of one probe.
struct DiskFileMarks {
    const uint8_t* head;  // the file's first `length` bytes
    const uint8_t* tail;  // the file's last `length` bytes
    uint32_t length;      // the file's size, at most DISK_MARK_BYTES
    const char* path;     // the file's path (UTF-8), or NULL
};

// Whether the file carries the kind's own signature. Probing goes on past a kind that refuses a
// file; when the file carries that kind's mark, the refusal stands for a damaged image of that
// kind instead of a file that nothing recognises.
typedef bool (*DiskCarriesMarkFn)(const DiskFileMarks* marks);

// Appends to `files` every file (UTF-8 path) that a write at `path` of a disk with the given
// geometry makes with the writer's options record (the writer's own type; NULL where it takes
// none or none could be made, which names what the writer always makes). The check that the
// destination is not the source, the question before files are replaced and the removal of what
// a failed write left behind all ask this, so it names exactly the files the writer creates,
// directories last.
typedef void (*DiskWriteFilesFn)(const char* path, const DiskGeometry* geometry,
                                 const void* options, std::vector<std::string>* files);

// 0 when the writer can hold a disk of that geometry, non-zero when it refuses it.
typedef int (*DiskWriteCheckFn)(const DiskGeometry* geometry);

// 0 when the writer can write a disk of that final geometry with its options record (the
// writer's own type), non-zero when the options refuse it (an extent layout the disk cannot
// take, clusters too small for the size, a size limit of one adapter). The option page and the
// cylinder rounding ask it beside the geometry check; the writer applies the same rules.
typedef int (*DiskWriteRulesFn)(const DiskGeometry* geometry, const void* options);

// The geometry the writer proposes for a disk whose working geometry is `work`: heads and
// sectors per track by the format's rule, recomputed when `recompute` is set (else the format
// may keep work's), the total and bytes per sector work's unless the format fixes them;
// *cylinderBased is set when the format holds whole cylinders only. False (nothing stored) when
// no geometry can be given (a byte size beyond 64 bits).
typedef bool (*DiskWriteGeometryFn)(const DiskGeometry* work, bool recompute, const void* options,
                                    DiskGeometry* out, uint8_t* cylinderBased);

// What a write gets besides the writer's options record: the destination path (UTF-8), the
// source presenting the final geometry with its total of sectors, the used-sector map (NULL:
// every sector counts), the progress callback with its user value, and the question for the name of each output part of
// a split set (NULL: none asked).
struct DiskWriteArgs {
    const char* path;
    DiskHandle* source;
    uint64_t total;
    UsedSectorMap* map;
    ProgressCallback progress;
    void* user;
    SplitPartCallback partCallback;
    void* partUser;
};

// The total of sectors the writer writes for a disk of the final geometry `geometry`; false when
// the format cannot hold the whole disk (the run then refuses it, never cuts it short).
typedef bool (*DiskWriteTotalFn)(const DiskGeometry* geometry, uint64_t* total);

// 0 when the layout the options record (the writer's own type) asks for can hold a disk of the
// geometry; non-zero when it cannot, with *largestGiB the largest disk in GiB that layout holds
// (0 when none can be told). A failed write names this as its cause.
typedef int (*DiskWriteLayoutFn)(const DiskGeometry* geometry, const void* options,
                                 uint64_t* largestGiB);

// Whether, with the options record (the writer's own type), the destination path names a list
// of the files to write that the user made (a descriptor naming a split set's parts), which the
// write reads instead of replacing it.
typedef bool (*DiskWritePathListsFn)(const void* options);

// Writes the source in the format with the writer's options record (NULL only for a writer
// that takes none); a result code of the engine.
typedef int (*DiskCreateFn)(const DiskWriteArgs* args, const void* options);

// What a format's writer offers: its options record, the rules its options and the geometry
// obey, the one create call and the files it makes.
struct DiskWriterRow {
    const char* name;              // short name, for diagnostics
    DiskWriteFilesFn files;        // the files a write makes
    DiskWriteCheckFn check;        // the geometries it holds
    DiskCreateFn create;           // the write
    DiskWriteRulesFn rules;        // NULL: its options add no rule to the geometry check
    DiskWriteGeometryFn geometry;  // NULL: the working geometry as it is, not cylinder based
    // What the wizard asks of the format before its options are chosen:
    bool ownChs;              // it computes its own heads and sectors per track: none are typed
    bool standardCylinders;   // its whole cylinders are those of the standard CHS rule
                              // (Geometry_IsCylinderAligned, Geometry_RoundToCylinders), not
                              // total % (heads x sectors per track)
    uint32_t onlySectorSize;  // the one sector size in bytes it holds; 0: any
    // NULL: `check` alone tells the geometries it holds; else they also depend on its options
    // record (a size limit of one adapter), and this tells them, `check` included.
    DiskWriteRulesFn limits;
    // NULL: it writes the final geometry's whole total.
    DiskWriteTotalFn total;
    // NULL: its options ask for no layout with a size limit of its own.
    DiskWriteLayoutFn layout;
    // The write makes a directory at its path (a bundle); a folder at the path of any other
    // writer is no file it could write.
    bool directory;
    // NULL: the path is always a file the write makes.
    DiskWritePathListsFn pathLists;
};

// What an open image reads: every file of its own and every parent image below it. A row's
// files operation tells them to the sink, its own files first (the file that holds the parts
// rewritten in place, when the kind has such, first of all), then its parents.
class DiskFileSink {
public:
    // A file of the image that it reads through `stream` (whose device and inode are the
    // file's), or NULL when it holds no stream of the file open. An empty path names nothing.
    virtual void File(const char* path, const ByteStream* stream) = 0;
    // A file the image read and closed (a descriptor), with its device and inode when the image
    // took them as it read it (`known`).
    virtual void ReadFile(const char* path, bool known, uint64_t device, uint64_t inode) = 0;
    // A parent image that the image reads (of any kind); NULL objects name nothing.
    virtual void Parent(DiskKind kind, const void* object) = 0;

protected:
    ~DiskFileSink() = default;
};

// Tells the sink the files and the parents of an open object of the row's kind.
typedef void (*DiskFilesFn)(const void* object, DiskFileSink* sink);

// Whether the parts of an open image that operations rewrite in place, without making a new
// file (a VMDK descriptor, the place of a qcow2 backing name), still read in `fresh` as the open
// image read them. `fresh` reads, afresh, the first file the row's files operation names.
// DISK_OK with *same set, or DISK_ERR_NOMEM.
typedef int (*DiskSamePartsFn)(const void* object, ByteStream* fresh, bool* same);

// Passes to the sink the full path of every file that a descriptor of the kind at `path` names
// (a VMDK descriptor's extents, a bundle descriptor's data files); nothing for a file that is no
// descriptor of the kind. The file's bytes are untrusted.
typedef void (*DiskNamedFilesFn)(const char* path, void (*sink)(const char* path, void* sinkUser),
                                 void* sinkUser);

// A parent held as a disk handle, or as a disk source (a disk handle it borrows or owns, or a
// resizing view over one, which the walk passes through as a level of its own), for a row's
// files operation.
void DiskFiles_Parent(DiskFileSink* sink, const DiskHandle* parent);
void DiskFiles_ParentSource(DiskFileSink* sink, const DiskSource* parent);
// Tells the sink the files and parents of an open object of a kind: what its row's files
// operation names. Built-in kinds without a row: a resizing view names the disk it presents as
// its parent, a split set its descriptor and parts (SplitDisk_ListFiles). Nothing for a kind
// that names no files or a NULL object.
void DiskFiles_List(DiskKind kind, const void* object, DiskFileSink* sink);
// A copy (Mem_Alloc) of the path an open object keeps to name a file of its own; NULL when out
// of memory.
char* DiskFiles_CopyPath(const char* path);

struct DiskFormatRow {
    DiskKind kind;     // 0..22 fills the kind's table slots; a negative kind only takes part in
                       // probing and names its files (its other operations are the core's
                       // built-in dispatch)
    const char* name;  // short name, for diagnostics
    DiskOpenFn open;   // default opener (DiskOpenTable); NULL for a negative kind
    DiskOpenWithHandlerFn openWithHandler;  // caller's opener, used by probing
    DiskCloseFn close;
    DiskGeometryFn geometry;
    DiskReadFn read;
    DiskRangeEmptyFn rangeEmpty;
    DiskCanCompactFn canCompact;              // NULL: never compacted
    DiskHasParentFn hasParent;                // NULL: never layered
    DiskRangeUnallocatedFn rangeUnallocated;  // NULL: no per-layer query
    bool probed;       // tried by probing; false: reached only through its extensions
    bool keyed;        // may answer DISK_ERR_PASSWORD: an encrypted image opened without a key
    bool directories;  // a directory names an image of the kind
    DiskCarriesMarkFn carriesMark;  // NULL: the kind's files carry no mark of their own
    // Extensions (the text after the last "." of the file name, compared without regard to
    // ASCII case) whose files try the kind first; unused entries NULL.
    const char* extensions[DISK_ROW_EXTENSIONS];
    // Where the layer keeps its sectors (DiskLocateTable); NULL: the known-zero query asks only
    // whether a parentless image leaves the range unstored.
    DiskLocateFn locate;
    const DiskWriterRow* writer;  // NULL: the kind is never written
    DiskFilesFn files;            // NULL: the kind names no files (nothing to lock or check)
    DiskSamePartsFn sameParts;    // NULL: nothing of it is rewritten in place
    DiskNamedFilesFn namedFiles;  // NULL: no file of the kind names other files
};

// Every row, in probe order: the kinds that probing tries are tried in the order of this list,
// and the kinds that share an extension are tried in this order too. Defined once outside the
// disk core (formats/format_rows.cpp).
const DiskFormatRow* const* DiskFormatRows_List(uint32_t* count);

// The row of a kind, or NULL when no row has that kind.
const DiskFormatRow* DiskRegistry_Row(DiskKind kind);
// The rows that probing tries, in order.
const DiskFormatRow* const* DiskRegistry_ProbeOrder(uint32_t* count);
// The rows that claim an extension, in probe-list order; at most `max` are stored, the number
// found is returned. NULL or an empty extension claims none.
uint32_t DiskRegistry_ExtensionRows(const char* extension, const DiskFormatRow** out, uint32_t max);

// ---- Helpers for the rows ------------------------------------------------------------------
// The caller's-opener entry of a kind whose open takes neither a parent mode nor an
// open-progress record.
template <int (*Open)(DiskHandle*, const FileOpener*, const char*, bool)>
int DiskOpenWithoutParent(DiskHandle* handle, const FileOpener* opener, const char* path,
                          bool readOnly, int, void*)
{
    return Open(handle, opener, path, readOnly);
}

// The files of a writer that makes the output path alone.
void DiskWrite_OneFile(const char* path, const DiskGeometry* geometry, const void* options,
                       std::vector<std::string>* files);

// The byte size of a geometry's total, false beyond 64 bits.
bool DiskWrite_ByteSize(const DiskGeometry* geometry, uint64_t* bytes);
// Work with the heads and sectors per track of the standard CHS rule for its byte size
// (Geometry_StandardChs) when `recompute`, else work as it is. Rows whose disk is whole
// cylinders of it take the first, rows that merely propose it the second.
bool DiskWrite_ChsCylinders(const DiskGeometry* work, bool recompute, const void* options,
                            DiskGeometry* out, uint8_t* cylinderBased);
bool DiskWrite_ChsProposed(const DiskGeometry* work, bool recompute, const void* options,
                           DiskGeometry* out, uint8_t* cylinderBased);

// The create of a writer whose call takes its options record as it is.
template <class Options, int (*Create)(const char*, const DiskHandle*, UsedSectorMap*,
                                       ProgressCallback, void*, const Options*)>
int DiskCreateWithRecord(const DiskWriteArgs* a, const void* options)
{
    if (options == nullptr) return DISK_ERR_ARG;
    return Create(a->path, a->source, a->map, a->progress, a->user,
                  static_cast<const Options*>(options));
}

// A geometry rule that always takes the format's default for the disk's byte size.
template <int (*Default)(uint64_t byteSize, DiskGeometry* out)>
bool DiskWrite_DefaultGeometry(const DiskGeometry* work, bool, const void*, DiskGeometry* out,
                               uint8_t* cylinderBased)
{
    uint64_t bytes = 0;
    if (!DiskWrite_ByteSize(work, &bytes)) return false;
    *out = *work;
    Default(bytes, out);
    *cylinderBased = 0;
    return true;
}

// A geometry rule for formats that store none of their own: when recomputed, the usual 16 heads
// of 63 sectors, the total kept; Based: whether the format holds whole cylinders only.
template <uint8_t Based>
bool DiskWrite_UsualGeometry(const DiskGeometry* work, bool recompute, const void*,
                             DiskGeometry* out, uint8_t* cylinderBased)
{
    *out = *work;
    if (recompute) {
        out->heads = 16;
        out->sectors_per_track = 63;
    }
    *cylinderBased = Based;
    return true;
}

// The buffer starts with the n bytes of `text`.
bool DiskMarks_StartsWith(const uint8_t* bytes, uint32_t length, const char* text, uint32_t n);
