// Two in-place operations on one image, from two threads of this process (as the trim run's
// worker and the utility dialogs on the GUI thread) or from two processes: every pair, in both
// orders, either refuses the second operation with DISK_ERR_IN_USE and its reason, or keeps both
// changes; nothing of an operation (descriptor, lock) outlives it; a lock on any file of an image
// of many files stops an operation; what a killed run left is cleared by the next run.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "disk/disk_open.h"
#include "formats/parallels/parallels_bundle.h"
#include "formats/qcow2/qcow2.h"
#include "formats/qcow2/qcow2_maintain.h"
#include "formats/vhd/vhd.h"
#include "formats/vhd/vhd_writer.h"
#include "formats/vmdk/vmdk.h"
#include "formats/vmdk/vmdk_maintain.h"
#include "foundation/in_place.h"
#include "foundation/in_place_files.h"
#include "foundation/output_file.h"
#include "foundation/path.h"
#include "foundation/platform.h"
#include "foundation/refusal.h"
#include "safety/fault_runs.h"
#include "support/test_support.h"

using namespace testsupport;
using namespace faultruns;
namespace fs = std::filesystem;

namespace {

const uint32_t kReplace = OUTPUT_COMMIT_REMOVE_REPLACED;

int OpenVmdk(DiskHandle* disk, const std::string& path)
{
    Disk_Init(disk);
    return Disk_OpenVmdkWithHandler(disk, nullptr, path.c_str(), false, VMDK_PARENT_OPTIONAL,
                                    nullptr);
}

int OpenAny(DiskHandle* disk, const std::string& path)
{
    Disk_Init(disk);
    return Disk_Open(disk, path.c_str(), false);
}

uint64_t Sectors(const DiskHandle* disk)
{
    DiskGeometry g{};
    Disk_GetGeometry(disk, &g);
    return Geometry_GetTotalSectors(&g);
}

// ---- The operations: an open (as a page or a dialog opens the image, before the work), and the
// program's own operation on it, run as the program runs it (InPlace_Run, one in-place operation
// from the work's first read to the commit's end). The user's answer to every "_del" question is
// yes: each operation here keeps what it replaces, and an earlier backup may go. ---------------

const uint32_t kLeave = OUTPUT_COMMIT_REPLACE_BACKUP;

int VmdkParameters(const std::string& path, DiskHandle* disk)
{
    VmdkDescriptorEdits* edits = static_cast<VmdkDescriptorEdits*>(Mem_Alloc(sizeof *edits));
    if (edits == nullptr) return DISK_ERR_NOMEM;
    Vmdk_ClearDescriptorEdits(edits);
    edits->extentCount = static_cast<VmdkImage*>(Disk_GetObject(disk))->descriptor.extentCount;
    edits->adapter.set = 1;
    edits->adapter.value = VMDK_ADAPTER_BUSLOGIC;
    const int r = RunCall(path, false, [&](InPlaceOp* op) {
        return Vmdk_ChangeParameters(op, disk, edits, nullptr, TEXT_ENC_UTF8, TEXT_ENC_UTF8);
    });
    Mem_Free(edits);
    Disk_Close(disk);
    return r;
}

// 1 MiB more than the open image holds: the dialog asks the capacity of the image it opened, the
// expansion opens it again under its operation.
int VmdkExpand(const std::string& path, DiskHandle* disk)
{
    InPlaceRewrite w{};
    w.kind = IN_PLACE_VMDK_EXPAND;
    w.path = path.c_str();
    w.newSectors = Sectors(disk) + 2048;
    Disk_Close(disk);
    InPlaceJob job;
    InPlaceOps_Rewrite(&w, &job);
    return RunJob(job, kLeave);
}

int VmdkCompact(const std::string& path, DiskHandle* disk) { return Compact(path, disk, kLeave); }

int Qcow2OpenNoBacking(DiskHandle* disk, const std::string& path)
{
    Disk_Init(disk);
    return Disk_OpenQcow2WithHandler(disk, nullptr, path.c_str(), false, QCOW2_BACKING_IGNORE,
                                     nullptr);
}

int Qcow2Relink(const std::string& path, DiskHandle* disk)
{
    const std::string name = "qb2.qcow2";
    const int r = RunCall(path, false, [&](InPlaceOp* op) {
        return Qcow2_SetBackingName(op, static_cast<Qcow2Image*>(Disk_GetObject(disk)),
                                    TextView{reinterpret_cast<const uint8_t*>(name.data()),
                                             static_cast<uint32_t>(name.size())});
    });
    Disk_Close(disk);
    return r;
}

int Qcow2Compact(const std::string& path, DiskHandle* disk) { return Compact(path, disk, kLeave); }

int VhdCompact(const std::string& path, DiskHandle* disk) { return Compact(path, disk, kLeave); }

int VhdOpenChild(DiskHandle* disk, const std::string& path)
{
    Disk_Init(disk);
    return Disk_OpenVhdWithHandler(disk, nullptr, path.c_str(), false, VHD_PARENT_OPTIONAL,
                                   nullptr);
}

int VhdRelink(const std::string& path, DiskHandle* disk)
{
    const std::string dir = fs::path(path).parent_path().string();
    const std::string abs = dir + "/b2.vhd", rel = "./b2.vhd";
    const std::vector<uint8_t> absU16 = Encode16(abs, false), relU16 = Encode16(rel, false);
    const std::vector<uint8_t> absSjis(abs.begin(), abs.end()), relSjis(rel.begin(), rel.end());
    const std::vector<uint8_t> name = Encode16("b2.vhd", true);
    auto bytes = [](const std::vector<uint8_t>& v) {
        return VhdLocatorBytes{true, v.data(), static_cast<uint32_t>(v.size())};
    };
    VhdParentLocatorRequest request = {bytes(absU16),  bytes(relU16), bytes(absSjis),
                                       bytes(relSjis), bytes(name),   path.c_str()};
    const int r = RunCall(path, false, [&](InPlaceOp* op) {
        return Vhd_ChangeParentLocators(op, static_cast<VhdImage*>(Disk_GetObject(disk)), &request);
    });
    Disk_Close(disk);
    return r;
}

int BundleCompact(const std::string& path, DiskHandle* disk) { return Compact(path, disk, kLeave); }

// The program's compaction of the open image at `path`, its process killed once the new files
// are written, as the "_del" question comes before the commit. Never returns.
[[noreturn]] void KilledBeforeTheCommit(const std::string& path, DiskHandle* disk)
{
    InPlaceCompaction c{};
    c.path = path.c_str();
    c.source = disk;
    InPlaceJob job;
    if (InPlaceOps_Compaction(&c, &job) == DISK_OK) {
        InPlaceCaller caller{nullptr,
                             [](const char* const*, uint32_t, bool*, void*) {
                                 kill(getpid(), SIGKILL);
                                 return false;
                             },
                             nullptr};
        InPlace_Run(&job, &caller);
    }
    _exit(1);
}

// ---- What each operation leaves in the image ----------------------------------------------------

bool HasBuslogic(const std::string& path)
{
    DiskHandle disk;
    if (OpenVmdk(&disk, path) != DISK_OK) return false;
    const TextBuffer& t = static_cast<VmdkImage*>(Disk_GetObject(&disk))->descriptorText;
    const bool found =
        std::string(reinterpret_cast<const char*>(t.data), t.length).find("buslogic") !=
        std::string::npos;
    Disk_Close(&disk);
    return found;
}

bool Grown(const std::string& path, uint64_t original)
{
    DiskHandle disk;
    if (OpenVmdk(&disk, path) != DISK_OK) return false;
    const bool grown = Sectors(&disk) == original + 2048;
    Disk_Close(&disk);
    return grown;
}

bool NamesQb2(const std::string& path)
{
    DiskHandle disk;
    if (Qcow2OpenNoBacking(&disk, path) != DISK_OK) return false;
    Qcow2NameBuffer name = {};
    const bool found = Qcow2_ReadBackingName(static_cast<Qcow2Image*>(Disk_GetObject(&disk)),
                                             &name) == DISK_OK &&
                       std::string(reinterpret_cast<const char*>(name.data), name.length) ==
                           "qb2.qcow2";
    Mem_Free(name.data);
    Disk_Close(&disk);
    return found;
}

bool LinksB2(const std::string& path)
{
    DiskHandle disk;
    if (VhdOpenChild(&disk, path) != DISK_OK) return false;
    const TextView name = Vhd_GetParentName(static_cast<VhdImage*>(Disk_GetObject(&disk)));
    const std::vector<uint8_t> want = Encode16("b2.vhd", true);
    const bool linked = name.length >= want.size() &&
                        std::equal(want.begin(), want.end(), name.data) &&
                        std::all_of(name.data + want.size(), name.data + name.length,
                                    [](uint8_t b) { return b == 0; });
    Disk_Close(&disk);
    return linked;
}

struct Operation {
    const char* name;
    std::function<int(DiskHandle*, const std::string&)> open;
    std::function<int(const std::string&, DiskHandle*)> work;
    // Whether the image holds the operation's change (the capacity before it given).
    std::function<bool(const std::string&, uint64_t)> applied;
};

Operation ParametersOp()
{
    return {"parameter change", OpenVmdk, VmdkParameters,
            [](const std::string& p, uint64_t) { return HasBuslogic(p); }};
}
Operation ExpansionOp()
{
    return {"expansion", OpenVmdk, VmdkExpand, Grown};
}
Operation VmdkCompactionOp()
{
    // A compaction changes no content: that the image reads whole is checked for every case.
    return {"compaction", OpenVmdk, VmdkCompact,
            [](const std::string&, uint64_t) { return true; }};
}

struct Pair {
    const char* name;
    const char* image;  // the file both work on
    Operation first, second;
};

std::vector<Pair> Pairs()
{
    const Operation qcow2Name = {"backing name change", Qcow2OpenNoBacking, Qcow2Relink,
                                 [](const std::string& p, uint64_t) { return NamesQb2(p); }};
    const Operation qcow2Compaction = {"compaction", OpenAny, Qcow2Compact,
                                       [](const std::string&, uint64_t) { return true; }};
    const Operation vhdLink = {"parent link change", VhdOpenChild, VhdRelink,
                               [](const std::string& p, uint64_t) { return LinksB2(p); }};
    const Operation vhdCompaction = {"compaction", OpenAny, VhdCompact,
                                     [](const std::string&, uint64_t) { return true; }};
    const Operation bundleCompaction = {"compaction", OpenAny, BundleCompact,
                                        [](const std::string&, uint64_t) { return true; }};
    std::vector<Pair> pairs = {
        {"qcow2 backing name and compaction", "q.qcow2", qcow2Name, qcow2Compaction},
        {"monolithic vmdk parameters and expansion", "m.vmdk", ParametersOp(), ExpansionOp()},
        {"split vmdk parameters and expansion", "s.vmdk", ParametersOp(), ExpansionOp()},
        {"split vmdk parameters and compaction", "s.vmdk", ParametersOp(), VmdkCompactionOp()},
        {"split vmdk compaction and expansion", "s.vmdk", VmdkCompactionOp(), ExpansionOp()},
        {"vhd parent link and compaction", "r.vhd", vhdLink, vhdCompaction},
        {"bundle compaction twice", "c.hdd", bundleCompaction, bundleCompaction},
    };
    return pairs;
}

// ---- Where the second operation runs ------------------------------------------------------------

// Runs `run` in another thread or another process; its result.
int Elsewhere(bool process, const std::function<int()>& run)
{
    if (!process) {
        int r = DISK_ERR_ARG;
        std::thread t([&]() { r = run(); });
        t.join();
        return r;
    }
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) _exit(run() == DISK_OK ? 0 : 1);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? DISK_OK : DISK_ERR_ARG;
}

