// The Btrfs driver and the used-sector map over a disk made from the input, placed after 64 KiB of
// zeros so that it starts with the superblock (the sector size is chosen by the input's last byte).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/platform.h"
#include "fuzz/fs_memory_disk.h"
#include "volume/btrfs_fs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fsfuzz::MemoryDisk memory;
    DiskHandle disk;
    const uint64_t sectors = fsfuzz::MakeDisk(&memory, data, size, 0x10000, &disk);
    if (sectors == 0) return 0;
    std::vector<uint8_t> bits(sectors / 8 + 2);
    // The reading itself, and the used bits of a volume that reads consistently.
    BtrfsVolume volume;
    if (Btrfs_Open(&volume, &disk, 0, sectors) == DISK_OK) {
        Btrfs_FillUsedBits(&volume, 0, static_cast<uint32_t>(sectors), bits.data(), 3);
    }
    Btrfs_Destroy(&volume);
    // The driver on the whole disk, then the used-sector map over the same disk.
    fsfuzz::AttachAndFill(Fs_AttachBtrfs, Btrfs_FillUsedBits, Btrfs_Destroy, &disk, sectors,
                          bits.data());
    fsfuzz::QueryUsedMap(&disk, sectors, bits.data());
    return 0;
}
