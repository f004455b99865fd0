// The VDI open and reads over the input as the image file (and as its own parent).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "formats/vdi/vdi.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/image_memory_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    imagefuzz::MemoryFile file = {data, size, nullptr};
    const char* parents[1] = {"image"};
    for (uint32_t parentCount = 0; parentCount < 2; parentCount++) {
        VdiImage image;
        Vdi_Init(&image);
        if (Vdi_OpenChainWithCallback(&image, imagefuzz::Open, &file, "image", true, parentCount,
                                      parents) != DISK_OK)
            continue;
        fuzz::CheckReads(DISK_KIND_VDI, &image);
        fuzz::ReadPieces(&image, {Vdi_Read, Vdi_IsRangeEmpty, Vdi_IsRangeUnallocated, Vdi_Locate},
                         Geometry_GetTotalSectors(&image.geometry), 8192);
        Vdi_Close(&image);
    }
    return 0;
}
