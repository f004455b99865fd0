// VDI images: qemu-made files read as qemu reads them, python-built differencing chains,
// hostile headers, the writer's header variants checked and compared by qemu-img, and the
// compaction of fixed, dynamic and differencing images.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "disk/disk_open.h"
#include "disk/raw_writer.h"
#include "formats/vdi/vdi.h"
#include "formats/vhd/vhd_test_util.h"
#include "foundation/in_place.h"
#include "foundation/path.h"
#include "foundation/refusal.h"
#include "support/marked_blocks.h"
#include "support/test_support.h"

using namespace vhdtest;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

const uint32_t MiB = 1048576;

void BuildVdi(const std::string& json)
{
    std::string out;
    const std::string tool = std::string(VDX_TEST_SOURCE_DIR) + "/formats/vdi/vdi_fixtures.py";
    ASSERT_EQ(
        testsupport::RunCommand("python3 " + Quote(tool) + " build " + Quote(json) + " 2>&1", &out),
        0)
        << out << "\n"
        << json;
}

std::string Str(const std::string& s) { return "\"" + s + "\""; }

class Vdi : public ::testing::Test {
protected:
    TempDir dir;
    DiskHandle disk{DISK_KIND_NONE, nullptr};
    void TearDown() override { Disk_Close(&disk); }
    int Open(const std::string& path, std::vector<std::string> parents = {})
    {
        Disk_Close(&disk);
        std::vector<const char*> p;
        for (const std::string& s : parents) p.push_back(s.c_str());
        return Disk_OpenVdiWithParents(&disk, path.c_str(), true, static_cast<uint32_t>(p.size()),
                                       p.data());
    }
    VdiImage* Image() { return static_cast<VdiImage*>(Disk_GetObject(&disk)); }
    // A raw source file with data, a run of zero blocks and a partial last block.
    std::vector<uint8_t> MakeSource(const std::string& name, uint64_t bytes)
    {
        std::vector<uint8_t> raw = FastBytes(bytes, 11);
        if (bytes > 4 * MiB) std::memset(raw.data() + MiB, 0, 3 * MiB);
        WriteFile(dir.file(name), raw);
        return raw;
    }
};

bool HaveQemu() { return testsupport::HaveTool("qemu-img"); }

TEST_F(Vdi, QemuImagesReadAsQemuReadsThem)
{
    if (!HaveQemu()) GTEST_SKIP() << "qemu-img missing";
    const std::vector<uint8_t> raw = MakeSource("src.raw", 9 * MiB + 3 * 512);
    for (const char* opts : {"static=off", "static=on"}) {
        SCOPED_TRACE(opts);
        const std::string vdi = dir.file(std::string(opts) + ".vdi");
        ASSERT_EQ(Qemu("convert -f raw -O vdi -o " + std::string(opts) + " " +
                       Quote(dir.file("src.raw")) + " " + Quote(vdi)),
                  0);
        Disk_Init(&disk);
        ASSERT_EQ(Disk_Open(&disk, vdi.c_str(), true), DISK_OK);
        EXPECT_EQ(Disk_GetKind(&disk), DISK_KIND_VDI);
        EXPECT_EQ(ReadAll(&disk), raw);
        bool empty = false;
        ASSERT_EQ(Disk_IsRangeEmpty(&disk, nullptr, 2048, 3 * 2048, &empty, nullptr, nullptr),
                  DISK_OK);
        EXPECT_TRUE(empty);
        ASSERT_EQ(Disk_IsRangeEmpty(&disk, nullptr, 2047, 2, &empty, nullptr, nullptr), DISK_OK);
        EXPECT_FALSE(empty);
        uint8_t b[512];
        EXPECT_EQ(Disk_Read(&disk, raw.size() - 512, 1024, b), DISK_ERR_ARG);
        Disk_Close(&disk);
    }
}

