// Opening by extension and probing: candidate order, probe order, stop rules, handle state.
#include "disk/builtin_disks.h"
#include "disk/disk.h"
#include "disk/disk_open.h"
#include "disk/emulator_images.h"
#include "disk/raw_writer.h"
#include "disk/split_disk.h"
#include "formats/cowd/cowd.h"
#include "formats/in_place_image.h"
#include "formats/parallels/parallels.h"
#include "formats/parallels/parallels_bundle.h"
#include "formats/qcow/qcow.h"
#include "formats/qcow2/qcow2_writer.h"
#include "formats/vhd/vhd.h"
#include "formats/vhd/vhd_writer.h"
#include "formats/vdi/vdi.h"
#include "formats/vmdk/vmdk.h"
#include "foundation/refusal.h"
#include "foundation/platform.h"
#include "foundation/result_codes.h"
#include "foundation/stream.h"
#include "support/test_support.h"
#include "disk/saved_table.h"
#include "foundation/in_place.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <random>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

using namespace testsupport;

namespace {

// Stand-in openers installed in every slot of the caller's-opener table. Each records its kind
// and answers what the test chose for it; kUseOpener means "open the file through the caller's
// opener, then refuse it as not this format", as a real handler does.
const int kUseOpener = 12345;
const int kNdi = -1;

struct ProbeLog {
    std::vector<int> kinds;  // kinds tried, in order; kNdi for a descriptor lookup
    int answer[DISK_TABLE_SLOTS];
    int openerCalls;
    int lastParentMode;
    void* lastOpenProgress;
};
ProbeLog g_log;

template <int K>
int FakeOpen(DiskHandle* handle, const FileOpener* opener, const char* path, bool readOnly,
             int parentMode, void* openProgress)
{
    g_log.kinds.push_back(K);
    g_log.lastParentMode = parentMode;
    g_log.lastOpenProgress = openProgress;
    int answer = g_log.answer[K];
    // Each stand-in names itself as the check that refused.
    static const std::string reason = "stand-in kind " + std::to_string(K) + " refused";
    if (answer == DISK_ERR_FORMAT) return Refusal_Record(reason.c_str());
    if (answer == kUseOpener) {
        ByteStream* s = nullptr;
        int r = FileOpener_Open(opener, path, readOnly, &s);
        if (r != DISK_OK) return r;
        Stream_Close(s);
        return DISK_ERR_FORMAT;
    }
    if (answer == DISK_OK) {
        handle->kind = K;
        handle->object = Mem_Alloc(8);
    }
    return answer;
}

template <size_t... K>
void InstallFakes(std::index_sequence<K...>)
{
    ((DiskOpenWithHandlerTable[K] = (K == 15 || K == 23) ? nullptr : FakeOpen<static_cast<int>(K)>),
     ...);
}

int CountingOpen(const char* path, bool readOnly, ByteStream** out, void*)
{
    ++g_log.openerCalls;
    size_t n = strlen(path);
    if (n >= 4 && strcmp(path + n - 4, ".ndi") == 0) g_log.kinds.push_back(kNdi);
    return FileOpener_DefaultOpen(path, readOnly, out, nullptr);
}

const FileOpener kCountingOpener = {CountingOpen, nullptr};

const std::vector<int> kProbeOrder = {0,  5, 6, 7, 8, 9,  10, 11, 12, 13, 14,
                                      -1, 1, 2, 3, 4, 16, 17, 18, 19, 21, 20};

std::vector<int> Concat(std::vector<int> a, const std::vector<int>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The extension's candidates, then the probe order without them: no kind is tried twice.
std::vector<int> ThenTheRest(const std::vector<int>& candidates)
{
    std::vector<int> tried = candidates;
    for (int kind : kProbeOrder) {
        bool seen = false;
        for (int c : candidates) seen = seen || c == kind;
        if (!seen) tried.push_back(kind);
    }
    return tried;
}

class DiskProbe : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_log = ProbeLog{};
        for (int& a : g_log.answer) a = DISK_ERR_FORMAT;
        InstallFakes(std::make_index_sequence<DISK_TABLE_SLOTS>());
        Disk_Init(&handle_);
    }
    void TearDown() override
    {
        // Objects of stand-in kinds are plain blocks: free them without running any close.
        if (handle_.object != nullptr) Mem_Free(handle_.object);
    }
    int Open(const std::string& path)
    {
        return Disk_OpenWithHandler(&handle_, &kCountingOpener, path.c_str(), true, 0, nullptr);
    }

    TempDir dir_;
    DiskHandle handle_;

private:
    SavedTable<DiskOpenWithHandlerFn> savedWith_{DiskOpenWithHandlerTable};
    SavedTable<DiskOpenFn> savedOpen_{DiskOpenTable};
};

}  // namespace

TEST_F(DiskProbe, ExtensionCandidatesThenTheRestOfTheProbeOrder)
{
    struct Row {
        const char* name;
        std::vector<int> candidates;
    } rows[] = {
        {"a.vmdk", {0, 1, 2}},
        {"a.VMDK", {0, 1, 2}},
        {"a.dsk", {3, 4}},
        {"a.vhdx", {5}},
        {"a.AVHDX", {5}},
        {"a.vhd", {6, 7}},
        {"a.qcow", {12}},
        {"a.qcow2", {13}},
        {"a.Hdd", {8, 9, 19}},
        {"a.vdi", {14}},
        {"a.HDI", {16}},
        {"a.thd", {17}},
        {"a.nhd", {18}},
        {"a.slh", {21}},
        {"a.h0", {22}},
        {"a.H2", {22}},
        {"a.h4", {22}},
        {"a.h5", {}},  // kind 22 is reached only through h0..h4
        {"a.img", {}},
        {"a", {}},
        {"a.", {}},
        {"x.vmdk.img", {}},  // only the last extension counts
        {"x.tar.qcow2", {13}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string path = dir_.file(r.name);
        WriteFile(path, std::vector<uint8_t>(4096, 0));
        g_log.kinds.clear();
        EXPECT_EQ(Open(path), DISK_ERR_ARG);
        EXPECT_EQ(g_log.kinds, ThenTheRest(r.candidates));
        EXPECT_EQ(handle_.kind, DISK_KIND_NONE);
        EXPECT_EQ(handle_.object, nullptr);
    }
    // The extension is the file name's, not a directory's.
    std::string sub = dir_.file("d.vmdk");
    ASSERT_EQ(RunCommand("mkdir " + Quote(sub)), 0);
    WriteFile(sub + "/plain", std::vector<uint8_t>(512, 0));
    g_log.kinds.clear();
    EXPECT_EQ(Open(sub + "/plain"), DISK_ERR_ARG);
    EXPECT_EQ(g_log.kinds, kProbeOrder);
}

TEST_F(DiskProbe, StopRules)
{
    struct Row {
        const char* name;
        int kind;      // the kind that answers
        int answer;    // its answer
        int expected;  // result of the open
        std::vector<int> tried;
        int storedKind;
        bool object;
    } rows[] = {
        {"a.img", 8, DISK_OK, DISK_OK, {0, 5, 6, 7, 8}, 8, true},
        {"a.hdd", 19, DISK_OK, DISK_OK, {8, 9, 19}, 19, true},
        {"a.img", 6, DISK_CANCELLED, DISK_CANCELLED, {0, 5, 6}, DISK_KIND_NONE, false},
        {"a.img", 0, DISK_ERR_OPEN, DISK_ERR_OPEN, {0}, DISK_KIND_NONE, false},
        {"a.qcow", 12, DISK_ERR_PASSWORD, DISK_ERR_PASSWORD, {12}, 12, false},
        {"a.img",
         13,
         DISK_ERR_PASSWORD,
         DISK_ERR_PASSWORD,
         {0, 5, 6, 7, 8, 9, 10, 11, 12, 13},
         13,
         false},
        // Only qcow and qcow2 may ask for a password; other failures go on.
        {"a.img", 5, DISK_ERR_PASSWORD, DISK_ERR_ARG, kProbeOrder, DISK_KIND_NONE, false},
        {"a.img", 20, DISK_ERR_NOMEM, DISK_ERR_ARG, kProbeOrder, DISK_KIND_NONE, false},
        {"a.hdi", 16, DISK_ERR_READ, DISK_ERR_ARG, ThenTheRest({16}), DISK_KIND_NONE, false},
        // A candidate's failure still lets the probe order find the file.
        {"a.vhd", 19, DISK_OK, DISK_OK,
         Concat({6, 7}, {0, 5, 8, 9, 10, 11, 12, 13, 14, -1, 1, 2, 3, 4, 16, 17, 18, 19}), 19,
         true},
        // Kind 22 found through its extension.
        {"a.h3", 22, DISK_OK, DISK_OK, {22}, 22, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.name) + " kind " + std::to_string(r.kind));
        for (int& a : g_log.answer) a = DISK_ERR_FORMAT;
        g_log.answer[r.kind] = r.answer;
        g_log.kinds.clear();
        std::string path = dir_.file(r.name);
        WriteFile(path, std::vector<uint8_t>(512, 0));
        EXPECT_EQ(Open(path), r.expected);
        EXPECT_EQ(g_log.kinds, r.tried);
        EXPECT_EQ(handle_.kind, r.storedKind);
        EXPECT_EQ(handle_.object != nullptr, r.object);
        if (handle_.object != nullptr) Mem_Free(handle_.object);
        Disk_Init(&handle_);
    }
}

TEST_F(DiskProbe, MissingFileEndsAfterOneOpenerCall)
{
    for (int& a : g_log.answer) a = kUseOpener;
    for (const char* name : {"missing.img", "MISSING.HDI", "missing.vmdk"}) {
        SCOPED_TRACE(name);
        g_log.openerCalls = 0;
        g_log.kinds.clear();
        EXPECT_EQ(Open(dir_.file(name)), DISK_ERR_OPEN);
        EXPECT_EQ(g_log.openerCalls, 1);
        EXPECT_EQ(g_log.kinds.size(), 1u);
        EXPECT_EQ(handle_.kind, DISK_KIND_NONE);
    }
    // Disk_OpenEx stops there too, without trying the file as a split set.
    EXPECT_EQ(Disk_OpenEx(&handle_, dir_.file("missing.img").c_str(), true, 0, nullptr),
              DISK_ERR_OPEN);
    EXPECT_EQ(handle_.kind, DISK_KIND_NONE);
}