// A pause of an operation once it holds the image (the locked hook), on one thread of this
// process or in a child process; released by Go().
class Pause {
public:
    // Pauses the next operation that locks an image on the thread that calls Arm (in this
    // process, or in the child process that calls it).
    void Arm()
    {
        thread_ = std::this_thread::get_id();
        InPlace_SetLockedHook(Hook, this);
    }
    static void Hook(void* user)
    {
        Pause* self = static_cast<Pause*>(user);
        if (std::this_thread::get_id() != self->thread_) return;
        InPlace_SetLockedHook(nullptr, nullptr);
        if (self->pipeReached_[1] >= 0) {
            // In the child process: tell the parent, wait for its word.
            char c = 'r';
            if (::write(self->pipeReached_[1], &c, 1) != 1) _exit(3);
            if (::read(self->pipeGo_[0], &c, 1) != 1) _exit(3);
            return;
        }
        std::unique_lock<std::mutex> lock(self->mutex_);
        self->reached_ = true;
        self->changed_.notify_all();
        self->changed_.wait(lock, [self]() { return self->go_; });
    }
    void WaitReached()
    {
        if (pipeReached_[0] >= 0) {
            char c;
            reachedOk_ = ::read(pipeReached_[0], &c, 1) == 1;
            return;
        }
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this]() { return reached_; });
    }
    void Go()
    {
        if (pipeGo_[1] >= 0) {
            if (::write(pipeGo_[1], "g", 1) != 1) {}
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        go_ = true;
        changed_.notify_all();
    }
    void UsePipes()
    {
        if (pipe(pipeReached_) != 0 || pipe(pipeGo_) != 0) pipeReached_[0] = pipeGo_[0] = -1;
    }
    bool ReachedOk() const { return reachedOk_; }
    ~Pause()
    {
        for (int fd : {pipeReached_[0], pipeReached_[1], pipeGo_[0], pipeGo_[1]})
            if (fd >= 0) close(fd);
    }

private:
    std::thread::id thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool reached_ = false, go_ = false, reachedOk_ = true;
    int pipeReached_[2] = {-1, -1}, pipeGo_[2] = {-1, -1};
};