// Blocks stored in the order they were written: runs that follow each other in the file, runs
// out of order and the last block of the file. Reads of any size, and a copy to raw that reads
// ahead, give what qemu gives.
TEST_F(Vdi, BlocksInFileOrderReadInRunsAsQemuReadsThem)
{
    if (!HaveQemu()) GTEST_SKIP() << "qemu-img missing";
    const std::string vdi = dir.file("order.vdi");
    ASSERT_EQ(Qemu("create -q -f vdi " + Quote(vdi) + " 12M"), 0);
    std::string out;
    ASSERT_EQ(
        testsupport::RunQemu("qemu-io -f vdi -c 'write -P 0x11 3M 2M' -c 'write -P 0x22 0 1M' "
                             "-c 'write -P 0x33 1M 1536k' -c 'write -P 0x44 8M 4M' "
                             "-c 'write -P 0x55 6M 4k' -c 'write -P 0x66 5M 512' " +
                                 Quote(vdi),
                             &out),
        0)
        << out;
    const std::string oracle = dir.file("oracle.raw");
    ASSERT_EQ(Qemu("convert -O raw " + Quote(vdi) + " " + Quote(oracle)), 0);
    const std::vector<uint8_t> expected = ReadFile(oracle);
    ASSERT_EQ(expected.size(), 12u * MiB);
    ASSERT_EQ(Open(vdi), DISK_OK);
    for (uint32_t piece : {12u * MiB, 2u * MiB, 3u * MiB + 512, 4096u + 512})
        EXPECT_EQ(ReadAll(&disk, piece), expected) << piece;
    const std::string copy = dir.file("order.raw");
    ASSERT_EQ(FlatImage_Create(copy.c_str(), &disk, nullptr, nullptr, nullptr), DISK_OK);
    EXPECT_EQ(Qemu("compare -q -f vdi -F raw " + Quote(vdi) + " " + Quote(copy)), 0);
}

TEST_F(Vdi, DifferencingChainOfThreeReadsNearestFirst)
{
    // base: blocks 0..3 of 0x11..0x44; middle stores block 1 (0xA1) and marks block 2 absent with
    // 0xFFFFFFFE; child stores block 3 (0xC3) over a shorter parent list.
    const std::string base = dir.file("base.vdi"), mid = dir.file("mid.vdi"),
                      top = dir.file("top.vdi");
    BuildVdi("{\"path\":" + Str(base) +
             ",\"disk_size\":4194304,\"blocks_data\":{\"0\":17,\"1\":34,\"2\":51,\"3\":68}}");
    BuildVdi("{\"path\":" + Str(mid) +
             ",\"disk_size\":4194304,\"type\":4,\"blocks_data\":{\"1\":161},\"absent\":{\"2\":"
             "4294967294}}");
    BuildVdi("{\"path\":" + Str(top) +
             ",\"disk_size\":4194304,\"type\":4,\"blocks_data\":{\"3\":195}}");
    ASSERT_EQ(Open(top, {mid, base}), DISK_OK);
    EXPECT_TRUE(Disk_HasParent(&disk));
    const std::vector<uint8_t> all = ReadAll(&disk);
    const uint8_t expect[4] = {0x11, 0xA1, 0x33, 0xC3};
    for (int b = 0; b < 4; b++) {
        EXPECT_EQ(all[b * MiB], expect[b]) << b;
        EXPECT_EQ(all[b * MiB + MiB - 1], expect[b]) << b;
    }
    // Layer queries: only block 3 is stored in the child.
    bool un = false;
    ASSERT_EQ(Disk_IsRangeUnallocated(&disk, nullptr, 0, 3 * 2048, &un), DISK_OK);
    EXPECT_TRUE(un);
    ASSERT_EQ(Disk_IsRangeUnallocated(&disk, nullptr, 3 * 2048, 1, &un), DISK_OK);
    EXPECT_FALSE(un);
    bool empty = true;
    ASSERT_EQ(Disk_IsRangeEmpty(&disk, nullptr, 0, 10, &empty, nullptr, nullptr), DISK_OK);
    EXPECT_FALSE(empty);  // from the base
    // A differencing image alone and a fixed one with parents are refused.
    Refusal_Clear();
    EXPECT_EQ(Open(mid), DISK_ERR_FORMAT);
    EXPECT_STREQ(Refusal_Get(), "VDI header: differencing image without its parent");
    Disk_Init(&disk);
    // Refused down the chain, the open answers the reason of the parent that refused.
    Refusal_Clear();
    EXPECT_EQ(Open(top, {mid}), DISK_ERR_FORMAT);
    EXPECT_STREQ(Refusal_Get(), "VDI header: differencing image without its parent");
    Disk_Init(&disk);
    BuildVdi(
        "{\"path\":" + Str(dir.file("fixed.vdi")) +
        ",\"disk_size\":4194304,\"type\":2,\"blocks_data\":{\"0\":1,\"1\":2,\"2\":3,\"3\":4}}");
    Refusal_Clear();
    EXPECT_EQ(Open(dir.file("fixed.vdi"), {base}), DISK_ERR_FORMAT);
    EXPECT_STREQ(Refusal_Get(), "VDI header: a fixed image cannot have a parent");
    Disk_Init(&disk);
    // A missing parent fails the open; so does a chain longer than the bound.
    EXPECT_EQ(Open(top, {mid, dir.file("none.vdi")}), DISK_ERR_OPEN);
    Disk_Init(&disk);
    std::vector<std::string> lots(VDI_MAX_PARENTS + 1, mid);
    lots.back() = base;
    Refusal_Clear();
    EXPECT_EQ(Open(top, lots), DISK_ERR_FORMAT);
    EXPECT_STREQ(Refusal_Get(), "VDI chain: too many parents");
    Disk_Init(&disk);
}