TEST_F(DiskProbe, ParentModeAndOpenProgressReachTheHandlers)
{
    int progressRecord = 0;
    std::string path = dir_.file("a.img");
    WriteFile(path, std::vector<uint8_t>(512, 0));
    g_log.answer[0] = DISK_OK;
    ASSERT_EQ(Disk_OpenEx(&handle_, path.c_str(), true, 2, &progressRecord), DISK_OK);
    EXPECT_EQ(g_log.lastParentMode, 2);
    EXPECT_EQ(g_log.lastOpenProgress, &progressRecord);
}

TEST_F(DiskProbe, OpenOverAnOpenObjectIsRefused)
{
    std::string path = dir_.file("a.img");
    WriteFile(path, std::vector<uint8_t>(512, 0));
    g_log.answer[0] = DISK_OK;
    ASSERT_EQ(Open(path), DISK_OK);
    void* object = handle_.object;
    g_log.kinds.clear();
    g_log.openerCalls = 0;
    EXPECT_EQ(Open(path), DISK_ERR_ARG);
    EXPECT_EQ(
        Disk_OpenKindWithHandler(&handle_, nullptr, path.c_str(), true, DISK_KIND_VMDK, 0, nullptr),
        DISK_ERR_ARG);
    EXPECT_TRUE(g_log.kinds.empty());
    EXPECT_EQ(g_log.openerCalls, 0);
    EXPECT_EQ(handle_.object, object);
}

TEST_F(DiskProbe, OneKindWithHandler)
{
    std::string path = dir_.file("enc.qcow2");
    WriteFile(path, std::vector<uint8_t>(512, 0));
    struct Row {
        int kind;
        int answer;
        int expected;
        int storedKind;
    } rows[] = {
        {DISK_KIND_QCOW2, DISK_ERR_PASSWORD, DISK_ERR_PASSWORD, DISK_KIND_QCOW2},
        {DISK_KIND_QCOW, DISK_ERR_PASSWORD, DISK_ERR_PASSWORD, DISK_KIND_QCOW},
        {DISK_KIND_QCOW2, DISK_ERR_FORMAT, DISK_ERR_FORMAT, DISK_KIND_NONE},
        {DISK_KIND_VMDK, DISK_OK, DISK_OK, DISK_KIND_VMDK},
        {DISK_KIND_VHD_FIXED, DISK_OK, DISK_ERR_ARG, DISK_KIND_NONE},  // only 0, 12 and 13
        {DISK_KIND_HDI, DISK_OK, DISK_ERR_ARG, DISK_KIND_NONE},
        {DISK_KIND_RAW, DISK_OK, DISK_ERR_ARG, DISK_KIND_NONE},
        {DISK_KIND_NONE, DISK_OK, DISK_ERR_ARG, DISK_KIND_NONE},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.kind);
        for (int& a : g_log.answer) a = DISK_ERR_FORMAT;
        if (r.kind >= 0 && r.kind < 24) g_log.answer[r.kind] = r.answer;
        EXPECT_EQ(Disk_OpenKindWithHandler(&handle_, &kCountingOpener, path.c_str(), true, r.kind,
                                           0, nullptr),
                  r.expected);
        EXPECT_EQ(handle_.kind, r.storedKind);
        if (r.expected == DISK_ERR_PASSWORD) {
            EXPECT_EQ(handle_.object, nullptr);
            // Every dispatch on the password-needed state is refused, and close clears it.
            uint8_t sector[512];
            EXPECT_EQ(Disk_Read(&handle_, 0, 512, sector), DISK_ERR_ARG);
            Disk_Close(&handle_);
            EXPECT_EQ(handle_.kind, DISK_KIND_NONE);
        }
        if (handle_.object != nullptr) Mem_Free(handle_.object);
        Disk_Init(&handle_);
    }
}

namespace {
int g_byKindCalls;
int CountingByKind(DiskHandle*, const char*, bool)
{
    ++g_byKindCalls;
    return DISK_ERR_FORMAT;
}
}  // namespace

TEST_F(DiskProbe, OpenByKind)
{
    std::string path = dir_.file("a.img");
    WriteFile(path, std::vector<uint8_t>(512, 0));
    for (int kind : {-1, -2, -6, 15, 23, 24, 1000}) {
        SCOPED_TRACE(kind);
        EXPECT_EQ(Disk_OpenByKind(&handle_, path.c_str(), true, kind), DISK_ERR_ARG);
    }
    g_byKindCalls = 0;
    DiskOpenTable[DISK_KIND_VDI] = CountingByKind;
    EXPECT_EQ(Disk_OpenByKind(&handle_, path.c_str(), true, DISK_KIND_VDI), DISK_ERR_FORMAT);
    EXPECT_EQ(g_byKindCalls, 1);
    DiskOpenTable[DISK_KIND_VDI] = nullptr;
    EXPECT_EQ(Disk_OpenByKind(&handle_, path.c_str(), true, DISK_KIND_VDI), DISK_ERR_ARG);
}

// ---- Refusals of a kind whose own marks the file carries ---------------------------------------

namespace {

std::vector<uint8_t> Marked(size_t size, size_t at, const std::string& mark)
{
    std::vector<uint8_t> bytes(size, 0);
    memcpy(bytes.data() + at, mark.data(), mark.size());
    return bytes;
}

// A VHD footer ("conectix", disk type big-endian at byte 60) at `at`.
std::vector<uint8_t> VhdFooterAt(size_t size, size_t at, uint8_t type)
{
    std::vector<uint8_t> bytes = Marked(size, at, "conectix");
    bytes[at + 63] = type;
    return bytes;
}

}  // namespace

TEST_F(DiskProbe, RefusalOfAKindThatKnowsTheFileIsAnswered)
{
    const char* const kMarkedButRefused =
        "image: carries a format's signature but that format refuses it";
    const std::vector<uint8_t> dynamicVhd = VhdFooterAt(4096, 0, 3);  // the footer copy
    const std::vector<uint8_t> childVhd = VhdFooterAt(4096, 4096 - 512, 4);
    const std::vector<uint8_t> fixedVhd = VhdFooterAt(4096, 4096 - 512, 2);
    const std::vector<uint8_t> fixedVhd511 = VhdFooterAt(4095, 4095 - 511, 2);
    const std::vector<uint8_t> sparseVmdk = Marked(2048, 0, "KDMV");
    const std::vector<uint8_t> textVmdk = Marked(200, 0, "# Disk DescriptorFile\nversion=1\n");
    const std::vector<uint8_t> nhd = Marked(1024, 0, std::string("T98HDDIMAGE.R0\0", 15));
    const std::vector<uint8_t> vhd100 = Marked(1024, 0, std::string("VHD1.00\0", 8));
    const std::vector<uint8_t> hdim = Marked(1024, 0, "HDIM");
    const std::vector<uint8_t> plain(4096, 0);
    struct Row {
        const char* what;
        const char* name;
        const std::vector<uint8_t>* bytes;
        std::vector<std::pair<int, int>> answers;  // kind, answer; every other kind -206
        int expected;
        int storedKind;
        const char* reason = nullptr;  // recorded for a refused image
    } rows[] = {
        {"dynamic VHD refused",
         "a.img",
         &dynamicVhd,
         {},
         DISK_ERR_FORMAT,
         DISK_KIND_NONE,
         "stand-in kind 6 refused"},
        {"its real failure",
         "a.img",
         &dynamicVhd,
         {{6, DISK_ERR_READ}},
         DISK_ERR_READ,
         DISK_KIND_NONE},
        {"child VHD, footer at the end",
         "a.img",
         &childVhd,
         {{6, DISK_ERR_NOMEM}},
         DISK_ERR_NOMEM,
         DISK_KIND_NONE},
        // Never "nothing recognised", never a password the format cannot want.
        {"-207 kept as -206",
         "a.img",
         &dynamicVhd,
         {{6, DISK_ERR_ARG}},
         DISK_ERR_FORMAT,
         DISK_KIND_NONE,
         kMarkedButRefused},
        {"-210 kept as -206",
         "a.img",
         &dynamicVhd,
         {{6, DISK_ERR_PASSWORD}},
         DISK_ERR_FORMAT,
         DISK_KIND_NONE,
         kMarkedButRefused},
        // The probe order and its stop rules stand.
        {"a later kind accepts",
         "a.img",
         &dynamicVhd,
         {{6, DISK_ERR_READ}, {19, DISK_OK}},
         DISK_OK,
         19},
        {"a later password",
         "a.img",
         &dynamicVhd,
         {{6, DISK_ERR_READ}, {13, DISK_ERR_PASSWORD}},
         DISK_ERR_PASSWORD,
         13},
        {"a later open failure",
         "a.img",
         &dynamicVhd,
         {{6, DISK_ERR_READ}, {8, DISK_ERR_OPEN}},
         DISK_ERR_OPEN,
         DISK_KIND_NONE},
        {"a later cancel",
         "a.img",
         &dynamicVhd,
         {{6, DISK_ERR_READ}, {9, DISK_CANCELLED}},
         DISK_CANCELLED,
         DISK_KIND_NONE},
        // A fixed footer is no mark of the dynamic kind.
        {"fixed VHD",
         "a.img",
         &fixedVhd,
         {{6, DISK_ERR_READ}, {7, DISK_ERR_SIZE}},
         DISK_ERR_SIZE,
         DISK_KIND_NONE},
        {"fixed VHD, 511-byte footer",
         "a.img",
         &fixedVhd511,
         {{7, DISK_ERR_NOMEM}},
         DISK_ERR_NOMEM,
         DISK_KIND_NONE},
        {"extension candidates first",
         "a.vhd",
         &fixedVhd,
         {{7, DISK_ERR_SIZE}},
         DISK_ERR_SIZE,
         DISK_KIND_NONE},
        {"sparse VMDK",
         "a.img",
         &sparseVmdk,
         {{0, DISK_ERR_NOMEM}, {7, DISK_ERR_SIZE}},
         DISK_ERR_NOMEM,
         DISK_KIND_NONE},
        {"VMDK descriptor",
         "a.vmdk",
         &textVmdk,
         {},
         DISK_ERR_FORMAT,
         DISK_KIND_NONE,
         "stand-in kind 0 refused"},
        {"NHD", "a.img", &nhd, {{18, DISK_ERR_READ}}, DISK_ERR_READ, DISK_KIND_NONE},
        {"VHD1.00", "a.hdd", &vhd100, {{19, DISK_ERR_SIZE}}, DISK_ERR_SIZE, DISK_KIND_NONE},
        {"HDIM", "a.img", &hdim, {{21, DISK_ERR_READ}}, DISK_ERR_READ, DISK_KIND_NONE},
        // Without a mark, refusals are only "not this kind".
        {"no marks",
         "a.img",
         &plain,
         {{0, DISK_ERR_NOMEM}, {6, DISK_ERR_READ}, {18, DISK_ERR_READ}, {21, DISK_ERR_SIZE}},
         DISK_ERR_ARG,
         DISK_KIND_NONE},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        for (int& a : g_log.answer) a = DISK_ERR_FORMAT;
        for (const auto& a : r.answers) g_log.answer[a.first] = a.second;
        std::string path = dir_.file(r.name);
        WriteFile(path, *r.bytes);
        // The reason answered is the refusal of the kind that knows the file, not the one of a
        // kind tried after it.
        Refusal_Clear();
        EXPECT_EQ(Open(path), r.expected);
        if (r.reason != nullptr) {
            EXPECT_STREQ(Refusal_Get(), r.reason);
        }
        EXPECT_EQ(handle_.kind, r.storedKind);
        if (handle_.object != nullptr) Mem_Free(handle_.object);
        Disk_Init(&handle_);
        // The general open with the default opener answers the same.
        if (r.expected != DISK_OK && r.expected != DISK_ERR_PASSWORD) {
            Refusal_Clear();
            EXPECT_EQ(Disk_OpenEx(&handle_, path.c_str(), true, 0, nullptr), r.expected);
            // Nor the split set's, tried after the probe.
            if (r.reason != nullptr) {
                EXPECT_STREQ(Refusal_Get(), r.reason);
            }
            EXPECT_EQ(handle_.kind, DISK_KIND_NONE);
            EXPECT_EQ(handle_.object, nullptr);
        }
        Disk_Init(&handle_);
    }
}