struct Case {
    size_t pair;
    bool swapped;  // the pair's second operation comes first
    bool process;  // the other operation runs in another process (else another thread)
    bool held;     // the first holds the image while the second comes (else it opened long before)
};

std::vector<Case> Cases()
{
    std::vector<Case> cases;
    const std::vector<Pair> pairs = Pairs();
    for (size_t p = 0; p < pairs.size(); ++p) {
        // A pair of one operation twice has one order.
        const bool symmetric = std::string(pairs[p].first.name) == pairs[p].second.name;
        for (bool swapped : {false, true}) {
            if (swapped && symmetric) continue;
            for (bool process : {false, true})
                for (bool held : {false, true}) cases.push_back({p, swapped, process, held});
        }
    }
    return cases;
}

std::string CaseName(const ::testing::TestParamInfo<Case>& info)
{
    const Case& c = info.param;
    const Pair p = Pairs()[c.pair];
    const Operation& a = c.swapped ? p.second : p.first;
    const Operation& b = c.swapped ? p.first : p.second;
    return RowName(std::string(p.name) + " " + a.name + (c.held ? " held " : " opened ") +
                   "then " + b.name + (c.process ? " in another process" : " in another thread"));
}

class InPlaceOwnership : public TemplateImages<InPlaceOwnership> {
protected:
    static void SetUpTestSuite()
    {
        if (!HaveTool("qemu-img") || !HaveTool("qemu-io")) return;
        templateDir_ = new TempDir();
        const std::string d = templateDir_->path();
        const std::string in = "cd " + Quote(d) + " && ";
        const std::string writes = " -c 'write -P 0x11 0 64k' -c 'write -P 0x22 1M 8k' ";
        bool ok =
            Quiet(in + "qemu-img create -q -f vmdk m.vmdk 4M && qemu-io -f vmdk" + writes +
                  "m.vmdk") == 0 &&
            // s.vmdk: a descriptor of its own over three sparse extents of 2 MiB, each made by
            // qemu-img as the one extent of an image of that size.
            Quiet(in +
                  "for i in 1 2 3; do qemu-img create -q -f vmdk -o "
                  "subformat=twoGbMaxExtentSparse e$i.vmdk 2M && qemu-io -f vmdk -c "
                  "\"write -P 0x3$i 64k 4k\" e$i.vmdk && mv e$i-s001.vmdk s-s00$i.vmdk && rm "
                  "e$i.vmdk; done") == 0 &&
            Quiet(in +
                  "qemu-img create -q -f qcow2 qb.qcow2 4M && qemu-img create -q -f qcow2 "
                  "qb2.qcow2 4M && qemu-img create -q -f qcow2 -b qb.qcow2 -F qcow2 q.qcow2 && "
                  "qemu-io -f qcow2" +
                  writes + "q.qcow2") == 0 &&
            Quiet(in + "qemu-img create -q -f vpc b.vhd 4M && qemu-io -f vpc" + writes +
                  "b.vhd && cp b.vhd b2.vhd") == 0;
        if (ok) {
            const std::string text =
                "# Disk DescriptorFile\nversion=1\nCID=8bec8a5b\nparentCID=ffffffff\n"
                "createType=\"twoGbMaxExtentSparse\"\n\n# Extent description\n"
                "RW 4096 SPARSE \"s-s001.vmdk\"\nRW 4096 SPARSE \"s-s002.vmdk\"\n"
                "RW 4096 SPARSE \"s-s003.vmdk\"\n\n# The Disk Data Base\n#DDB\n\n"
                "ddb.virtualHWVersion = \"4\"\nddb.geometry.cylinders = \"12\"\n"
                "ddb.geometry.heads = \"16\"\nddb.geometry.sectors = \"63\"\n"
                "ddb.adapterType = \"ide\"\n";
            WriteFile(d + "/s.vmdk", std::vector<uint8_t>(text.begin(), text.end()));
        }
        if (ok) {
            // r.vhd, a child of b.vhd.
            DiskHandle parent;
            Disk_Init(&parent);
            const std::string p = d + "/b.vhd";
            VhdCreateOptions o{};
            o.creatorApplication = VHD_CODE_VPC;
            o.creatorVersion = 0x00050003;
            o.blockSectors = 4096;
            o.zeroSectorsAfterBat = 1;
            ok = Disk_Open(&parent, p.c_str(), true) == DISK_OK &&
                 Vhd_CreateChild(InPlaceOpScope().op, &parent, &o, p.c_str(),
                                 (d + "/r.vhd").c_str()) == DISK_OK;
            Disk_Close(&parent);
        }
        if (ok) {
            // A bundle of three data files.
            std::vector<uint8_t> raw(4 << 20, 0);
            std::fill(raw.begin(), raw.begin() + 65536, 0x44);
            std::fill(raw.begin() + (3 << 20), raw.begin() + (3 << 20) + 4096, 0x55);
            WriteFile(d + "/raw.img", raw);
            ok = MakeThreeFileBundle(d + "/raw.img", d + "/c.hdd");
            fs::remove(d + "/raw.img");
        }
        if (!ok) {
            delete templateDir_;
            templateDir_ = nullptr;
        }
    }

    std::string File(const char* name) const { return work.path() + "/" + name; }

    TempDir work;
};

class InPlacePairs : public InPlaceOwnership, public ::testing::WithParamInterface<Case> {};