TEST_F(Vdi, HostileHeadersAreRefused)
{
    const std::string ok = "\"disk_size\":2097152,\"blocks_data\":{\"0\":5}";
    struct Case {
        const char* name;
        std::string extra;
        int expect;
        const char* reason;  // the check that refuses it
    } cases[] = {
        {"sound", "", DISK_OK, nullptr},
        {"header size 384", ",\"header_size\":384", DISK_OK, nullptr},
        {"header size 392", ",\"header_size\":392", DISK_ERR_FORMAT,
         "VDI header: header size is neither 384 nor 400"},
        {"one byte too long", ",\"tail\":1", DISK_ERR_FORMAT,
         "VDI file: size does not match the allocated blocks"},
        {"block size 0", ",\"block_size\":0,\"blocks\":2,\"blocks_data\":{}", DISK_ERR_FORMAT,
         "VDI header: block size out of range"},
        {"block size not a sector multiple",
         ",\"block_size\":1000,\"blocks\":4000,\"blocks_data\":{}", DISK_ERR_FORMAT,
         "VDI header: block size is not a whole number of sectors"},
        {"extra size not a sector multiple", ",\"extra\":100", DISK_ERR_FORMAT,
         "VDI header: block extra size out of range"},
        {"too few blocks", ",\"blocks\":1", DISK_ERR_FORMAT,
         "VDI header: blocks do not cover the disk size"},
        {"entry beyond the file", ",\"entries\":{\"1\":7}", DISK_ERR_FORMAT,
         "VDI block map: entry points past the end of the file"},
        {"allocated above blocks", ",\"blocks_data\":{},\"allocated\":3,\"tail\":3145728",
         DISK_ERR_FORMAT, "VDI header: more blocks allocated than the disk has"},
        {"map under the header", ",\"map_offset\":0", DISK_ERR_FORMAT,
         "VDI header: block map starts inside the header"},
        {"data inside the map", ",\"data_offset\":516", DISK_ERR_FORMAT,
         "VDI header: data start inside the block map"},
        {"differencing alone", ",\"type\":4", DISK_ERR_FORMAT,
         "VDI header: differencing image without its parent"},
        {"unknown type", ",\"type\":3", DISK_ERR_FORMAT, "VDI header: unknown image type"},
        {"bad signature", ",\"signature\":1", DISK_ERR_FORMAT, "VDI header: no signature"},
        {"unknown version", ",\"version\":65538", DISK_ERR_FORMAT, "VDI header: unknown version"},
        {"shorter than the header", ",\"truncate\":400", DISK_ERR_FORMAT,
         "VDI file: shorter than its header"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("h.vdi");
        // Later members override the earlier ones.
        std::string json = "{\"path\":" + Str(path) + "," + ok + c.extra + "}";
        BuildVdi(json);
        Disk_Init(&disk);
        Refusal_Clear();
        const int r = Open(path);
        EXPECT_EQ(r, c.expect);
        if (r == DISK_OK) {
            std::vector<uint8_t> all = ReadAll(&disk);
            EXPECT_EQ(all[0], 5);
            EXPECT_EQ(all[MiB], 0);
        } else {
            ASSERT_NE(Refusal_Get(), nullptr);
            EXPECT_STREQ(Refusal_Get(), c.reason);
        }
        Disk_Close(&disk);
        // The general open keeps the refusal of a damaged VDI instead of taking it for raw, and
        // answers the VDI check that refused it, not one of a kind probed after it.
        // Without the signature nothing knows the file: the general open does not answer.
        if (c.expect != DISK_OK && c.extra != ",\"signature\":1") {
            Refusal_Clear();
            EXPECT_EQ(Disk_Open(&disk, path.c_str(), true), DISK_ERR_FORMAT);
            ASSERT_NE(Refusal_Get(), nullptr);
            EXPECT_STREQ(Refusal_Get(), c.reason);
        }
        Disk_Close(&disk);
    }
    // A sound image opened after a refused one opens and reads.
    BuildVdi("{\"path\":" + Str(dir.file("after.vdi")) + "," + ok + "}");
    Disk_Init(&disk);
    ASSERT_EQ(Open(dir.file("after.vdi")), DISK_OK);
    EXPECT_EQ(ReadAll(&disk)[0], 5);
    Disk_Close(&disk);
    // Truncated and bit-flipped copies of a sound file never crash.
    BuildVdi("{\"path\":" + Str(dir.file("s.vdi")) + "," + ok + "}");
    const std::vector<uint8_t> sound = ReadFile(dir.file("s.vdi"));
    for (size_t at = 64; at < 472; at += 4) {
        std::vector<uint8_t> f = sound;
        f[at] ^= 0x80;
        f[at + 3] ^= 0x40;
        WriteFile(dir.file("f.vdi"), f);
        Disk_Init(&disk);
        if (Open(dir.file("f.vdi")) == DISK_OK) ReadAll(&disk);
        Disk_Close(&disk);
    }
}

// Writer: header numbers per variant and alignment, qemu-img check and compare.
TEST_F(Vdi, WrittenImagesPassQemuAndReadBack)
{
    const std::vector<uint8_t> raw = MakeSource("src.raw", 10 * MiB - 3 * 512);
    DiskHandle src;
    ASSERT_EQ(OpenRaw(&src, dir.file("src.raw"), raw.size() / 512), DISK_OK);
    struct Case {
        uint32_t variant, alignment;
        uint8_t fixed;
        uint32_t dataOffset, headerSize, reserved;
    } cases[] = {
        {0, 0, 0, 1024, 384, 3},
        {1, 1, 0, 4608, 400, 3},
        {2, 2, 0, 4096, 400, 0},
        {3, 0, 1, 1024, 400, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variant);
        VdiCreateOptions o = {c.variant, c.fixed, c.alignment};
        const std::string out = dir.file("w" + std::to_string(c.variant) + ".vdi");
        std::vector<uint64_t> progress;
        auto cb = [](uint64_t done, uint64_t, void* u) {
            static_cast<std::vector<uint64_t>*>(u)->push_back(done);
            return true;
        };
        ASSERT_EQ(Vdi_Create(out.c_str(), &src, nullptr, cb, &progress, &o), DISK_OK);
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.front(), 0u);
        EXPECT_EQ(progress.back(), raw.size() / 512);
        const std::vector<uint8_t> f = ReadFile(out);
        EXPECT_EQ(Bytes_LoadLe32(&f[72]), c.headerSize);
        EXPECT_EQ(Bytes_LoadLe32(&f[76]), c.fixed ? 2u : 1u);
        EXPECT_EQ(Bytes_LoadLe32(&f[340]), 512u);
        EXPECT_EQ(Bytes_LoadLe32(&f[344]), c.dataOffset);
        EXPECT_EQ(Bytes_LoadLe32(&f[364]), c.reserved);
        EXPECT_EQ(Bytes_LoadLe32(&f[384]), 10u);
        // Three zero blocks are left out unless the image is fixed.
        EXPECT_EQ(Bytes_LoadLe32(&f[388]), c.fixed ? 10u : 7u);
        EXPECT_EQ(f.size(), c.dataOffset + (c.fixed ? 10u : 7u) * MiB);
        if (c.variant >= 2) {
            EXPECT_EQ(Bytes_LoadLe32(&f[460]), 255u);
        }
        ASSERT_EQ(Open(out), DISK_OK);
        EXPECT_EQ(ReadAll(&disk), raw);
        Disk_Close(&disk);
        if (HaveQemu()) {
            std::string text;
            EXPECT_EQ(Qemu("check -f vdi " + Quote(out), &text), 0) << text;
            EXPECT_EQ(Qemu("compare -f vdi -F raw " + Quote(out) + " " + Quote(dir.file("src.raw")),
                           &text),
                      0)
                << text;
        }
    }
    // A used-sector map leaves free sectors unread and zero.
    std::vector<uint8_t> used(raw.size() / 512, 1);
    for (size_t s = 5 * 2048; s < 7 * 2048; s++) used[s] = 0;
    ScriptedMap map(used);
    VdiCreateOptions o = {3, 0, 0};
    ASSERT_EQ(Vdi_Create(dir.file("m.vdi").c_str(), &src, map.map(), nullptr, nullptr, &o),
              DISK_OK);
    ASSERT_EQ(Open(dir.file("m.vdi")), DISK_OK);
    EXPECT_EQ(ReadAll(&disk), Masked(raw, used));
    EXPECT_EQ(Image()->header.blocksAllocated, 5u);
    // Cancelling answers 1.
    auto no = [](uint64_t, uint64_t, void*) { return false; };
    EXPECT_EQ(Vdi_Create(dir.file("c.vdi").c_str(), &src, nullptr, no, nullptr, &o),
              DISK_CANCELLED);
    Disk_Close(&src);
}

