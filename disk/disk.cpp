// Disk handles and the dispatch of the disk operations (the tables: disk/format_registry.cpp).
#include "disk/disk.h"

#include "disk/builtin_disks.h"
#include "disk/disk_source.h"
#include "disk/plugin.h"
#include "disk/emulator_images.h"
#include "disk/layer_walk.h"
#include "disk/raw_image.h"
#include "disk/split_disk.h"
#include "foundation/io_failure.h"
#include "foundation/platform.h"

// ---- Geometry -------------------------------------------------------------------

uint64_t Geometry_GetTotalSectors(const DiskGeometry* g)
{
    return g->sectors32 != 0 ? g->sectors32 : g->sectors64;
}

void Geometry_SetTotalSectors(DiskGeometry* g, uint64_t n)
{
    if (n <= 0xFFFFFFFFull) {
        g->sectors32 = static_cast<uint32_t>(n);
        g->sectors64 = 0;
    } else {
        g->sectors32 = 0;
        g->sectors64 = n;
    }
}

void Geometry_StandardChs(uint64_t byteSize, DiskGeometry* out)
{
    const uint64_t total = byteSize / 512 + (byteSize % 512 != 0 ? 1 : 0);
    Geometry_SetTotalSectors(out, total);
    out->bytes_per_sector = 512;
    if (total > 66059279) {
        out->sectors_per_track = 255;
        out->heads = 16;
        return;
    }
    const uint32_t t = static_cast<uint32_t>(total);
    uint32_t cth = t / 17;
    uint32_t heads = (cth + 1023) / 1024;
    if (heads < 4) heads = 4;
    if (cth < heads * 1024 && heads <= 16) {
        out->sectors_per_track = 17;
        out->heads = heads;
        return;
    }
    cth = t / 31;
    out->heads = 16;
    out->sectors_per_track = cth < 16384 ? 31 : 63;
}

bool Geometry_FitsIn32Bits(const DiskGeometry* g)
{
    return Geometry_GetTotalSectors(g) <= 0xFFFFFFFFull;
}

bool Geometry_ByteSizeFitsInt64(const DiskGeometry* g)
{
    if (g->bytes_per_sector == 0) return false;
    return UINT64_MAX / g->bytes_per_sector / 2 >= Geometry_GetTotalSectors(g);
}

bool Geometry_IsByteRangeInside(uint64_t offset, uint32_t length, const DiskGeometry* g)
{
    // Both sides can pass 2^64: compare in 128 bits.
    unsigned __int128 end = static_cast<unsigned __int128>(offset) + length;
    unsigned __int128 size =
        static_cast<unsigned __int128>(Geometry_GetTotalSectors(g)) * g->bytes_per_sector;
    return end <= size;
}

bool Geometry_IsSectorRangeInside(uint64_t first, uint32_t count, const DiskGeometry* g)
{
    uint64_t total = Geometry_GetTotalSectors(g);
    return count <= total && first <= total - count;
}

// ---- Handle ---------------------------------------------------------------------

static bool IsTableKind(DiskKind kind)
{
    return kind >= 0 && kind < static_cast<DiskKind>(DISK_TABLE_SLOTS);
}

DiskHandle* Disk_Alloc() { return static_cast<DiskHandle*>(Mem_Alloc(sizeof(DiskHandle))); }

void Disk_Init(DiskHandle* handle)
{
    handle->kind = DISK_KIND_NONE;
    handle->object = nullptr;
}

DiskKind Disk_GetKind(const DiskHandle* handle) { return handle->kind; }

void* Disk_GetObject(const DiskHandle* handle) { return handle->object; }

