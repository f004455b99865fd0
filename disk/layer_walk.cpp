// The shared walk over a layer's runs (disk/layer_walk.h).
#include "disk/layer_walk.h"

#include <cstring>

#include "disk/parent_chain.h"
#include "foundation/platform.h"
#include "foundation/stream.h"
#include "volume/used_map.h"

namespace {

// Sectors read and tested at a time.
const uint32_t kChunkSectors = 128;

bool BitSet(const uint8_t* bits, uint32_t i) { return ((bits[i / 8] >> (i % 8)) & 1) != 0; }

// The run at `at`, at most `left` sectors; a failed locate or a run outside 1..left is refused.
int NextRun(const DiskLayer* layer, uint64_t at, uint64_t left, DiskRun* run)
{
    *run = DiskRun{DISK_RUN_OTHER, 0, nullptr, 0, DiskBelow{nullptr, nullptr, 0, 0}};
    int rc = layer->locate(layer->object, at, left, run);
    if (rc != DISK_OK) return rc;
    if (run->sectors == 0 || run->sectors > left) return DISK_ERR_FORMAT;
    if (run->state == DISK_RUN_FILE && run->stream == nullptr) return DISK_ERR_FORMAT;
    return DISK_OK;
}

// Whether any sector of [first, first + n) is used (n <= kChunkSectors); all used without a map.
int AnyUsed(UsedSectorMap* map, uint64_t first, uint32_t n, uint8_t* bits, bool* any)
{
    *any = true;
    if (map == nullptr) return DISK_OK;
    std::memset(bits, 0, kChunkSectors / 8);
    int rc = UsedMap_GetUsedBits(map, first, static_cast<int32_t>(n), bits);
    if (rc != DISK_OK) return rc;
    *any = false;
    for (uint32_t i = 0; i < n && !*any; ++i) *any = BitSet(bits, i);
    return DISK_OK;
}

// Whether the used sectors of a run the layer keeps hold only zero bytes: read from the run's
// file (DISK_RUN_FILE) or through the image's read.
int KeptRunEmpty(const DiskLayer* layer, const DiskRun* run, UsedSectorMap* map, uint64_t first,
                 uint8_t** buffer, bool* empty)
{
    uint8_t bits[kChunkSectors / 8];
    *empty = true;
    for (uint64_t done = 0; done < run->sectors && *empty;) {
        const uint32_t n = run->sectors - done < kChunkSectors
                               ? static_cast<uint32_t>(run->sectors - done)
                               : kChunkSectors;
        bool any = false;
        int rc = AnyUsed(map, layer->mapFirst + first + done, n, bits, &any);
        if (rc != DISK_OK) return rc;
        if (any) {
            if (*buffer == nullptr) {
                *buffer = static_cast<uint8_t*>(Mem_Alloc(kChunkSectors * 512));
                if (*buffer == nullptr) return DISK_ERR_NOMEM;
            }
            if (run->state == DISK_RUN_FILE) {
                if (!Stream_ReadAt(run->stream, run->offset + done * 512, n * 512, *buffer))
                    return DISK_ERR_READ;
            } else {
                if (layer->read == nullptr) return DISK_ERR_ARG;
                rc = layer->read(layer->object, (first + done) * 512, n * 512, *buffer);
                if (rc != DISK_OK) return rc;
            }
            for (uint32_t i = 0; i < n && *empty; ++i) {
                if ((map == nullptr || BitSet(bits, i)) &&
                    !Mem_IsZero(*buffer + static_cast<size_t>(i) * 512, 512))
                    *empty = false;
            }
        }
        done += n;
    }
    return DISK_OK;
}

}  // namespace

int DiskLayer_IsRangeEmpty(const DiskLayer* layer, UsedSectorMap* map, uint64_t first,
                           uint32_t count, bool* empty, RangeProgressAdapter adapter,
                           RangeProgressRecord* record)
{
    const uint64_t end = first + count;
    uint8_t* buffer = nullptr;
    bool isEmpty = true;
    int rc = DISK_OK;
    for (uint64_t at = first; rc == DISK_OK && isEmpty && at < end;) {
        DiskRun run;
        rc = NextRun(layer, at, end - at, &run);
        if (rc != DISK_OK) break;
        switch (run.state) {
        case DISK_RUN_ZERO:
        case DISK_RUN_UNSTORED:
            break;
        case DISK_RUN_ABSENT:
            if (layer->parentEmpty != nullptr)
                rc = layer->parentEmpty(layer->object, map, at,
                                        static_cast<uint32_t>(run.sectors), &isEmpty, adapter,
                                        record);
            break;
        default:
            rc = KeptRunEmpty(layer, &run, map, at, &buffer, &isEmpty);
            break;
        }
        at += run.sectors;
    }
    Mem_Free(buffer);
    if (rc == DISK_OK) *empty = isEmpty;
    return rc;
}