// A map larger than the part of it the writer holds at a time: blocks on both sides of a
// window's end and the partial last block of the last window are found where qemu and our
// reader look, and every other entry is unallocated. (The disk is too large for a whole compare:
// qemu-io reads the blocks that matter.)
TEST_F(Vdi, MapOfSeveralWindowsIsWrittenWhereItIsRead)
{
    const uint64_t window = VDI_MAP_WINDOW_ENTRIES;
    const uint64_t blocks = 2 * window + 3;
    const markedblocks::MarkedDisk wide = {blocks * MiB - 1536,
                                           {0, window - 1, window, 2 * window, blocks - 1},
                                           {1, window + 1, blocks - 2}};
    const std::string raw = dir.file("wide.raw");
    ASSERT_TRUE(markedblocks::WriteMarkedDisk(wide, raw));
    DiskHandle src;
    ASSERT_EQ(OpenRaw(&src, raw, wide.size / 512), DISK_OK);
    const std::string out = dir.file("wide.vdi");
    VdiCreateOptions o = {3, 0, 0};
    ASSERT_EQ(Vdi_Create(out.c_str(), &src, nullptr, nullptr, nullptr, &o), DISK_OK);
    Disk_Close(&src);

    const std::vector<markedblocks::Span> spans = markedblocks::SpansOf(wide);
    if (HaveQemu()) markedblocks::ExpectQemuReadsSpans("vdi", out, spans);
    ASSERT_EQ(Open(out), DISK_OK);
    ASSERT_NO_FATAL_FAILURE(markedblocks::ExpectDiskReadsSpans(&disk, spans));
    ASSERT_EQ(Image()->header.blocks, blocks);
    EXPECT_EQ(Image()->header.blocksAllocated, wide.marked.size());
    uint32_t stored = 0;
    for (uint64_t b = 0; b < blocks; b++) {
        ASSERT_EQ(Image()->blockMap[b], wide.IsMarked(b) ? stored++ : VDI_UNALLOCATED) << b;
    }
}