TEST_P(InPlacePairs, TheSecondIsRefusedOrBothChangesStay)
{
    const Case c = GetParam();
    const Pair pair = Pairs()[c.pair];
    const Operation& a = c.swapped ? pair.second : pair.first;
    const Operation& b = c.swapped ? pair.first : pair.second;
    Restore(Start(), work.path());
    const std::string path = File(pair.image);
    const std::optional<std::vector<uint8_t>> original = ReadImage(path);
    ASSERT_TRUE(original.has_value());
    const uint64_t capacity = original->size() / 512;
    const size_t descriptors = OpenDescriptors();

    auto runB = [&]() {
        DiskHandle disk;
        const int r = b.open(&disk, path);
        if (r != DISK_OK) return r;
        return b.work(path, &disk);
    };
    int ra = DISK_OK, rb = DISK_OK;
    const char* reason = nullptr;
    if (!c.held) {
        // The first opened the image long before; the second runs to its end meanwhile.
        DiskHandle disk;
        ASSERT_EQ(a.open(&disk, path), DISK_OK);
        ASSERT_EQ(Elsewhere(c.process, runB), DISK_OK) << b.name;
        Refusal_Clear();
        ra = a.work(path, &disk);
        reason = InPlace_InUseReason();
        if (ra == DISK_ERR_IN_USE) {
            EXPECT_TRUE(InPlace_ReasonIs(reason, kInPlaceChangedReason)) << reason;
            EXPECT_TRUE(b.applied(path, capacity)) << "the refusal lost the other's change";
            // Opened again, it runs over the changed image.
            ra = a.open(&disk, path);
            if (ra == DISK_OK) ra = a.work(path, &disk);
        }
        EXPECT_EQ(ra, DISK_OK);
    } else {
        // The first holds the image (paused once it locked it) while the second comes.
        Pause pause;
        if (!c.process) {
            std::thread first([&]() {
                pause.Arm();
                DiskHandle disk;
                ra = a.open(&disk, path);
                if (ra == DISK_OK) ra = a.work(path, &disk);
            });
            pause.WaitReached();
            Refusal_Clear();
            rb = runB();
            reason = InPlace_InUseReason();
            pause.Go();
            first.join();
        } else {
            pause.UsePipes();
            fflush(nullptr);
            const pid_t pid = fork();
            if (pid == 0) {
                pause.Arm();
                DiskHandle disk;
                int r = a.open(&disk, path);
                if (r == DISK_OK) r = a.work(path, &disk);
                _exit(r == DISK_OK ? 0 : 1);
            }
            pause.WaitReached();
            ASSERT_TRUE(pause.ReachedOk());
            Refusal_Clear();
            rb = runB();
            reason = InPlace_InUseReason();
            pause.Go();
            int status = 0;
            waitpid(pid, &status, 0);
            ra = WIFEXITED(status) && WEXITSTATUS(status) == 0 ? DISK_OK : DISK_ERR_ARG;
        }
        EXPECT_EQ(ra, DISK_OK) << a.name;
        EXPECT_EQ(rb, DISK_ERR_IN_USE) << b.name << " ran while " << a.name << " held the image";
        EXPECT_TRUE(InPlace_ReasonIs(reason, kInPlaceHeldReason)) << reason;
        // Once the first is done, the second runs.
        if (rb == DISK_ERR_IN_USE) rb = runB();
        EXPECT_EQ(rb, DISK_OK);
    }
    // Both changes are in the image, which reads whole.
    EXPECT_TRUE(a.applied(path, capacity)) << a.name << " lost";
    EXPECT_TRUE(b.applied(path, capacity)) << b.name << " lost";
    const std::optional<std::vector<uint8_t>> now = ReadImage(path);
    ASSERT_TRUE(now.has_value());
    ASSERT_GE(now->size(), original->size());
    EXPECT_TRUE(std::equal(original->begin(), original->end(), now->begin()))
        << "the image does not hold its data";
    // Nothing of either operation outlives it here.
    EXPECT_EQ(OpenDescriptors(), descriptors);
    for (const auto& e : fs::recursive_directory_iterator(work.path())) {
        if (e.is_regular_file()) {
            EXPECT_FALSE(InPlace_IsLockedElsewhere(e.path().c_str())) << e.path() << " locked";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Pairs, InPlacePairs, ::testing::ValuesIn(Cases()), CaseName);

// After several compactions of a split image in one process, no descriptor of the process points
// at a file, and no lock on one remains: another thread and another process change its
// parameters.
TEST_F(InPlaceOwnership, RepeatedCompactionsLeaveNoDescriptorsOrLocks)
{
    Restore(Start(), work.path());
    const std::string path = File("s.vmdk");
    const size_t descriptors = OpenDescriptors();
    for (int i = 0; i < 4; ++i) {
        DiskHandle disk;
        ASSERT_EQ(OpenVmdk(&disk, path), DISK_OK);
        ASSERT_EQ(VmdkCompact(path, &disk), DISK_OK) << i;
        // And the same with an operation record the caller made for the compaction alone.
        ASSERT_EQ(OpenVmdk(&disk, path), DISK_OK);
        InPlaceOpScope scope;
        VmdkCompactSet set;
        Vmdk_InitCompactSet(&set);
        ASSERT_EQ(Vmdk_Compact(scope.op, &disk, nullptr, &set, false, nullptr, nullptr), DISK_OK);
        Disk_Close(&disk);
        ASSERT_EQ(Vmdk_CommitCompact(&set, Path_DeleteSuffix(TEXT_ENC_UTF8), kReplace), DISK_OK);
    }
    EXPECT_EQ(OpenDescriptors(), descriptors);
    const Operation change = ParametersOp();
    auto run = [&]() {
        DiskHandle disk;
        const int r = change.open(&disk, path);
        return r == DISK_OK ? change.work(path, &disk) : r;
    };
    EXPECT_EQ(Elsewhere(false, run), DISK_OK);
    EXPECT_EQ(Elsewhere(true, run), DISK_OK);
}

// An image of more files than a fixed record would hold: a lock on any one of them, here the
// 64th or the 70th extent, held by another process, stops a parameter change.
TEST_F(InPlaceOwnership, ALockOnAnyOfSeventyExtentsStopsAParameterChange)
{
    const std::string dir = work.path();
    // 70 extents of 2 GiB, each a few hundred KiB.
    ASSERT_EQ(Quiet("cd " + Quote(dir) +
                    " && qemu-img create -q -f vmdk -o subformat=twoGbMaxExtentSparse big.vmdk "
                    "139G"),
              0);
    ASSERT_TRUE(fs::exists(dir + "/big-s070.vmdk"));
    ASSERT_FALSE(fs::exists(dir + "/big-s071.vmdk"));
    const std::string path = dir + "/big.vmdk";
    const Operation change = ParametersOp();
    for (const char* extent : {"big-s064.vmdk", "big-s070.vmdk"}) {
        SCOPED_TRACE(extent);
        const std::string held = dir + "/" + extent;
        int ready[2], go[2];
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(go), 0);
        fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            InPlaceLock lock;
            InPlaceLock_Init(&lock);
            const char* p = held.c_str();
            const char c = InPlaceLock_Acquire(&lock, &p, 1) == DISK_OK ? 'y' : 'n';
            if (::write(ready[1], &c, 1) != 1) _exit(3);
            char x;
            if (::read(go[0], &x, 1) != 1) _exit(3);
            _exit(0);
        }
        char c = 0;
        ASSERT_EQ(::read(ready[0], &c, 1), 1);
        ASSERT_EQ(c, 'y');
        const std::vector<uint8_t> before = ReadFile(path);
        DiskHandle disk;
        ASSERT_EQ(change.open(&disk, path), DISK_OK);
        Refusal_Clear();
        EXPECT_EQ(change.work(path, &disk), DISK_ERR_IN_USE);
        EXPECT_TRUE(InPlace_ReasonIs(InPlace_InUseReason(), kInPlaceHeldReason))
            << InPlace_InUseReason();
        EXPECT_NE(std::string(InPlace_InUseReason() ? InPlace_InUseReason() : "").find(extent),
                  std::string::npos)
            << "the reason names the held extent";
        EXPECT_TRUE(ReadFile(path) == before) << "the descriptor changed";
        if (::write(go[1], "g", 1) != 1) {}
        int status = 0;
        waitpid(pid, &status, 0);
        for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
    }
    DiskHandle disk;
    ASSERT_EQ(change.open(&disk, path), DISK_OK);
    EXPECT_EQ(change.work(path, &disk), DISK_OK) << "once no extent is held";
    EXPECT_TRUE(HasBuslogic(path));
}