// The real tables, without stand-ins: files that nothing recognises.
TEST(DiskOpenReal, UnrecognisedFilesLeaveTheHandleUnchanged)
{
    TempDir dir;
    const std::pair<const char*, std::vector<uint8_t>> files[] = {
        {"garbage.bin", RandomBytes(70000, 11)},  {"garbage.vhd", RandomBytes(4096 + 511, 12)},
        {"GARBAGE.HDI", RandomBytes(5000, 13)},   {"garbage.hdd", RandomBytes(8192 + 7, 14)},
        {"garbage.h1", RandomBytes(1048577, 15)}, {"empty.img", {}},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.first);
        std::string path = dir.file(f.first);
        WriteFile(path, f.second);
        DiskHandle h;
        Disk_Init(&h);
        EXPECT_EQ(Disk_Open(&h, path.c_str(), true), DISK_ERR_ARG);
        EXPECT_EQ(h.kind, DISK_KIND_NONE);
        EXPECT_EQ(h.object, nullptr);
        EXPECT_EQ(Disk_OpenWithHandler(&h, nullptr, path.c_str(), true, 0, nullptr), DISK_ERR_ARG);
        EXPECT_EQ(h.kind, DISK_KIND_NONE);
        EXPECT_EQ(h.object, nullptr);
    }
}

TEST(DiskOpenReal, RawOpenStoresTheRawKind)
{
    TempDir dir;
    std::string path = dir.file("r.bin");
    WriteFile(path, RandomBytes(10 * 512, 2));
    DiskHandle h;
    Disk_Init(&h);
    DiskGeometry g{10, 1, 10, 512, 0};
    EXPECT_EQ(Disk_OpenRaw(&h, path.c_str(), true, 512, &g), DISK_ERR_FORMAT);
    EXPECT_EQ(h.kind, DISK_KIND_NONE);
    EXPECT_EQ(h.object, nullptr);
    ASSERT_EQ(Disk_OpenRawWithHandler(&h, &kCountingOpener, path.c_str(), true, 0, &g), DISK_OK);
    EXPECT_EQ(h.kind, DISK_KIND_RAW);
    EXPECT_NE(h.object, nullptr);
    Disk_Close(&h);
    EXPECT_EQ(h.kind, DISK_KIND_NONE);
}

// The real tables on images of every fixed-header kind built by probe_fixtures.py.
namespace {

struct RealOpenCounter {
    int calls;
};

int RealCountingOpen(const char* path, bool readOnly, ByteStream** out, void* user)
{
    ++static_cast<RealOpenCounter*>(user)->calls;
    return FileOpener_DefaultOpen(path, readOnly, out, nullptr);
}

}  // namespace

TEST(DiskOpenReal, ProbingTable)
{
    TempDir dir;
    ASSERT_EQ(RunCommand("python3 " +
                         Quote(std::string(VDX_TEST_SOURCE_DIR) + "/disk/probe_fixtures.py") + " " +
                         Quote(dir.path())),
              0);
    const bool haveQemu = HaveTool("qemu-img");
    if (haveQemu) {
        ASSERT_EQ(RunCommand("qemu-img convert -f raw -O vpc -o subformat=fixed " +
                             Quote(dir.file("img.unz")) + " " + Quote(dir.file("img.vhdfixed"))),
                  0);
    }

    struct Row {
        const char* fixture;  // img.<fixture>, or NULL for random bytes
        const char* name;     // the name it is opened under
        int expected;
        DiskKind kind;
    } rows[] = {
        {"hdi", "a.hdi", DISK_OK, DISK_KIND_HDI},
        {"hdi", "A.HDI", DISK_OK, DISK_KIND_HDI},
        {"hdi", "renamed.img", DISK_OK, DISK_KIND_HDI},
        {"hdi", "wrong.nhd", DISK_OK, DISK_KIND_HDI},  // the wrong extension only costs a try
        {"thd", "b.thd", DISK_OK, DISK_KIND_THD},
        {"thd", "b.img", DISK_OK, DISK_KIND_THD},
        {"nhd", "c.NHD", DISK_OK, DISK_KIND_NHD},
        {"nhd", "c.img", DISK_OK, DISK_KIND_NHD},
        {"vhd100", "d.hdd", DISK_OK, DISK_KIND_VHD100},
        {"vhd100", "d.img", DISK_OK, DISK_KIND_VHD100},
        {"hdim", "e.slh", DISK_OK, DISK_KIND_HDIM},
        {"hdim", "e.dat", DISK_OK, DISK_KIND_HDIM},
        {"pc98e", "f.img", DISK_OK, DISK_KIND_PC98E},
        {"unz", "u.h2", DISK_OK, DISK_KIND_UNZ},
        {"unz", "U.H0", DISK_OK, DISK_KIND_UNZ},
        {"unz", "u.h4", DISK_OK, DISK_KIND_UNZ},
        {"unz", "u.img", DISK_ERR_ARG, DISK_KIND_NONE},  // whole MiB only through h0..h4
        {"unz", "u.h5", DISK_ERR_ARG, DISK_KIND_NONE},
        {"vhdfixed", "v.vhd", DISK_OK, DISK_KIND_VHD_FIXED},
        {"vhdfixed", "V.VHD", DISK_OK, DISK_KIND_VHD_FIXED},
        {"vhdfixed", "v.bin", DISK_OK, DISK_KIND_VHD_FIXED},
        {"ndiimage", "n.img", DISK_OK, DISK_KIND_RAW},
        {"ndiimage", "n.HDI", DISK_OK, DISK_KIND_RAW},
        {nullptr, "g.bin", DISK_ERR_ARG, DISK_KIND_NONE},
        {nullptr, "g.hdi", DISK_ERR_ARG, DISK_KIND_NONE},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        if (r.fixture != nullptr && std::string(r.fixture) == "vhdfixed" && !haveQemu) {
            printf("qemu-img not found: skipping %s\n", r.name);
            continue;
        }
        std::string path = dir.file(r.name);
        std::string dataPath;
        if (r.fixture == nullptr) {
            WriteFile(path, RandomBytes(200000, 77));
        } else {
            std::string fixture = dir.file(std::string("img.") + r.fixture);
            ASSERT_EQ(RunCommand("cp --sparse=always " + Quote(fixture) + " " + Quote(path)), 0);
            dataPath =
                dir.file(std::string("img.") +
                         (std::string(r.fixture) == "vhdfixed" ? "unz" : r.fixture) + ".data");
            if (std::string(r.fixture) == "ndiimage") {
                std::string stem = path.substr(0, path.rfind('.'));
                ASSERT_EQ(
                    RunCommand("cp " + Quote(dir.file("img.ndi")) + " " + Quote(stem + ".ndi")), 0);
            }
        }
        DiskHandle h;
        Disk_Init(&h);
        RealOpenCounter counter{0};
        FileOpener opener{RealCountingOpen, &counter};
        EXPECT_EQ(Disk_OpenWithHandler(&h, &opener, path.c_str(), true, 0, nullptr), r.expected);
        EXPECT_EQ(Disk_GetKind(&h), r.kind);
        if (r.expected != DISK_OK) {
            EXPECT_EQ(Disk_GetObject(&h), nullptr);
            continue;
        }
        // The disk presents the fixture's sectors from its data offset on.
        std::vector<uint8_t> expected = ReadFile(dataPath);
        DiskGeometry g{};
        Disk_GetGeometry(&h, &g);
        ASSERT_GT(g.bytes_per_sector, 0u);
        EXPECT_GE(Geometry_GetTotalSectors(&g) * g.bytes_per_sector, expected.size());
        std::vector<uint8_t> got(expected.size());
        ASSERT_EQ(Disk_Read(&h, 0, static_cast<uint32_t>(got.size()), got.data()), DISK_OK);
        EXPECT_TRUE(got == expected);
        Disk_Close(&h);
        EXPECT_EQ(Disk_GetKind(&h), DISK_KIND_NONE);
    }
}