TEST_F(Vdi, CompactionKeepsDataAndMakesFixedImagesDynamic)
{
    InPlaceOpScope inPlaceOp;
    if (!HaveQemu()) GTEST_SKIP() << "qemu-img missing";
    const std::vector<uint8_t> raw = MakeSource("src.raw", 8 * MiB);
    const std::string vdi = dir.file("fixed.vdi");
    ASSERT_EQ(
        Qemu("convert -f raw -O vdi -o static=on " + Quote(dir.file("src.raw")) + " " + Quote(vdi)),
        0);
    const std::vector<uint8_t> before = ReadFile(vdi);
    ASSERT_EQ(Open(vdi), DISK_OK);
    OutputFile* out = Vdi_AllocOutputFile();
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(Vdi_Compact(inPlaceOp.op, vdi.c_str(), &disk, nullptr, out, false, nullptr, nullptr),
              DISK_OK);
    Disk_Close(&disk);
    EXPECT_EQ(ReadFile(vdi), before);  // untouched until the commit
    ASSERT_EQ(
        Vdi_CommitCompact(out, Path_DeleteSuffix(TEXT_ENC_UTF8), OUTPUT_COMMIT_REMOVE_REPLACED),
        DISK_OK);
    Mem_Free(out);
    const std::vector<uint8_t> after = ReadFile(vdi);
    EXPECT_EQ(Bytes_LoadLe32(&after[76]), 1u);  // dynamic: the map is sparse now
    EXPECT_EQ(Bytes_LoadLe32(&after[388]), 5u);
    EXPECT_EQ(std::memcmp(&after[392], &before[392], 64), 0);  // UUIDs kept
    std::string text;
    EXPECT_EQ(Qemu("check -f vdi " + Quote(vdi), &text), 0) << text;
    EXPECT_EQ(Qemu("compare -f vdi -F raw " + Quote(vdi) + " " + Quote(dir.file("src.raw")), &text),
              0)
        << text;
    ASSERT_EQ(Open(vdi), DISK_OK);
    EXPECT_EQ(ReadAll(&disk), raw);
}