// What a killed compaction of a split image left (temporary copies and fresh members, locked by
// nobody, named by neither the image nor its backup) is cleared by the next in-place run; a file
// of such a name that this program did not make stays.
TEST_F(InPlaceOwnership, TheNextRunClearsWhatAKilledRunLeft)
{
    Restore(Start(), work.path());
    if (!FolderKeepsMarks(work.path())) GTEST_SKIP() << "no extended attributes here";
    const std::string path = File("s.vmdk");
    const Files start = Snapshot(work.path());
    // Killed once its copies are written, before the commit.
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        DiskHandle disk;
        if (OpenVmdk(&disk, path) != DISK_OK) _exit(1);
        KilledBeforeTheCommit(path, &disk);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    std::vector<std::string> left;
    for (const auto& f : Snapshot(work.path()))
        if (!start.count(f.first)) left.push_back(f.first);
    ASSERT_GE(left.size(), 4u) << "the killed run left no copies";
    for (const std::string& f : left) EXPECT_TRUE(InPlace_IsMarked(File(f.c_str()).c_str())) << f;
    // A file under such a name that no run of this program made.
    WriteFile(File("s-s001.vmdk_TEMP7"), std::vector<uint8_t>(512, 1));
    WriteFile(File("s-s002~9.vmdk"), std::vector<uint8_t>(512, 2));

    DiskHandle disk;
    ASSERT_EQ(OpenVmdk(&disk, path), DISK_OK);
    ASSERT_EQ(VmdkCompact(path, &disk), DISK_OK);
    for (const std::string& f : left) EXPECT_FALSE(fs::exists(File(f.c_str()))) << f << " left";
    EXPECT_TRUE(fs::exists(File("s-s001.vmdk_TEMP7")));
    EXPECT_TRUE(fs::exists(File("s-s002~9.vmdk")));
    // The image's own files carry no mark.
    ASSERT_EQ(OpenVmdk(&disk, path), DISK_OK);
    const VmdkImage* image = static_cast<const VmdkImage*>(Disk_GetObject(&disk));
    for (uint32_t i = 0; i < image->extentCount; ++i)
        EXPECT_FALSE(InPlace_IsMarked(image->sparseExtents[i].path)) << i;
    Disk_Close(&disk);
}

// Operations on two children of one base, and a new child of that base, go ahead at once: each
// reads the base (locked shared), none replaces it.
TEST_F(InPlaceOwnership, SiblingsOfOneBaseChangeAtOnce)
{
    Restore(Start(), work.path());
    const std::string base = File("b.vhd");
    auto newChild = [&](const std::string& path) {
        DiskHandle parent;
        Disk_Init(&parent);
        VhdCreateOptions o{};
        o.creatorApplication = VHD_CODE_VPC;
        o.creatorVersion = 0x00050003;
        o.blockSectors = 4096;
        o.zeroSectorsAfterBat = 1;
        int r = Disk_Open(&parent, base.c_str(), true);
        if (r == DISK_OK)
            r = Vhd_CreateChild(InPlaceOpScope().op, &parent, &o, base.c_str(), path.c_str());
        Disk_Close(&parent);
        return r;
    };
    ASSERT_EQ(newChild(File("r2.vhd")), DISK_OK);
    auto compact = [&](const std::string& path) {
        DiskHandle disk;
        const int r = OpenAny(&disk, path);
        return r == DISK_OK ? VhdCompact(path, &disk) : r;
    };
    for (bool process : {false, true}) {
        SCOPED_TRACE(process ? "in another process" : "in another thread");
        // The first compaction holds r.vhd and its base (paused once it locked them).
        Pause pause;
        int first = DISK_ERR_ARG;
        std::thread thread;
        pid_t pid = -1;
        if (!process) {
            thread = std::thread([&]() {
                pause.Arm();
                first = compact(File("r.vhd"));
            });
        } else {
            pause.UsePipes();
            fflush(nullptr);
            pid = fork();
            if (pid == 0) {
                pause.Arm();
                _exit(compact(File("r.vhd")) == DISK_OK ? 0 : 1);
            }
        }
        pause.WaitReached();
        ASSERT_TRUE(pause.ReachedOk());
        Refusal_Clear();
        EXPECT_EQ(compact(File("r2.vhd")), DISK_OK) << Refusal_Get();
        EXPECT_EQ(newChild(File(process ? "n2.vhd" : "n1.vhd")), DISK_OK) << Refusal_Get();
        // Only a change of the base itself waits for them.
        EXPECT_EQ(compact(base), DISK_ERR_IN_USE);
        EXPECT_TRUE(InPlace_ReasonIs(InPlace_InUseReason(), kInPlaceHeldReason));
        EXPECT_NE(std::string(InPlace_InUseReason() ? InPlace_InUseReason() : "").find(base),
                  std::string::npos)
            << "the reason names the base";
        pause.Go();
        if (!process) {
            thread.join();
        } else {
            int status = 0;
            waitpid(pid, &status, 0);
            first = WIFEXITED(status) && WEXITSTATUS(status) == 0 ? DISK_OK : DISK_ERR_ARG;
        }
        EXPECT_EQ(first, DISK_OK);
    }
    for (const char* child : {"r.vhd", "r2.vhd", "n1.vhd", "n2.vhd"})
        EXPECT_TRUE(ReadImage(File(child)) == ReadImage(base)) << child << " reads its base";
}

