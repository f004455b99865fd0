// The guard over chains of parent images. Every layered format opens its parent (differencing
// parent, backing file, base image, earlier snapshot) inside ParentChain_Enter/Leave, so that one
// count of the parents being opened on this thread, whatever formats the chain mixes, bounds the
// recursion of every open with one limit.
#pragma once

#include <cstdint>

enum : uint32_t {
    // Parents one image may stand on. A chain this deep opens; one more parent is refused.
    DISK_MAX_PARENT_DEPTH = 256
};

// DISK_OK: one more parent is being opened. DISK_ERR_FORMAT with the refusal "parent chain: more
// than 256 parents" when DISK_MAX_PARENT_DEPTH parents are being opened already on this thread;
// nothing is entered then.
int ParentChain_Enter();
// Ends the open that the last successful ParentChain_Enter began.
void ParentChain_Leave();
// Parents being opened on this thread: 0 outside every parent open.
uint32_t ParentChain_Depth();
