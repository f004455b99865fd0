// The writers' block reader: what it reads for each kind of piece, and how a block is placed.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "disk/disk.h"
#include "disk/disk_open.h"
#include "disk/raw_writer.h"
#include "disk/emulator_test_util.h"
#include "disk/writer_kit.h"
#include "foundation/io_failure.h"
#include "foundation/platform.h"
#include "foundation/refusal.h"
#include "foundation/stream.h"
#include "support/sparse_file.h"
#include "support/test_support.h"
#include "volume/used_map.h"

using namespace testsupport;

namespace {

uint8_t Pattern(uint64_t at) { return static_cast<uint8_t>(((at * 2654435761u) >> 11) | 1); }

// Whether any two recorded reads overlap (a byte read twice).
bool ReadsOverlap(std::vector<std::pair<uint64_t, uint32_t>> reads)
{
    std::sort(reads.begin(), reads.end());
    for (size_t i = 1; i < reads.size(); i++) {
        if (reads[i - 1].first + reads[i - 1].second > reads[i].first) return true;
    }
    return false;
}

struct PieceCase {
    const char* name;
    bool zeroDisk;    // the zero disk instead of the scripted one
    bool dataInside;  // the scripted disk holds a non-zero byte in the piece
    uint32_t state;
    bool zero;
    size_t reads;
};

class PieceStates : public ::testing::TestWithParam<PieceCase> {};

TEST_P(PieceStates, EachStateReadsWhatItMust)
{
    const PieceCase& c = GetParam();
    emutest::InstallFakeKind();
    emutest::FakeDisk fake;
    fake.geometry = emutest::MakeGeometry(4096, 16, 63, 512);
    fake.byteAt = [&c](uint64_t at) {
        return c.dataInside && at == 700 * 512 + 3 ? uint8_t(9) : uint8_t(0);
    };
    DiskHandle source = emutest::FakeHandle(&fake);
    DiskHandle zero;
    Disk_Init(&zero);
    if (c.zeroDisk) {
        ASSERT_EQ(Disk_OpenZero(&zero, &fake.geometry), DISK_OK);
        source = zero;
    }
    std::vector<uint8_t> buffer(1024 * 512, 0xEE);
    WriterPiece piece;
    ASSERT_EQ(WriterKit_ReadPiece(&source, nullptr, 512, 1024, buffer.data(), &piece), DISK_OK);
    EXPECT_EQ(piece.state, c.state);
    EXPECT_EQ(piece.zero, c.zero);
    EXPECT_EQ(piece.first, 512u);
    EXPECT_EQ(piece.count, 1024u);
    EXPECT_EQ(fake.reads.size(), c.reads);
    if (c.state == WRITER_PIECE_DATA) {
        ASSERT_EQ(piece.data, buffer.data());
        EXPECT_EQ(buffer[(700 - 512) * 512 + 3], c.dataInside ? 9 : 0);
    } else {
        EXPECT_EQ(piece.data, nullptr);
        EXPECT_EQ(buffer[0], 0xEE) << "a piece that is not read leaves the buffer alone";
    }
    if (c.zeroDisk) Disk_Close(&zero);
}

INSTANTIATE_TEST_SUITE_P(
    Kit, PieceStates,
    ::testing::Values(PieceCase{"ZeroDiskIsNotRead", true, false, WRITER_PIECE_KNOWN_ZERO, true, 0},
                      PieceCase{"ZerosAreReadOnce", false, false, WRITER_PIECE_DATA, true, 1},
                      PieceCase{"DataIsReadOnce", false, true, WRITER_PIECE_DATA, false, 1}),
    [](const ::testing::TestParamInfo<PieceCase>& i) { return std::string(i.param.name); });

TEST(WriterKit, RefusesPiecesItCannotRead)
{
    emutest::InstallFakeKind();
    emutest::FakeDisk fake;
    fake.geometry = emutest::MakeGeometry(4096, 16, 63, 512);
    DiskHandle source = emutest::FakeHandle(&fake);
    std::vector<uint8_t> buffer(512);
    WriterPiece piece;
    EXPECT_EQ(WriterKit_ReadPiece(&source, nullptr, 0, 0, buffer.data(), &piece), DISK_ERR_ARG);
    EXPECT_EQ(WriterKit_ReadPiece(&source, nullptr, 0, WRITER_PIECE_MAX_SECTORS + 1, buffer.data(),
                                  &piece),
              DISK_ERR_ARG);
    EXPECT_EQ(WriterKit_ReadPiece(nullptr, nullptr, 0, 1, buffer.data(), &piece), DISK_ERR_ARG);
    // A read failure of the source is passed on.
    fake.failReadNumber = 0;
    EXPECT_EQ(WriterKit_ReadPiece(&source, nullptr, 0, 1, buffer.data(), &piece), DISK_ERR_READ);
    EXPECT_EQ(WriterKit_Walk(&source, nullptr, 0, 8, 0, buffer.data(), 1,
                             [](const WriterPiece&) { return static_cast<int>(DISK_OK); }),
              DISK_ERR_ARG);
}

// The longest piece asks the source for all of its bytes in one read: its byte count fits 32
// bits (a count of 2^32 bytes would wrap to a read of nothing reported as zeros), and one sector
// more is refused. The fake source fails the read, so the buffer (address space only) is never
// touched.
TEST(WriterKit, TheLongestPieceIsReadWhole)
{
    static_assert(uint64_t(WRITER_PIECE_MAX_SECTORS) * 512 < (uint64_t(1) << 32),
                  "a piece's bytes must fit 32 bits");
    emutest::InstallFakeKind();
    emutest::FakeDisk fake;
    fake.geometry = emutest::MakeGeometry(uint64_t(WRITER_PIECE_MAX_SECTORS) * 2, 16, 63, 512);
    DiskHandle source = emutest::FakeHandle(&fake);
    const size_t bytes = size_t(WRITER_PIECE_MAX_SECTORS) * 512;
    void* mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapped == MAP_FAILED) GTEST_SKIP() << "no address space for a 4 GiB buffer";
    uint8_t* buffer = static_cast<uint8_t*>(mapped);
    const uint64_t first = 8;
    // Compared in 64 bits: the source must be asked for every byte of the piece.
    const auto asksWhole = [&](const std::pair<uint64_t, uint32_t>& read) {
        return read.first == first * 512 && uint64_t(read.second) == uint64_t(bytes);
    };