void Disk_Close(DiskHandle* handle)
{
    if (handle == nullptr) return;
    void* object = handle->object;
    if (object != nullptr) {
        DiskKind kind = handle->kind;
        if (IsTableKind(kind)) {
            if (DiskCloseTable[kind] != nullptr) DiskCloseTable[kind](object);
        } else {
            switch (kind) {
            case DISK_KIND_RAW:
                RawImage_Destroy(static_cast<RawImage*>(object));
                break;
            case DISK_KIND_OVERLAY:
                Overlay_Destroy(static_cast<OverlayDisk*>(object));
                break;
            case DISK_KIND_RESIZE:
                ResizeDisk_Destroy(static_cast<ResizeView*>(object));
                break;
            case DISK_KIND_DEVICE:
                DeviceDisk_Close(static_cast<DeviceDisk*>(object));
                break;
            case DISK_KIND_PLUGIN:
                PluginDisk_Close(static_cast<PluginDisk*>(object));
                break;
            case DISK_KIND_SPLIT:
                SplitDisk_Destroy(object);
                break;
            case DISK_KIND_ZERO:  // a zero disk holds nothing but its geometry
            default:
                break;
            }
        }
        Mem_Free(object);
    }
    handle->kind = DISK_KIND_NONE;
    handle->object = nullptr;
}

DiskHandle* Disk_DetachResizeView(DiskHandle* handle)
{
    if (handle == nullptr || handle->kind != DISK_KIND_RESIZE || handle->object == nullptr)
        return nullptr;
    ResizeView* view = static_cast<ResizeView*>(handle->object);
    DiskHandle* wrapped = ResizeDisk_DetachSource(view);
    if (wrapped == nullptr) return nullptr;  // not a view over a handle: nothing changes
    Mem_Free(view);
    handle->kind = DISK_KIND_NONE;
    handle->object = nullptr;
    return wrapped;
}

// ---- Dispatch -------------------------------------------------------------------

void Disk_GetGeometry(const DiskHandle* handle, DiskGeometry* out)
{
    if (handle == nullptr || handle->object == nullptr || out == nullptr) return;
    DiskKind kind = handle->kind;
    if (IsTableKind(kind)) {
        if (DiskGeometryTable[kind] != nullptr) DiskGeometryTable[kind](handle->object, out);
        return;
    }
    switch (kind) {
    case DISK_KIND_RAW:
        RawImage_GetGeometry(static_cast<RawImage*>(handle->object), out);
        break;
    case DISK_KIND_OVERLAY:
        Overlay_GetGeometry(static_cast<OverlayDisk*>(handle->object), out);
        break;
    case DISK_KIND_RESIZE:
        ResizeDisk_GetGeometry(static_cast<ResizeView*>(handle->object), out);
        break;
    case DISK_KIND_ZERO:
        ZeroDisk_GetGeometry(static_cast<DiskGeometry*>(handle->object), out);
        break;
    case DISK_KIND_DEVICE:
        DeviceDisk_GetGeometry(static_cast<DeviceDisk*>(handle->object), out);
        break;
    case DISK_KIND_PLUGIN:
        PluginDisk_GetGeometry(static_cast<PluginDisk*>(handle->object), out);
        break;
    case DISK_KIND_SPLIT:
        SplitDisk_GetGeometry(handle->object, out);
        break;
    default:
        break;
    }
}

static int DispatchRead(const DiskHandle* handle, uint64_t offset, uint32_t length, void* buffer);

int Disk_Read(const DiskHandle* handle, uint64_t offset, uint32_t length, void* buffer)
{
    const int r = DispatchRead(handle, offset, length, buffer);
    // The range of a failed read is kept for the report of the job that asked for it.
    if (r != DISK_OK && r != DISK_CANCELLED) IoFailure_RecordRead(offset, length);
    return r;
}