// A new parent renamed over between the relink's check of it and its commit (here once the check
// has locked it): the relink writes nothing and names the file that changed.
TEST_F(InPlaceOwnership, ANewParentSwappedBeforeTheCommitIsRefused)
{
    struct Row {
        const char* name;
        const char* image;
        const char* newParent;
        std::function<int(DiskHandle*, const std::string&)> open;
        std::function<int(const std::string&, DiskHandle*)> work;
    };
    const Row rows[] = {
        {"vhd parent link", "r.vhd", "b2.vhd", VhdOpenChild, VhdRelink},
        {"qcow2 backing name", "q.qcow2", "qb2.qcow2", Qcow2OpenNoBacking, Qcow2Relink},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Restore(Start(), work.path());
        const std::string image = File(row.image), parent = File(row.newParent);
        const Files before = Snapshot(work.path());
        // What is renamed over the new parent: a file of another format.
        const std::string other = File("other.tmp");
        fs::copy_file(File(row.image == std::string("r.vhd") ? "qb.qcow2" : "b.vhd"), other);
        struct Swap {
            std::string from, to;
            int calls = 0;
        } swap{other, parent, 0};
        InPlace_SetLockedHook(
            [](void* user) {
                Swap* s = static_cast<Swap*>(user);
                // The second image locked is the new parent, as the check opened it.
                if (++s->calls == 2) std::rename(s->from.c_str(), s->to.c_str());
            },
            &swap);
        DiskHandle disk;
        ASSERT_EQ(row.open(&disk, image), DISK_OK);
        Refusal_Clear();
        const int r = row.work(image, &disk);
        InPlace_SetLockedHook(nullptr, nullptr);
        EXPECT_GE(swap.calls, 2);
        EXPECT_EQ(r, DISK_ERR_IN_USE);
        const char* reason = InPlace_InUseReason();
        EXPECT_TRUE(InPlace_ReasonIs(reason, kInPlaceChangedReason)) << reason;
        EXPECT_NE(std::string(reason != nullptr ? reason : "").find(row.newParent),
                  std::string::npos)
            << reason;
        // The image as it was, and nothing of the relink left.
        const Files now = Snapshot(work.path());
        EXPECT_TRUE(now.at(row.image) == before.at(row.image)) << "the image changed";
        for (const auto& f : now)
            EXPECT_TRUE(before.count(f.first) != 0) << f.first << " left behind";
    }
}

// A split VMDK whose descriptor another operation replaces while an open goes from the
// descriptor to its extents is read from one state: the open starts again and reads the new
// descriptor with its own extents; replaced at every try, it is refused naming the file.
TEST_F(InPlaceOwnership, AnOpenReadsOneStateOfASplitImage)
{
    Restore(Start(), work.path());
    const std::string path = File("s.vmdk");
    std::string text(reinterpret_cast<const char*>(ReadFile(path).data()), ReadFile(path).size());
    const size_t at = text.find("ide");
    ASSERT_NE(at, std::string::npos);
    std::string changed = text;
    changed.replace(at, 3, "lsilogic");
    struct Swapper {
        std::string descriptor, changed;
        int swaps;  // swaps still to make
        int made = 0;
    } swapper{path, changed, 1};
    const FileOpener opener = {
        [](const char* p, bool readOnly, ByteStream** out, void* user) {
            Swapper* s = static_cast<Swapper*>(user);
            if (s->swaps > 0 && std::string(p).find("-s002.vmdk") != std::string::npos) {
                --s->swaps;
                ++s->made;
                const std::string fresh = s->descriptor + ".fresh";
                WriteFile(fresh, std::vector<uint8_t>(s->changed.begin(), s->changed.end()));
                std::rename(fresh.c_str(), s->descriptor.c_str());
            }
            return FileOpener_DefaultOpen(p, readOnly, out, nullptr);
        },
        &swapper};
    DiskHandle disk;
    Disk_Init(&disk);
    ASSERT_EQ(Disk_OpenWithHandler(&disk, &opener, path.c_str(), true, 0, nullptr), DISK_OK);
    EXPECT_EQ(swapper.made, 1);
    const TextBuffer& t = static_cast<VmdkImage*>(Disk_GetObject(&disk))->descriptorText;
    EXPECT_NE(std::string(reinterpret_cast<const char*>(t.data), t.length).find("lsilogic"),
              std::string::npos)
        << "the open kept the descriptor that was replaced";
    Disk_Close(&disk);
    // Replaced at every try.
    swapper.swaps = 100;
    swapper.made = 0;
    Refusal_Clear();
    Disk_Init(&disk);
    EXPECT_EQ(Disk_OpenWithHandler(&disk, &opener, path.c_str(), true, 0, nullptr),
              DISK_ERR_IN_USE);
    EXPECT_EQ(Disk_GetObject(&disk), nullptr);
    EXPECT_GE(swapper.made, 2);
    EXPECT_TRUE(InPlace_ReasonIs(InPlace_InUseReason(), kInPlaceChangedReason));
}

// ---- The image's real files: links, hard links, write protection, mode ----------------------------

// The program's compaction of the image at `path` (opened by that name), the user's answer to
// the "_del" question given as commit flags (OUTPUT_COMMIT_REPLACE_BACKUP: replace an earlier
// backup).
struct Compaction {
    const char* name;
    const char* image;  // the image's file in the fixture
    std::function<int(const std::string&, DiskHandle*, uint32_t)> run;
};

std::vector<Compaction> Compactions()
{
    return {{"split vmdk", "s.vmdk", Compact}, {"vhd", "b.vhd", Compact}};
}

// Opened for reading, as the trim page opens its source.
int CompactAt(const Compaction& c, const std::string& path, uint32_t flags)
{
    DiskHandle disk;
    Disk_Init(&disk);
    int r = Disk_Open(&disk, path.c_str(), true);
    if (r != DISK_OK) return r;
    Refusal_Clear();
    return c.run(path, &disk, flags);
}

std::string ReasonText()
{
    const char* reason = Refusal_Get();
    return reason != nullptr ? reason : "";
}

bool IsLink(const std::string& path) { return fs::is_symlink(fs::symlink_status(path)); }