    WriterPiece piece;
    fake.failReadNumber = 0;
    EXPECT_EQ(WriterKit_ReadPiece(&source, nullptr, first, WRITER_PIECE_MAX_SECTORS, buffer,
                                  &piece),
              DISK_ERR_READ);
    ASSERT_EQ(fake.reads.size(), 1u);
    EXPECT_TRUE(asksWhole(fake.reads[0]));

    fake.reads.clear();
    const auto none = [](void*, uint32_t, uint32_t, const uint8_t*) {
        return static_cast<int>(DISK_OK);
    };
    EXPECT_EQ(WriterKit_ReadDataRuns(&source, nullptr, first, WRITER_PIECE_MAX_SECTORS, buffer,
                                     none, nullptr),
              DISK_ERR_READ);
    ASSERT_EQ(fake.reads.size(), 1u);
    EXPECT_TRUE(asksWhole(fake.reads[0]));

    fake.reads.clear();
    EXPECT_EQ(WriterKit_ReadPiece(&source, nullptr, first, WRITER_PIECE_MAX_SECTORS + 1, buffer,
                                  &piece),
              DISK_ERR_ARG);
    EXPECT_EQ(WriterKit_ReadDataRuns(&source, nullptr, first, WRITER_PIECE_MAX_SECTORS + 1, buffer,
                                     none, nullptr),
              DISK_ERR_ARG);
    EXPECT_EQ(WriterKit_Walk(&source, nullptr, first, 16, 16, buffer, WRITER_PIECE_MAX_SECTORS + 1,
                             [](const WriterPiece&) { return static_cast<int>(DISK_OK); }),
              DISK_ERR_ARG);
    EXPECT_TRUE(fake.reads.empty());
    munmap(mapped, bytes);
}

