// Disk handles, disk kinds and the dispatch of the five disk operations.
//
// Every disk the engine reads is reached through a DiskHandle {kind, object}. Kinds 0..22 select
// a format handler through eight operation tables indexed by kind; negative kinds select the
// built-in disks through fixed switches. A dispatch on a handle without an object (a fresh or
// closed handle, or the "password needed" state) never runs a kind's code: it answers
// DISK_ERR_ARG or leaves its output untouched.
#pragma once

#include <cstdint>

#include "foundation/result_codes.h"

struct UsedSectorMap;
struct ByteStream;

// ---- Kinds ------------------------------------------------------------------
typedef int32_t DiskKind;
enum : int32_t {
    DISK_KIND_VMDK = 0,
    DISK_KIND_COWD3 = 1,
    DISK_KIND_COWD3_CHILD = 2,
    DISK_KIND_COWD1 = 3,
    DISK_KIND_COWD1_CHILD = 4,
    DISK_KIND_VHDX = 5,
    DISK_KIND_VHD = 6,
    DISK_KIND_VHD_FIXED = 7,
    DISK_KIND_PARALLELS = 8,
    DISK_KIND_PARALLELS_BUNDLE = 9,
    DISK_KIND_BOCHS_REDOLOG = 10,
    DISK_KIND_BOCHS_SPARSE = 11,
    DISK_KIND_QCOW = 12,
    DISK_KIND_QCOW2 = 13,
    DISK_KIND_VDI = 14,
    // 15 is an empty slot in every table and is never stored in a handle.
    DISK_KIND_HDI = 16,
    DISK_KIND_THD = 17,
    DISK_KIND_NHD = 18,
    DISK_KIND_VHD100 = 19,
    DISK_KIND_PC98E = 20,
    DISK_KIND_HDIM = 21,
    DISK_KIND_UNZ = 22,
    DISK_KIND_NONE = 23,

    // Built-in disks (-4 and -8 are not used).
    DISK_KIND_RAW = -1,
    DISK_KIND_OVERLAY = -2,
    DISK_KIND_SPLIT = -3,
    DISK_KIND_RESIZE = -5,
    DISK_KIND_ZERO = -6,
    DISK_KIND_DEVICE = -7,
    DISK_KIND_PLUGIN = -9
};

// Number of slots of every operation table (kinds 0..23).
enum : uint32_t { DISK_TABLE_SLOTS = 24 };

// ---- Handle -----------------------------------------------------------------
struct DiskHandle {
    DiskKind kind;
    void* object;  // the kind's own object, owned by the handle; NULL when nothing is open
};

// ---- Geometry ---------------------------------------------------------------
// Copied by value. Exactly one of the two counts carries the total: sectors32 when the total
// fits 32 bits, else sectors64 with sectors32 = 0. Read the total only through
// Geometry_GetTotalSectors.
struct DiskGeometry {
    uint32_t sectors32;
    uint32_t heads;
    uint32_t sectors_per_track;
    uint32_t bytes_per_sector;
    uint64_t sectors64;
};

uint64_t Geometry_GetTotalSectors(const DiskGeometry* g);
void Geometry_SetTotalSectors(DiskGeometry* g, uint64_t n);
// Total below 2^32.
bool Geometry_FitsIn32Bits(const DiskGeometry* g);
// The byte size (total x bytes per sector) fits 63 bits; false for 0 bytes per sector.
bool Geometry_ByteSizeFitsInt64(const DiskGeometry* g);
// offset + length <= total x bytes per sector, computed without wrapping.
bool Geometry_IsByteRangeInside(uint64_t offset, uint32_t length, const DiskGeometry* g);
// first + count <= total, computed without wrapping.
bool Geometry_IsSectorRangeInside(uint64_t first, uint32_t count, const DiskGeometry* g);
// The system-wide CHS rule for a new disk of `byteSize` bytes: total = ceil(byteSize / 512),
// 512-byte sectors; above 66059279 sectors 16 heads of 255 sectors, else 17 sectors per track
// with 4..16 heads where they reach 1024 cylinders, else 16 heads of 31 (or, from 16384
// cylinders on, 63) sectors.
void Geometry_StandardChs(uint64_t byteSize, DiskGeometry* out);

// ---- Progress -----------------------------------------------------------------
// Called with done 0 before the first block and done = total at the end; false asks the
// running operation to stop, which then returns DISK_CANCELLED.
typedef bool (*ProgressCallback)(uint64_t done, uint64_t total, void* user);

// Lets a long empty-range query continue a writer's own progress reporting.
struct RangeProgressRecord {
    ProgressCallback callback;  // the writer's callback
    void* user;                 // its user pointer
    uint64_t base;              // amount done before this range
    uint64_t total;             // total passed to the callback
    uint64_t offset;            // amount added to every report
};

