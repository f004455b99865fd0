// The qcow2 open (with and without a key, at the current state or at a snapshot), a read of the
// whole disk, capped at 64 MiB, and the walk over every structure the image uses, over an image
// made from the input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "formats/qcow2/qcow2.h"
#include "formats/qcow2/qcow2_maintain.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/image_memory_file.h"
#include "foundation/platform.h"
#include "foundation/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const uint8_t options = data[size - 1];
    imagefuzz::MemoryFile memory = {data, size - 1, "/fuzz/image.qcow2"};
    static const uint8_t kKey[16] = {'f', 'u', 'z', 'z'};
    Qcow2Image* image = Qcow2_Alloc();
    if (image == nullptr) return 0;
    const bool keyed = options & 1;
    const bool snapshot = options & 2;
    // Backing files are never opened: the input is the whole world.
    int r = Qcow2_OpenWithCallback(image, imagefuzz::Open, &memory, "/fuzz/image.qcow2", true,
                                   keyed ? kKey : nullptr, keyed ? 16 : 0, false, snapshot,
                                   (options >> 2) & 3, QCOW2_BACKING_IGNORE);
    if (r == DISK_OK) {
        fuzz::CheckReads(DISK_KIND_QCOW2, image);
        DiskGeometry g;
        Qcow2_GetGeometry(image, &g);
        fuzz::ReadWhole(image,
                        {Qcow2_Read, Qcow2_IsRangeEmpty, Qcow2_IsRangeUnallocated, Qcow2_Locate},
                        Geometry_GetTotalSectors(&g), (options & 16) ? 4096 + 512 : 1 << 20);
        // The walk over everything the image uses, as the backing-name change asks it: where
        // the name lies, and a stretch the input chooses.
        const Qcow2Header& h = image->header;
        Qcow2_CheckUnusedBytes(image, h.backingNameOffset,
                               h.backingNameLength != 0 ? h.backingNameLength : 1);
        Qcow2_CheckUnusedBytes(image, uint64_t(options >> 5) * 4096 + 100, 1023);
        Qcow2_Close(image);
    }
    Mem_Free(image);
    // The header extensions, as the backing-format lookup, the backing-name change and the
    // compaction read them.
    if (memory.size >= QCOW2_HEADER_BYTES) {
        Qcow2Header h;
        Qcow2_HeaderToHost(memory.data, &h);
        if (h.clusterBits >= QCOW2_MIN_CLUSTER_BITS && h.clusterBits <= QCOW2_MAX_CLUSTER_BITS) {
            uint32_t start = 0, end = 0;
            Qcow2_ExtensionArea(&h, 1u << h.clusterBits, memory.size, &start, &end);
            Qcow2ExtensionList* extensions = new Qcow2ExtensionList;
            if (Qcow2_ExtensionsToHost(memory.data, start, end, extensions) == DISK_OK) {
                // Every extension's data must lie inside the input.
                static volatile uint8_t sink;
                for (uint32_t i = 0; i < extensions->count; ++i) {
                    const Qcow2Extension& e = extensions->items[i];
                    for (uint32_t j = 0; j < e.length; ++j) sink = memory.data[e.offset + j];
                }
                (void)sink;
            }
            delete extensions;
        }
    }
    // The snapshot list over the same bytes.
    Qcow2SnapshotList list;
    Qcow2_InitSnapshotList(&list);
    Qcow2_ReadSnapshotListWithCallback(&list, imagefuzz::Open, &memory, "/fuzz/image.qcow2");
    Qcow2_FreeSnapshotList(&list);
    return 0;
}
