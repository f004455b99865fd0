// The COWD opens (all four kinds) and reads over the input as the image file.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "formats/cowd/cowd.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/image_memory_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    imagefuzz::MemoryFile file = {data, size, nullptr};
    const FileOpener opener = {imagefuzz::Open, &file};
    typedef int (*OpenFn)(CowdImage*, const FileOpener*, const char*, bool);
    // Children are left out: their parent is looked up by name on the disk.
    const struct {
        OpenFn open;
        DiskKind kind;
    } opens[] = {{Cowd_OpenV3WithHandler, DISK_KIND_COWD3},
                 {Cowd_OpenV1WithHandler, DISK_KIND_COWD1}};
    for (const auto& o : opens) {
        CowdImage image;
        Cowd_Init(&image);
        if (o.open(&image, &opener, "image", true) != DISK_OK) continue;
        fuzz::CheckReads(o.kind, &image);
        fuzz::ReadPieces(&image, {Cowd_Read, Cowd_IsRangeEmpty, nullptr, Cowd_Locate},
                         Geometry_GetTotalSectors(&image.geometry), 4096);
        Cowd_Close(&image);
    }
    return 0;
}