// A FAT volume made over garbage: the map's free sectors are never read, each used sector is
// read once, and free sectors come back as zeros.
TEST(WriterKit, OnlyTheMapsUsedRunsAreRead)
{
    if (!HaveTool("mkfs.vfat")) GTEST_SKIP() << "mkfs.vfat missing";
    TempDir dir;
    const uint64_t total = 16 * 2048;
    std::vector<uint8_t> image(total * 512);
    for (uint64_t i = 0; i < image.size(); i++) image[i] = Pattern(i);
    WriteFile(dir.file("fat.raw"), image);
    std::string text;
    ASSERT_EQ(RunCommand("mkfs.vfat " + Quote(dir.file("fat.raw")) + " 2>&1", &text), 0) << text;
    image = ReadFile(dir.file("fat.raw"));

    emutest::InstallFakeKind();
    emutest::FakeDisk fake;
    fake.geometry = emutest::MakeGeometry(total, 16, 63, 512);
    fake.byteAt = [&image](uint64_t at) { return image[at]; };
    DiskHandle source = emutest::FakeHandle(&fake);
    int rc = DISK_ERR_ARG;
    uint32_t known = 0;
    UsedSectorMap* map = UsedMap_Create(&source, &rc, &known);
    ASSERT_NE(map, nullptr) << rc;
    std::vector<uint8_t> bits(total / 8);
    ASSERT_EQ(UsedMap_GetUsedBits(map, 0, static_cast<int32_t>(total), bits.data()), DISK_OK);
    auto used = [&bits](uint64_t s) { return ((bits[s / 8] >> (s % 8)) & 1) != 0; };
    fake.reads.clear();

    // Pieces of 9000 sectors cross the reader's chunks of used bits.
    std::vector<uint8_t> buffer(9000 * 512);
    uint32_t states[3] = {0, 0, 0};
    for (uint64_t first = 0; first < total; first += 9000) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(9000, total - first));
        const size_t before = fake.reads.size();
        WriterPiece piece;
        ASSERT_EQ(WriterKit_ReadPiece(&source, map, first, n, buffer.data(), &piece), DISK_OK);
        states[piece.state]++;
        bool anyUsed = false;
        for (uint32_t i = 0; i < n; i++) anyUsed = anyUsed || used(first + i);
        EXPECT_EQ(piece.state, anyUsed ? WRITER_PIECE_DATA : WRITER_PIECE_FREE) << first;
        if (piece.state != WRITER_PIECE_DATA) {
            EXPECT_EQ(fake.reads.size(), before);
            continue;
        }
        bool allZero = true;
        for (uint32_t i = 0; i < n; i++) {
            const uint8_t* s = buffer.data() + static_cast<size_t>(i) * 512;
            const uint8_t* expected = image.data() + (first + i) * 512;
            if (used(first + i)) {
                ASSERT_EQ(std::memcmp(s, expected, 512), 0) << first + i;
                allZero = allZero && Mem_IsZero(s, 512);
            } else {
                ASSERT_TRUE(Mem_IsZero(s, 512)) << "free sector " << first + i << " is not zeros";
            }
        }
        EXPECT_EQ(piece.zero, allZero);
    }
    EXPECT_GT(states[WRITER_PIECE_FREE], 0u);
    EXPECT_GT(states[WRITER_PIECE_DATA], 0u);
    EXPECT_FALSE(ReadsOverlap(fake.reads));
    for (const auto& r : fake.reads) {
        for (uint64_t s = r.first / 512; s < (r.first + r.second) / 512; s++)
            ASSERT_TRUE(used(s)) << "free sector " << s << " was read";
    }

    // The run reader over the same pieces: the stretches it hands out are read once each, in
    // order, hold exactly the used sectors as the image has them, and the rest of the buffer is
    // left as it was.
    fake.reads.clear();
    std::vector<uint64_t> delivered;  // sectors handed out, in order
    for (uint64_t first = 0; first < total; first += 9000) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(9000, total - first));
        std::fill(buffer.begin(), buffer.end(), uint8_t(0xEE));
        struct Seen {
            uint64_t first;
            const uint8_t* buffer;
            std::vector<uint64_t>* delivered;
            std::vector<bool> inRun;
            const std::vector<uint8_t>* image;
        } seen{first, buffer.data(), &delivered, std::vector<bool>(n), &image};
        ASSERT_EQ(WriterKit_ReadDataRuns(
                      &source, map, first, n, buffer.data(),
                      [](void* user, uint32_t offset, uint32_t count, const uint8_t* data) {
                          Seen* s = static_cast<Seen*>(user);
                          EXPECT_EQ(data, s->buffer + static_cast<size_t>(offset) * 512);
                          EXPECT_EQ(std::memcmp(data, s->image->data() + (s->first + offset) * 512,
                                                static_cast<size_t>(count) * 512),
                                    0);
                          for (uint32_t i = 0; i < count; i++) {
                              s->delivered->push_back(s->first + offset + i);
                              s->inRun[offset + i] = true;
                          }
                          return static_cast<int>(DISK_OK);
                      },
                      &seen),
                  DISK_OK);
        for (uint32_t i = 0; i < n; i++) {
            if (!seen.inRun[i]) {
                ASSERT_EQ(buffer[static_cast<size_t>(i) * 512], 0xEE) << first + i;
            }
        }
    }
    std::vector<uint64_t> usedSectors;
    for (uint64_t s = 0; s < total; s++)
        if (used(s)) usedSectors.push_back(s);
    EXPECT_EQ(delivered, usedSectors);
    EXPECT_FALSE(ReadsOverlap(fake.reads));
    UsedMap_Destroy(map);
    Mem_Free(map);
}