TEST(DiskOpenReal, MissingFileStopsAtTheFirstOpenerCall)
{
    TempDir dir;
    for (const char* name : {"none.img", "none.HDI", "none.h2", "none.vmdk", "none"}) {
        SCOPED_TRACE(name);
        DiskHandle h;
        Disk_Init(&h);
        RealOpenCounter counter{0};
        FileOpener opener{RealCountingOpen, &counter};
        EXPECT_EQ(Disk_OpenWithHandler(&h, &opener, dir.file(name).c_str(), true, 0, nullptr),
                  DISK_ERR_OPEN);
        EXPECT_EQ(counter.calls, 1);
        EXPECT_EQ(Disk_GetKind(&h), DISK_KIND_NONE);
        EXPECT_EQ(Disk_GetObject(&h), nullptr);
        EXPECT_EQ(Disk_Open(&h, dir.file(name).c_str(), true), DISK_ERR_OPEN);
    }
}

// ---- Damaged images of known formats, made with qemu-img ---------------------------------------

TEST(DiskOpenReal, DamagedImagesAreNotTakenForUnknownFiles)
{
    if (!HaveTool("qemu-img") || !HaveTool("qemu-io"))
        GTEST_SKIP() << "qemu-img or qemu-io missing";
    TempDir dir;
    ASSERT_EQ(RunCommand("python3 " +
                         Quote(std::string(VDX_TEST_SOURCE_DIR) + "/disk/damaged_fixtures.py") +
                         " " + Quote(dir.path())),
              0);
    struct Row {
        const char* name;
        bool damaged;  // else sound (opens) or of no format (nothing recognises it)
        DiskKind kind;
    } rows[] = {
        {"sound.vhd", false, DISK_KIND_VHD},        {"sound.vmdk", false, DISK_KIND_VMDK},
        {"truncated.vhd", true, DISK_KIND_NONE},    {"cut-footer.vhd", true, DISK_KIND_NONE},
        {"bat-past-end.vhd", true, DISK_KIND_NONE}, {"zero-gte.vmdk", true, DISK_KIND_NONE},
        {"zero-grain.vmdk", true, DISK_KIND_NONE},  {"bad-descriptor.vmdk", true, DISK_KIND_NONE},
        {"bad-checksum.vhd", true, DISK_KIND_NONE}, {"nodata.bin", false, DISK_KIND_NONE},
    };
    for (const Row& r : rows) {
        const std::string original = dir.file(r.name);
        // The marks decide, not the name: each file is also opened under a neutral one.
        const std::string renamed = dir.file(std::string("renamed-") + r.name + ".img");
        ASSERT_EQ(RunCommand("cp " + Quote(original) + " " + Quote(renamed)), 0);
        for (const std::string& path : {original, renamed}) {
            SCOPED_TRACE(path);
            DiskHandle h;
            Disk_Init(&h);
            const int result = Disk_OpenEx(&h, path.c_str(), true, 0, nullptr);
            if (r.damaged) {
                // A refusal of the format's own: neither "nothing recognised" (which would
                // make it a raw image) nor one of the answers that end probing early.
                EXPECT_LT(result, 0);
                EXPECT_NE(result, DISK_ERR_ARG);
                EXPECT_NE(result, DISK_ERR_OPEN);
                EXPECT_NE(result, DISK_ERR_PASSWORD);
            } else if (r.kind == DISK_KIND_NONE) {
                EXPECT_EQ(result, DISK_ERR_ARG);
            } else {
                EXPECT_EQ(result, DISK_OK);
            }
            EXPECT_EQ(Disk_GetKind(&h), r.kind);
            Disk_Close(&h);
        }
    }
}

namespace {

// A VHD child of our writer over the VHD at `parent`, storing nothing, laid out as a VPC creator
// lays out its files.
int MakeVhdChild(const std::string& parent, const std::string& child)
{
    DiskHandle p;
    Disk_Init(&p);
    int rc = Disk_Open(&p, parent.c_str(), true);
    if (rc == DISK_OK) {
        VhdCreateOptions o{};
        o.creatorApplication = VHD_CODE_VPC;
        o.creatorVersion = 0x00050003;
        o.blockSectors = 4096;
        o.zeroSectorsAfterBat = 1;
        rc = Vhd_CreateChild(InPlaceOpScope().op, &p, &o, parent.c_str(), child.c_str());
    }
    Disk_Close(&p);
    return rc;
}

}  // namespace

// ---- Children whose parent fails ------------------------------------------------------------

// A child's open that fails because of its parent names the parent in the refusal record: a
// missing parent with the "cannot open" code, a damaged one with its own check's reason (which
// probing of the other kinds keeps), and a grandparent that fails is named, not the parent.
TEST(DiskOpenReal, AChildWhoseParentFailsNamesTheParent)
{
    if (!HaveTool("qemu-img")) GTEST_SKIP() << "qemu-img missing";
    TempDir dir;
    struct Row {
        const char* format;    // qemu-img's name of the format
        const char* ext;
        uint32_t fieldAt;  // a field of the base's header that 99 makes wrong (VMDK and VHD
                           // versions, qcow2 cluster bits: a qcow2 version is part of its mark)
        bool bigEndian;
    } rows[] = {
        {"vmdk", "vmdk", 4, false},
        {"vpc", "vhd", 512 + 24, true},
        {"qcow2", "qcow2", 20, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.format);
        const std::string ext = row.ext;
        const std::string base = dir.file("base." + ext), mid = dir.file("mid." + ext),
                          child = dir.file("child." + ext);
        ASSERT_EQ(RunCommand("qemu-img create -q -f " + std::string(row.format) + " " +
                             Quote(base) + " 8M"),
                  0);
        auto makeChild = [&](const std::string& parent, const std::string& path) {
            if (ext == "vhd") {
                ASSERT_EQ(MakeVhdChild(parent, path), DISK_OK);
            } else {
                ASSERT_EQ(RunCommand("qemu-img create -q -f " + std::string(row.format) + " -F " +
                                     row.format + " -b " + Quote(parent) + " " + Quote(path)),
                          0);
            }
        };
        ASSERT_NO_FATAL_FAILURE(makeChild(base, mid));
        ASSERT_NO_FATAL_FAILURE(makeChild(mid, child));
        const std::vector<uint8_t> sound = ReadFile(base);

        // The sound chain opens and leaves no parent named.
        DiskHandle h;
        Disk_Init(&h);
        Refusal_Clear();
        ASSERT_EQ(Disk_OpenEx(&h, child.c_str(), true, 0, nullptr), DISK_OK);
        EXPECT_EQ(Refusal_ParentPath(), nullptr);
        Disk_Close(&h);

        // The base damaged: a header field 99. Its own open names its check; the child's open
        // answers that refusal with the same check and names the base as the parent that failed.
        std::vector<uint8_t> damaged = sound;
        ASSERT_GT(damaged.size(), row.fieldAt + 4);
        for (int i = 0; i < 4; ++i)
            damaged[row.fieldAt + i] =
                static_cast<uint8_t>(99u >> (8 * (row.bigEndian ? 3 - i : i)));
        WriteFile(base, damaged);
        Disk_Init(&h);
        Refusal_Clear();
        const int own = Disk_OpenEx(&h, base.c_str(), true, 0, nullptr);
        EXPECT_EQ(own, DISK_ERR_FORMAT);
        const std::string ownReason = Refusal_Get() ? Refusal_Get() : "";
        EXPECT_NE(ownReason, "") << "the base's own check is named";
        EXPECT_EQ(ownReason.find("carries a format's signature"), std::string::npos) << ownReason;
        EXPECT_EQ(Refusal_ParentPath(), nullptr) << "the base has no parent that failed";
        Disk_Close(&h);
        for (const std::string& opened : {mid, child}) {
            SCOPED_TRACE(opened);
            Disk_Init(&h);
            Refusal_Clear();
            EXPECT_EQ(Disk_OpenEx(&h, opened.c_str(), true, 0, nullptr), DISK_ERR_FORMAT);
            EXPECT_EQ(Refusal_Get() ? std::string(Refusal_Get()) : std::string(), ownReason);
            ASSERT_NE(Refusal_ParentPath(), nullptr);
            EXPECT_EQ(std::string(Refusal_ParentPath()), base);
            EXPECT_EQ(Refusal_ParentResult(), DISK_ERR_FORMAT);
            EXPECT_EQ(h.object, nullptr);
            Disk_Close(&h);
        }

        // The base missing: "cannot open", with the base named as the parent that is missing.
        ASSERT_EQ(unlink(base.c_str()), 0);
        for (const std::string& opened : {mid, child}) {
            SCOPED_TRACE(opened);
            Disk_Init(&h);
            Refusal_Clear();
            EXPECT_EQ(Disk_OpenEx(&h, opened.c_str(), true, 0, nullptr), DISK_ERR_OPEN);
            ASSERT_NE(Refusal_ParentPath(), nullptr);
            EXPECT_EQ(std::string(Refusal_ParentPath()), base);
            EXPECT_EQ(Refusal_ParentResult(), DISK_ERR_OPEN);
            Disk_Close(&h);
        }
        // A missing image itself names no parent.
        Disk_Init(&h);
        Refusal_Clear();
        EXPECT_EQ(Disk_OpenEx(&h, base.c_str(), true, 0, nullptr), DISK_ERR_OPEN);
        EXPECT_EQ(Refusal_ParentPath(), nullptr);
        Disk_Close(&h);
    }
}

// ---- Files that are not regular files or block devices ------------------------------------------