int DiskLayer_IsRangeUnallocated(const DiskLayer* layer, UsedSectorMap* map, uint64_t first,
                                 uint32_t count, bool* unallocated)
{
    const uint64_t end = first + count;
    uint8_t bits[kChunkSectors / 8];
    for (uint64_t at = first; at < end;) {
        DiskRun run;
        int rc = NextRun(layer, at, end - at, &run);
        if (rc != DISK_OK) return rc;
        if (run.state != DISK_RUN_ABSENT && run.state != DISK_RUN_UNSTORED) {
            for (uint64_t done = 0; done < run.sectors;) {
                const uint32_t n = run.sectors - done < kChunkSectors
                                       ? static_cast<uint32_t>(run.sectors - done)
                                       : kChunkSectors;
                bool any = false;
                rc = AnyUsed(map, layer->mapFirst + at + done, n, bits, &any);
                if (rc != DISK_OK) return rc;
                if (any) {
                    *unallocated = false;
                    return DISK_OK;
                }
                done += n;
            }
        }
        at += run.sectors;
    }
    *unallocated = true;
    return DISK_OK;
}

namespace {

uint64_t KnownZeroRun(const DiskLayer* layer, uint32_t bytesPerSector, uint64_t first,
                      uint64_t count, bool absentIsZero, uint32_t depth);

// The sectors of an absent run at `at` that read as zeros: asked of the parent's layer as one
// run, the part past a smaller parent counting as zeros. Chains deeper than a parent chain may
// be are not followed.
uint64_t BelowZeroRun(const DiskRun& run, uint32_t bytesPerSector, uint32_t depth)
{
    const DiskBelow& b = run.below;
    if (b.first >= b.sectors) return run.sectors;
    if (depth >= DISK_MAX_PARENT_DEPTH) return 0;
    const uint64_t inside = b.sectors - b.first < run.sectors ? b.sectors - b.first : run.sectors;
    const DiskLayer below{b.object, b.locate, nullptr, nullptr, 0};
    const uint64_t n = KnownZeroRun(&below, bytesPerSector, b.first, inside, false, depth + 1);
    return n == inside ? run.sectors : n;
}

uint64_t KnownZeroRun(const DiskLayer* layer, uint32_t bytesPerSector, uint64_t first,
                      uint64_t count, bool absentIsZero, uint32_t depth)
{
    uint64_t done = 0;
    while (done < count) {
        DiskRun run;
        if (NextRun(layer, first + done, count - done, &run) != DISK_OK) break;
        uint64_t zeros = 0;  // sectors of the run that read as zeros
        switch (run.state) {
        case DISK_RUN_ZERO:
        case DISK_RUN_UNSTORED:
            zeros = run.sectors;
            break;
        case DISK_RUN_ABSENT:
            if (run.below.locate != nullptr)
                zeros = BelowZeroRun(run, bytesPerSector, depth);
            else if (absentIsZero)
                zeros = run.sectors;
            break;
        case DISK_RUN_FILE: {
            // The stream keeps its last answer, so a walk asks the file system once per hole.
            uint64_t bytes = 0;
            if (Math_MulU64(run.sectors, bytesPerSector, &bytes) &&
                Stream_IsHole(run.stream, run.offset, bytes))
                zeros = run.sectors;
            break;
        }
        default:
            break;
        }
        done += zeros;
        if (zeros != run.sectors) break;
    }
    return done;
}

}  // namespace

bool DiskLayer_IsRangeKnownZero(const DiskLayer* layer, uint32_t bytesPerSector, uint64_t first,
                                uint64_t count)
{
    return KnownZeroRun(layer, bytesPerSector, first, count, false, 0) == count;
}

uint64_t DiskLayer_KnownZeroRun(const DiskLayer* layer, uint32_t bytesPerSector, uint64_t first,
                                uint64_t count, bool absentIsZero)
{
    return KnownZeroRun(layer, bytesPerSector, first, count, absentIsZero, 0);
}

uint64_t DiskLayer_UnallocatedRun(const DiskLayer* layer, uint64_t first, uint64_t count)
{
    uint64_t done = 0;
    while (done < count) {
        DiskRun run;
        if (NextRun(layer, first + done, count - done, &run) != DISK_OK) break;
        if (run.state != DISK_RUN_ABSENT && run.state != DISK_RUN_UNSTORED) break;
        done += run.sectors;
    }
    return done;
}