// Blocks of four pieces: one with data only in its third piece, one of zeros, and a short last
// block with data in its first piece. Only the first and the last are placed; a placed block's
// earlier pieces are zeros that were never read.
struct HolesCase {
    uint8_t holes;
    uint64_t fileSectors;  // the short last block is written to its end, or to the end of the
                           // file page holding its last data
};

class PlacedBlocks : public ::testing::TestWithParam<HolesCase> {};

// Blocks go out at their first piece with data; with holes, runs of zeros inside a placed block
// are not written (the file's first two pages stay a hole), the bytes read the same.
TEST_P(PlacedBlocks, AreStoredFromTheirFirstPieceWithData)
{
    const uint32_t pieceSectors = 8, blockSectors = 32;
    const uint64_t total = 2 * blockSectors + 10;
    emutest::InstallFakeKind();
    emutest::FakeDisk fake;
    fake.geometry = emutest::MakeGeometry(total, 16, 63, 512);
    fake.byteAt = [&](uint64_t at) {
        const uint64_t s = at / 512;
        return (s >= 16 && s < 24) || s == 2 * blockSectors + 1 ? Pattern(at) : uint8_t(0);
    };
    DiskHandle source = emutest::FakeHandle(&fake);
    TempDir dir;
    ByteStream* out = nullptr;
    ASSERT_TRUE(Stream_CreateFile(dir.file("out").c_str(), &out));
    std::vector<uint8_t> buffer(pieceSectors * 512);
    std::vector<bool> placed;
    std::vector<uint64_t> offsets;
    uint64_t next = 0;
    const uint8_t holes = GetParam().holes;
    WriterBlockPlacer block = {out, 0, false, holes};
    int rc = WriterKit_Walk(&source, nullptr, 0, total, blockSectors, buffer.data(), pieceSectors,
                            [&](const WriterPiece& p) -> int {
                                if (p.offset == 0)
                                    block = WriterBlockPlacer{out, next, false, holes};
                                EXPECT_EQ(p.first, p.block * blockSectors + p.offset);
                                EXPECT_EQ(p.blockCount, p.block < 2 ? blockSectors : 10u);
                                int r = WriterKit_PlacePiece(&block, &p);
                                if (r == DISK_OK && p.lastOfBlock) {
                                    placed.push_back(block.placed);
                                    offsets.push_back(next);
                                    if (block.placed) next += blockSectors * 512;
                                }
                                return r;
                            });
    ASSERT_EQ(rc, DISK_OK);
    ASSERT_TRUE(Stream_Close(out));
    EXPECT_EQ(placed, (std::vector<bool>{true, false, true}));
    EXPECT_EQ(fake.reads.size(), 2u * 4 + 2) << "every piece is read once";
    EXPECT_FALSE(ReadsOverlap(fake.reads));
    std::vector<uint8_t> file = ReadFile(dir.file("out"));
    ASSERT_EQ(file.size(), GetParam().fileSectors * 512);
    file.resize(blockSectors * 512 + 10 * 512);
    for (uint64_t i = 0; i < blockSectors * 512; i++) ASSERT_EQ(file[i], fake.byteAt(i)) << i;
    for (uint64_t i = 0; i < 10 * 512; i++)
        ASSERT_EQ(file[blockSectors * 512 + i], fake.byteAt(2 * blockSectors * 512 + i)) << i;
    if (holes != WRITER_HOLES_NONE) {
        ByteStream* in = nullptr;
        ASSERT_TRUE(Stream_OpenFile(dir.file("out").c_str(), true, &in));
        uint64_t dataStart = 0, dataEnd = 0;
        if (Stream_FindData(in, 0, &dataStart, &dataEnd)) {
            EXPECT_EQ(dataStart, 8192u);
        }
        Stream_Close(in);
    }
}

INSTANTIATE_TEST_SUITE_P(WriterKit, PlacedBlocks,
                         ::testing::Values(HolesCase{WRITER_HOLES_NONE, 42},
                                           HolesCase{WRITER_HOLES_INSIDE, 42},
                                           HolesCase{WRITER_HOLES_ANY, 40}));