TEST(DiskOpenReal, FifosAndOtherNodesAreRefusedWithoutWaiting)
{
    TempDir dir;
    const std::string fifoVmdk = dir.file("x.vmdk"), fifoImg = dir.file("y.img");
    const std::string folder = dir.file("d.vhd");
    ASSERT_EQ(RunCommand("mkfifo " + Quote(fifoVmdk) + " " + Quote(fifoImg) + " && mkdir " +
                         Quote(folder)),
              0);
    const DiskGeometry g{2048, 16, 63, 512, 0};
    for (const std::string& path : {fifoVmdk, fifoImg, folder, std::string("/dev/zero")}) {
        SCOPED_TRACE(path);
        // The opens run in a child that an alarm ends: a FIFO opened the plain way waits for a
        // writer for ever, and must not hang the test. Each refusal sets its bit.
        const int refusals = RunInChild(20, [&] {
            int bits = 0;
            DiskHandle h;
            Disk_Init(&h);
            if (Disk_OpenEx(&h, path.c_str(), true, 0, nullptr) == DISK_ERR_OPEN) bits |= 1;
            if (Disk_OpenEx(&h, path.c_str(), false, 0, nullptr) == DISK_ERR_OPEN) bits |= 2;
            if (Disk_OpenRaw(&h, path.c_str(), true, 0, &g) == DISK_ERR_OPEN) bits |= 4;
            // The block-device source refuses them too, and proposes no geometry for them.
            if (Disk_OpenDevice(&h, path.c_str(), true, 0, &g) == DISK_ERR_DEVICE) bits |= 8;
            DiskGeometry q{};
            if (!DeviceDisk_QueryGeometry(path.c_str(), &q)) bits |= 16;
            return bits;
        });
        EXPECT_EQ(refusals, 31);
    }
}

// ---- One-kind opens over a handle that holds an object ---------------------------------------

