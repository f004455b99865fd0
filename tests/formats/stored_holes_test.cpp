// Blocks that an image stores in holes of its own files (a static or preallocated image, or one
// whose blocks of zeros were punched out of the file) read as zeros without being read: a writer
// skips them unread and leaves them unstored. In a child image such a block is still this
// layer's own: it hides the parent's data. Fixtures come from qemu-img and qemu-io, or from our
// writers with the stored bytes of a region zeroed and punched out afterwards.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "disk/disk.h"
#include "disk/disk_open.h"
#include "disk/emulator_test_util.h"
#include "disk/known_zero_util.h"
#include "formats/bochs/bochs.h"
#include "formats/cowd/cowd.h"
#include "formats/parallels/parallels.h"
#include "formats/parallels/parallels_bundle.h"
#include "formats/vmdk/vmdk_create.h"
#include "foundation/platform.h"
#include "support/sparse_file.h"
#include "support/test_support.h"

namespace {

using namespace testsupport;

const uint64_t kMiB = 1048576;
const uint64_t kQemuBytes = 64 * kMiB;
const uint64_t kOwnTotal = 40 * 16 * 63;  // sectors of the disks our writers make (19.7 MiB)

// Opens every file of an image through a stream that records its reads.
struct Recorder {
    std::deque<sparse::RecordingStream> streams;
    bool canTell = true;

    static int Open(const char* path, bool, ByteStream** out, void* user)
    {
        Recorder* r = static_cast<Recorder*>(user);
        r->streams.emplace_back();
        ByteStream* s = r->streams.back().Open(path, r->canTell);
        if (s == nullptr) return 2;
        *out = s;
        return 0;
    }
    uint64_t BytesRead() const
    {
        uint64_t n = 0;
        for (const auto& s : streams) n += s.BytesRead();
        return n;
    }
    void Forget()
    {
        for (auto& s : streams) s.reads.clear();
    }
};

// A VMDK of the source: one sparse extent, or split into `extents` extent files of the layout
// (the last one takes what is left).
int WriteVmdk(const char* path, const DiskHandle* source, uint32_t extents = 1,
              uint32_t layout = VMDK_LAYOUT_SPARSE)
{
    DiskGeometry g{0, 0, 0, 0, 0};
    Disk_GetGeometry(source, &g);
    const uint32_t total = static_cast<uint32_t>(Geometry_GetTotalSectors(&g));
    VmdkCreateOptions* o = Vmdk_AllocCreateOptions(extents);
    if (o == nullptr) return DISK_ERR_NOMEM;
    o->mode = 0;
    o->split = extents > 1 ? 1 : 0;
    o->flat = layout;
    o->compressedGrains = 0;
    o->streamOptimized = 0;
    o->adapter = VMDK_ADAPTER_IDE;
    o->hwVersionIndex = 4;
    o->encodingChoice = VMDK_ENCODING_UTF8;
    const uint32_t each = total / extents / 2048 * 2048;
    for (uint32_t i = 0; i < extents; i++)
        Vmdk_CreateOptionsExtent(o, i)->sectors = i + 1 < extents ? each : total - i * each;
    const int r = Vmdk_Create(path, source, nullptr, nullptr, nullptr, o);
    Mem_Free(o);
    return r;
}

// Bytes that qemu-img map reports as data.
uint64_t QemuDataBytes(const std::string& format, const std::string& path, std::string* text)
{
    uint64_t total = 0;
    if (RunQemu("qemu-img map --output=json -f " + format + " " + Quote(path), text) != 0)
        return UINT64_MAX;
    for (size_t at = text->find("\"length\""); at != std::string::npos;
         at = text->find("\"length\"", at + 1)) {
        const size_t end = text->find('}', at);
        const std::string rest = text->substr(at, end - at);
        if (rest.find("\"data\": true") != std::string::npos)
            total += std::stoull(rest.substr(rest.find(':') + 1));
    }
    return total;
}

bool Qemu(const std::string& command)
{
    std::string out;
    const bool ok = RunQemu(command, &out) == 0;
    EXPECT_TRUE(ok) << command << "\n" << out;
    return ok;
}

// ---- Fixtures ---------------------------------------------------------------------------

// The regular files of a directory whose names start with `prefix`.
std::vector<std::string> FilesIn(const std::string& dir, const std::string& prefix)
{
    std::vector<std::string> files;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != ".." && name.compare(0, prefix.size(), prefix) == 0)
                files.push_back(dir + "/" + name);
        }
        closedir(d);
    }
    return files;
}