// A sparse raw file without a map: the run reader hands out its pieces of data (in steps of
// 64 KiB around them) and never its holes; a failure answered by the callback ends the walk.
TEST(WriterKit, DataRunsOfASparseFileLeaveItsHolesOut)
{
    TempDir dir;
    const uint64_t sectors = 8192;  // 4 MiB
    const uint64_t at[] = {5, 300, 301, 4000, 8191};
    const std::string path = dir.file("sparse.img");
    std::vector<sparse::Run> stored;
    for (uint64_t s : at)
        stored.push_back({s * 512, std::vector<uint8_t>(512, static_cast<uint8_t>(s % 251 + 1))});
    ASSERT_TRUE(sparse::MakeFile(path, sectors * 512, stored));
    DiskGeometry g = emutest::MakeGeometry(sectors, 16, 63, 512);
    DiskHandle source;
    Disk_Init(&source);
    ASSERT_EQ(Disk_OpenRaw(&source, path.c_str(), true, 0, &g), DISK_OK);
    std::vector<uint8_t> buffer(sectors * 512);
    struct Runs {
        std::vector<std::pair<uint32_t, uint32_t>> got;
        int stopAt = -1;
    } runs;
    const WriterRunFn record = [](void* user, uint32_t offset, uint32_t n, const uint8_t*) {
        Runs* r = static_cast<Runs*>(user);
        if (static_cast<int>(r->got.size()) == r->stopAt) return static_cast<int>(DISK_ERR_WRITE);
        r->got.emplace_back(offset, n);
        return static_cast<int>(DISK_OK);
    };
    ASSERT_EQ(WriterKit_ReadDataRuns(&source, nullptr, 0, sectors, buffer.data(), record, &runs),
              DISK_OK);
    uint64_t handed = 0;
    for (size_t i = 0; i < runs.got.size(); i++) {
        if (i > 0) {
            EXPECT_GE(runs.got[i].first, runs.got[i - 1].first + runs.got[i - 1].second);
        }
        handed += runs.got[i].second;
    }
    EXPECT_LE(handed, 4u * 128) << "holes were read";
    for (uint64_t s : at) {
        bool inside = false;
        for (const auto& r : runs.got) inside = inside || (s >= r.first && s < r.first + r.second);
        EXPECT_TRUE(inside) << "sector " << s << " was left out";
        if (inside) {
            EXPECT_EQ(buffer[s * 512 + 9], s % 251 + 1);
        }
    }

    runs = Runs{};
    runs.stopAt = 1;
    EXPECT_EQ(WriterKit_ReadDataRuns(&source, nullptr, 0, sectors, buffer.data(), record, &runs),
              DISK_ERR_WRITE);
    EXPECT_EQ(runs.got.size(), 1u);
    EXPECT_EQ(WriterKit_ReadDataRuns(&source, nullptr, 0, 0, buffer.data(), record, &runs),
              DISK_ERR_ARG);
    Disk_Close(&source);
}

// Long walks read their source ahead of the callback, several pieces in one read. Whatever the
// pieces' size, the callback gets what reading piece by piece gives: the same pieces in order,
// their bytes and zero flags; a piece whose read fails ends the walk after the pieces before it,
// with its result and its records (refusal, failed read) on the caller's thread; a stop from the
// callback ends the reading ahead within a few stretches.
struct AheadCase {
    const char* name;
    uint32_t blockSectors;
    uint32_t bufferSectors;
    int64_t failSector;  // -1: none
    const char* failReason;
    int stopAt;  // the callback's call that answers DISK_CANCELLED; -1: none
};

class WalkAhead : public ::testing::TestWithParam<AheadCase> {};

// Sectors 12288..16383 hold zeros, the rest a pattern.
uint8_t AheadByte(uint64_t at)
{
    return at / 512 >= 12288 && at / 512 < 16384 ? uint8_t(0) : Pattern(at);
}