TEST(DiskOpenReal, OneKindOpensRefuseAHandleThatHoldsAnObject)
{
    TempDir dir;
    const std::string image = dir.file("u.h0");
    WriteFile(image, RandomBytes(1 << 20, 5));
    const DiskGeometry g{2048, 16, 63, 512, 0};
    DiskHandle other;
    Disk_Init(&other);
    ASSERT_EQ(Disk_OpenZero(&other, &g), DISK_OK);

    const std::string vhdPath = dir.file("v.vhd"), vmdkPath = dir.file("v.vmdk");
    const bool haveQemu = HaveTool("qemu-img");
    if (haveQemu) {
        ASSERT_EQ(RunCommand("qemu-img create -q -f vpc " + Quote(vhdPath) + " 4M && " +
                             "qemu-img create -q -f vmdk " + Quote(vmdkPath) + " 4M"),
                  0);
    }
    struct Row {
        const char* what;
        bool needsQemu;
        std::function<int(DiskHandle*)> open;
    } rows[] = {
        {"by kind", false,
         [&](DiskHandle* h) { return Disk_OpenByKind(h, image.c_str(), true, DISK_KIND_UNZ); }},
        {"kind with handler", true,
         [&](DiskHandle* h) {
             return Disk_OpenKindWithHandler(h, nullptr, vmdkPath.c_str(), true, DISK_KIND_VMDK, 0,
                                             nullptr);
         }},
        {"raw", false, [&](DiskHandle* h) { return Disk_OpenRaw(h, image.c_str(), true, 0, &g); }},
        {"raw with handler", false,
         [&](DiskHandle* h) {
             return Disk_OpenRawWithHandler(h, nullptr, image.c_str(), true, 0, &g);
         }},
        {"resized", false, [&](DiskHandle* h) { return Disk_OpenResized(h, &other, false, 4096); }},
        {"zero", false, [&](DiskHandle* h) { return Disk_OpenZero(h, &g); }},
        {"device", false,
         [&](DiskHandle* h) { return Disk_OpenDevice(h, image.c_str(), true, 0, &g); }},
        {"general", false, [&](DiskHandle* h) { return Disk_Open(h, image.c_str(), true); }},
        // The kinds' own entries, as the tables hold them.
        {"UNZ entry", false, [&](DiskHandle* h) { return Disk_OpenUnz(h, image.c_str(), true); }},
        {"VHD entry", true, [&](DiskHandle* h) { return Disk_OpenVhd(h, vhdPath.c_str(), true); }},
        {"VMDK entry", true,
         [&](DiskHandle* h) { return Disk_OpenVmdk(h, vmdkPath.c_str(), true); }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        if (r.needsQemu && !haveQemu) continue;
        DiskHandle h;
        Disk_Init(&h);
        // Each open works on an empty handle ...
        ASSERT_EQ(r.open(&h), DISK_OK);
        // ... and refuses one that holds an object, which stays as it was (the sanitizer
        // build's leak check sees any object that an open dropped).
        const DiskKind kind = h.kind;
        void* object = h.object;
        EXPECT_EQ(r.open(&h), DISK_ERR_ARG);
        EXPECT_EQ(h.kind, kind);
        EXPECT_EQ(h.object, object);
        Disk_Close(&h);
    }
    // A view over its own handle would close its own source.
    DiskHandle self;
    Disk_Init(&self);
    EXPECT_EQ(Disk_OpenResized(&self, &self, true, 4096), DISK_ERR_ARG);
    Disk_Close(&other);
}

// ---- Layered images over a raw parent ---------------------------------------------------------

namespace {

// A row of the chain tables: makes a chain and answers the path to open and, in *expected, the
// file of the bytes the chain reads; opens it.
struct ChainRow {
    const char* name;
    std::function<std::string(std::string* expected)> make;
    std::function<int(DiskHandle*, const std::string&)> open;

    // Makes the chain and opens it on a fresh handle.
    int MakeAndOpen(DiskHandle* h, std::string* expected) const
    {
        const std::string path = make(expected);
        Disk_Init(h);
        return open(h, path);
    }
};

int OpenAnyKind(DiskHandle* h, const std::string& path)
{
    return Disk_OpenEx(h, path.c_str(), true, 0, nullptr);
}

// The chains of the tables below, one builder per kind of child, each over a base that holds the
// bytes of parent.raw. A builder answers the path of the child to open and, in *expected, a file
// of the bytes the chain reads: qemu-img's reading of it where qemu reads the chain, otherwise
// what its layers hold. Each builder names its files after its kind (the qemu-img, split-set and
// VMDK ones after the name given): one chain of a kind per directory.
class ChainBuilders {
public:
    // Writes parent.raw (the bytes must outlive the builders); the children that qemu-io writes
    // get `childWrites` over their base.
    ChainBuilders(const TempDir& dir, const std::vector<uint8_t>& parentBytes,
                  std::string childWrites)
        : dir_(dir),
          parentBytes_(parentBytes),
          bytes_(parentBytes.size()),
          childWrites_(std::move(childWrites))
    {
        WriteFile(Parent(), parentBytes);
    }

    std::string Parent() const { return dir_.file("parent.raw"); }

    // A raw disk of `sectors` over a file, in cylinders of 16 x 63 sectors.
    static DiskHandle Raw(const std::string& path, uint64_t sectors)
    {
        DiskHandle h;
        Disk_Init(&h);
        DiskGeometry g{0, 16, 63, 512, 0};
        Geometry_SetTotalSectors(&g, sectors);
        EXPECT_EQ(Disk_OpenRaw(&h, path.c_str(), true, 0, &g), DISK_OK);
        return h;
    }
    // The file `name` of these bytes, open as a raw disk.
    DiskHandle RawOf(const std::string& name, const std::vector<uint8_t>& bytes) const
    {
        WriteFile(dir_.file(name), bytes);
        return Raw(dir_.file(name), bytes.size() / 512);
    }

    // A chain made by qemu-img: a base of `format` from the parent's bytes, and a child with the
    // child writes, made with `childOptions` and, when `childSize` is given, larger than its base.
    std::string Qemu(const std::string& format, const std::string& name,
                     const std::string& childOptions, const std::string& childSize,
                     std::string* expected) const
    {
        const std::string base = dir_.file(name + "-base." + format),
                          child = dir_.file(name + "." + format);
        EXPECT_TRUE(
            Sh("qemu-img convert -f raw -O " + format + " " + Quote(Parent()) + " " + Quote(base)));
        EXPECT_TRUE(Sh("qemu-img create -q -f " + format + " " + childOptions + " -b " +
                       Quote(base) + " -F " + format + " " + Quote(child) + " " + childSize));
        EXPECT_TRUE(Sh("qemu-io -f " + format + childWrites_ + Quote(child)));
        *expected = dir_.file(name + ".expect");
        EXPECT_TRUE(Sh("qemu-img convert -f " + format + " -O raw " + Quote(child) + " " +
                       Quote(*expected)));
        return child;
    }

    // A split set of the parent's bytes through a descriptor naming two parts (1 and 2 MiB),
    // stored (level 0) or compressed; answers the descriptor.
    std::string SplitSet(const std::string& name, uint32_t level) const
    {
        const std::string desc = dir_.file(name + ".txt");
        WriteText(desc, "file = \"" + name + ".a\"\nmax_size = 1\nfile = \"" + name +
                            ".b\"\nmax_size = 2\n");
        DiskHandle raw = Raw(Parent(), bytes_ / 512);
        SplitCreateOptions o = {};
        o.heads = 16;
        o.sectorsPerTrack = 63;
        o.compressionLevel = level;
        o.partsFromDescriptor = true;
        o.nameWithoutAsking = true;
        EXPECT_EQ(SplitDisk_Create(desc.c_str(), &raw, nullptr, nullptr, nullptr, nullptr, &o),
                  DISK_OK);
        Disk_Close(&raw);
        std::string list;
        EXPECT_EQ(RunCommand("ls " + Quote(dir_.file(name)) + ".*", &list), 0);
        EXPECT_NE(list.find(name + ".b"), std::string::npos) << "the set has two parts";
        return desc;
    }

    // A VMDK child (descriptor of its own) of a VMDK copy of the parent; the expected bytes are
    // qemu's reading of it; the hint is then pointed at `parent`, which holds the same bytes.
    std::string VmdkOver(const std::string& name, const std::string& parent,
                         std::string* expected) const
    {
        const std::string base = dir_.file(name + "-base.vmdk"), child = dir_.file(name + ".vmdk");
        EXPECT_TRUE(Sh("qemu-img convert -f raw -O vmdk " + Quote(Parent()) + " " + Quote(base)));
        EXPECT_TRUE(Sh("qemu-img create -q -f vmdk -o subformat=twoGbMaxExtentSparse -b " +
                       Quote(base) + " -F vmdk " + Quote(child)));
        EXPECT_TRUE(Sh("qemu-io -f vmdk" + childWrites_ + Quote(child)));
        *expected = dir_.file(name + ".expect");
        EXPECT_TRUE(Sh("qemu-img convert -f vmdk -O raw " + Quote(child) + " " + Quote(*expected)));
        const std::vector<uint8_t> text = ReadFile(child);
        std::string t(text.begin(), text.end());
        const std::string key = "parentFileNameHint=\"";
        const size_t at = t.find(key);
        EXPECT_NE(at, std::string::npos);
        if (at != std::string::npos) {
            const size_t end = t.find('"', at + key.size());
            t.replace(at + key.size(), end - at - key.size(), parent);
        }
        WriteText(child, t);
        return child;
    }

    // A VHD child of our writer, storing nothing, over a dynamic VHD made by qemu-img.
    std::string Vhd(std::string* expected) const
    {
        const std::string base = dir_.file("vhd-base.vhd"), child = dir_.file("vhd.vhd");
        EXPECT_TRUE(Sh("qemu-img convert -f raw -O vpc -o subformat=dynamic " + Quote(Parent()) +
                       " " + Quote(base)));
        *expected = dir_.file("vhd.expect");
        EXPECT_TRUE(Sh("qemu-img convert -f vpc -O raw " + Quote(base) + " " + Quote(*expected)));
        EXPECT_EQ(MakeVhdChild(base, child), DISK_OK);
        return child;
    }

    // A VHDX differencing file built by the fixture script over a VHDX of 1 MiB blocks made by
    // qemu-img; `blocks` is the script's list of the child's blocks.
    std::string Vhdx(const std::string& blocks, std::string* expected) const
    {
        const std::string base = dir_.file("vhdx-base.vhdx"), child = dir_.file("vhdx.vhdx");
        EXPECT_TRUE(Sh("qemu-img convert -f raw -O vhdx -o block_size=1M " + Quote(Parent()) + " " +
                       Quote(base)));
        *expected = dir_.file("vhdx.expect");
        const std::string script =
            Quote(std::string(VDX_TEST_SOURCE_DIR) + "/formats/vhdx/vhdx_fixtures.py");
        const std::string spec = "{\"path\":\"" + child + "\",\"size\":" + std::to_string(bytes_) +
                                 ",\"parent\":{\"relative\":\"vhdx-base.vhdx\",\"file\":\"" + base +
                                 "\"},\"blocks\":" + blocks + ",\"expect\":\"" + *expected +
                                 "\",\"parent_raw\":\"" + Parent() + "\"}";
        EXPECT_EQ(RunCommand("python3 " + script + " build " + Quote(spec)), 0);
        return child;
    }

    // A VDI differencing file over a VDI, both built by the fixture script with blocks of
    // `blockSize`: each (block, byte) of a layer stores the block filled with the byte. Open it
    // with OpenVdi, which names the base.
    using Fills = std::vector<std::pair<uint64_t, uint8_t>>;
    std::string Vdi(uint32_t blockSize, const Fills& base, const Fills& child,
                    std::string* expected) const
    {
        const std::string path = dir_.file("vdi.vdi");
        std::vector<uint8_t> bytes(bytes_, 0);
        BuildVdi(VdiBase(), "", blockSize, base, &bytes);
        BuildVdi(path, "\"type\":4,", blockSize, child, &bytes);
        *expected = dir_.file("vdi.expect");
        WriteFile(*expected, bytes);
        return path;
    }
    int OpenVdi(DiskHandle* h, const std::string& path) const
    {
        const std::string base = VdiBase();
        const char* parents[] = {base.c_str()};
        return Disk_OpenVdiWithParents(h, path.c_str(), true, 1, parents);
    }

    // A COWD child that stores nothing over a COWD copy of the parent's first `sectors` (whole
    // cylinders of 16 x 63): every sector is the parent's.
    std::string Cowd(uint64_t sectors, std::string* expected) const
    {
        if (sectors * 512 > bytes_) {
            ADD_FAILURE() << "a COWD base larger than the parent";
            return std::string();
        }
        const std::string base = dir_.file("cowd-base.vmdk"), child = dir_.file("cowd.vmdk");
        DiskHandle raw = Raw(Parent(), sectors);
        EXPECT_EQ(Cowd_CreateV3(base.c_str(), &raw, nullptr, nullptr, nullptr, false), DISK_OK);
        Disk_Close(&raw);
        raw = RawOf("cowd-zero.raw", std::vector<uint8_t>(sectors * 512, 0));
        EXPECT_EQ(Cowd_CreateV3(child.c_str(), &raw, nullptr, nullptr, nullptr, false), DISK_OK);
        Disk_Close(&raw);
        std::vector<uint8_t> f = ReadFile(child);
        EXPECT_GT(f.size(), 32u + 260u);
        if (f.size() > 32 + 260) {
            const uint8_t childFlags[4] = {0x12, 0, 0, 0};
            std::memcpy(&f[8], childFlags, 4);
            std::memset(&f[32], 0, 260);
            std::memcpy(&f[32], "cowd-base.vmdk", 14);
        }
        WriteFile(child, f);
        *expected = dir_.file("cowd.expect");
        WriteFile(*expected,
                  std::vector<uint8_t>(parentBytes_.begin(), parentBytes_.begin() + sectors * 512));
        return child;
    }

private:
    static bool Sh(const std::string& command) { return RunQemu(command) == 0; }
    std::string VdiBase() const { return dir_.file("vdi-base.vdi"); }
    // Builds one layer of Vdi at `path` (`type` is the JSON of its type, if not the default) and
    // writes its blocks over `bytes`.
    void BuildVdi(const std::string& path, const std::string& type, uint32_t blockSize,
                  const Fills& fills, std::vector<uint8_t>* bytes) const
    {
        std::string data;
        for (const auto& f : fills) {
            data += (data.empty() ? "\"" : ",\"") + std::to_string(f.first) +
                    "\":" + std::to_string(f.second);
            ASSERT_LE((f.first + 1) * blockSize, bytes->size());
            std::memset(bytes->data() + f.first * blockSize, f.second, blockSize);
        }
        const std::string script =
            Quote(std::string(VDX_TEST_SOURCE_DIR) + "/formats/vdi/vdi_fixtures.py");
        const std::string spec =
            "{\"path\":\"" + path + "\"," + type + "\"disk_size\":" + std::to_string(bytes_) +
            ",\"block_size\":" + std::to_string(blockSize) + ",\"blocks_data\":{" + data + "}}";
        EXPECT_EQ(RunCommand("python3 " + script + " build " + Quote(spec)), 0);
    }

    const TempDir& dir_;
    const std::vector<uint8_t>& parentBytes_;
    const uint64_t bytes_;
    const std::string childWrites_;
};

}  // namespace
// ---- Layered images read in any order ---------------------------------------------------------

// A child reads what its own layer holds and the rest through its parent, whatever kind the
// parent is. Every chain reads the same bytes forwards, backwards and in a shuffled order, one
// pass after the other on one open handle, in pieces of 64 KiB; qemu-img convert is the oracle
// where qemu reads the chain. The split-set parents are sets of two part files named by a
// descriptor, stored and compressed; qemu reads the chain over the raw bytes the set holds.
TEST(DiskOpenReal, LayeredImagesReadTheSameInAnyOrder)
{
    if (!HaveTool("qemu-img") || !HaveTool("qemu-io")) GTEST_SKIP() << "qemu tools missing";
    TempDir dir;
    const uint64_t kBytes = 2 << 20;
    const uint32_t kPiece = 64 << 10;
    // The parent's data: pseudo-random 64 KiB pieces with zero pieces between them.
    std::vector<uint8_t> parentBytes = RandomBytes(kBytes, 45);
    for (uint64_t at = 0; at < kBytes; at += kPiece)
        if ((at / kPiece) % 3 == 1) std::memset(parentBytes.data() + at, 0, kPiece);
    // What a child writes over its parent: part of a grain or cluster, whole pieces, zeros.
    const ChainBuilders chains(
        dir, parentBytes,
        " -c 'write -P 0xdd 128k 4k' -c 'write -P 0xee 1M 200k' -c 'write -z 1600k 64k' ");

    const ChainRow rows[] = {
        {"vmdk over a stored split set",
         [&](std::string* e) {
             return chains.VmdkOver("over-stored", chains.SplitSet("stored", 0), e);
         },
         OpenAnyKind},
        {"vmdk over a compressed split set",
         [&](std::string* e) {
             return chains.VmdkOver("over-deflated", chains.SplitSet("deflated", 6), e);
         },
         OpenAnyKind},
        {"vmdk over a smaller vmdk",
         [&](std::string* e) { return chains.Qemu("vmdk", "vbig", "", "3M", e); }, OpenAnyKind},
        {"qcow2 over a smaller qcow2",
         [&](std::string* e) { return chains.Qemu("qcow2", "q2big", "", "3M", e); }, OpenAnyKind},
        {"qcow over qcow", [&](std::string* e) { return chains.Qemu("qcow", "q1", "", "", e); },
         OpenAnyKind},
        {"vhd child over a dynamic vhd", [&](std::string* e) { return chains.Vhd(e); },
         OpenAnyKind},
        // Block 0 holds three sector runs here, block 1 is whole here.
        {"vhdx differencing over vhdx",
         [&](std::string* e) {
             return chains.Vhdx(
                 "[{\"index\":0,\"state\":7,\"sectors\":[[0,3],[100,50],[1500,"
                 "300]]},{\"index\":1,\"state\":6}]",
                 e);
         },
         OpenAnyKind},
        // Four cylinders of 16 x 63 sectors.
        {"cowd child over cowd", [&](std::string* e) { return chains.Cowd(4 * 16 * 63, e); },
         OpenAnyKind},
        // Blocks of 256 KiB: the base stores blocks 0, 2, 3, 5, the child 1 and 3.
        {"vdi differencing over vdi",
         [&](std::string* e) {
             return chains.Vdi(262144, {{0, 17}, {2, 34}, {3, 51}, {5, 68}}, {{1, 161}, {3, 195}},
                               e);
         },
         [&](DiskHandle* h, const std::string& path) { return chains.OpenVdi(h, path); }},
    };

    for (const ChainRow& row : rows) {
        SCOPED_TRACE(row.name);
        std::string expectedPath;
        DiskHandle h;
        ASSERT_EQ(row.MakeAndOpen(&h, &expectedPath), DISK_OK);
        DiskGeometry g{};
        Disk_GetGeometry(&h, &g);
        const uint64_t bytes = Geometry_GetTotalSectors(&g) * 512;
        ASSERT_GT(bytes, 0u);
        const uint32_t pieces = static_cast<uint32_t>((bytes + kPiece - 1) / kPiece);
        std::vector<uint32_t> order(pieces);
        for (uint32_t i = 0; i < pieces; ++i) order[i] = i;
        std::vector<uint32_t> backwards(order.rbegin(), order.rend());
        std::vector<uint32_t> shuffled = order;
        std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(45));
        std::vector<uint8_t> first;
        const std::pair<const char*, const std::vector<uint32_t>*> passes[] = {
            {"forwards", &order}, {"backwards", &backwards}, {"shuffled", &shuffled}};
        for (const auto& named : passes) {
            const std::vector<uint32_t>* pass = named.second;
            std::vector<uint8_t> got(bytes, 0);
            int failed = 0;
            for (uint32_t i : *pass) {
                const uint64_t at = static_cast<uint64_t>(i) * kPiece;
                const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kPiece, bytes - at));
                if (Disk_Read(&h, at, n, got.data() + at) != DISK_OK) ++failed;
            }
            EXPECT_EQ(failed, 0) << "pieces that failed reading " << named.first;
            if (pass == &order) {
                first = got;
            } else {
                EXPECT_TRUE(got == first) << named.first << " read other bytes";
            }
        }
        if (!expectedPath.empty()) {
            EXPECT_TRUE(first == ReadFile(expectedPath)) << "the chain reads as qemu reads it";
        }
        Disk_Close(&h);
    }
}