// Every byte of the files of an image (a bundle directory's files; an image file and the extent
// files beside it named after it) lying in a 512-byte sector that holds only `fill` is set to
// zero, and the files' blocks of zeros are punched out: the image keeps its tables, its blocks
// of that region now lie in holes.
bool PunchFilledSectors(const std::string& path, uint8_t fill)
{
    std::vector<std::string> files = FilesIn(path, "");
    if (files.empty()) {
        const size_t slash = path.rfind('/');
        const std::string name = path.substr(slash + 1);
        files = FilesIn(path.substr(0, slash), name.substr(0, name.rfind('.')) + "-");
        files.push_back(path);
    }
    for (const std::string& f : files) {
        std::vector<uint8_t> bytes = ReadFile(f);
        std::vector<uint8_t> filled(512, fill);
        bool changed = false;
        for (size_t at = 0; at + 512 <= bytes.size(); at += 512) {
            if (std::equal(filled.begin(), filled.end(), bytes.begin() + at)) {
                std::fill(bytes.begin() + at, bytes.begin() + at + 512, 0);
                changed = true;
            }
        }
        if (!changed) continue;
        WriteFile(f, bytes);
        if (!sparse::DigHoles(f)) return false;
    }
    return true;
}

// Source of our writers: pseudo-random data in the first MiB, a region of one repeated byte
// (later punched out of the output) from 8 to 12 MiB, zeros elsewhere.
const uint8_t kFill = 0x77;
uint8_t OwnSourceByte(uint64_t at)
{
    if (at < kMiB) return static_cast<uint8_t>(((at * 2654435761u) >> 11) | 1);
    if (at >= 8 * kMiB && at < 12 * kMiB) return kFill;
    return 0;
}
uint8_t OwnExpectedByte(uint64_t at) { return at < kMiB ? OwnSourceByte(at) : uint8_t(0); }

// The source stores nothing outside its data (so that a writer need not read a large disk's
// zeros byte by byte).
int OwnSourceUnallocated(void*, UsedSectorMap*, uint64_t first, uint32_t count, bool* out)
{
    const uint64_t a = first * 512, b = (first + count) * 512;
    *out = a >= kMiB && (b <= 8 * kMiB || a >= 12 * kMiB);
    return DISK_OK;
}