// The image at `path` holds the disk of `raw` (qemu-img compare, the independent reader).
bool SameAsRaw(const std::string& raw, const std::string& path)
{
    return Quiet("qemu-img compare -q -f raw " + Quote(raw) + " " + Quote(path)) == 0;
}

class InPlaceRealFiles : public InPlaceOwnership {
protected:
    // The fixture's image as a raw disk beside the work folder, for comparisons.
    std::string RawOf(const std::string& path)
    {
        const std::string raw = rawDir.path() + "/" + fs::path(path).filename().string() + ".raw";
        EXPECT_EQ(Quiet("qemu-img convert -O raw " + Quote(path) + " " + Quote(raw)), 0);
        return raw;
    }
    TempDir rawDir;
};

// Three compactions of an image reached through a symbolic link, each replacing the backup of
// the one before: the link stays a link to the image's name, which opens with the original data
// after each, and its backup (beside the target) too; nothing is kept beside the link.
TEST_F(InPlaceRealFiles, AnImageThroughASymbolicLinkStaysBehindTheLink)
{
    for (const Compaction& c : Compactions()) {
        SCOPED_TRACE(c.name);
        Restore(Start(), work.path());
        const std::string real = File(c.image), link = File("L") + c.image;
        const std::string raw = RawOf(real);
        fs::create_symlink(c.image, link);
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            ASSERT_EQ(CompactAt(c, link, OUTPUT_COMMIT_REPLACE_BACKUP), DISK_OK) << ReasonText();
            EXPECT_TRUE(IsLink(link)) << "the link became a file";
            EXPECT_EQ(fs::read_symlink(link).string(), c.image);
            EXPECT_FALSE(IsLink(real));
            EXPECT_TRUE(SameAsRaw(raw, real)) << "the image under its real name";
            EXPECT_TRUE(SameAsRaw(raw, link)) << "the image through its link";
            EXPECT_TRUE(SameAsRaw(raw, real + "_del")) << "the backup";
            EXPECT_FALSE(fs::exists(fs::symlink_status(link + "_del")));
        }
    }
}

// A file of the image with a second hard link (the descriptor, a member) is refused before
// anything is written, with a reason that names the file and its links; nothing changes.
TEST_F(InPlaceRealFiles, AHardLinkedFileOfTheImageIsRefused)
{
    struct Row {
        size_t compaction;
        const char* linked;  // the file given a second name
    };
    const Row rows[] = {{0, "s.vmdk"}, {0, "s-s002.vmdk"}, {1, "b.vhd"}};
    for (const Row& row : rows) {
        const Compaction c = Compactions()[row.compaction];
        SCOPED_TRACE(row.linked);
        Restore(Start(), work.path());
        fs::create_hard_link(File(row.linked), File("other-name"));
        const Files before = Snapshot(work.path());
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(CompactAt(c, File(c.image), OUTPUT_COMMIT_REPLACE_BACKUP), DISK_ERR_REFUSED);
            const std::string reason = ReasonText();
            EXPECT_NE(reason.find(File(row.linked)), std::string::npos) << reason;
            EXPECT_NE(reason.find("2 hard links"), std::string::npos) << reason;
            EXPECT_TRUE(Snapshot(work.path()) == before) << "changed: " << Names(Snapshot(work.path()));
        }
        EXPECT_EQ(fs::hard_link_count(File(row.linked)), 2u);
    }
}

// Replacing the backup removes only the files that no image in the folder uses: a backup name
// that is a link to another image goes as the link itself, and a backup that names the members
// of another image leaves them to it.
TEST_F(InPlaceRealFiles, ReplacingTheBackupRemovesNoLiveImagesMembers)
{
    for (bool linked : {true, false}) {
        SCOPED_TRACE(linked ? "backup name is a link to t.vmdk" : "backup names t.vmdk's members");
        Restore(Start(), work.path());
        // t.vmdk: a second image, of its own members.
        const std::vector<uint8_t> bytes = ReadFile(File("s.vmdk"));
        std::string text(bytes.begin(), bytes.end());
        for (size_t at; (at = text.find("\"s-s00")) != std::string::npos;) text[at + 1] = 't';
        WriteFile(File("t.vmdk"), std::vector<uint8_t>(text.begin(), text.end()));
        for (int i = 1; i <= 3; ++i)
            fs::copy_file(File(("s-s00" + std::to_string(i) + ".vmdk").c_str()),
                          File(("t-s00" + std::to_string(i) + ".vmdk").c_str()));
        const std::string raw = RawOf(File("t.vmdk"));
        if (linked)
            fs::create_symlink("t.vmdk", File("s.vmdk_del"));
        else
            fs::copy_file(File("t.vmdk"), File("s.vmdk_del"));
        ASSERT_EQ(CompactAt(Compactions()[0], File("s.vmdk"), OUTPUT_COMMIT_REPLACE_BACKUP),
                  DISK_OK)
            << ReasonText();
        EXPECT_FALSE(IsLink(File("s.vmdk_del")));
        EXPECT_TRUE(fs::exists(File("t.vmdk")));
        EXPECT_TRUE(SameAsRaw(raw, File("t.vmdk"))) << "t.vmdk lost its members";
        EXPECT_TRUE(SameAsRaw(raw, File("s.vmdk")));
    }
}

