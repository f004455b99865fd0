// Declarations the qcow2 overlay, backing-name change and compaction share: the files of an
// image's chain.
#pragma once

#include <cstdint>

#include "formats/qcow2/qcow2.h"

namespace qcow2_internal {

// The files of the image's chain: the image, then every backing file opened below it.
uint32_t CollectChain(const Qcow2Image* image, const char** out, uint32_t capacity);

}  // namespace qcow2_internal