static int DispatchRead(const DiskHandle* handle, uint64_t offset, uint32_t length, void* buffer)
{
    if (handle == nullptr || handle->object == nullptr) return DISK_ERR_ARG;
    DiskKind kind = handle->kind;
    if (IsTableKind(kind)) {
        if (DiskReadTable[kind] == nullptr) return DISK_ERR_ARG;
        return DiskReadTable[kind](handle->object, offset, length, buffer);
    }
    switch (kind) {
    case DISK_KIND_RAW:
        return RawImage_Read(static_cast<RawImage*>(handle->object), offset, length, buffer);
    case DISK_KIND_OVERLAY:
        return Overlay_Read(static_cast<OverlayDisk*>(handle->object), offset, length, buffer);
    case DISK_KIND_RESIZE:
        return ResizeDisk_Read(static_cast<ResizeView*>(handle->object), offset, length, buffer);
    case DISK_KIND_ZERO:
        return ZeroDisk_Read(static_cast<DiskGeometry*>(handle->object), offset, length, buffer);
    case DISK_KIND_DEVICE:
        return DeviceDisk_Read(static_cast<DeviceDisk*>(handle->object), offset, length, buffer);
    case DISK_KIND_PLUGIN:
        return PluginDisk_Read(static_cast<PluginDisk*>(handle->object), offset, length, buffer);
    case DISK_KIND_SPLIT:
        return SplitDisk_Read(handle->object, offset, length, buffer);
    default:
        return DISK_ERR_ARG;
    }
}

int Disk_IsRangeEmpty(const DiskHandle* handle, UsedSectorMap* map, uint64_t first, uint32_t count,
                      bool* empty, RangeProgressAdapter adapter, RangeProgressRecord* record)
{
    if (handle == nullptr || handle->object == nullptr || empty == nullptr) return DISK_ERR_ARG;
    DiskKind kind = handle->kind;
    if (IsTableKind(kind)) {
        if (kind == static_cast<DiskKind>(DISK_KIND_NONE)) return DISK_ERR_ARG;
        if (DiskRangeEmptyTable[kind] == nullptr) {
            *empty = false;
            return DISK_OK;
        }
        return DiskRangeEmptyTable[kind](handle->object, map, first, count, empty, adapter, record);
    }
    switch (kind) {
    case DISK_KIND_RAW:
        return RawImage_IsRangeEmpty(static_cast<RawImage*>(handle->object), map, first, count,
                                     empty, adapter, record);
    case DISK_KIND_OVERLAY:  // reads the range and tests it, so that an overlay can be converted
        return Overlay_IsRangeEmpty(static_cast<OverlayDisk*>(handle->object), map, first, count,
                                    empty, adapter, record);
    case DISK_KIND_RESIZE:
        return ResizeDisk_IsRangeEmpty(static_cast<ResizeView*>(handle->object), map, first, count,
                                       empty, adapter, record);
    case DISK_KIND_ZERO:
        return ZeroDisk_IsRangeEmpty(static_cast<DiskGeometry*>(handle->object), map, first, count,
                                     empty, adapter, record);
    case DISK_KIND_DEVICE:
        return DeviceDisk_IsRangeEmpty(static_cast<DeviceDisk*>(handle->object), map, first, count,
                                       empty, adapter, record);
    case DISK_KIND_PLUGIN:
        return PluginDisk_IsRangeEmpty(static_cast<PluginDisk*>(handle->object), map, first, count,
                                       empty, adapter, record);
    case DISK_KIND_SPLIT:
        return SplitDisk_IsRangeEmpty(handle->object, map, first, count, empty, adapter, record);
    default:
        return DISK_ERR_ARG;
    }
}

bool Disk_CanCompact(const DiskHandle* handle)
{
    if (handle == nullptr || handle->object == nullptr || !IsTableKind(handle->kind)) return false;
    DiskCanCompactFn fn = DiskCanCompactTable[handle->kind];
    return fn != nullptr && fn(handle->object);
}

bool Disk_HasParent(const DiskHandle* handle)
{
    if (handle == nullptr || handle->object == nullptr || !IsTableKind(handle->kind)) return false;
    DiskHasParentFn fn = DiskHasParentTable[handle->kind];
    return fn != nullptr && fn(handle->object);
}