struct Case {
    const char* name;
    const char* file;    // image, in the case's directory
    const char* format;  // qemu-img's name of the format; NULL for our writers' images
    // Makes the image; for our writers from a source disk.
    std::function<bool(const std::string& path)> makeQemu;
    std::function<int(const char* path, const DiskHandle* source)> makeOwn;
    // A sector the image stores in a hole of its file (inside its table's allocated blocks).
    uint64_t storedHoleSector;
    // The image's tables leave no block unstored and qemu leaves holes where nothing was
    // written: every block outside the written MiB is a hole.
    bool everyBlockHole;
    // Sectors of the source of our writers; 0 for the usual size.
    uint64_t ownSectors;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Data written with qemu-io: MiB 1 and MiB 40.
bool WriteQemuData(const std::string& format, const std::string& path)
{
    return Qemu("qemu-io -f " + format + " -c 'write -P 0xa5 1M 1M' -c 'write -P 0x5a 40M 1M' " +
                Quote(path));
}

// A preallocated or static image made by qemu-img create with the options, data written.
std::function<bool(const std::string&)> Preallocated(const std::string& format,
                                                     const std::string& options)
{
    return [format, options](const std::string& p) {
        return Qemu("qemu-img create -q -f " + format + " " + options + " " + Quote(p) + " 64M") &&
               WriteQemuData(format, p);
    };
}

// A growing image whose MiB 8 to 16 were written with zeros (stored blocks) and then punched
// out of the file.
std::function<bool(const std::string&)> Punched(const std::string& format,
                                                const std::string& options)
{
    return [format, options](const std::string& p) {
        return Qemu("qemu-img create -q -f " + format + " " + options + " " + Quote(p) + " 64M") &&
               Qemu("qemu-io -f " + format + " -c 'write -P 0 8M 8M' " + Quote(p)) &&
               WriteQemuData(format, p) && sparse::DigHoles(p);
    };
}

// A sector inside the punched MiB 8 to 16, 128 KiB into a block: past the bitmap that some
// formats keep in the same page as the block's first bytes.
const uint64_t kPunchedSector = 12 * 2048 + 256;

// The same inside the region our writers' images have punched out (MiB 8 to 12), 32 KiB into a
// block of 128 KiB.
const uint64_t kOwnSector = 10 * 2048 + 256 + 64;

const Case kCases[] = {
    {"VdiStatic", "s.vdi", "vdi", Preallocated("vdi", "-o static=on"), nullptr, 20 * 2048, true, 0},
    {"Qcow2Metadata", "m.qcow2", "qcow2", Preallocated("qcow2", "-o preallocation=metadata"),
     nullptr, 20 * 2048, true, 0},
    {"Qcow2Falloc", "f.qcow2", "qcow2", Preallocated("qcow2", "-o preallocation=falloc"), nullptr,
     20 * 2048, true, 0},
    {"VmdkFlat", "flat.vmdk", "vmdk", Preallocated("vmdk", "-o subformat=monolithicFlat"), nullptr,
     20 * 2048, true, 0},
    {"VhdDynamic", "d.vhd", "vpc", Punched("vpc", ""), nullptr, kPunchedSector, false, 0},
    {"Vhdx", "x.vhdx", "vhdx", Punched("vhdx", "-o block_size=1M"), nullptr, kPunchedSector, false,
     0},
    {"Qcow", "q.qcow", "qcow", Punched("qcow", ""), nullptr, kPunchedSector, false, 0},
    {"Qcow2", "q.qcow2", "qcow2", Punched("qcow2", ""), nullptr, kPunchedSector, false, 0},
    {"VmdkSparse", "s.vmdk", "vmdk", Punched("vmdk", ""), nullptr, kPunchedSector, false, 0},
    {"Parallels", "p.hds", "parallels", Punched("parallels", ""), nullptr, kPunchedSector, false,
     0},
    // Extents grow with the disk: those of a small disk are smaller than a page apart from
    // their bitmaps.
    {"BochsGrowing", "g.img", nullptr, nullptr,
     [](const char* p, const DiskHandle* s) {
         const BochsCreateOptions o = {BOCHS_VERSION_2};
         return Bochs_Create(p, s, nullptr, nullptr, nullptr, &o);
     },
     kOwnSector, false, 2080 * 16 * 63},
    {"BochsSparse", "s.img", nullptr, nullptr,
     [](const char* p, const DiskHandle* s) {
         const BochsSparseCreateOptions o = {2};
         return BochsSparse_Create(p, s, nullptr, nullptr, nullptr, &o);
     },
     kOwnSector, false, 0},
    {"CowdV3", "w3.vmdk", nullptr, nullptr,
     [](const char* p, const DiskHandle* s) {
         return Cowd_CreateV3(p, s, nullptr, nullptr, nullptr, false);
     },
     kOwnSector, false, 0},
    {"CowdV1", "w1.dsk", nullptr, nullptr,
     [](const char* p, const DiskHandle* s) {
         return Cowd_CreateV1(p, s, nullptr, nullptr, nullptr, false);
     },
     kOwnSector, false, 0},
    // Three extent files of 6.5 MiB: the punched MiB 8 to 12 cross from the second to the third.
    {"VmdkSplitFlat", "split-flat.vmdk", nullptr, nullptr,
     [](const char* p, const DiskHandle* s) { return WriteVmdk(p, s, 3, VMDK_LAYOUT_FLAT); },
     kOwnSector, false, 0},
    {"VmdkSplitSparse", "split-sparse.vmdk", nullptr, nullptr,
     [](const char* p, const DiskHandle* s) { return WriteVmdk(p, s, 3, VMDK_LAYOUT_SPARSE); },
     kOwnSector, false, 0},
    {"ParallelsFile", "own.hds", nullptr, nullptr,
     [](const char* p, const DiskHandle* s) {
         return Parallels_Create(p, s, nullptr, nullptr, nullptr, 0);
     },
     kOwnSector, false, 0},
    {"ParallelsBundle", "b.hdd", nullptr, nullptr,
     [](const char* p, const DiskHandle* s) {
         const ParallelsBundleCreateOptions o = {1, 0, 0};
         return ParallelsBundle_Create(p, s, nullptr, nullptr, nullptr, &o);
     },
     kOwnSector, false, 0},
    {"ParallelsBundlePlain", "plain.hdd", nullptr, nullptr,
     [](const char* p, const DiskHandle* s) {
         const ParallelsBundleCreateOptions o = {0, 0, 0};
         return ParallelsBundle_Create(p, s, nullptr, nullptr, nullptr, &o);
     },
     kOwnSector, false, 0},
};

class StoredHoles : public ::testing::TestWithParam<Case> {
protected:
    static void SetUpTestSuite() { dir_ = new TempDir(); }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
    static TempDir* dir_;
};
TempDir* StoredHoles::dir_ = nullptr;

TEST_P(StoredHoles, AreZerosThatAreNeitherReadNorStored)
{
    const Case& c = GetParam();
    if (!sparse::HolesAreReported(dir_->path())) GTEST_SKIP() << "no holes on this file system";
    if (!HaveTool("qemu-img") || !HaveTool("qemu-io") || !HaveTool("fallocate"))
        GTEST_SKIP() << "qemu-img, qemu-io or fallocate missing";
    const std::string image = dir_->file(c.file);
    const std::string expectedRaw = dir_->file(std::string(c.name) + ".expected");
    if (c.makeQemu) {
        ASSERT_TRUE(c.makeQemu(image));
    } else {
        emutest::InstallFakeKind();
        DiskRangeUnallocatedTable[emutest::kFakeKind] = OwnSourceUnallocated;
        emutest::FakeDisk fake;
        const uint64_t sectors = c.ownSectors != 0 ? c.ownSectors : kOwnTotal;
        fake.geometry = emutest::MakeGeometry(sectors, 16, 63, 512);
        fake.byteAt = OwnSourceByte;
        DiskHandle source = emutest::FakeHandle(&fake);
        ASSERT_EQ(c.makeOwn(image.c_str(), &source), DISK_OK);
        ASSERT_TRUE(PunchFilledSectors(image, kFill));
        sparse::Run data{0, std::vector<uint8_t>(kMiB)};
        for (uint64_t at = 0; at < kMiB; at++) data.bytes[at] = OwnExpectedByte(at);
        ASSERT_TRUE(sparse::MakeFile(expectedRaw, sectors * 512, {data}));
    }

    Recorder recorder;
    const FileOpener opener = {Recorder::Open, &recorder};
    DiskHandle h;
    Disk_Init(&h);
    ASSERT_EQ(Disk_OpenWithHandler(&h, &opener, image.c_str(), true, 0, nullptr), DISK_OK);
    DiskGeometry g{0, 0, 0, 0, 0};
    Disk_GetGeometry(&h, &g);
    const uint64_t total = Geometry_GetTotalSectors(&g);

    // The block in a hole is known to read as zeros, and it is still stored in its layer.
    bool zero = false, unallocated = false;
    EXPECT_EQ(Disk_IsRangeKnownZero(&h, c.storedHoleSector, 128, &zero), DISK_OK);
    EXPECT_TRUE(zero);
    const int u = Disk_IsRangeUnallocated(&h, nullptr, c.storedHoleSector, 128, &unallocated);
    EXPECT_FALSE(u == DISK_OK && unallocated) << "a block stored in a hole counts as unstored";
    // Every block answered zero reads as zeros; with every block of the image a hole outside
    // the written MiB, all of them are answered, but for the MiB beside the written ones (a
    // block need not start on a page of the file, and qemu writes the first page of a new
    // file).
    const auto written = [](uint64_t first, uint32_t count) {
        const uint64_t a = first * 512, b = (first + count) * 512;
        return a < 3 * kMiB || (a < 42 * kMiB && b > 39 * kMiB);
    };
    knownzero::Sweep(&h, 2048, [&](uint64_t first, uint32_t count) {
        return c.everyBlockHole && !written(first, count);
    });

    // Converted, the holes are neither read nor stored, and the output reads as the image.
    recorder.Forget();
    const std::string out = dir_->file(std::string(c.name) + ".out.vmdk");
    ASSERT_EQ(WriteVmdk(out.c_str(), &h), DISK_OK);
    const uint64_t read = recorder.BytesRead();
    Disk_Close(&h);
    EXPECT_LT(read, 8 * kMiB) << "bytes read of a " << total * 512 << "-byte disk";
    std::string text;
    const uint64_t stored = QemuDataBytes("vmdk", out, &text);
    EXPECT_LE(stored, 2 * kMiB) << text;
    if (c.format != nullptr) {
        EXPECT_EQ(RunQemu("qemu-img compare -f vmdk -F " + std::string(c.format) + " " +
                              Quote(out) + " " + Quote(image),
                          &text),
                  0)
            << text;
    } else {
        EXPECT_EQ(
            RunQemu("qemu-img compare -f vmdk -F raw " + Quote(out) + " " + Quote(expectedRaw),
                    &text),
            0)
            << text;
    }
}

INSTANTIATE_TEST_SUITE_P(Images, StoredHoles, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return i.param.name; });