// The range progress adapter: reports (done + base + offset, total) through the record.
typedef bool (*RangeProgressAdapter)(uint64_t done, RangeProgressRecord* record);

// ---- Operation tables ---------------------------------------------------------
// open(handle, path, read-only): on success stores kind and object in the handle.
typedef int (*DiskOpenFn)(DiskHandle* handle, const char* path, bool readOnly);
// destroy(object): releases what the object holds, but not the object's own memory.
typedef void (*DiskCloseFn)(void* object);
typedef void (*DiskGeometryFn)(void* object, DiskGeometry* out);
typedef int (*DiskReadFn)(void* object, uint64_t offset, uint32_t length, void* buffer);
typedef int (*DiskRangeEmptyFn)(void* object, UsedSectorMap* map, uint64_t first, uint32_t count,
                                bool* empty, RangeProgressAdapter adapter,
                                RangeProgressRecord* record);
typedef bool (*DiskCanCompactFn)(void* object);
typedef bool (*DiskHasParentFn)(void* object);
typedef int (*DiskRangeUnallocatedFn)(void* object, UsedSectorMap* map, uint64_t first,
                                      uint32_t count, bool* out);

// Where one layer of a table image keeps a run of sectors: the question the shared range walk
// (disk/layer_walk.h) asks to answer empty, unallocated and known-zero ranges.
enum : uint8_t {
    DISK_RUN_OTHER = 0,  // kept in a way that only a read tells (compressed, say)
    DISK_RUN_ABSENT,     // not stored in this layer: the parent's sectors (a parent not opened
                         // included)
    DISK_RUN_ZERO,       // this layer states zeros
    DISK_RUN_FILE,       // stored as they read, from byte `offset` of `stream` on
    DISK_RUN_UNSTORED    // not stored in this layer, and no parent lies below: zeros
};
struct DiskRun;
// locate(object, first, count, run): the run that begins at sector first, at most count
// sectors long, all in one state and (for DISK_RUN_FILE) contiguous in one file. The caller
// keeps [first, first + count) inside the disk and count >= 1. A result other than DISK_OK
// means "not known".
typedef int (*DiskLocateFn)(void* object, uint64_t first, uint64_t count, DiskRun* run);
// The layer a run left to the parent (DISK_RUN_ABSENT) reads from, when the image has it open:
// asked with locate(object, ...) in its own sector numbers, the run's first sector being its
// sector `first`; its sectors from `sectors` on (a parent smaller than the child) read as
// zeros. locate NULL: the parent is not open (or cannot tell its runs).
struct DiskBelow {
    void* object;
    DiskLocateFn locate;
    uint64_t first;
    uint64_t sectors;
};
struct DiskRun {
    uint8_t state;       // DISK_RUN_*
    uint64_t sectors;    // sectors of the run from the sector asked, 1..count
    ByteStream* stream;  // DISK_RUN_FILE: the file that holds the run
    uint64_t offset;     // DISK_RUN_FILE: byte offset of its first sector in the stream
    DiskBelow below;     // DISK_RUN_ABSENT: the parent's layer, as far as the format tells it
};

// Fills the operation tables from the format rows (disk/format_registry.h); only the first call
// does anything, and every access to a table runs it, so callers need not.
void DiskRegistry_Fill();

// An operation table: one slot per kind 0..23, a NULL slot meaning that the kind lacks the
// operation. Slots 15 and 23 are NULL in every table. The registry fills the slots from the
// format rows when a table is first used (tests may substitute slots afterwards).
template <typename Fn>
struct DiskOperationTable {
    Fn slots[DISK_TABLE_SLOTS];
    Fn& operator[](uint32_t kind)
    {
        DiskRegistry_Fill();
        return slots[kind];
    }
};

extern DiskOperationTable<DiskOpenFn> DiskOpenTable;
extern DiskOperationTable<DiskCloseFn> DiskCloseTable;
extern DiskOperationTable<DiskGeometryFn> DiskGeometryTable;
extern DiskOperationTable<DiskReadFn> DiskReadTable;
extern DiskOperationTable<DiskRangeEmptyFn> DiskRangeEmptyTable;
extern DiskOperationTable<DiskCanCompactFn> DiskCanCompactTable;
extern DiskOperationTable<DiskHasParentFn> DiskHasParentTable;
extern DiskOperationTable<DiskRangeUnallocatedFn> DiskRangeUnallocatedTable;
extern DiskOperationTable<DiskLocateFn> DiskLocateTable;

