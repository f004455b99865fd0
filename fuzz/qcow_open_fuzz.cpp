// The qcow open (with and without a key) and a read of
// the whole disk, capped at 64 MiB, over an image made from the input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "formats/qcow/qcow.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/image_memory_file.h"
#include "foundation/platform.h"
#include "foundation/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const uint8_t options = data[size - 1];
    imagefuzz::MemoryFile memory = {data, size - 1, "/fuzz/image.qcow"};
    static const uint8_t kKey[16] = {'f', 'u', 'z', 'z'};
    QcowImage* image = Qcow_Alloc();
    if (image == nullptr) return 0;
    const bool keyed = options & 1;
    // A backing file other than the image itself does not open; the image itself is refused.
    FileOpener opener = {imagefuzz::Open, &memory};
    int r = Qcow_OpenWithHandlerKey(image, &opener, "/fuzz/image.qcow", true,
                                    keyed ? kKey : nullptr, keyed ? 16 : 0);
    if (r == DISK_OK) {
        fuzz::CheckReads(DISK_KIND_QCOW, image);
        DiskGeometry g;
        Qcow_GetGeometry(image, &g);
        fuzz::ReadWhole(image, {Qcow_Read, Qcow_IsRangeEmpty, nullptr, Qcow_Locate},
                        Geometry_GetTotalSectors(&g), (options & 16) ? 4096 + 512 : 1 << 20);
        Qcow_Close(image);
    }
    Mem_Free(image);
    return 0;
}