// A file that may not be written is refused before anything is written, with a reason that says
// so and names the file: a file without write permission for anybody (which root could still
// write: the check holds for root too), a member of a split image, and, run as another user, a
// file that only its owner may write.
TEST_F(InPlaceRealFiles, AWriteProtectedImageIsRefused)
{
    struct Row {
        size_t compaction;
        const char* file;
        mode_t mode;
        bool asOtherUser;
    };
    const Row rows[] = {{1, "b.vhd", 0444, false},
                        {0, "s-s003.vmdk", 0444, false},
                        {0, "s.vmdk", 0444, false},
                        {1, "b.vhd", 0644, true}};
    for (const Row& row : rows) {
        const Compaction c = Compactions()[row.compaction];
        SCOPED_TRACE(std::string(row.file) + (row.asOtherUser ? " as another user" : ""));
        Restore(Start(), work.path());
        if (row.asOtherUser && geteuid() != 0) continue;
        ASSERT_EQ(chmod(File(row.file).c_str(), row.mode), 0);
        const Files before = Snapshot(work.path());
        if (!row.asOtherUser) {
            EXPECT_EQ(CompactAt(c, File(c.image), OUTPUT_COMMIT_REPLACE_BACKUP), DISK_ERR_REFUSED);
            const std::string reason = ReasonText();
            EXPECT_NE(reason.find(File(row.file) + " is write-protected"), std::string::npos)
                << reason;
        } else {
            // A folder that anybody may write; the image is root's, 0644.
            ASSERT_EQ(chmod(work.path().c_str(), 0777), 0);
            int report[2];
            ASSERT_EQ(pipe(report), 0);
            fflush(nullptr);
            const pid_t pid = fork();
            if (pid == 0) {
                if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
                // An open for writing (as the utilities' changes open the image) says why it
                // fails.
                DiskHandle disk;
                Disk_Init(&disk);
                Refusal_Clear();
                const int opened = Disk_Open(&disk, File(row.file).c_str(), false);
                Disk_Close(&disk);
                const std::string openReason = ReasonText();
                if (opened != DISK_ERR_OPEN ||
                    openReason.find(File(row.file) + " is write-protected") == std::string::npos) {
                    const std::string why = "open: " + std::to_string(opened) + " " + openReason;
                    if (::write(report[1], why.data(), why.size()) < 0) _exit(3);
                    _exit(1);
                }
                const int r = CompactAt(c, File(c.image), OUTPUT_COMMIT_REPLACE_BACKUP);
                const std::string reason = std::to_string(r) + " " + ReasonText();
                if (::write(report[1], reason.data(), reason.size()) < 0) _exit(3);
                _exit(r == DISK_ERR_REFUSED ? 0 : 1);
            }
            close(report[1]);
            std::string reason;
            char buffer[512];
            for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;)
                reason.append(buffer, static_cast<size_t>(n));
            close(report[0]);
            int status = 0;
            waitpid(pid, &status, 0);
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), 0) << reason;
            EXPECT_NE(reason.find(File(row.file) + " is write-protected"), std::string::npos)
                << reason;
        }
        EXPECT_TRUE(Snapshot(work.path()) == before) << "changed: " << Names(Snapshot(work.path()));
    }
}

// The new files of a compaction take the modes (and, for root, the owners) of the files they
// replace: the one file of a VHD, the descriptor and the members of a split VMDK.
TEST_F(InPlaceRealFiles, TheNewImageKeepsTheModeAndOwner)
{
    const bool root = geteuid() == 0;
    for (const Compaction& c : Compactions()) {
        SCOPED_TRACE(c.name);
        Restore(Start(), work.path());
        const bool split = std::string(c.image) == "s.vmdk";
        ASSERT_EQ(chmod(File(c.image).c_str(), 0640), 0);
        if (split) {
            for (const char* m : {"s-s001.vmdk", "s-s002.vmdk", "s-s003.vmdk"})
                ASSERT_EQ(chmod(File(m).c_str(), 0600), 0);
        }
        if (root) {
            ASSERT_EQ(chown(File(c.image).c_str(), 65534, 65534), 0);
        }
        ASSERT_EQ(CompactAt(c, File(c.image), kLeave), DISK_OK) << ReasonText();
        struct stat st;
        ASSERT_EQ(stat(File(c.image).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        if (root) {
            EXPECT_EQ(st.st_uid, 65534u);
            EXPECT_EQ(st.st_gid, 65534u);
        }
        if (split) {
            DiskHandle disk;
            ASSERT_EQ(OpenVmdk(&disk, File(c.image)), DISK_OK);
            const VmdkImage* image = static_cast<const VmdkImage*>(Disk_GetObject(&disk));
            for (uint32_t i = 0; i < image->extentCount; ++i) {
                ASSERT_EQ(stat(image->sparseExtents[i].path, &st), 0);
                EXPECT_EQ(st.st_mode & 07777, 0600u) << image->sparseExtents[i].path;
            }
            Disk_Close(&disk);
        }
    }
}

// A bundle's data files are the operation's: one replaced by another program after the bundle
// was opened refuses the compaction, and nothing is committed.
TEST_F(InPlaceRealFiles, ABundleDataFileReplacedAfterTheOpenIsRefused)
{
    Restore(Start(), work.path());
    const std::string bundle = File("c.hdd");
    std::vector<std::string> data;
    for (const auto& e : fs::directory_iterator(bundle))
        if (e.path().extension() == ".hds") data.push_back(e.path().string());
    std::sort(data.begin(), data.end());
    ASSERT_EQ(data.size(), 3u);
    DiskHandle disk;
    ASSERT_EQ(OpenAny(&disk, bundle), DISK_OK);
    // The same bytes in a new file under the second data file's name.
    fs::copy_file(data[1], data[1] + ".new");
    fs::rename(data[1] + ".new", data[1]);
    const Files before = Snapshot(work.path());
    Refusal_Clear();
    EXPECT_EQ(BundleCompact(bundle, &disk), DISK_ERR_IN_USE);
    EXPECT_TRUE(InPlace_ReasonIs(InPlace_InUseReason(), kInPlaceChangedReason));
    EXPECT_TRUE(Snapshot(work.path()) == before) << "changed: " << Names(Snapshot(work.path()));
}

// What a killed compaction of a bundle left beside its data files (their "_TEMP" copies) is
// cleared by the next run.
TEST_F(InPlaceRealFiles, TheNextRunClearsAKilledBundleCompactionsCopies)
{
    Restore(Start(), work.path());
    if (!FolderKeepsMarks(work.path())) GTEST_SKIP() << "no extended attributes here";
    const std::string bundle = File("c.hdd");
    const std::optional<std::vector<uint8_t>> original = ReadImage(bundle);
    ASSERT_TRUE(original.has_value());
    const Files start = Snapshot(work.path());
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        DiskHandle disk;
        if (OpenAny(&disk, bundle) != DISK_OK) _exit(1);
        KilledBeforeTheCommit(bundle, &disk);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    std::vector<std::string> left;
    for (const auto& f : Snapshot(work.path()))
        if (!start.count(f.first)) left.push_back(f.first);
    ASSERT_EQ(std::count_if(left.begin(), left.end(),
                            [](const std::string& f) {
                                const std::string end = ".hds_TEMP";
                                return f.size() > end.size() &&
                                       f.compare(f.size() - end.size(), end.size(), end) == 0;
                            }),
              3)
        << "the killed run left no data file copies: " << Names(Snapshot(work.path()));
    DiskHandle disk;
    ASSERT_EQ(OpenAny(&disk, bundle), DISK_OK);
    ASSERT_EQ(BundleCompact(bundle, &disk), DISK_OK);
    for (const std::string& f : left) EXPECT_FALSE(fs::exists(File(f.c_str()))) << f << " left";
    const std::optional<std::vector<uint8_t>> now = ReadImage(bundle);
    ASSERT_TRUE(now.has_value());
    EXPECT_TRUE(*now == *original);
}

}  // namespace