// ---- Children over nearly empty parents ---------------------------------------------------------

namespace {

// Counts the locate calls of one kind, through the table the run questions use.
DiskLocateFn g_realLocate = nullptr;
uint64_t g_locates = 0;
int CountingLocate(void* object, uint64_t first, uint64_t count, DiskRun* run)
{
    ++g_locates;
    return g_realLocate(object, first, count, run);
}

}  // namespace

// A child converted whole (its chain flattened) over a parent that holds little: what the child
// leaves to its parent is asked of the parent's tables as runs, down the chain, so that the
// parent's empty part is told as zeros in one answer. Every run told reads as zeros, and the
// flat copy of the chain holds what qemu-img reads (or, where qemu does not follow the chain,
// what the layers hold). The parent holds 64 KiB at 1 MiB, the child its own pieces below 4 MiB;
// from 8 MiB on the disk is empty.
TEST(DiskOpenReal, ChildrenOverNearlyEmptyParentsTellTheirZerosAsRuns)
{
    if (!HaveTool("qemu-img") || !HaveTool("qemu-io")) GTEST_SKIP() << "qemu tools missing";
    TempDir dir;
    const uint64_t kCylinder = 16 * 63;
    const uint64_t kSectors = 32 * kCylinder;  // whole cylinders, for the formats that need them
    const uint64_t kBytes = kSectors * 512;
    const uint64_t kEmptyFrom = (8 << 20) / 512;
    std::vector<uint8_t> parentBytes(kBytes, 0);
    const std::vector<uint8_t> data = RandomBytes(64 << 10, 46);
    std::memcpy(parentBytes.data() + (1 << 20), data.data(), data.size());
    const ChainBuilders chains(
        dir, parentBytes,
        " -c 'write -P 0xdd 128k 4k' -c 'write -P 0xee 2M 200k' -c 'write -z 3M 64k' ");
    const std::string leafGuid = "{AAAAAAAA-1111-2222-3333-444444444444}";
    const ChainRow rows[] = {
        {"qcow2 over qcow2",
         [&](std::string* e) { return chains.Qemu("qcow2", "qcow2", "", "", e); }, OpenAnyKind},
        {"qcow over qcow", [&](std::string* e) { return chains.Qemu("qcow", "qcow", "", "", e); },
         OpenAnyKind},
        {"vmdk over vmdk",
         [&](std::string* e) {
             return chains.Qemu("vmdk", "vmdk", "-o subformat=twoGbMaxExtentSparse", "", e);
         },
         OpenAnyKind},
        {"vhd child over a dynamic vhd", [&](std::string* e) { return chains.Vhd(e); },
         OpenAnyKind},
        // Block 0 holds a run of sectors here, block 2 is whole here.
        {"vhdx differencing over vhdx",
         [&](std::string* e) {
             return chains.Vhdx(
                 "[{\"index\":0,\"state\":7,\"sectors\":[[100,50]]},{\"index\":2,\"state\":6}]", e);
         },
         OpenAnyKind},
        // Blocks of 1 MiB: the base stores block 1, the child block 2.
        {"vdi differencing over vdi",
         [&](std::string* e) {
             return chains.Vdi(1 << 20, {{1, 17}}, {{2, 161}}, e);
         },
         [&](DiskHandle* h, const std::string& path) { return chains.OpenVdi(h, path); }},
        {"cowd child over cowd", [&](std::string* e) { return chains.Cowd(kSectors, e); },
         OpenAnyKind},
        {"parallels bundle snapshot over its root",
         [&](std::string* e) {
             // The root snapshot's data file from the parent's bytes, the leaf's from a delta
             // that stores two blocks.
             const std::string bundle = dir.file("b.hdd");
             DiskHandle raw = chains.RawOf("bundle-parent.raw", parentBytes);
             ParallelsBundleCreateOptions o{1, 0, 0};
             EXPECT_EQ(ParallelsBundle_Create(bundle.c_str(), &raw, nullptr, nullptr, nullptr, &o),
                       DISK_OK);
             Disk_Close(&raw);
             std::vector<uint8_t> delta(kBytes, 0);
             std::memset(delta.data() + (2 << 20), 0x5a, 504 * 512 * 2);
             raw = chains.RawOf("bundle-delta.raw", delta);
             EXPECT_EQ(ParallelsData_Create((bundle + "/leaf.hds").c_str(), &raw, nullptr, 0,
                                            static_cast<uint32_t>(kSectors), 0, nullptr, nullptr,
                                            kSectors),
                       DISK_OK);
             Disk_Close(&raw);
             std::vector<uint8_t> leaf = parentBytes;
             std::memset(leaf.data() + (2 << 20), 0x5a, 504 * 512 * 2);
             *e = dir.file("bundle.expect");
             WriteFile(*e, leaf);
             const std::vector<uint8_t> x = ReadFile(bundle + "/DiskDescriptor.xml");
             std::string text(x.begin(), x.end());
             text.replace(text.find("</Storage>"), 0,
                          "<Image><GUID>" + leafGuid +
                              "</GUID><Type>Compressed</Type><File>leaf.hds</File></Image>");
             text.replace(text.find("</Snapshots>"), 0,
                          "<Shot><GUID>" + leafGuid + "</GUID><ParentGUID>" +
                              "{5fbaabe3-6958-40ff-92a7-860e329aab41}</ParentGUID></Shot>");
             WriteText(bundle + "/DiskDescriptor.xml", text);
             return bundle;
         },
         [&](DiskHandle* h, const std::string& path) {
             return Disk_OpenParallelsSnapshot(h, path.c_str(), true, leafGuid.c_str());
         }},
    };

    for (const ChainRow& row : rows) {
        SCOPED_TRACE(row.name);
        std::string expectedPath;
        DiskHandle h;
        ASSERT_EQ(row.MakeAndOpen(&h, &expectedPath), DISK_OK);
        DiskGeometry g{};
        Disk_GetGeometry(&h, &g);
        const uint64_t total = Geometry_GetTotalSectors(&g);
        ASSERT_GE(total, kSectors);
        // The empty part in one answer.
        uint64_t n = 0;
        EXPECT_EQ(Disk_GetKnownZeroRun(&h, kEmptyFrom, total - kEmptyFrom, &n), DISK_OK);
        EXPECT_EQ(n, total - kEmptyFrom) << "sectors told as zeros from 8 MiB on";
        bool zero = false;
        EXPECT_EQ(Disk_IsRangeKnownZero(&h, total - 256, 256, &zero), DISK_OK);
        EXPECT_TRUE(zero) << "the last 128 KiB";
        // Every run told reads as zeros, the data of either layer included where it lies.
        std::vector<uint8_t> buffer(1 << 20);
        uint64_t wrong = 0;
        for (uint64_t at = 0; at < total;) {
            n = 0;
            EXPECT_EQ(Disk_GetKnownZeroRun(&h, at, total - at, &n), DISK_OK);
            if (n == 0) {
                at += 128;
                continue;
            }
            for (uint64_t done = 0; done < n;) {
                const uint32_t k = static_cast<uint32_t>(std::min<uint64_t>(n - done, 2048));
                ASSERT_EQ(Disk_Read(&h, (at + done) * 512, k * 512, buffer.data()), DISK_OK);
                if (!Mem_IsZero(buffer.data(), k * 512)) ++wrong;
                done += k;
            }
            at += n;
        }
        EXPECT_EQ(wrong, 0u) << "runs told as zeros that hold data";
        // The flat copy of the chain.
        const std::string out = dir.file("out.raw");
        EXPECT_EQ(FlatImage_Create(out.c_str(), &h, nullptr, nullptr, nullptr), DISK_OK);
        std::vector<uint8_t> got = ReadFile(out);
        std::vector<uint8_t> expected = ReadFile(expectedPath);
        expected.resize(total * 512, 0);
        EXPECT_TRUE(got == expected) << "the copy differs from the chain's content";
        Disk_Close(&h);
        std::remove(out.c_str());
    }
}

