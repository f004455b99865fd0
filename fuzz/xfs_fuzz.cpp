// The XFS driver and the used-sector map over a disk made from the input (the partition from
// byte 0; the sector size is chosen by the input's last byte).
#include <cstddef>
#include <cstdint>

#include "fuzz/fs_memory_disk.h"
#include "volume/xfs_fs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fsfuzz::RunDriver(data, size, Fs_AttachXfs, Xfs_FillUsedBits, Xfs_Destroy);
    return 0;
}