TEST_P(WalkAhead, HandsOverWhatPieceByPieceReadsGive)
{
    const AheadCase& c = GetParam();
    const uint64_t total = 40960 + 5;  // 20 MiB and a short end
    emutest::InstallFakeKind();
    emutest::FakeDisk fake;
    fake.geometry = emutest::MakeGeometry(total, 16, 63, 512);
    fake.byteAt = AheadByte;
    fake.failSector = c.failSector;
    fake.failReason = c.failReason;
    fake.failReadCode = DISK_ERR_READ;
    DiskHandle source = emutest::FakeHandle(&fake);

    // The pieces as the walk is to cut them.
    std::vector<WriterPiece> expected;
    for (uint64_t done = 0, block = 0; done < total; block++) {
        const uint32_t blockCount = static_cast<uint32_t>(std::min<uint64_t>(c.blockSectors, total - done));
        for (uint32_t offset = 0; offset < blockCount;) {
            const uint32_t n = std::min(c.bufferSectors, blockCount - offset);
            expected.push_back(WriterPiece{block, done + offset, offset, n, blockCount,
                                           WRITER_PIECE_DATA, false, offset + n == blockCount,
                                           nullptr});
            offset += n;
        }
        done += blockCount;
    }
    size_t failing = expected.size();
    for (size_t i = 0; c.failSector >= 0 && i < expected.size(); i++) {
        if (static_cast<uint64_t>(c.failSector) < expected[i].first + expected[i].count) {
            failing = i;
            break;
        }
    }

    Refusal_Clear();
    IoFailure_Clear();
    std::vector<uint8_t> buffer(static_cast<size_t>(c.bufferSectors) * 512);
    std::vector<uint8_t> want;
    size_t calls = 0;
    const int rc = WriterKit_Walk(
        &source, nullptr, 0, total, c.blockSectors, buffer.data(), c.bufferSectors,
        [&](const WriterPiece& p) -> int {
            if (calls >= expected.size()) {
                ADD_FAILURE() << "a piece too many";
                return DISK_ERR_ARG;
            }
            const WriterPiece& e = expected[calls++];
            EXPECT_EQ(p.block, e.block);
            EXPECT_EQ(p.first, e.first);
            EXPECT_EQ(p.offset, e.offset);
            EXPECT_EQ(p.count, e.count);
            EXPECT_EQ(p.blockCount, e.blockCount);
            EXPECT_EQ(p.lastOfBlock, e.lastOfBlock);
            EXPECT_EQ(p.state, static_cast<uint32_t>(WRITER_PIECE_DATA));
            want.resize(static_cast<size_t>(p.count) * 512);
            for (size_t i = 0; i < want.size(); i++) want[i] = AheadByte(p.first * 512 + i);
            EXPECT_EQ(p.zero, Mem_IsZero(want.data(), want.size())) << p.first;
            if (p.data == nullptr || std::memcmp(p.data, want.data(), want.size()) != 0)
                ADD_FAILURE() << "the bytes of the piece at " << p.first << " differ";
            return static_cast<int>(calls) == c.stopAt ? DISK_CANCELLED : DISK_OK;
        });
    if (c.stopAt >= 0) {
        EXPECT_EQ(rc, DISK_CANCELLED);
        EXPECT_EQ(calls, static_cast<size_t>(c.stopAt));
        uint64_t bytes = 0;
        for (const auto& r : fake.reads) bytes += r.second;
        const uint64_t stretch = std::max<uint64_t>(2u << 20, c.bufferSectors * 512ull);
        EXPECT_LE(bytes, (c.stopAt + 1ull) * c.bufferSectors * 512 + 3 * stretch);
    } else if (c.failSector >= 0) {
        EXPECT_EQ(rc, c.failReason != nullptr ? DISK_ERR_FORMAT : DISK_ERR_READ);
        EXPECT_EQ(calls, failing) << "not every piece before the failing one was handed over";
        if (c.failReason != nullptr) {
            EXPECT_STREQ(Refusal_Get(), c.failReason);
        }
        const IoFailure f = IoFailure_Get();
        EXPECT_EQ(f.kind, IO_FAILURE_READ);
        EXPECT_EQ(f.offset, expected[failing].first * 512);
        EXPECT_EQ(f.length, expected[failing].count * 512);
    } else {
        EXPECT_EQ(rc, DISK_OK);
        EXPECT_EQ(calls, expected.size());
        // The source is asked for large stretches, each byte once.
        EXPECT_FALSE(ReadsOverlap(fake.reads));
        for (size_t i = 0; i + 1 < fake.reads.size(); i++)
            EXPECT_GE(fake.reads[i].second, 1u << 20) << "read " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    WriterKit, WalkAhead,
    ::testing::Values(AheadCase{"SmallPieces", 4096, 128, -1, nullptr, -1},
                      AheadCase{"PiecesAcrossBlocks", 3000, 1000, -1, nullptr, -1},
                      AheadCase{"PiecesLargerThanAStretch", 16384, 12288, -1, nullptr, -1},
                      AheadCase{"FailureInsideAStretch", 4096, 128, 9000, nullptr, -1},
                      AheadCase{"RefusalInsideAStretch", 4096, 128, 9000, "test: damaged", -1},
                      AheadCase{"FailureInTheLastPiece", 4096, 128, 40964, nullptr, -1},
                      AheadCase{"StopFromTheCallback", 4096, 128, -1, nullptr, 40}),
    [](const ::testing::TestParamInfo<AheadCase>& info) { return info.param.name; });

// A long walk over a sparse file without a map: the pieces inside holes are not read and come
// as known zeros, the pieces with data come with their bytes.
TEST(WriterKit, AWalkReadAheadLeavesTheHolesOfASparseFileUnread)
{
    TempDir dir;
    const uint64_t sectors = 32768;  // 16 MiB
    const uint64_t at[] = {5, 300, 9000, 20000, 20001, 32767};
    const std::string path = dir.file("sparse.img");
    std::vector<sparse::Run> stored;
    for (uint64_t s : at)
        stored.push_back({s * 512, std::vector<uint8_t>(512, static_cast<uint8_t>(s % 251 + 1))});
    ASSERT_TRUE(sparse::MakeFile(path, sectors * 512, stored));
    DiskGeometry g = emutest::MakeGeometry(sectors, 16, 63, 512);
    DiskHandle source;
    Disk_Init(&source);
    ASSERT_EQ(Disk_OpenRaw(&source, path.c_str(), true, 0, &g), DISK_OK);
    std::vector<uint8_t> buffer(128 * 512);
    std::vector<uint64_t> found;
    uint64_t next = 0;
    ASSERT_EQ(WriterKit_Walk(&source, nullptr, 0, sectors, 4096, buffer.data(), 128,
                             [&](const WriterPiece& p) -> int {
                                 EXPECT_EQ(p.first, next);
                                 next = p.first + p.count;
                                 bool holds = false;
                                 for (uint64_t s : at) holds = holds || (s >= p.first && s < next);
                                 EXPECT_EQ(p.state, holds ? WRITER_PIECE_DATA
                                                          : WRITER_PIECE_KNOWN_ZERO)
                                     << p.first;
                                 EXPECT_EQ(p.zero, !holds);
                                 for (uint32_t i = 0; holds && i < p.count; i++) {
                                     const uint64_t s = p.first + i;
                                     const bool data =
                                         std::find(std::begin(at), std::end(at), s) != std::end(at);
                                     if (p.data[i * 512ull + 17] !=
                                         (data ? static_cast<uint8_t>(s % 251 + 1) : 0))
                                         ADD_FAILURE() << "sector " << s;
                                     if (data) found.push_back(s);
                                 }
                                 return DISK_OK;
                             }),
              DISK_OK);
    EXPECT_EQ(next, sectors);
    EXPECT_EQ(found, std::vector<uint64_t>(std::begin(at), std::end(at)));
    Disk_Close(&source);
}

// Chains over an empty parent, made by qemu: a qcow2 child holding a few runs of data (one of
// them across two blocks) over an empty qcow2 parent, and over a sparse raw file with bytes at
// odd offsets. A walk in blocks of 32 MiB and pieces of 2 MiB hands every block of the runs the
// chain knows to read as zeros as one piece (not one per 2 MiB), only blocks with data are read,
// the raw parent's holes are told as runs (never longer than the truth), and a raw image of the
// chain written by the raw writer is what qemu-img reads from it.
TEST(WriterKit, AChainsRunsOfKnownZerosComeOnePiecePerBlock)
{
    if (!HaveTool("qemu-img") || !HaveTool("qemu-io")) GTEST_SKIP() << "qemu-img missing";
    TempDir dir;
    if (!sparse::HolesAreReported(dir.path())) GTEST_SKIP() << "the file system tells no holes";
    const uint64_t size = 16ull << 30;
    const uint64_t total = size / 512;
    const uint32_t blockSectors = 65536, pieceSectors = 4096;
    // Bytes of the raw parent: a run inside a block, one across a block's end, the last byte.
    const std::vector<sparse::Run> rawRuns = {sparse::NonZeroRun((3ull << 30) + 777, 700, 1),
                                              sparse::NonZeroRun((5ull << 30) - 1000, 5000, 2),
                                              sparse::NonZeroRun(size - 1, 1, 3)};
    ASSERT_TRUE(sparse::MakeFile(dir.file("base.raw"), size, rawRuns));
    const std::string child = Quote(dir.file("child.qcow2"));
    const std::string onRaw = Quote(dir.file("onraw.qcow2"));
    // The child's data: 1 MiB at 65 KiB past 1 GiB + 64 KiB, 1 MiB across the block at 9 GiB.
    const uint64_t written[][2] = {{(1ull << 30) + 65 * 1024, 1 << 20},
                                   {(9ull << 30) - (512 << 10), 1 << 20}};
    ASSERT_EQ(RunQemu("qemu-img create -q -f qcow2 " + Quote(dir.file("parent.qcow2")) +
                      " 16G && qemu-img create -q -f qcow2 -b parent.qcow2 -F qcow2 " + child +
                      " && qemu-img create -q -f qcow2 -b base.raw -F raw " + onRaw),
              0);
    for (const auto& w : written) {
        const std::string cmd = " -c 'write -P 0x5a " + std::to_string(w[0]) + " " +
                                std::to_string(w[1]) + "' ";
        ASSERT_EQ(RunQemu("qemu-io -f qcow2" + cmd + child + " && qemu-io -f qcow2" + cmd + onRaw),
                  0);
    }

    struct ChainCase {
        const char* image;
        bool rawParent;
    };
    for (const ChainCase& c : {ChainCase{"child.qcow2", false}, ChainCase{"onraw.qcow2", true}}) {
        SCOPED_TRACE(c.image);
        // The blocks holding a stored byte, of the child or of the raw parent.
        std::vector<bool> holds(total / blockSectors, false);
        for (const auto& w : written)
            for (uint64_t b = w[0] / 512 / blockSectors; b <= (w[0] + w[1] - 1) / 512 / blockSectors; b++)
                holds[b] = true;
        for (const sparse::Run& r : rawRuns)
            for (uint64_t b = r.offset / 512 / blockSectors;
                 c.rawParent && b <= (r.offset + r.bytes.size() - 1) / 512 / blockSectors; b++)
                holds[b] = true;
        DiskHandle chain;
        Disk_Init(&chain);
        ASSERT_EQ(Disk_Open(&chain, dir.file(c.image).c_str(), true), DISK_OK);
        if (c.rawParent) {
            // Told from the holes of the raw file: from 2 GiB up to the stored page at 3 GiB,
            // never past the first stored byte.
            const uint64_t from = (2ull << 30) / 512;
            uint64_t run = 0;
            ASSERT_EQ(Disk_GetKnownZeroRun(&chain, from, total - from, &run), DISK_OK);
            EXPECT_LE(from + run, ((3ull << 30) + 777) / 512);
            EXPECT_GE(from + run, ((3ull << 30) - (64 << 10)) / 512);
        }
        std::vector<uint8_t> buffer(pieceSectors * 512ull);
        uint64_t next = 0, calls = 0, dataPieces = 0;
        ASSERT_EQ(WriterKit_Walk(&chain, nullptr, 0, total, blockSectors, buffer.data(),
                                 pieceSectors,
                                 [&](const WriterPiece& p) -> int {
                                     EXPECT_EQ(p.first, next);
                                     next = p.first + p.count;
                                     ++calls;
                                     if (!holds[p.block]) {
                                         EXPECT_EQ(p.state, WRITER_PIECE_KNOWN_ZERO) << p.first;
                                         EXPECT_EQ(p.count, blockSectors) << p.first;
                                     }
                                     if (p.state == WRITER_PIECE_DATA) ++dataPieces;
                                     return DISK_OK;
                                 }),
                  DISK_OK);
        EXPECT_EQ(next, total);
        const uint64_t dataBlocks = std::count(holds.begin(), holds.end(), true);
        EXPECT_LE(calls, holds.size() + dataBlocks * (blockSectors / pieceSectors));
        EXPECT_GE(dataPieces, 1u);
        EXPECT_LE(dataPieces, c.rawParent ? 10u : 4u);

        const std::string out = dir.file("out.raw");
        ASSERT_EQ(FlatImage_Create(out.c_str(), &chain, nullptr, nullptr, nullptr), DISK_OK);
        Disk_Close(&chain);
        std::string said;
        EXPECT_EQ(RunQemu("qemu-img compare -q -f qcow2 -F raw " + Quote(dir.file(c.image)) + " " +
                              Quote(out),
                          &said),
                  0)
            << said;
    }
}

TEST(WriterKit, AStopFromTheCallbackEndsTheWalk)
{
    emutest::InstallFakeKind();
    emutest::FakeDisk fake;
    fake.geometry = emutest::MakeGeometry(64, 16, 63, 512);
    DiskHandle source = emutest::FakeHandle(&fake);
    std::vector<uint8_t> buffer(8 * 512);
    int calls = 0;
    EXPECT_EQ(
        WriterKit_Walk(&source, nullptr, 0, 64, 16, buffer.data(), 8,
                       [&](const WriterPiece&) { return ++calls == 3 ? DISK_CANCELLED : DISK_OK; }),
        DISK_CANCELLED);
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(fake.reads.size(), 3u);
}

}  // namespace