// A child of a few MiB over an empty 16 TiB parent converts in a number of table questions that
// follows its tables, not the disk's size (asked per block, it would take hundreds of millions).
TEST(DiskOpenReal, ChildOfAnEmptyHugeParentConvertsByRuns)
{
    if (!HaveTool("qemu-img") || !HaveTool("qemu-io")) GTEST_SKIP() << "qemu tools missing";
    TempDir dir;
    const std::string base = dir.file("base.qcow2"), child = dir.file("child.qcow2"),
                      out = dir.file("out.qcow2");
    ASSERT_EQ(RunQemu("qemu-img create -q -f qcow2 " + Quote(base) + " 16T"), 0);
    ASSERT_EQ(RunQemu("qemu-img create -q -f qcow2 -b " + Quote(base) + " -F qcow2 " + Quote(child)),
              0);
    ASSERT_EQ(RunQemu("qemu-io -f qcow2 -c 'write -P 7 1G 4M' " + Quote(child)), 0);
    DiskHandle h;
    Disk_Init(&h);
    ASSERT_EQ(Disk_Open(&h, child.c_str(), true), DISK_OK);
    const uint64_t kBudget = 1000000;
    g_realLocate = DiskLocateTable[DISK_KIND_QCOW2];
    DiskLocateTable[DISK_KIND_QCOW2] = CountingLocate;
    g_locates = 0;
    Qcow2CreateOptions o;
    o.clusterBits = 16;
    // A walk that asks too often is stopped rather than left to run for hours.
    const ProgressCallback stopWhenOver = [](uint64_t, uint64_t, void*) {
        return g_locates <= 1000000;
    };
    const int rc =
        Qcow2_Create(out.c_str(), &h, nullptr, stopWhenOver, nullptr, QCOW_STORE_PLAIN, nullptr, &o);
    DiskLocateTable[DISK_KIND_QCOW2] = g_realLocate;
    EXPECT_EQ(rc, DISK_OK);
    EXPECT_LE(g_locates, kBudget);
    Disk_Close(&h);
    std::string said;
    EXPECT_EQ(RunQemu("qemu-img compare -f qcow2 -F qcow2 " + Quote(child) + " " + Quote(out), &said),
              0)
        << said;
}

// Every file an open image reads, its own and its parents', whatever the kind: another program
// writing any one of them is seen (as qemu marks a file it writes: a lock of its own on byte
// 101), and any one of them replaced under its name since the open is told as a changed image.
// The images are of the kinds whose files are not a VMDK's, a bundle's or a one-file image of
// the in-place formats, with split sets and images seen through a resizing view; qemu-img makes
// what it can write, the fixture scripts the rest.
TEST(DiskOpenReal, EveryFileOfAnOpenImageIsTold)
{
    if (!HaveTool("qemu-img")) GTEST_SKIP() << "qemu-img missing";
    TempDir dir;
    auto sh = [](const std::string& command) { return RunQemu(command) == 0; };
    auto at = [&](const char* name) { return Quote(dir.file(name)); };
    // A raw base under qcow2 and qcow images; a fixed VHD; the headerless PC-98 images.
    ASSERT_TRUE(sh("qemu-img create -q -f raw " + at("base.raw") + " 1M && qemu-img create -q " +
                   "-f qcow2 -b base.raw -F raw " + at("top.qcow2") + " && qemu-img create -q " +
                   "-f qcow -b base.raw -F raw " + at("top.qcow") + " && qemu-img create -q " +
                   "-f vpc -o subformat=fixed " + at("fixed.vhd") + " 1M && truncate -s " +
                   "69206016 " + at("pc98e.img") + " && truncate -s 1M " + at("a.h0")));
    // The other PC-98 images, each over sectors of its own geometry; a raw image described by the
    // NDI descriptor beside it; an overlay over a raw base; Bochs images, and a numbered sparse
    // chain. One run of the fixture scripts makes those they make.
    WriteFile(dir.file("data"), RandomBytes(2 * 2 * 4 * 512, 3));
    WriteFile(dir.file("thd.data"), RandomBytes(8 * 33 * 256, 4));
    WriteFile(dir.file("ndi.img"), RandomBytes(1024 + 64 * 512, 5));
    WriteText(dir.file("ndi.ndi"), "NDI 1024 64 4 16 512");
    WriteText(dir.file("fixtures.py"), R"(import sys
sys.path[:0] = [sys.argv[1] + "/disk", sys.argv[1] + "/formats/bochs"]
import bochs_fixtures, emulator_fixtures, overlay_fixtures
d = sys.argv[2] + "/"
for fmt, name in (("hdi", "a.hdi"), ("nhd", "a.nhd"), ("vhd100", "a.hdd"), ("hdim", "a.slh")):
    emulator_fixtures.build([fmt, d + name, "--data", d + "data", "--cyl", "2", "--heads", "2",
                             "--spt", "4", "--bps", "512"])
emulator_fixtures.build(["thd", d + "a.thd", "--data", d + "thd.data", "--cyl", "1"])
overlay_fixtures.write_overlay(d + "over.nvt", "base.raw", {}, raw=(0, 2048, 16, 63, 512))
bochs_fixtures.redolog({"path": d + "redolog.img", "catalog": 512, "bitmap": 1, "extent": 4096,
                        "disk": 51200})
for name in ("sparse1", "sparse2"):
    bochs_fixtures.sparse({"path": d + name, "page_size": 4096, "pages": 4, "disk": 16384})
)");
    ASSERT_EQ(RunCommand("python3 " + at("fixtures.py") + " " +
                         Quote(std::string(VDX_TEST_SOURCE_DIR)) + " " + Quote(dir.path())),
              0);
    // A COWD disk of two extents.
    {
        DiskHandle zero;
        Disk_Init(&zero);
        DiskGeometry g{0, 16, 63, 512, 0};
        Geometry_SetTotalSectors(&g, COWD_EXTENT_SECTORS + 16 * 63 * 10);
        ASSERT_EQ(Disk_OpenZero(&zero, &g), DISK_OK);
        ASSERT_EQ(
            Cowd_CreateV3(dir.file("cowd.vmdk").c_str(), &zero, nullptr, nullptr, nullptr, false),
            DISK_OK);
        Disk_Close(&zero);
    }
    // A split set of the raw base in two parts, through a descriptor that lists them.
    {
        WriteText(dir.file("set.txt"), "file = \"set.a\"\nmax_size = 1\nfile = \"set.b\"\n"
                                       "max_size = 1\n");
        DiskHandle raw;
        Disk_Init(&raw);
        DiskGeometry g{0, 16, 63, 512, 0};
        Geometry_SetTotalSectors(&g, 2048);
        ASSERT_EQ(Disk_OpenRaw(&raw, dir.file("base.raw").c_str(), true, 0, &g), DISK_OK);
        SplitCreateOptions o = {};
        o.heads = 16;
        o.sectorsPerTrack = 63;
        o.partsFromDescriptor = true;
        o.nameWithoutAsking = true;
        ASSERT_EQ(SplitDisk_Create(dir.file("set.txt").c_str(), &raw, nullptr, nullptr, nullptr,
                                   nullptr, &o),
                  DISK_OK);
        Disk_Close(&raw);
    }

    struct FilesCase {
        const char* image;
        DiskKind kind;
        std::vector<std::string> files;  // every file the image reads
        uint64_t resizedTo = 0;          // non-zero: seen through a resizing view of that total
    };
    const FilesCase cases[] = {
        {"top.qcow2", DISK_KIND_QCOW2, {"top.qcow2", "base.raw"}},
        {"top.qcow", DISK_KIND_QCOW, {"top.qcow", "base.raw"}},
        {"fixed.vhd", DISK_KIND_VHD_FIXED, {"fixed.vhd"}},
        {"a.hdi", DISK_KIND_HDI, {"a.hdi"}},
        {"a.thd", DISK_KIND_THD, {"a.thd"}},
        {"a.nhd", DISK_KIND_NHD, {"a.nhd"}},
        {"a.hdd", DISK_KIND_VHD100, {"a.hdd"}},
        {"a.slh", DISK_KIND_HDIM, {"a.slh"}},
        {"pc98e.img", DISK_KIND_PC98E, {"pc98e.img"}},
        {"a.h0", DISK_KIND_UNZ, {"a.h0"}},
        {"ndi.img", DISK_KIND_RAW, {"ndi.img", "ndi.ndi"}},
        {"over.nvt", DISK_KIND_OVERLAY, {"over.nvt", "base.raw"}},
        {"redolog.img", DISK_KIND_BOCHS_REDOLOG, {"redolog.img"}},
        {"sparse2", DISK_KIND_BOCHS_SPARSE, {"sparse2", "sparse1"}},
        {"cowd.vmdk", DISK_KIND_COWD3, {"cowd.vmdk", "cowd-02.vmdk"}},
        {"set.txt", DISK_KIND_SPLIT, {"set.txt", "set.a", "set.b"}},
        {"set.a", DISK_KIND_SPLIT, {"set.a"}},  // opened from its first part: the part met so far
        {"top.qcow2", DISK_KIND_QCOW2, {"top.qcow2", "base.raw"}, 4096},
        {"set.txt", DISK_KIND_SPLIT, {"set.txt", "set.a", "set.b"}, 1024},
    };
    for (const FilesCase& c : cases) {
        SCOPED_TRACE(c.image);
        DiskHandle h;
        Disk_Init(&h);
        ASSERT_EQ(Disk_Open(&h, dir.file(c.image).c_str(), true), DISK_OK);
        EXPECT_EQ(Disk_GetKind(&h), c.kind);
        DiskHandle view;
        Disk_Init(&view);
        if (c.resizedTo != 0) {
            ASSERT_EQ(Disk_OpenResized(&view, &h, false, c.resizedTo), DISK_OK);
        }
        const DiskHandle* seen = c.resizedTo != 0 ? &view : &h;
        EXPECT_FALSE(InPlace_WrittenElsewhere(seen));
        EXPECT_EQ(InPlace_CheckOpenFiles(seen), DISK_OK);
        for (const std::string& name : c.files) {
            SCOPED_TRACE(name);
            const std::string file = dir.file(name);
            {
                const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
                ASSERT_GE(fd, 0);
                struct flock l = {};
                l.l_type = F_RDLCK;
                l.l_whence = SEEK_SET;
                l.l_start = 101;
                l.l_len = 1;
                ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &l), 0);
                EXPECT_TRUE(InPlace_WrittenElsewhere(seen));
                close(fd);
                EXPECT_FALSE(InPlace_WrittenElsewhere(seen));
            }
            // Another file put in its place, then the file itself again.
            ASSERT_EQ(link(file.c_str(), (file + ".kept").c_str()), 0);
            WriteText(file + ".new", "");
            ASSERT_EQ(rename((file + ".new").c_str(), file.c_str()), 0);
            Refusal_Clear();
            EXPECT_EQ(InPlace_CheckOpenFiles(seen), DISK_ERR_IN_USE);
            ASSERT_EQ(rename((file + ".kept").c_str(), file.c_str()), 0);
            EXPECT_EQ(InPlace_CheckOpenFiles(seen), DISK_OK);
        }
        Disk_Close(&view);
        Disk_Close(&h);
    }
}