TEST_F(Vdi, CompactionOfADifferencingImageKeepsItsOwnBlocks)
{
    InPlaceOpScope inPlaceOp;
    const std::string base = dir.file("base.vdi"), top = dir.file("top.vdi");
    BuildVdi("{\"path\":" + Str(base) +
             ",\"disk_size\":3145728,\"blocks_data\":{\"0\":17,\"1\":34,\"2\":51}}");
    // Block 0 stores zeros over the base's data: it must stay, or the base would show through.
    BuildVdi("{\"path\":" + Str(top) +
             ",\"disk_size\":3145728,\"type\":4,\"blocks_data\":{\"0\":0,\"2\":99}}");
    ASSERT_EQ(Open(top, {base}), DISK_OK);
    const std::vector<uint8_t> content = ReadAll(&disk);
    OutputFile out;
    Vdi_InitOutputFile(&out);
    ASSERT_EQ(Vdi_Compact(inPlaceOp.op, top.c_str(), &disk, nullptr, &out, true, nullptr, nullptr),
              DISK_OK);
    Disk_Close(&disk);
    ASSERT_EQ(
        Vdi_CommitCompact(&out, Path_DeleteSuffix(TEXT_ENC_UTF8), OUTPUT_COMMIT_REMOVE_REPLACED),
        DISK_OK);
    ASSERT_EQ(Open(top, {base}), DISK_OK);
    EXPECT_EQ(ReadAll(&disk), content);
    EXPECT_EQ(Image()->header.imageType, 4u);
    EXPECT_EQ(Image()->header.blocksAllocated, 2u);
    // Discarding removes the temporary file and leaves the image.
    const std::vector<uint8_t> kept = ReadFile(top);
    ASSERT_EQ(Vdi_Compact(inPlaceOp.op, top.c_str(), &disk, nullptr, &out, false, nullptr, nullptr),
              DISK_OK);
    const std::string temp = reinterpret_cast<const char*>(out.entry.tempPath.data);
    EXPECT_TRUE(Os_PathExists(temp.c_str()));
    ASSERT_EQ(Vdi_DiscardCompact(&out), DISK_OK);
    EXPECT_FALSE(Os_PathExists(temp.c_str()));
    EXPECT_EQ(ReadFile(top), kept);
}

// A map larger than the part of it the compaction holds at a time (qemu-made, stored out of
// block order): the kept blocks on both sides of the windows' ends are renumbered in block order,
// and blocks of zeros, blocks never written and (with a used-sector map) a block of free sectors
// are left out. qemu-img checks the result and compares it with the image it should equal, and
// our reader finds the same bytes in both. An image that keeps no block ends at its data offset.
TEST_F(Vdi, CompactionOfAMapOfSeveralWindows)
{
    InPlaceOpScope inPlaceOp;
    if (!HaveQemu()) GTEST_SKIP() << "qemu-img missing";
    const uint64_t w = VDI_MAP_WINDOW_ENTRIES;
    const uint64_t blocks = 2 * w + 3;
    const std::string size = std::to_string(blocks) + "M";
    auto at = [](uint64_t block, uint64_t in = 0) { return std::to_string(block * MiB + in); };
    // wide.vdi: data in blocks 0, 1, w - 1, w, 2w and the last one; zeros stored in w + 1 and
    // 2w - 1. same.vdi: what wide.vdi holds once block 1 is dropped. zeros.vdi: only zeros.
    const std::string wide = dir.file("wide.vdi"), same = dir.file("same.vdi"),
                      zeros = dir.file("zeros.vdi");
    const std::string writes = "-c 'write -P 0x44 " + at(w, 512) + " 512' -c 'write -P 0x41 0 1M'" +
                               " -c 'write -P 0 " + at(w + 1) + " 1M' -c 'write -P 0x45 " +
                               at(2 * w) + " 1M' -c 'write -P 0x43 " + at(w - 1) +
                               " 1M' -c 'write -P 0x46 " + at(blocks - 1, MiB - 512) +
                               " 512' -c 'write -P 0 " + at(2 * w - 1) + " 1M'";
    std::string text;
    for (const std::string& f : {wide, same, zeros})
        ASSERT_EQ(Qemu("create -q -f vdi " + Quote(f) + " " + size), 0);
    ASSERT_EQ(testsupport::RunQemu("qemu-io -f vdi " + writes + " -c 'write -P 0x42 1M 4k' " +
                                       Quote(wide) + " && qemu-io -f vdi " + writes + " " +
                                       Quote(same) + " && qemu-io -f vdi -c 'write -P 0 " + at(w) +
                                       " 2M' " + Quote(zeros),
                                   &text),
              0)
        << text;
    // Block 1 is free for the used-sector map (sectors after the map's end count as used).
    std::vector<uint8_t> used(4 * 2048, 1);
    std::fill(used.begin() + 2048, used.begin() + 2 * 2048, 0);
    ScriptedMap freeBlock1(used);
    const struct {
        const char* what;
        std::string image;
        UsedSectorMap* map;
        bool preallocate;
        std::vector<uint64_t> kept;  // in block order
        std::string equal;           // the image the result reads like
    } cases[] = {
        {"kept on both sides of the windows' ends",
         wide,
         nullptr,
         false,
         {0, 1, w - 1, w, 2 * w, blocks - 1},
         wide},
        {"with a used-sector map, preallocated",
         wide,
         freeBlock1.map(),
         true,
         {0, w - 1, w, 2 * w, blocks - 1},
         same},
        {"no block kept", zeros, nullptr, true, {}, zeros},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string vdi = dir.file("c.vdi");
        ASSERT_EQ(testsupport::RunCommand("cp --sparse=always " + Quote(c.image) + " " + Quote(vdi),
                                          &text),
                  0)
            << text;
        ASSERT_EQ(Open(vdi), DISK_OK);
        const uint32_t dataOffset = Image()->header.dataOffset;
        OutputFile out;
        Vdi_InitOutputFile(&out);
        ASSERT_EQ(Vdi_Compact(inPlaceOp.op, vdi.c_str(), &disk, c.map, &out, c.preallocate, nullptr,
                              nullptr),
                  DISK_OK);
        Disk_Close(&disk);
        ASSERT_EQ(Vdi_CommitCompact(&out, Path_DeleteSuffix(TEXT_ENC_UTF8),
                                    OUTPUT_COMMIT_REMOVE_REPLACED),
                  DISK_OK);
        EXPECT_EQ(Qemu("check -f vdi " + Quote(vdi), &text), 0) << text;
        EXPECT_EQ(Qemu("compare -q -f vdi -F vdi " + Quote(vdi) + " " + Quote(c.equal), &text), 0)
            << text;
        ASSERT_EQ(Open(vdi), DISK_OK);
        ASSERT_EQ(Image()->header.blocks, blocks);
        EXPECT_EQ(Image()->header.dataOffset, dataOffset);
        EXPECT_EQ(Image()->header.blocksAllocated, c.kept.size());
        struct stat st;
        ASSERT_EQ(stat(vdi.c_str(), &st), 0);
        EXPECT_EQ(static_cast<uint64_t>(st.st_size), dataOffset + c.kept.size() * MiB);
        uint32_t stored = 0;
        for (uint64_t b = 0; b < blocks; b++) {
            const bool kept = std::find(c.kept.begin(), c.kept.end(), b) != c.kept.end();
            ASSERT_EQ(Image()->blockMap[b], kept ? stored++ : VDI_UNALLOCATED) << b;
        }
        DiskHandle expected{DISK_KIND_NONE, nullptr};
        ASSERT_EQ(Disk_OpenVdi(&expected, c.equal.c_str(), true), DISK_OK);
        std::vector<uint8_t> a(MiB), b(MiB);
        for (uint64_t block :
             {uint64_t{0}, uint64_t{1}, w - 1, w, w + 1, 2 * w - 1, 2 * w, blocks - 1}) {
            ASSERT_EQ(Disk_Read(&disk, block * MiB, MiB, a.data()), DISK_OK);
            ASSERT_EQ(Disk_Read(&expected, block * MiB, MiB, b.data()), DISK_OK);
            EXPECT_TRUE(a == b) << block;
        }
        Disk_Close(&expected);
        Disk_Close(&disk);
    }
}

