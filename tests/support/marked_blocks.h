// A wide sparse disk of 1 MiB blocks, for images whose tables are larger than a writer holds at a
// time: a few chosen blocks each hold a marked piece and the rest of the disk is holes. Such a
// disk is too large to compare whole, so it is checked by the reads that tell it (each marked
// block's zero head, mark and zero tail, and the chosen empty blocks whole), through qemu-io and
// through an open disk.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "disk/disk.h"
#include "support/test_support.h"

namespace markedblocks {

const uint64_t kBlock = 1 << 20;

struct MarkedDisk {
    uint64_t size;                 // bytes; the last block may be cut short
    std::vector<uint64_t> marked;  // the i-th of these blocks holds the piece of Mark(i)
    std::vector<uint64_t> empty;   // blocks that hold nothing, read back whole

    // A marked piece: 1024 bytes of its mark, 512 bytes into its block.
    static constexpr uint64_t kPieceAt = 512;
    static constexpr uint64_t kPiece = 1024;
    static uint8_t Mark(size_t i) { return static_cast<uint8_t>(0x40 + i); }

    bool IsMarked(uint64_t block) const
    {
        return std::find(marked.begin(), marked.end(), block) != marked.end();
    }
};

// Bytes [at, at + length) of the disk all read as `byte`.
struct Span {
    uint64_t at, length;
    uint8_t byte;
};

// Creates the disk's file at path: holes but for the marked pieces.
inline bool WriteMarkedDisk(const MarkedDisk& d, const std::string& path)
{
    const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = ftruncate(fd, static_cast<off_t>(d.size)) == 0;
    for (size_t i = 0; i < d.marked.size(); i++) {
        const std::vector<uint8_t> piece(MarkedDisk::kPiece, MarkedDisk::Mark(i));
        ok = ok && pwrite(fd, piece.data(), piece.size(),
                          static_cast<off_t>(d.marked[i] * kBlock + MarkedDisk::kPieceAt)) ==
                       static_cast<ssize_t>(piece.size());
    }
    return close(fd) == 0 && ok;
}

// The reads that tell the disk.
inline std::vector<Span> SpansOf(const MarkedDisk& d)
{
    std::vector<Span> spans;
    const uint64_t tail = MarkedDisk::kPieceAt + MarkedDisk::kPiece;
    for (size_t i = 0; i < d.marked.size(); i++) {
        const uint64_t at = d.marked[i] * kBlock;
        const uint64_t end = std::min(at + kBlock, d.size);
        spans.push_back({at, MarkedDisk::kPieceAt, 0});
        spans.push_back({at + MarkedDisk::kPieceAt, MarkedDisk::kPiece, MarkedDisk::Mark(i)});
        spans.push_back({at + tail, end - at - tail, 0});
    }
    for (uint64_t b : d.empty) spans.push_back({b * kBlock, kBlock, 0});
    return spans;
}

// qemu-io reads every span of the image at path (of qemu's `format`) as its byte, and qemu-img
// check finds the image sound.
inline void ExpectQemuReadsSpans(const std::string& format, const std::string& path,
                                 const std::vector<Span>& spans)
{
    using testsupport::Quote;
    std::string qemuIo = "qemu-io -f " + format + " -r";
    for (const Span& p : spans)
        qemuIo += " -c " + Quote("read -P " + std::to_string(p.byte) + " " + std::to_string(p.at) +
                                 " " + std::to_string(p.length));
    std::string text;
    EXPECT_EQ(testsupport::RunQemu(qemuIo + " " + Quote(path), &text), 0) << text;
    EXPECT_EQ(text.find("failed"), std::string::npos) << text;
    EXPECT_EQ(testsupport::RunQemu("qemu-img check -f " + format + " " + Quote(path), &text), 0)
        << text;
}

// The open disk reads every span as its byte; a read that fails is fatal.
inline void ExpectDiskReadsSpans(const DiskHandle* disk, const std::vector<Span>& spans)
{
    for (const Span& p : spans) {
        std::vector<uint8_t> read(p.length, 0xEE);
        ASSERT_EQ(Disk_Read(disk, p.at, static_cast<uint32_t>(p.length), read.data()), DISK_OK);
        EXPECT_TRUE(std::all_of(read.begin(), read.end(), [&](uint8_t v) { return v == p.byte; }))
            << p.at;
    }
}

}  // namespace markedblocks