int Disk_IsRangeUnallocated(const DiskHandle* handle, UsedSectorMap* map, uint64_t first,
                            uint32_t count, bool* out)
{
    if (handle == nullptr || out == nullptr) return DISK_ERR_ARG;
    if (static_cast<uint32_t>(handle->kind) > static_cast<uint32_t>(DISK_KIND_UNZ))
        return DISK_ERR_ARG;
    if (handle->object == nullptr) return DISK_ERR_ARG;
    DiskRangeUnallocatedFn fn = DiskRangeUnallocatedTable[handle->kind];
    if (fn == nullptr) {
        *out = false;
        return DISK_OK;
    }
    return fn(handle->object, map, first, count, out);
}

int Disk_IsRangeKnownZero(const DiskHandle* handle, uint64_t first, uint32_t count, bool* zero)
{
    if (handle == nullptr || zero == nullptr) return DISK_ERR_ARG;
    *zero = false;
    if (handle->object == nullptr) return DISK_ERR_ARG;
    if (count == 0) return DISK_OK;
    // Files that source raw sectors answer with their holes.
    switch (handle->kind) {
    case DISK_KIND_ZERO:
        *zero = true;
        return DISK_OK;
    case DISK_KIND_RAW:
        return RawImage_IsRangeKnownZero(static_cast<RawImage*>(handle->object), first, count,
                                         zero);
    case DISK_KIND_DEVICE:
        return DeviceDisk_IsRangeKnownZero(static_cast<DeviceDisk*>(handle->object), first, count,
                                           zero);
    case DISK_KIND_SPLIT:
        return SplitDisk_IsRangeKnownZero(handle->object, first, count, zero);
    case DISK_KIND_RESIZE:
        return ResizeDisk_IsRangeKnownZero(static_cast<ResizeView*>(handle->object), first, count,
                                           zero);
    case DISK_KIND_HDI:
    case DISK_KIND_THD:
    case DISK_KIND_NHD:
    case DISK_KIND_VHD100:
    case DISK_KIND_PC98E:
    case DISK_KIND_HDIM:
    case DISK_KIND_UNZ:
        return Emulator_IsRangeKnownZero(handle->kind, handle->object, first, count, zero);
    default:
        break;
    }
    if (!IsTableKind(handle->kind)) return DISK_OK;
    DiskGeometry g{0, 0, 0, 0, 0};
    Disk_GetGeometry(handle, &g);
    if (!Geometry_IsSectorRangeInside(first, count, &g)) return DISK_ERR_ARG;
    const bool layered = Disk_HasParent(handle);
    // A layer that cannot answer for this range (a flat extent, say) only means "not known".
    if (!layered && Disk_IsRangeUnallocated(handle, nullptr, first, count, zero) != DISK_OK)
        *zero = false;
    if (*zero) return DISK_OK;
    DiskLocateFn locate = DiskLocateTable[handle->kind];
    if (locate == nullptr) return DISK_OK;
    const DiskLayer layer{handle->object, locate, nullptr, nullptr, 0};
    *zero = DiskLayer_IsRangeKnownZero(&layer, g.bytes_per_sector, first, count);
    return DISK_OK;
}

// The table kind's layer for the run questions, after the checks they share: a handle with an
// object, a kind with a locate operation, a range inside the disk. false: no run to tell.
static bool RunLayer(const DiskHandle* handle, uint64_t first, uint64_t count, DiskLayer* layer,
                     DiskGeometry* g)
{
    if (handle->object == nullptr || count == 0 || !IsTableKind(handle->kind)) return false;
    DiskLocateFn locate = DiskLocateTable[handle->kind];
    if (locate == nullptr) return false;
    *g = DiskGeometry{0, 0, 0, 0, 0};
    Disk_GetGeometry(handle, g);
    const uint64_t total = Geometry_GetTotalSectors(g);
    if (first > total || count > total - first) return false;
    *layer = DiskLayer{handle->object, locate, nullptr, nullptr, 0};
    return true;
}