// A compaction stopped after the first window of its map leaves a file that is no image yet:
// the header is written last. Discarding it leaves the image as it was.
TEST_F(Vdi, CompactionStoppedMidwayLeavesNoImage)
{
    InPlaceOpScope inPlaceOp;
    if (!HaveQemu()) GTEST_SKIP() << "qemu-img missing";
    const uint64_t w = VDI_MAP_WINDOW_ENTRIES;
    const std::string vdi = dir.file("stop.vdi");
    std::string text;
    ASSERT_EQ(Qemu("create -q -f vdi " + Quote(vdi) + " " + std::to_string(w + 2) + "M"), 0);
    ASSERT_EQ(testsupport::RunQemu("qemu-io -f vdi -c 'write -P 0x41 0 1M' -c 'write -P 0x42 " +
                                       std::to_string((w + 1) * MiB) + " 1M' " + Quote(vdi),
                                   &text),
              0)
        << text;
    const std::vector<uint8_t> before = ReadFile(vdi);
    ASSERT_EQ(Open(vdi), DISK_OK);
    OutputFile out;
    Vdi_InitOutputFile(&out);
    // Stops in the second window, once the first one's part of the map is written.
    auto stop = [](uint64_t done, uint64_t, void*) {
        return done <= (VDI_MAP_WINDOW_ENTRIES + 1ull) * 2048;
    };
    ASSERT_EQ(Vdi_Compact(inPlaceOp.op, vdi.c_str(), &disk, nullptr, &out, false, stop, nullptr),
              DISK_CANCELLED);
    Disk_Close(&disk);
    const std::string temp = reinterpret_cast<const char*>(out.entry.tempPath.data);
    const std::vector<uint8_t> partial = ReadFile(temp);
    ASSERT_GE(partial.size(), 512u + 4 * w);
    EXPECT_TRUE(std::all_of(partial.begin(), partial.begin() + VDI_HEADER_BYTES,
                            [](uint8_t v) { return v == 0; }));
    EXPECT_EQ(Bytes_LoadLe32(&partial[512]), 0u);  // the first window is written
    EXPECT_EQ(Bytes_LoadLe32(&partial[516]), VDI_UNALLOCATED);
    Refusal_Clear();
    EXPECT_EQ(Open(temp), DISK_ERR_FORMAT);
    Disk_Init(&disk);
    ASSERT_EQ(Vdi_DiscardCompact(&out), DISK_OK);
    EXPECT_FALSE(Os_PathExists(temp.c_str()));
    EXPECT_EQ(ReadFile(vdi), before);
}

