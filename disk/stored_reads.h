// Gathers the stored pieces of one read of a table image into as few file reads as it can: a
// piece that follows the previous one both in the file and in the caller's buffer extends it,
// so that clusters or blocks stored one after another come in one call.
//
// Typical use, in a format's read loop:
//     StoredReads reads{image->stream};
//     for each piece:
//         stored:    reads.Add(fileOffset, n, out);
//         otherwise: if (!reads.Flush()) return DISK_ERR_READ; then fill the piece as before
//     if (!reads.Flush()) return DISK_ERR_READ;
// Flushing before any other piece keeps the order of the work, so that the first piece that
// fails is the one reported, as when every piece was read on its own.
#pragma once

#include <cstdint>

#include "foundation/stream.h"

struct StoredReads {
    ByteStream* stream;
    uint64_t offset = 0;     // file offset of the pending read
    uint8_t* out = nullptr;  // where it goes
    uint32_t length = 0;     // its bytes; 0 = nothing pending

    explicit StoredReads(ByteStream* s) : stream(s) {}

    // Reads what is pending. False when the read fails or is short.
    bool Flush()
    {
        if (length == 0) return true;
        const uint32_t n = length;
        length = 0;
        return Stream_ReadAt(stream, offset, n, out);
    }

    // Adds n bytes at file offset `at` for buffer position `to`. False when a pending read had to
    // be made first and failed.
    bool Add(uint64_t at, uint32_t n, uint8_t* to)
    {
        if (length != 0 && at >= offset && at - offset == length && out + length == to &&
            n <= UINT32_MAX - length) {
            length += n;
            return true;
        }
        if (!Flush()) return false;
        offset = at;
        out = to;
        length = n;
        return true;
    }
};
