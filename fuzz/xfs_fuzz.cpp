// The XFS driver and the used-sector map over a disk made from the input (the partition from
// byte 0; the sector size is chosen by the input's last byte).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/platform.h"
#include "fuzz/fs_memory_disk.h"
#include "volume/xfs_fs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fsfuzz::MemoryDisk memory;
    DiskHandle disk;
    const uint64_t sectors = fsfuzz::MakeDisk(&memory, data, size, 0, &disk);
    if (sectors == 0) return 0;
    std::vector<uint8_t> bits(sectors / 8 + 2);

    // The driver on the whole disk, then the used-sector map over the same disk.
    fsfuzz::AttachAndFill(Fs_AttachXfs, Xfs_FillUsedBits, Xfs_Destroy, &disk, sectors, bits.data());
    fsfuzz::QueryUsedMap(&disk, sectors, bits.data());
    return 0;
}