// A map whose entries share a stored block would be stored once per entry (65,536 entries on
// block 0 would become 64 GiB): compaction refuses it before anything is written.
TEST_F(Vdi, CompactionRefusesSharedBlocks)
{
    InPlaceOpScope inPlaceOp;
    const std::string vdi = dir.file("shared.vdi");
    const struct {
        const char* what;
        const char* entries;
        int result;
    } cases[] = {{"apart", "", DISK_OK},
                 {"two entries on block 0", ",\"entries\":{\"3\":0}", DISK_ERR_FORMAT},
                 {"every entry on block 1", ",\"entries\":{\"0\":1,\"2\":1,\"3\":1,\"4\":1}",
                  DISK_ERR_FORMAT}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BuildVdi("{\"path\":" + Str(vdi) + ",\"disk_size\":5120,\"block_size\":1024," +
                 "\"blocks_data\":{\"1\":7,\"2\":9}" + c.entries + "}");
        const std::vector<uint8_t> before = ReadFile(vdi);
        ASSERT_EQ(Open(vdi), DISK_OK);
        OutputFile out;
        Vdi_InitOutputFile(&out);
        Refusal_Clear();
        EXPECT_EQ(
            Vdi_Compact(inPlaceOp.op, vdi.c_str(), &disk, nullptr, &out, false, nullptr, nullptr),
            c.result);
        if (c.result != DISK_OK) {
            EXPECT_STREQ(Refusal_Get(), "VDI block map: two entries share a stored block");
        }
        EXPECT_EQ(out.armed, c.result == DISK_OK);
        EXPECT_EQ(Os_PathExists((vdi + "_TEMP").c_str()), c.result == DISK_OK);
        ASSERT_EQ(Vdi_DiscardCompact(&out), DISK_OK);
        Disk_Close(&disk);
        EXPECT_EQ(ReadFile(vdi), before);
    }
}

// A block map at an odd offset: the new map is written at that offset (from a buffer of its own:
// the sanitizer build checks that no 32-bit value is stored at an odd address), and the result
// reads as before.
TEST_F(Vdi, CompactionKeepsAMapAtAnOddOffset)
{
    InPlaceOpScope inPlaceOp;
    const std::string vdi = dir.file("odd.vdi");
    BuildVdi("{\"path\":" + Str(vdi) +
             ",\"disk_size\":6144,\"block_size\":1024,\"map_offset\":473," +
             "\"data_offset\":1024,\"blocks_data\":{\"0\":0,\"1\":5,\"3\":0,\"5\":8}}");
    ASSERT_EQ(Open(vdi), DISK_OK);
    ASSERT_EQ(Image()->header.blockMapOffset, 473u);
    const std::vector<uint8_t> content = ReadAll(&disk);
    OutputFile out;
    Vdi_InitOutputFile(&out);
    ASSERT_EQ(Vdi_Compact(inPlaceOp.op, vdi.c_str(), &disk, nullptr, &out, false, nullptr, nullptr),
              DISK_OK);
    Disk_Close(&disk);
    ASSERT_EQ(
        Vdi_CommitCompact(&out, Path_DeleteSuffix(TEXT_ENC_UTF8), OUTPUT_COMMIT_REMOVE_REPLACED),
        DISK_OK);
    const std::vector<uint8_t> after = ReadFile(vdi);
    ASSERT_EQ(after.size(), 1024u + 2 * 1024u);
    const uint32_t expected[6] = {0xFFFFFFFF, 0, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 1};
    for (uint32_t i = 0; i < 6; i++)
        EXPECT_EQ(Bytes_LoadLe32(&after[473 + 4 * i]), expected[i]) << i;
    ASSERT_EQ(Open(vdi), DISK_OK);
    EXPECT_EQ(Image()->header.blocksAllocated, 2u);
    EXPECT_EQ(ReadAll(&disk), content);
}

}  // namespace
