// A read-only disk over a byte buffer for the file-system driver fuzz targets: it takes the
// operation-table slot that no disk kind uses, so the targets need nothing but the engine.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "disk/disk.h"
#include "foundation/platform.h"
#include "fuzz/fuzz_support.h"
#include "volume/used_map.h"

namespace fsfuzz {

const DiskKind kMemoryKind = 15;  // empty in every operation table

struct MemoryDisk {
    std::vector<uint8_t> bytes;
    DiskGeometry geometry;
};

inline void MemoryGeometry(void* object, DiskGeometry* out)
{
    *out = static_cast<MemoryDisk*>(object)->geometry;
}

inline int MemoryRead(void* object, uint64_t offset, uint32_t length, void* buffer)
{
    const MemoryDisk* d = static_cast<MemoryDisk*>(object);
    if (!Geometry_IsByteRangeInside(offset, length, &d->geometry)) {
        return DISK_ERR_ARG;
    }
    std::memcpy(buffer, d->bytes.data() + offset, length);
    return DISK_OK;
}

// A handle over `disk` (whose bytes are a whole number of sectors of bytesPerSector).
inline DiskHandle Open(MemoryDisk* disk, uint32_t bytesPerSector)
{
    DiskGeometryTable[kMemoryKind] = MemoryGeometry;
    DiskReadTable[kMemoryKind] = MemoryRead;
    disk->geometry = DiskGeometry{};
    disk->geometry.heads = 8;
    disk->geometry.sectors_per_track = 17;
    disk->geometry.bytes_per_sector = bytesPerSector;
    Geometry_SetTotalSectors(&disk->geometry, disk->bytes.size() / bytesPerSector);
    DiskHandle h;
    h.kind = kMemoryKind;
    h.object = disk;
    return h;
}

// Sector size picked by the input's last byte (its first bytes hold the signatures).
inline uint32_t PickSectorSize(const uint8_t* data, size_t size)
{
    static const uint32_t kSizes[] = {512, 256, 1024, 4096};
    return size == 0 ? 512 : kSizes[data[size - 1] % 4];
}

// A target's disk: `lead` zero bytes, then the input, cut to whole sectors of the size its last
// byte picks. Answers the disk's sectors (0: nothing to test) and its handle.
inline uint64_t MakeDisk(MemoryDisk* memory, const uint8_t* data, size_t size, size_t lead,
                         DiskHandle* disk)
{
    const uint32_t b = PickSectorSize(data, size);
    memory->bytes.assign(lead, 0);
    memory->bytes.insert(memory->bytes.end(), data, data + size);
    memory->bytes.resize(memory->bytes.size() / b * b);
    const uint64_t sectors = memory->bytes.size() / b;
    if (sectors != 0) *disk = Open(memory, b);
    return sectors;
}

// A driver attached to the whole disk, and every used bit it answers.
inline void AttachAndFill(FsAttachFn attach, FsUsedBitsFn fill, FsDestroyFn destroy,
                          const DiskHandle* disk, uint64_t sectors, uint8_t* bits)
{
    VolumeRegion region;
    VolumeRegion_Init(&region);
    if (attach(&region, disk, 0, sectors) == DISK_OK) {
        fill(region.object, 0, static_cast<uint32_t>(sectors), bits, 3);
        destroy(region.object);
        Mem_Free(region.object);
    }
}

// The used-sector map over the disk (partition tables first, then the whole disk), every bit
// asked.
inline void QueryUsedMap(const DiskHandle* disk, uint64_t sectors, uint8_t* bits)
{
    UsedSectorMap* map = fuzz::CreateMap(disk);
    if (map != nullptr) UsedMap_GetUsedBits(map, 0, static_cast<int32_t>(sectors), bits);
    fuzz::FreeMap(map);
}

// A driver's whole target: the disk made from the input (the partition from byte 0), the driver
// attached to it and every used bit it answers, then the used-sector map over the same disk.
inline void RunDriver(const uint8_t* data, size_t size, FsAttachFn attach, FsUsedBitsFn fill,
                      FsDestroyFn destroy)
{
    MemoryDisk memory;
    DiskHandle disk;
    const uint64_t sectors = MakeDisk(&memory, data, size, 0, &disk);
    if (sectors == 0) return;
    std::vector<uint8_t> bits(sectors / 8 + 2);
    AttachAndFill(attach, fill, destroy, &disk, sectors, bits.data());
    QueryUsedMap(&disk, sectors, bits.data());
}

}  // namespace fsfuzz