// A file system that cannot tell where a file stores data: every block counts as data, and
// the conversion reads it all and still writes the same disk.
TEST(StoredHolesUntold, StaticImageIsReadWhole)
{
    if (!HaveTool("qemu-img") || !HaveTool("qemu-io")) GTEST_SKIP() << "qemu tools missing";
    TempDir dir;
    const std::string image = dir.file("s.vdi");
    ASSERT_TRUE(Preallocated("vdi", "-o static=on")(image));
    Recorder recorder;
    recorder.canTell = false;
    const FileOpener opener = {Recorder::Open, &recorder};
    DiskHandle h;
    Disk_Init(&h);
    ASSERT_EQ(Disk_OpenWithHandler(&h, &opener, image.c_str(), true, 0, nullptr), DISK_OK);
    bool zero = true;
    EXPECT_EQ(Disk_IsRangeKnownZero(&h, 20 * 2048, 128, &zero), DISK_OK);
    EXPECT_FALSE(zero);
    recorder.Forget();
    const std::string out = dir.file("out.vmdk");
    ASSERT_EQ(WriteVmdk(out.c_str(), &h), DISK_OK);
    EXPECT_GE(recorder.BytesRead(), kQemuBytes);
    Disk_Close(&h);
    std::string text;
    EXPECT_EQ(RunQemu("qemu-img compare -f vmdk -F vdi " + Quote(out) + " " + Quote(image), &text),
              0)
        << text;
    EXPECT_LE(QemuDataBytes("vmdk", out, &text), 2 * kMiB) << text;
}