// ---- Handle functions ---------------------------------------------------------
// New uninitialised handle, or NULL when out of memory. Free it with Mem_Free after Disk_Close.
DiskHandle* Disk_Alloc();
// Kind DISK_KIND_NONE, no object.
void Disk_Init(DiskHandle* handle);
DiskKind Disk_GetKind(const DiskHandle* handle);
void* Disk_GetObject(const DiskHandle* handle);
// Destroys and frees the object (with every parent image and file it opened) and leaves the
// handle with kind DISK_KIND_NONE and no object.
void Disk_Close(DiskHandle* handle);
// For a resizing view: destroys the view without closing the disk it wraps, leaves the handle
// empty and returns the wrapped handle (now owned by the caller). Any other kind: NULL, nothing
// changes.
DiskHandle* Disk_DetachResizeView(DiskHandle* handle);

// Ends a kind's table entry with the result rc of its open over a freshly allocated object: on
// DISK_OK the handle takes the kind and the object; otherwise the object is freed (Mem_Free) and
// the handle stays as it was. Answers rc.
int Disk_TakeObject(DiskHandle* handle, DiskKind kind, void* object, int rc);
// A whole table entry after its argument checks: the object made by alloc (DISK_ERR_NOMEM when
// it cannot be) and init (where given), opened by open(object), then Disk_TakeObject.
template <typename Object>
struct DiskObjectOf {
    typedef Object Type;
};
template <typename Object, typename Open>
int Disk_OpenObject(DiskHandle* handle, DiskKind kind, Object* (*alloc)(),
                    void (*init)(typename DiskObjectOf<Object>::Type*), Open open)
{
    Object* object = alloc();
    if (object == nullptr) return DISK_ERR_NOMEM;
    if (init != nullptr) init(object);
    return Disk_TakeObject(handle, kind, object, open(object));
}

// ---- Dispatch (the handle itself is not changed) --------------------------------
// Leaves *out untouched for a kind without the operation or a handle without an object.
void Disk_GetGeometry(const DiskHandle* handle, DiskGeometry* out);
int Disk_Read(const DiskHandle* handle, uint64_t offset, uint32_t length, void* buffer);
// *empty = 1 when every sector of the range that the map marks used (every sector without a
// map) reads as zero or is not stored. A format kind without the operation answers *empty = 0.
int Disk_IsRangeEmpty(const DiskHandle* handle, UsedSectorMap* map, uint64_t first, uint32_t count,
                      bool* empty, RangeProgressAdapter adapter, RangeProgressRecord* record);
bool Disk_CanCompact(const DiskHandle* handle);
bool Disk_HasParent(const DiskHandle* handle);
// Whether no block of the range is stored in this layer of a layered image.
int Disk_IsRangeUnallocated(const DiskHandle* handle, UsedSectorMap* map, uint64_t first,
                            uint32_t count, bool* out);
// *zero = true when every sector of [first, first + count) is known to read as zeros without
// reading any data: the zero disk, the blocks that an image without a parent does not store,
// the blocks that a layer states as zeros, the blocks a child leaves to its parent where the
// parent (down the chain) knows them so, the holes of the files under raw images, devices,
// split sets, resizing views and the fixed-header emulator images, and the blocks an image
// stores in holes (or reserved, never written space) of its own files. Such a block still
// counts as stored in its layer (Disk_IsRangeUnallocated): it hides the parent's sectors.
// Never reads data; a kind that cannot tell answers false. The writers ask it before reading a
// block, so that holes are skipped unread.
int Disk_IsRangeKnownZero(const DiskHandle* handle, uint64_t first, uint32_t count, bool* zero);
// The same questions asked for a run: *sectors = how many sectors from first on (at most count)
// are known to read as zeros without reading data (as Disk_IsRangeKnownZero), or are not
// stored in this layer (as Disk_IsRangeUnallocated without a map), told in one walk over the
// image's tables or a raw file's holes (a child's runs left to its parent in one question to
// the parent, down the chain). 0 when the first sector is not so, or when the kind cannot
// tell runs (ask the range questions then). A shorter answer than the truth is allowed, never
// a longer one.
int Disk_GetKnownZeroRun(const DiskHandle* handle, uint64_t first, uint64_t count,
                         uint64_t* sectors);
int Disk_GetUnallocatedRun(const DiskHandle* handle, uint64_t first, uint64_t count,
                           uint64_t* sectors);
// The locate of a whole disk (a const DiskHandle*), for an image whose parent is a disk of any
// kind: the kind's own locate for the table kinds, the file's holes and stored stretches for a
// raw image (RawImage_Locate), zeros for the zero disk, and for a resizing view zeros past the
// disk it wraps and that disk's runs before. Other kinds answer "not known".
int Disk_Locate(void* handle, uint64_t first, uint64_t count, DiskRun* run);
// The run's below for a parent disk (NULL: none open): Disk_Locate of it from sector `first`
// on, zeros from its total on.
DiskBelow Disk_BelowOf(const DiskHandle* parent, uint64_t first);
RangeProgressAdapter Disk_GetRangeProgressAdapter();
