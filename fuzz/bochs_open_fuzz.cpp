// The Bochs redolog and sparse opens and reads over the input as the image file.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "formats/bochs/bochs.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/image_memory_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    imagefuzz::MemoryFile file = {data, size, nullptr};
    const FileOpener opener = {imagefuzz::Open, &file};
    BochsImage redolog;
    Bochs_Init(&redolog);
    if (Bochs_OpenWithHandler(&redolog, &opener, "image", true) == DISK_OK) {
        fuzz::CheckReads(DISK_KIND_BOCHS_REDOLOG, &redolog);
        fuzz::ReadPieces(&redolog, {Bochs_Read, Bochs_IsRangeEmpty, nullptr, Bochs_Locate},
                         Geometry_GetTotalSectors(&redolog.geometry), 8192);
        Bochs_Close(&redolog);
    }
    BochsSparseImage sparse;
    BochsSparse_Init(&sparse);
    if (BochsSparse_OpenWithHandler(&sparse, &opener, "image", true) == DISK_OK) {
        fuzz::CheckReads(DISK_KIND_BOCHS_SPARSE, &sparse);
        fuzz::ReadPieces(&sparse,
                         {BochsSparse_Read, BochsSparse_IsRangeEmpty, nullptr, BochsSparse_Locate},
                         Geometry_GetTotalSectors(&sparse.geometry), 8192);
        BochsSparse_Close(&sparse);
    }
    return 0;
}