// A child whose block of zeros lies in a hole of its file: the block stays the child's own (a
// layer writer keeps it, a flattened copy reads zeros there, not the parent's data).
struct ChildCase {
    const char* name;
    const char* format;
    const char* extension;
};
void PrintTo(const ChildCase& c, std::ostream* os) { *os << c.name; }

class StoredHolesChild : public ::testing::TestWithParam<ChildCase> {};

TEST_P(StoredHolesChild, HidesTheParent)
{
    const ChildCase& c = GetParam();
    if (!HaveTool("qemu-img") || !HaveTool("qemu-io") || !HaveTool("fallocate"))
        GTEST_SKIP() << "qemu-img, qemu-io or fallocate missing";
    TempDir dir;
    if (!sparse::HolesAreReported(dir.path())) GTEST_SKIP() << "no holes on this file system";
    const std::string f = c.format;
    const std::string parent = dir.file(std::string("parent.") + c.extension);
    const std::string child = dir.file(std::string("child.") + c.extension);
    ASSERT_TRUE(Qemu("qemu-img create -q -f " + f + " " + Quote(parent) + " 8M"));
    ASSERT_TRUE(Qemu("qemu-io -f " + f + " -c 'write -P 0xaa 0 8M' " + Quote(parent)));
    ASSERT_TRUE(Qemu("qemu-img create -q -f " + f + " -b " + Quote(parent) + " -F " + f + " " +
                     Quote(child)));
    ASSERT_TRUE(Qemu("qemu-io -f " + f + " -c 'write -P 0 2M 2M' -c 'write -P 0x5c 6M 1M' " +
                     Quote(child)));
    ASSERT_TRUE(sparse::DigHoles(child));

    DiskHandle h;
    Disk_Init(&h);
    ASSERT_EQ(Disk_Open(&h, child.c_str(), true), DISK_OK);
    ASSERT_TRUE(Disk_HasParent(&h));
    const uint64_t zeros = 2 * 2048, parentOnly = 0;
    bool zero = false, unallocated = true;
    EXPECT_EQ(Disk_IsRangeUnallocated(&h, nullptr, zeros, 4096, &unallocated), DISK_OK);
    EXPECT_FALSE(unallocated);
    EXPECT_EQ(Disk_IsRangeKnownZero(&h, zeros, 4096, &zero), DISK_OK);
    EXPECT_TRUE(zero);
    std::vector<uint8_t> bytes(2 * kMiB, 0xFF);
    ASSERT_EQ(Disk_Read(&h, zeros * 512, static_cast<uint32_t>(bytes.size()), bytes.data()),
              DISK_OK);
    EXPECT_TRUE(Mem_IsZero(bytes.data(), bytes.size()));
    // Where the child stores nothing the parent's data shows: not known to be zeros.
    EXPECT_EQ(Disk_IsRangeUnallocated(&h, nullptr, parentOnly, 4096, &unallocated), DISK_OK);
    EXPECT_TRUE(unallocated);
    EXPECT_EQ(Disk_IsRangeKnownZero(&h, parentOnly, 4096, &zero), DISK_OK);
    EXPECT_FALSE(zero);

    const std::string out = dir.file("flat.vmdk");
    ASSERT_EQ(WriteVmdk(out.c_str(), &h), DISK_OK);
    Disk_Close(&h);
    std::string text;
    EXPECT_EQ(
        RunQemu("qemu-img compare -f vmdk -F " + f + " " + Quote(out) + " " + Quote(child), &text),
        0)
        << text;
}

