// What the sparse VMDK extent reader (vmdk_sparse.cpp), writers (vmdk_sparse_writer.cpp) and
// in-place operations (vmdk_maintain.cpp) share: the grain-size check and the writers' header
// layout.
#pragma once

#include <cstdint>

#include "formats/vmdk/vmdk_sparse.h"

namespace vmdk_sparse {

const uint32_t kSector = VMDK_SECTOR_BYTES;
const uint32_t kGdEntriesPerSector = kSector / 4;  // 128

inline uint32_t MinU32(uint32_t a, uint32_t b) { return a < b ? a : b; }

// Why a grain size cannot be used, or nullptr when it can: a power of two up to
// VMDK_MAX_GRAIN_SECTORS.
const char* GrainSizeFault(uint64_t grainSize);

// The writers' layout for `sectors` sectors with grains of grainSectors (a power of two).
void BuildLayoutHeader(VmdkSparseHeader* h, uint64_t capacity, uint64_t sectors,
                       uint32_t grainSectors, uint32_t descriptorSectors, bool compressed,
                       bool streamOptimized);

}  // namespace vmdk_sparse