int Disk_GetKnownZeroRun(const DiskHandle* handle, uint64_t first, uint64_t count,
                         uint64_t* sectors)
{
    if (handle == nullptr || sectors == nullptr) return DISK_ERR_ARG;
    *sectors = 0;
    if (handle->kind == DISK_KIND_ZERO && handle->object != nullptr) {
        DiskGeometry g{0, 0, 0, 0, 0};
        Disk_GetGeometry(handle, &g);
        const uint64_t total = Geometry_GetTotalSectors(&g);
        if (first < total) *sectors = total - first < count ? total - first : count;
        return DISK_OK;
    }
    DiskLayer layer;
    DiskGeometry g;
    if (handle->kind == DISK_KIND_RAW && handle->object != nullptr) {
        // The holes of the file, told run by run.
        layer = DiskLayer{handle->object, RawImage_Locate, nullptr, nullptr, 0};
        *sectors = DiskLayer_KnownZeroRun(&layer, 512, first, count, false);
        return DISK_OK;
    }
    if (!RunLayer(handle, first, count, &layer, &g)) return DISK_OK;
    // Runs left to a parent read as zeros only where no parent lies below and the kind answers
    // for its own layer (as Disk_IsRangeKnownZero takes them).
    const bool absentIsZero =
        !Disk_HasParent(handle) && DiskRangeUnallocatedTable[handle->kind] != nullptr;
    *sectors = DiskLayer_KnownZeroRun(&layer, g.bytes_per_sector, first, count, absentIsZero);
    return DISK_OK;
}

int Disk_GetUnallocatedRun(const DiskHandle* handle, uint64_t first, uint64_t count,
                           uint64_t* sectors)
{
    if (handle == nullptr || sectors == nullptr) return DISK_ERR_ARG;
    *sectors = 0;
    DiskLayer layer;
    DiskGeometry g;
    // Only the kinds that answer for their own layer have runs to tell.
    if (!RunLayer(handle, first, count, &layer, &g) ||
        DiskRangeUnallocatedTable[handle->kind] == nullptr)
        return DISK_OK;
    *sectors = DiskLayer_UnallocatedRun(&layer, first, count);
    return DISK_OK;
}

int Disk_Locate(void* object, uint64_t first, uint64_t count, DiskRun* run)
{
    const DiskHandle* handle = static_cast<const DiskHandle*>(object);
    if (handle == nullptr || handle->object == nullptr || run == nullptr || count == 0)
        return DISK_ERR_ARG;
    const DiskKind kind = handle->kind;
    if (kind == DISK_KIND_RAW) return RawImage_Locate(handle->object, first, count, run);
    if (kind == DISK_KIND_ZERO) {
        run->state = DISK_RUN_ZERO;
        run->sectors = count;
        return DISK_OK;
    }
    if (kind == DISK_KIND_RESIZE) {
        const ResizeView* view = static_cast<const ResizeView*>(handle->object);
        const uint64_t inside = Geometry_GetTotalSectors(&view->geometry);
        if (first >= inside) {
            run->state = DISK_RUN_ZERO;
            run->sectors = count;
            return DISK_OK;
        }
        return DiskSource_Locate(view->source, first,
                                 inside - first < count ? inside - first : count, run);
    }
    if (!IsTableKind(kind) || DiskLocateTable[kind] == nullptr) return DISK_ERR_ARG;
    return DiskLocateTable[kind](handle->object, first, count, run);
}

DiskBelow Disk_BelowOf(const DiskHandle* parent, uint64_t first)
{
    if (parent == nullptr || parent->object == nullptr) return DiskBelow{nullptr, nullptr, 0, 0};
    DiskGeometry g{0, 0, 0, 0, 0};
    Disk_GetGeometry(parent, &g);
    return DiskBelow{const_cast<DiskHandle*>(parent), Disk_Locate, first,
                     Geometry_GetTotalSectors(&g)};
}

static bool RangeProgressAdapterFn(uint64_t done, RangeProgressRecord* record)
{
    if (record == nullptr || record->callback == nullptr) return true;
    return record->callback(done + record->base + record->offset, record->total, record->user);
}

RangeProgressAdapter Disk_GetRangeProgressAdapter() { return RangeProgressAdapterFn; }