const ChildCase kChildren[] = {{"Qcow2", "qcow2", "qcow2"}, {"VmdkSparse", "vmdk", "vmdk"}};

INSTANTIATE_TEST_SUITE_P(Children, StoredHolesChild, ::testing::ValuesIn(kChildren),
                         [](const ::testing::TestParamInfo<ChildCase>& i) { return i.param.name; });

// The tables of an 8 GiB image that holds 64 KiB at its start, its middle and its end tell the
// stretches between in a few steps, whatever the size of the format's blocks or tables: the
// source's locate is counted while the whole disk is walked as a writer walks it (runs of known
// zeros, and where there is data the run found there).
DiskLocateFn g_countedLocate = nullptr;
uint64_t g_locateCalls = 0;

int CountedLocate(void* object, uint64_t first, uint64_t count, DiskRun* run)
{
    ++g_locateCalls;
    return g_countedLocate(object, first, count, run);
}

class TableRuns : public ::testing::TestWithParam<const char*> {};

TEST_P(TableRuns, StretchesWithoutDataAreToldInAFewSteps)
{
    TempDir dir;
    const std::string format = GetParam();
    const std::string image = dir.file("runs." + format);
    const uint64_t bytes = 8ull << 30;
    ASSERT_EQ(RunQemu("qemu-img create -q -f " + format + " " + Quote(image) + " 8G"), 0);
    ASSERT_EQ(RunQemu("qemu-io -f " + format + " -c 'write -P 7 0 64k' -c 'write -P 8 " +
                      std::to_string(bytes / 2) + " 64k' -c 'write -P 9 " +
                      std::to_string(bytes - 65536) + " 64k' " + Quote(image)),
              0);
    DiskHandle h;
    Disk_Init(&h);
    ASSERT_EQ(Disk_Open(&h, image.c_str(), true), 0);
    DiskGeometry g = {};
    Disk_GetGeometry(&h, &g);
    const uint64_t total = Geometry_GetTotalSectors(&g);
    ASSERT_GE(total, bytes / 512);
    const DiskKind kind = Disk_GetKind(&h);
    g_countedLocate = DiskLocateTable[kind];
    ASSERT_NE(g_countedLocate, nullptr);
    DiskLocateTable[kind] = CountedLocate;
    g_locateCalls = 0;
    uint64_t at = 0;
    std::vector<std::pair<uint64_t, uint64_t>> zeros;  // the runs of known zeros told
    while (at < total) {
        uint64_t n = 0;
        ASSERT_EQ(Disk_GetKnownZeroRun(&h, at, total - at, &n), 0);
        ASSERT_LE(n, total - at);
        if (n != 0) {
            zeros.emplace_back(at, n);
            at += n;
            continue;
        }
        DiskRun run = {DISK_RUN_OTHER, 0, nullptr, 0, {nullptr, nullptr, 0, 0}};
        ASSERT_EQ(CountedLocate(Disk_GetObject(&h), at, total - at, &run), 0);
        ASSERT_GE(run.sectors, 1u);
        at += run.sectors;
    }
    DiskLocateTable[kind] = g_countedLocate;
    EXPECT_LE(g_locateCalls, 40u);
    // No run of zeros covers the data; every sector after the first block of data is in one.
    for (const auto& z : zeros) {
        for (uint64_t data : {uint64_t(0), bytes / 1024, bytes / 512 - 128}) {
            EXPECT_FALSE(data + 128 > z.first && data < z.first + z.second)
                << "run " << z.first << "+" << z.second << " over data at " << data;
        }
    }
    ASSERT_FALSE(zeros.empty());
    uint8_t sector[512];
    ASSERT_EQ(Disk_Read(&h, (bytes / 2) + 65536 - 512, 512, sector), 0);
    Disk_Close(&h);
}

INSTANTIATE_TEST_SUITE_P(QemuFormats, TableRuns,
                         ::testing::Values("qcow", "qcow2", "vpc", "vhdx", "vdi", "vmdk",
                                           "parallels"));

}  // namespace
