// Every in-place operation under injected faults: the Nth write, sync, rename or link fails,
// for every N the operation reaches, and the process is killed with SIGKILL just before each
// such call. After a failure the image's files are as they were and no other file is left;
// after a kill the image's name holds the old image or the new one, whole; a run that succeeds
// despite the fault holds the new image.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include <sys/stat.h>

#include "disk/disk_open.h"
#include "formats/in_place_ops.h"
#include "formats/parallels/parallels.h"
#include "formats/qcow2/qcow2.h"
#include "formats/qcow2/qcow2_maintain.h"
#include "formats/vdi/vdi.h"
#include "formats/vhd/vhd.h"
#include "formats/vhd/vhd_writer.h"
#include "formats/vhdx/vhdx_writer.h"
#include "formats/vmdk/vmdk.h"
#include "formats/vmdk/vmdk_maintain.h"
#include "foundation/in_place.h"
#include "foundation/output_file.h"
#include "foundation/path.h"
#include "foundation/platform.h"
#include "foundation/refusal.h"
#include "support/test_support.h"
#include "safety/fault_runs.h"
#include "safety/fault_shim.h"

using namespace testsupport;
using namespace faultruns;
namespace fs = std::filesystem;

namespace {

// Another process, started here, that runs `first` and keeps what it holds (an operation
// waiting for its commit, a lock) until Finish() lets it run `then` and end; its exit status
// is 0 when both answered DISK_OK.
class Other {
public:
    Other(std::function<int()> first, std::function<int()> then)
    {
        int ready[2], go[2];
        if (pipe(ready) != 0 || pipe(go) != 0) return;
        fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(go[1]);
            const int r = first();
            const char c = r == DISK_OK ? 'y' : 'n';
            if (::write(ready[1], &c, 1) != 1) _exit(3);
            char x;
            if (read(go[0], &x, 1) != 1) _exit(3);
            const int t = r == DISK_OK ? then() : r;
            _exit(r == DISK_OK && t == DISK_OK ? 0 : 1);
        }
        close(ready[1]);
        close(go[0]);
        go_ = go[1];
        char c = 0;
        started_ = read(ready[0], &c, 1) == 1 && c == 'y';
        close(ready[0]);
    }
    ~Other() { Finish(); }
    // Whether `first` succeeded.
    bool Started() const { return started_; }
    // Lets the other process go on and waits for its end: its exit status.
    int Finish()
    {
        if (pid_ <= 0) return -1;
        if (::write(go_, "g", 1) != 1) {}
        close(go_);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = 0;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return status_;
    }

private:
    pid_t pid_ = -1;
    int go_ = -1;
    bool started_ = false;
    int status_ = -1;
};

// ---- The operations, each run on the files of a directory ---------------------------------

int VhdCompact(const std::string& dir)
{
    const std::string path = dir + "/a.vhd";
    DiskHandle disk;
    Disk_Init(&disk);
    int r = Disk_OpenVhd(&disk, path.c_str(), false);
    if (r != DISK_OK) return r;
    return Compact(path, &disk);
}

int VhdExpand(const std::string& dir)
{
    return Rewrite(dir + "/a.vhd", IN_PLACE_VHD_EXPAND, false);
}

VhdCreateOptions ChildOptions()
{
    VhdCreateOptions o{};
    o.creatorApplication = VHD_CODE_VPC;
    o.creatorVersion = 0x00050003;
    o.batAlignment = 0;
    o.blockSectors = 4096;
    o.zeroSectorsAfterBat = 1;
    o.zeroSectorsAfterBlock = 0;
    return o;
}

int VhdCreateChild(const std::string& dir)
{
    DiskHandle parent;
    Disk_Init(&parent);
    const std::string p = dir + "/a.vhd";
    int r = Disk_Open(&parent, p.c_str(), true);
    if (r != DISK_OK) return r;
    const VhdCreateOptions o = ChildOptions();
    r = RunCall(p, true, [&](InPlaceOp* op) {
        return Vhd_CreateChild(op, &parent, &o, p.c_str(), (dir + "/child.vhd").c_str());
    });
    Disk_Close(&parent);
    return r;
}

// The child r.vhd of b.vhd is linked to b2.vhd, a copy of its parent.
int VhdRelink(const std::string& dir)
{
    const std::string child = dir + "/r.vhd";
    DiskHandle disk;
    Disk_Init(&disk);
    int r =
        Disk_OpenVhdWithHandler(&disk, nullptr, child.c_str(), false, VHD_PARENT_OPTIONAL, nullptr);
    if (r != DISK_OK) return r;
    const std::string abs = dir + "/b2.vhd";
    const std::vector<uint8_t> absU16 = Encode16(abs, false), relU16 = Encode16("./b2.vhd", false);
    const std::vector<uint8_t> absSjis(abs.begin(), abs.end());
    const std::string rel = "./b2.vhd";
    const std::vector<uint8_t> relSjis(rel.begin(), rel.end());
    const std::vector<uint8_t> name = Encode16("b2.vhd", true);
    auto bytes = [](const std::vector<uint8_t>& v) {
        return VhdLocatorBytes{true, v.data(), static_cast<uint32_t>(v.size())};
    };
    VhdParentLocatorRequest request = {bytes(absU16),  bytes(relU16), bytes(absSjis),
                                       bytes(relSjis), bytes(name),   child.c_str()};
    r = RunCall(child, false, [&](InPlaceOp* op) {
        return Vhd_ChangeParentLocators(op, static_cast<VhdImage*>(Disk_GetObject(&disk)),
                                        &request);
    });
    Disk_Close(&disk);
    return r;
}

int OpenVmdk(DiskHandle* disk, const std::string& path, bool readOnly)
{
    Disk_Init(disk);
    return Disk_OpenVmdkWithHandler(disk, nullptr, path.c_str(), readOnly, VMDK_PARENT_OPTIONAL,
                                    nullptr);
}

int VmdkCompact(const std::string& dir, const char* name)
{
    DiskHandle disk;
    int r = OpenVmdk(&disk, dir + "/" + name, true);
    if (r != DISK_OK) return r;
    return Compact(dir + "/" + name, &disk);
}

int VmdkMaintain(const std::string& dir, const char* name, bool expand, bool compress)
{
    return Rewrite(dir + "/" + name, expand ? IN_PLACE_VMDK_EXPAND : IN_PLACE_VMDK_REWRITE,
                   compress);
}

int VmdkCreateChild(const std::string& dir, const char* parent)
{
    DiskHandle disk;
    const std::string p = dir + "/" + parent;
    int r = OpenVmdk(&disk, p, true);
    if (r != DISK_OK) return r;
    r = RunCall(p, true, [&](InPlaceOp* op) {
        return Vmdk_CreateChild(op, &disk, p.c_str(), (dir + "/child.vmdk").c_str(), false);
    });
    Disk_Close(&disk);
    return r;
}

// A descriptor change of the VMDK image `name`: the edits `fill` sets, the extent lines kept.
int VmdkEditDescriptor(const std::string& dir, const char* name,
                       const std::function<void(VmdkDescriptorEdits*)>& fill)
{
    DiskHandle disk;
    int r = OpenVmdk(&disk, dir + "/" + name, false);
    if (r != DISK_OK) return r;
    std::unique_ptr<VmdkDescriptorEdits, void (*)(void*)> edits(
        static_cast<VmdkDescriptorEdits*>(Mem_Alloc(sizeof(VmdkDescriptorEdits))), Mem_Free);
    Vmdk_ClearDescriptorEdits(edits.get());
    edits->extentCount = static_cast<VmdkImage*>(Disk_GetObject(&disk))->descriptor.extentCount;
    fill(edits.get());
    r = RunCall(dir + "/" + name, false, [&](InPlaceOp* op) {
        return Vmdk_ChangeParameters(op, &disk, edits.get(), nullptr, TEXT_ENC_UTF8, TEXT_ENC_UTF8);
    });
    Disk_Close(&disk);
    return r;
}

int VmdkChangeParameters(const std::string& dir, const char* name)
{
    return VmdkEditDescriptor(dir, name, [](VmdkDescriptorEdits* edits) {
        edits->adapter.set = 1;
        edits->adapter.value = VMDK_ADAPTER_BUSLOGIC;
        edits->uuid.set = 1;
        Text_FromCStringUtf8(&edits->uuid.value, "60 00 c2 9a 11 22 33 44-55 66 77 88 99 aa bb cc");
    });
}

// The child vc.vmdk of v.vmdk is linked to v2.vmdk, a copy of its parent (a descriptor change
// of the parent hint).
int VmdkRelink(const std::string& dir)
{
    return VmdkEditDescriptor(dir, "vc.vmdk", [](VmdkDescriptorEdits* edits) {
        edits->parentFileNameHint.set = 1;
        Text_FromCStringUtf8(&edits->parentFileNameHint.value, "v2.vmdk");
    });
}

// The child `file` of qb.qcow2 is linked to qb2.qcow2, a base of other content, by a longer name.
int Qcow2Relink(const std::string& dir, const char* file)
{
    Qcow2Image* image = Qcow2_Alloc();
    if (image == nullptr) return DISK_ERR_NOMEM;
    int r =
        Qcow2_OpenWithBackingMode(image, (dir + "/" + file).c_str(), false, QCOW2_BACKING_IGNORE);
    if (r == DISK_OK) {
        const std::string name = "qb2.qcow2";
        r = RunCall(dir + "/" + file, false, [&](InPlaceOp* op) {
            return Qcow2_SetBackingName(op, image,
                                        TextView{reinterpret_cast<const uint8_t*>(name.data()),
                                                 static_cast<uint32_t>(name.size())});
        });
    }
    Qcow2_Close(image);
    Mem_Free(image);
    return r;
}

// A compaction of one of the single-file formats.
int CompactFile(const std::string& path)
{
    DiskHandle disk;
    Disk_Init(&disk);
    int r = Disk_Open(&disk, path.c_str(), false);
    if (r != DISK_OK) return r;
    return Compact(path, &disk);
}


// An overlay of qb.qcow2 at `file`: a new name, or one whose file it replaces.
int Qcow2Overlay(const std::string& dir, const char* file, bool replace)
{
    DiskHandle base;
    Disk_Init(&base);
    const std::string b = dir + "/qb.qcow2";
    int r = Disk_Open(&base, b.c_str(), true);
    if (r != DISK_OK) return r;
    r = RunCall(b, true, [&](InPlaceOp* op) {
        return Qcow2_CreateOverlay(op, &base, b.c_str(), (dir + "/" + file).c_str(), false,
                                   replace);
    });
    Disk_Close(&base);
    return r;
}

struct Operation {
    const char* name;
    const char* image;  // the file whose name must always hold a whole image
    std::function<int(const std::string&)> run;
    // The operation changes several files of one image (the descriptor and the extents of a
    // split image it grows): renames cannot swap them as one, so a kill is only required to
    // leave each file whole, old or new.
    bool severalFiles = false;
    // Parts its kill and failure tables are cut into, each a test of its own.
    unsigned parts = 1;
};

std::vector<Operation> BareOperations();

// Every in-place operation, each from the images the fixture makes, run as the program runs it:
// through InPlace_Run, whose operation owns the image from before it is read until the commit is
// done.
std::vector<Operation> Operations() { return BareOperations(); }

// Whether a thread other than this one, or another process, holds a lock on a file of the folder.
bool AnyFileLocked(const std::string& dir)
{
    bool locked = false;
    std::thread t([&]() {
        for (const auto& e : fs::recursive_directory_iterator(dir))
            if (e.is_regular_file() && InPlace_IsLockedElsewhere(e.path().c_str())) locked = true;
    });
    t.join();
    return locked;
}

std::vector<Operation> BareOperations()
{
    return {
        {"vhd compaction", "a.vhd", VhdCompact},
        {"vhd expansion", "a.vhd", VhdExpand},
        {"vhd child creation", "child.vhd", VhdCreateChild},
        {"vhd relink", "r.vhd", VhdRelink},
        {"vmdk compaction", "v.vmdk",
         [](const std::string& d) { return VmdkCompact(d, "v.vmdk"); }},
        {"vmdk split compaction", "s.vmdk",
         [](const std::string& d) { return VmdkCompact(d, "s.vmdk"); }},
        {"vmdk rewrite", "v.vmdk",
         [](const std::string& d) { return VmdkMaintain(d, "v.vmdk", false, false); }},
        {"vmdk compressed rewrite", "v.vmdk",
         [](const std::string& d) { return VmdkMaintain(d, "v.vmdk", false, true); }},
        {"vmdk split rewrite into one file", "s.vmdk",
         [](const std::string& d) { return VmdkMaintain(d, "s.vmdk", false, true); }},
        {"vmdk expansion", "v.vmdk",
         [](const std::string& d) { return VmdkMaintain(d, "v.vmdk", true, false); }},
        {"vmdk split expansion", "s.vmdk",
         [](const std::string& d) { return VmdkMaintain(d, "s.vmdk", true, false); }, true},
        {"vmdk relink", "vc.vmdk", VmdkRelink},
        {"vmdk child creation", "child.vmdk",
         [](const std::string& d) { return VmdkCreateChild(d, "v.vmdk"); }},
        {"vmdk split child creation", "child.vmdk",
         [](const std::string& d) { return VmdkCreateChild(d, "s.vmdk"); }},
        {"vmdk embedded parameter change", "v.vmdk",
         [](const std::string& d) { return VmdkChangeParameters(d, "v.vmdk"); }},
        {"vmdk descriptor file parameter change", "f.vmdk",
         [](const std::string& d) { return VmdkChangeParameters(d, "f.vmdk"); }},
        {"qcow2 backing name change", "q.qcow2",
         [](const std::string& d) { return Qcow2Relink(d, "q.qcow2"); }},
        {"qcow2 backing name change far from the header", "qf.qcow2",
         [](const std::string& d) { return Qcow2Relink(d, "qf.qcow2"); }},
        {"qcow2 compaction", "qc.qcow2",
         [](const std::string& d) {
             return CompactFile(d + "/qc.qcow2");
         }},
        {"vdi compaction", "c.vdi",
         [](const std::string& d) {
             return CompactFile(d + "/c.vdi");
         }},
        {"vhdx compaction", "c.vhdx",
         [](const std::string& d) {
             return CompactFile(d + "/c.vhdx");
         }},
        {"parallels compaction", "c.hds",
         [](const std::string& d) {
             return CompactFile(d + "/c.hds");
         }},
        // As the dialog calls it: a file already at the name is replaced only once the user said yes.
        {"qcow2 overlay creation", "qo.qcow2",
         [](const std::string& d) {
             return Qcow2Overlay(d, "qo.qcow2", Os_PathExists((d + "/qo.qcow2").c_str()));
         }},
        {"qcow2 overlay over an existing file", "qr.qcow2",
         [](const std::string& d) { return Qcow2Overlay(d, "qr.qcow2", true); }},
    };
}

// The images every operation starts from, made once by qemu-img and qemu-io: data, a zero
// block and space never written, so that compactions drop something.
class InPlaceFaults : public TemplateImages<InPlaceFaults> {
protected:
    static void SetUpTestSuite()
    {
        if (!HaveTool("qemu-img") || !HaveTool("qemu-io")) return;
        // Thousands of runs, each syncing its files: on a memory file system where there is one.
        if (access("/dev/shm", W_OK) == 0) setenv("TMPDIR", "/dev/shm", 1);
        templateDir_ = new TempDir();
        const std::string d = templateDir_->path();
        const std::string writes =
            " -c 'write -P 0x11 0 64k' -c 'write -P 0x22 1M 8k' -c 'write -z 2M 64k'"
            " -c 'write -P 0x33 3M 512' ";
        bool ok =
            Quiet("cd " + Quote(d) +
                  " && qemu-img create -q -f vpc -o subformat=dynamic a.vhd 4M") == 0 &&
            Quiet("cd " + Quote(d) + " && qemu-io -f vpc" + writes + "a.vhd") == 0 &&
            Quiet("cd " + Quote(d) + " && qemu-img create -q -f vmdk v.vmdk 4M") == 0 &&
            Quiet("cd " + Quote(d) + " && qemu-io -f vmdk" + writes + "v.vmdk") == 0 &&
            Quiet("cd " + Quote(d) +
                  " && qemu-img create -q -f vmdk -o subformat=twoGbMaxExtentSparse s.vmdk 4M") ==
                0 &&
            Quiet("cd " + Quote(d) + " && qemu-io -f vmdk" + writes + "s.vmdk") == 0 &&
            Quiet("cd " + Quote(d) +
                  " && qemu-img create -q -f vmdk -o subformat=monolithicFlat f.vmdk 1M") == 0 &&
            Quiet("cd " + Quote(d) + " && qemu-io -f vmdk -c 'write -P 0x44 0 4k' f.vmdk") == 0;
        // A differencing VHD of b.vhd, and b2.vhd, a copy of b.vhd for the relink.
        ok = ok && Quiet("cd " + Quote(d) +
                         " && qemu-img create -q -f vpc b.vhd 4M && qemu-io -f vpc -c 'write -P "
                         "0x55 0 4k' b.vhd") == 0;
        if (ok) {
            DiskHandle parent;
            Disk_Init(&parent);
            const std::string p = d + "/b.vhd";
            const VhdCreateOptions o = ChildOptions();
            ok = Disk_Open(&parent, p.c_str(), true) == DISK_OK &&
                 Vhd_CreateChild(InPlaceOpScope().op, &parent, &o, p.c_str(),
                                 (d + "/r.vhd").c_str()) == DISK_OK;
            Disk_Close(&parent);
            ok = ok && Quiet("cd " + Quote(d) + " && cp b.vhd b2.vhd") == 0;
        }
        // A child vc.vmdk of v.vmdk, and v2.vmdk, a copy of v.vmdk, for the VMDK relink.
        if (ok) {
            DiskHandle parent;
            const std::string p = d + "/v.vmdk";
            ok = OpenVmdk(&parent, p, true) == DISK_OK &&
                 Vmdk_CreateChild(InPlaceOpScope().op, &parent, p.c_str(), (d + "/vc.vmdk").c_str(),
                                  false) == DISK_OK;
            Disk_Close(&parent);
            ok = ok && Quiet("cd " + Quote(d) + " && cp v.vmdk v2.vmdk") == 0;
        }
        // A qcow2 child q.qcow2 of qb.qcow2, and qb2.qcow2, a base of other content.
        ok = ok && Quiet("cd " + Quote(d) +
                         " && qemu-img create -q -f qcow2 qb.qcow2 4M &&"
                         " qemu-io -f qcow2 -c 'write -P 0x66 0 4k' qb.qcow2 &&"
                         " qemu-img create -q -f qcow2 qb2.qcow2 4M &&"
                         " qemu-io -f qcow2 -c 'write -P 0x77 0 4k' qb2.qcow2 &&"
                         " qemu-img create -q -f qcow2 -b qb.qcow2 -F qcow2 q.qcow2 &&"
                         " qemu-io -f qcow2 -c 'write -P 0x88 1M 4k' q.qcow2") == 0;
        // qr.qcow2: an image of other content that an overlay replaces.
        ok = ok && Quiet("cd " + Quote(d) + " && cp qb2.qcow2 qr.qcow2") == 0;
        // qf.qcow2: q.qcow2 with its backing name moved 4 MiB into the file, where a new name
        // is written beside the old one before the header switches to it.
        if (ok) {
            std::vector<uint8_t> bytes = ReadFile(d + "/q.qcow2");
            const uint64_t far = 0x400000;
            const std::string name = "qb.qcow2";
            ok = bytes.size() < far;
            if (ok) {
                bytes.resize(far + 65536, 0);
                std::copy(name.begin(), name.end(), bytes.begin() + far);
                for (int i = 0; i < 8; ++i)
                    bytes[8 + i] = static_cast<uint8_t>(far >> (56 - 8 * i));
                WriteFile(d + "/qf.qcow2", bytes);
            }
        }
        // Single-file images of the other formats that compact in place.
        const struct {
            const char* format;
            const char* name;
        } others[] = {
            {"qcow2", "qc.qcow2"}, {"vdi", "c.vdi"}, {"vhdx", "c.vhdx"}, {"parallels", "c.hds"}};
        for (const auto& o : others) {
            ok = ok &&
                 Quiet("cd " + Quote(d) + " && qemu-img create -q -f " + o.format + " " + o.name +
                       " 4M") == 0 &&
                 Quiet("cd " + Quote(d) + " && qemu-io -f " + o.format + writes + o.name) == 0;
        }
        if (!ok) {
            delete templateDir_;
            templateDir_ = nullptr;
        }
    }
    // What the fault-free run gives: the image's contents before and after, the files after.
    struct Baseline {
        std::optional<std::vector<uint8_t>> before, after;
        Files start, end;
        CallCounts counts;
    };

    Baseline Run(const Operation& op)
    {
        Baseline b;
        b.start = Start();
        Restore(b.start, work.path());
        b.before = ReadImage(work.file(op.image));  // nothing yet for a new child
        if (b.start.count(op.image)) {
            EXPECT_TRUE(b.before.has_value()) << op.name << ": the image does not open";
        }
        b.counts = CountCalls(
            b.start, work.path(), [&]() { return op.run(work.path()); }, op.name);
        b.end = Snapshot(work.path());
        b.after = ReadImage(work.file(op.image));
        EXPECT_TRUE(b.after.has_value()) << op.name;
        return b;
    }

    // One fault-free run: the image before and after, the files before and after.
    Baseline Once(const Operation& op)
    {
        Baseline b{};
        b.start = Start();
        Restore(b.start, work.path());
        b.before = ReadImage(work.file(op.image));
        EXPECT_EQ(op.run(work.path()), DISK_OK) << op.name;
        b.end = Snapshot(work.path());
        b.after = ReadImage(work.file(op.image));
        return b;
    }

    // The image's name holds the old image or the new one, whole; every other file of the
    // start that the operation does not replace is untouched.
    void CheckWhole(const Operation& op, const Baseline& b, const std::string& what)
    {
        if (op.severalFiles) {
            // Every file of the image's names is its old or its new self, or not there yet.
            const Files now = Snapshot(work.path());
            for (const auto& f : now) {
                const bool old = b.start.count(f.first) && b.start.at(f.first) == f.second;
                const bool fresh = b.end.count(f.first) && b.end.at(f.first) == f.second;
                const bool temporary = !b.start.count(f.first) && !b.end.count(f.first);
                EXPECT_TRUE(old || fresh || temporary)
                    << what << ": " << f.first << " is neither old nor new";
            }
            for (const auto& f : b.start)
                EXPECT_TRUE(now.count(f.first)) << what << ": " << f.first << " is gone";
            return;
        }
        std::optional<std::vector<uint8_t>> now = ReadImage(work.file(op.image));
        if (b.before.has_value())
            EXPECT_TRUE(now == b.before || now == b.after)
                << what << ": the image does not read as the old or the new one";
        else
            EXPECT_TRUE(!Os_PathExists(work.file(op.image).c_str()) || now == b.after)
                << what << ": a new file under the child's name that is not the whole child";
    }

    TempDir work;
};

// A part of an operation's table: its calls from part/parts to (part + 1)/parts of them, on
// the folder's file system or as on one without hard links and extended attributes (bare).
struct TableRow {
    size_t op;
    unsigned part, parts;
    bool bare = false;
};

// The operations whose tables run on the bare file system as well: one of each way a commit
// goes there (a file replaced with its backup copied aside, a new file put in place, a split
// image's members renamed to fresh names and its descriptor replaced, a descriptor rewritten
// beside its extent).
const char* const kBareOperations[] = {"vhd compaction", "vhd child creation",
                                       "vmdk split compaction",
                                       "vmdk descriptor file parameter change"};

bool RunsBare(const char* name)
{
    for (const char* bare : kBareOperations)
        if (std::string(bare) == name) return true;
    return false;
}

void PrintTo(const TableRow& row, std::ostream* out)
{
    *out << Operations()[row.op].name << ", part " << row.part + 1 << " of " << row.parts
         << (row.bare ? ", without hard links and attributes" : "");
}

std::vector<TableRow> TableRows()
{
    const std::vector<Operation> ops = Operations();
    std::vector<TableRow> rows;
    for (const TableRow& row : PartRows<TableRow>(ops)) {
        rows.push_back(row);
        if (RunsBare(ops[row.op].name)) rows.push_back({row.op, row.part, row.parts, true});
    }
    return rows;
}

std::string TableRowName(const ::testing::TestParamInfo<TableRow>& info)
{
    return PartRowName(std::string(Operations()[info.param.op].name) +
                           (info.param.bare ? " bare" : ""),
                       info.param.part, info.param.parts);
}

// The bare file system for the scope that holds it.
struct BareScope {
    explicit BareScope(bool on) { faultshim::SetBareFileSystem(on); }
    ~BareScope() { faultshim::SetBareFileSystem(false); }
};

class InPlaceFaultTable : public InPlaceFaults, public ::testing::WithParamInterface<TableRow> {};

TEST_P(InPlaceFaultTable, EveryFailingCallLeavesTheOriginalOrTheNewImage)
{
    const Operation op = Operations()[GetParam().op];
    SCOPED_TRACE(op.name);
    const BareScope bare(GetParam().bare);
    const Baseline b = Run(op);
    for (const Step& step : PartSteps(b.counts, false, GetParam().part, GetParam().parts)) {
        const unsigned kind = kKinds[step.kind];
        const uint64_t n = step.n;
        const std::string what = FailingCallText(op.name, kind, n, b.counts.calls[step.kind]);
        Restore(b.start, work.path());
        bool fired = false;
        const size_t descriptors = OpenDescriptors();
        const int r = RunFailingAt(
            kind, n, [&]() { return op.run(work.path()); }, &fired);
        EXPECT_TRUE(fired) << what;
        // Nothing of the operation outlives it: no descriptor, no lock.
        EXPECT_EQ(OpenDescriptors(), descriptors) << what << ": descriptors left open";
        EXPECT_FALSE(AnyFileLocked(work.path())) << what << ": a lock outlives the operation";
        const Files now = Snapshot(work.path());
        if (r != DISK_OK) {
            // Failed: everything as it was, nothing left beside it.
            ExpectFilesAsAtStart(now, b.start, what);
            EXPECT_TRUE(ReadImage(work.file(op.image)) == b.before)
                << what << ": the image does not read as before";
        } else {
            // Succeeded all the same (a call whose failure is harmless): the new image,
            // and no file the fault-free run does not leave.
            EXPECT_TRUE(ReadImage(work.file(op.image)) == b.after)
                << what << ": reported success, but the image does not read as the new one";
            ExpectNoFileBeyond(now, b.end, what);
            // A replaced file kept under its name with "_del" is the original.
            for (const auto& f : now) {
                const std::string kept = f.first;
                if (kept.size() < 4 || kept.compare(kept.size() - 4, 4, "_del") != 0) continue;
                const std::string original = kept.substr(0, kept.size() - 4);
                if (b.start.count(original)) {
                    EXPECT_TRUE(f.second == b.start.at(original))
                        << what << ": " << kept << " is not the original";
                }
            }
        }
    }
}

TEST_P(InPlaceFaultTable, AKillAtAnyCallLeavesTheOldOrTheNewImageWhole)
{
    const Operation op = Operations()[GetParam().op];
    SCOPED_TRACE(op.name);
    const BareScope bare(GetParam().bare);
    const Baseline b = Run(op);
    const uint64_t calls = b.counts.Total();
    // Where files keep no marks, the operations record the names of their files instead.
    const bool marks = FolderKeepsMarks(work.path()) || GetParam().bare;
    for (const Step& step : PartSteps(b.counts, true, GetParam().part, GetParam().parts)) {
        const uint64_t n = step.n;
        const std::string what = KilledCallText(op.name, n, calls);
        Restore(b.start, work.path());
        EXPECT_TRUE(RunKilledBefore(n, [&]() { return op.run(work.path()); }))
            << what << ": not killed";
        CheckWhole(op, b, what);
        // Files the operation only reads (parents, the other extents) are untouched.
        const Files now = Snapshot(work.path());
        for (const auto& f : b.start) {
            if (b.end.count(f.first) && b.end.at(f.first) == f.second) {
                EXPECT_TRUE(now.count(f.first) && now.at(f.first) == f.second)
                    << what << ": " << f.first << " changed";
            }
        }
        // Killed before its image changed (or before a new child took its name), the operation
        // runs again over what the killed run left: a success gives the new image (a leftover
        // file is never taken for the image), a failure leaves the old one.
        // What a killed commit leaves (the image under its own kept name too) never
        // blocks the next run.
        // A child killed before its file took the name runs again too.
        const bool unchanged = b.before.has_value() ? ReadImage(work.file(op.image)) == b.before
                                                    : !Os_PathExists(work.file(op.image).c_str());
        if (!op.severalFiles && unchanged) {
            // A real backup (a file of its own under a "_del" name, left by a commit killed
            // after its switch) may stop a run that keeps backups; the image itself under
            // that name may not.
            bool realBackup = false;
            for (const auto& e : fs::directory_iterator(work.path())) {
                const std::string kept = e.path().string();
                if (kept.size() < 4 || kept.compare(kept.size() - 4, 4, "_del") != 0) continue;
                const std::string base = kept.substr(0, kept.size() - 4);
                if (!Output_IsInterruptedCommitTrace(base.c_str(), kept.c_str())) realBackup = true;
            }
            const int again = op.run(work.path());
            const std::optional<std::vector<uint8_t>> now2 = ReadImage(work.file(op.image));
            if (!realBackup) {
                EXPECT_EQ(again, DISK_OK) << what << ", run again";
            }
            // The run again cleared what the killed run left beside the image (its temporary
            // files and fresh members; a kept "_del" backup of a commit killed after its switch
            // is the user's old image and stays).
            if (again == DISK_OK && marks) {
                for (const auto& e : fs::directory_iterator(work.path())) {
                    const std::string name = e.path().filename().string();
                    const size_t del = name.rfind("_del");
                    const bool kept = del != std::string::npos &&
                                      name.find_first_not_of("0123456789", del + 4) ==
                                          std::string::npos;
                    EXPECT_TRUE(kept || b.end.count(name))
                        << what << ", run again: " << name << " left";
                }
            }
            EXPECT_TRUE(again == DISK_OK ? now2 == b.after : now2 == b.before)
                << what << ", run again (result " << again
                << "): the image is not what it should be";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Calls, InPlaceFaultTable, ::testing::ValuesIn(TableRows()), TableRowName);

class InPlaceOperation : public InPlaceFaults, public ::testing::WithParamInterface<size_t> {};

// Every operation on an image whose files another process holds locked (as a running
// in-place operation does) is refused before it touches anything, and runs once they are free.
TEST_P(InPlaceOperation, IsRefusedWhileAnotherHoldsTheImage)
{
    const Operation op = Operations()[GetParam()];
    SCOPED_TRACE(op.name);
    Restore(Start(), work.path());
    // A child made over an existing file: the file it replaces is there already.
    if (!Os_PathExists(work.file(op.image).c_str())) {
        ASSERT_EQ(op.run(work.path()), DISK_OK);
    }
    const Files before = Snapshot(work.path());
    std::vector<std::string> paths;
    for (const auto& f : before) paths.push_back(work.file(f.first));
    Other holder(
        [&]() {
            // Held until the process ends: one record per file, whatever their number.
            static std::vector<InPlaceLock> locks;
            locks.resize(paths.size());
            int r = DISK_OK;
            for (size_t i = 0; i < paths.size() && r == DISK_OK; ++i) {
                InPlaceLock_Init(&locks[i]);
                const char* p = paths[i].c_str();
                r = InPlaceLock_Acquire(&locks[i], &p, 1);
            }
            return r;
        },
        []() { return DISK_OK; });
    ASSERT_TRUE(holder.Started());
    EXPECT_TRUE(InPlace_IsLockedElsewhere(work.file(op.image).c_str())) << Names(before);
    EXPECT_EQ(op.run(work.path()), DISK_ERR_IN_USE);
    const Files now = Snapshot(work.path());
    EXPECT_EQ(Names(now), Names(before));
    EXPECT_TRUE(now == before) << "a file changed";
    EXPECT_EQ(holder.Finish(), 0);
    EXPECT_EQ(op.run(work.path()), DISK_OK) << "once the image is free";
}

// Every operation on an image that another program has open for writing (qemu-io, as a running
// virtual machine) is refused before it touches anything, naming the program's hold; the
// program's next write lands in the image at the name, and once it is gone the operation runs.
TEST_P(InPlaceOperation, IsRefusedWhileAnotherProgramHasTheImageOpen)
{
    const Operation op = Operations()[GetParam()];
    SCOPED_TRACE(op.name);
    const std::string format = QemuFormatOf(op.image);
    if (format.empty()) GTEST_SKIP() << "qemu does not open " << op.image;
    Restore(Start(), work.path());
    // A child made over an existing file: the file it replaces is there already.
    if (!Os_PathExists(work.file(op.image).c_str())) {
        ASSERT_EQ(op.run(work.path()), DISK_OK);
    }
    const std::string image = work.file(op.image);
    if (Quiet("qemu-img info -f " + format + " " + Quote(image)) != 0)
        GTEST_SKIP() << "qemu does not open this " << op.image;
    const bool differencingVhd = format == "vpc" && op.image != std::string("a.vhd");
    {
        QemuHolder vm(image, format);
        ASSERT_TRUE(vm.Open()) << vm.Output();
        const Files before = Snapshot(work.path());
        Refusal_Clear();
        EXPECT_EQ(op.run(work.path()), DISK_ERR_IN_USE);
        const char* reason = InPlace_InUseReason();
        EXPECT_TRUE(InPlace_ReasonIs(reason, kInPlaceOtherProgramReason)) << reason;
        EXPECT_NE(std::string(reason != nullptr ? reason : "").find(work.path()),
                  std::string::npos)
            << "the reason names the file: " << reason;
        const Files now = Snapshot(work.path());
        EXPECT_EQ(Names(now), Names(before));
        EXPECT_TRUE(now == before) << "a file changed";
        // qemu takes a differencing VHD for a disk of its own (it ignores the parent): it writes
        // no child's block there.
        if (!differencingVhd) {
            ASSERT_TRUE(vm.Write(0x5a, 0)) << vm.Output();
        }
        EXPECT_EQ(vm.Finish(), 0);
    }
    const std::optional<std::vector<uint8_t>> written =
        differencingVhd ? std::optional<std::vector<uint8_t>>(std::vector<uint8_t>(512, 0x5a))
                        : ReadImage(image);
    ASSERT_TRUE(written.has_value());
    ASSERT_GE(written->size(), 512u);
    EXPECT_TRUE(std::all_of(written->begin(), written->begin() + 512,
                            [](uint8_t b) { return b == 0x5a; }))
        << "the program's write is not in the image at the name";
    EXPECT_EQ(op.run(work.path()), DISK_OK) << "once the program is gone";
}

// While an operation holds an image, another program may read it but not open it for writing;
// once the operation is done it may.
TEST_P(InPlaceOperation, KeepsOtherProgramsFromWritingWhileItRuns)
{
    const Operation op = Operations()[GetParam()];
    SCOPED_TRACE(op.name);
    const std::string format = QemuFormatOf(op.image);
    if (format.empty()) GTEST_SKIP() << "qemu does not open " << op.image;
    Restore(Start(), work.path());
    // A new child's file does not exist while its parent is locked.
    if (!Os_PathExists(work.file(op.image).c_str())) GTEST_SKIP() << "makes a new file";
    const std::string image = work.file(op.image);
    if (Quiet("qemu-img info -f " + format + " " + Quote(image)) != 0)
        GTEST_SKIP() << "qemu does not open this " << op.image;
    // Tried each time the operation has locked an image (the last time, every file it changes
    // is locked).
    struct Seen {
        std::string image, format;
        int calls = 0;
        std::string refusal;
        bool read = false;
    } seen{image, format, 0, std::string(), false};
    InPlace_SetLockedHook(
        [](void* user) {
            Seen* s = static_cast<Seen*>(user);
            ++s->calls;
            s->refusal = QemuWriteRefusal(s->image, s->format, 0x6b, 4096);
            s->read = Quiet("qemu-img info -f " + s->format + " " + Quote(s->image)) == 0;
        },
        &seen);
    const int r = op.run(work.path());
    InPlace_SetLockedHook(nullptr, nullptr);
    EXPECT_EQ(r, DISK_OK);
    ASSERT_GE(seen.calls, 1);
    EXPECT_NE(seen.refusal.find("lock"), std::string::npos)
        << "qemu-io was not kept out while the operation held the image: " << seen.refusal;
    EXPECT_TRUE(seen.read) << "a reader was kept out";
    // Afterwards nothing of the operation keeps it out (a compressed image made by a rewrite is
    // one qemu only reads).
    const std::string after = QemuWriteRefusal(image, format, 0x6b, 4096);
    EXPECT_EQ(after.find("lock"), std::string::npos) << after;
}

INSTANTIATE_TEST_SUITE_P(Each, InPlaceOperation, ::testing::Range<size_t>(0, Operations().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             return RowName(Operations()[info.param].name);
                         });

// Two operations started on one image at once: the second is refused while the first holds the
// image, and the first completes; nothing of either is lost.
TEST_F(InPlaceFaults, ASecondOperationOnTheSameImageIsRefused)
{
    // A VHD compaction waits for its commit in another process; an expansion comes meanwhile.
    Restore(Start(), work.path());
    const std::string vhd = work.file("a.vhd");
    const std::optional<std::vector<uint8_t>> contents = ReadImage(vhd);
    ASSERT_TRUE(contents.has_value());
    {
        InPlaceOpScope scope;
        OutputFile output;
        DiskHandle disk;
        Other compaction(
            [&]() {
                Disk_Init(&disk);
                OutputFile_Init(&output);
                int r = Disk_OpenVhd(&disk, vhd.c_str(), false);
                if (r == DISK_OK)
                    r = Vhd_Compact(scope.op, vhd.c_str(), &disk, nullptr, &output, false, nullptr,
                                    nullptr);
                Disk_Close(&disk);
                return r;
            },
            [&]() { return Vhd_CommitCompact(&output, Del(), false, true); });
        ASSERT_TRUE(compaction.Started());
        EXPECT_EQ(VhdExpand(work.path()), DISK_ERR_IN_USE);
        EXPECT_EQ(compaction.Finish(), 0);
    }
    // The compacted image, at its old size, and the original as its backup.
    EXPECT_TRUE(ReadImage(vhd) == contents);
    EXPECT_TRUE(ReadImage(vhd + "_del") == contents);
    EXPECT_FALSE(Os_PathExists((vhd + "_TEMP").c_str()));

    // A qcow2 compaction holds the image while its backing name is to change.
    const std::string q = work.file("q.qcow2");
    const std::vector<uint8_t> qBefore = ReadFile(q);
    {
        InPlaceOpScope scope;
        OutputFile output;
        DiskHandle disk;
        Other compaction(
            [&]() {
                Disk_Init(&disk);
                OutputFile_Init(&output);
                int r = Disk_Open(&disk, q.c_str(), false);
                if (r == DISK_OK)
                    r = Qcow2_Compact(scope.op, q.c_str(), &disk, nullptr, &output, false, nullptr,
                                      nullptr, nullptr);
                Disk_Close(&disk);
                return r;
            },
            [&]() { return Qcow2_CommitCompact(&output, Del(), OUTPUT_COMMIT_REMOVE_REPLACED); });
        ASSERT_TRUE(compaction.Started());
        EXPECT_EQ(Qcow2Relink(work.path(), "q.qcow2"), DISK_ERR_IN_USE);
        EXPECT_EQ(compaction.Finish(), 0);
    }
    // The refused change was reported; made now, it holds.
    EXPECT_EQ(Qcow2Relink(work.path(), "q.qcow2"), DISK_OK);
    const std::vector<uint8_t> qAfter = ReadFile(q);
    const std::string name = "qb2.qcow2";
    EXPECT_NE(std::search(qAfter.begin(), qAfter.end(), name.begin(), name.end()), qAfter.end());
    EXPECT_NE(qAfter, qBefore);

    // Within one process too: an operation of another thread is refused.
    {
        InPlaceOpScope scope;
        OutputFile output;
        OutputFile_Init(&output);
        DiskHandle disk;
        Disk_Init(&disk);
        ASSERT_EQ(Disk_OpenVhd(&disk, vhd.c_str(), false), DISK_OK);
        ASSERT_EQ(
            Vhd_Compact(scope.op, vhd.c_str(), &disk, nullptr, &output, false, nullptr, nullptr),
            DISK_OK);
        Disk_Close(&disk);
        int second = DISK_OK;
        std::thread other([&]() { second = VhdExpand(work.path()); });
        other.join();
        EXPECT_EQ(second, DISK_ERR_IN_USE);
        EXPECT_EQ(Vhd_CommitCompact(&output, Del(), OUTPUT_COMMIT_REPLACE_BACKUP, true), DISK_OK);
        EXPECT_TRUE(ReadImage(vhd) == contents);
    }
}

// Every engine operation called straight, as a caller that forgot the operation record or that
// holds one of its own: without a record nothing is read, written or left; with records of two
// threads, the second is refused the image the first holds until the first record ends, and
// goes ahead once it has.
TEST_F(InPlaceFaults, EngineCallsNeedTheirOperationAndKeepTheImageFromAnotherOnes)
{
    for (const Operation& op : Operations()) {
        SCOPED_TRACE(op.name);
        Restore(Start(), work.path());
        const Files before = Snapshot(work.path());
        g_directRun = DirectRun{true, nullptr};
        Refusal_Clear();
        EXPECT_EQ(op.run(work.path()), DISK_ERR_ARG);
        g_directRun = DirectRun{};
        const Files after = Snapshot(work.path());
        EXPECT_EQ(Names(after), Names(before));
        EXPECT_TRUE(after == before) << "a file changed";
        EXPECT_FALSE(AnyFileLocked(work.path()));

        InPlaceOp* first = InPlaceOp_Begin();
        ASSERT_NE(first, nullptr);
        g_directRun = DirectRun{true, first};
        EXPECT_EQ(op.run(work.path()), DISK_OK);
        g_directRun = DirectRun{};
        const Files done = Snapshot(work.path());
        auto second = [&]() {
            int r = DISK_OK;
            std::thread other([&]() {
                InPlaceOpScope own;
                g_directRun = DirectRun{true, own.op};
                Refusal_Clear();
                r = op.run(work.path());
                if (r == DISK_ERR_IN_USE) {
                    EXPECT_TRUE(InPlace_ReasonIs(InPlace_InUseReason(), kInPlaceHeldReason))
                        << InPlace_InUseReason();
                }
            });
            other.join();
            return r;
        };
        EXPECT_EQ(second(), DISK_ERR_IN_USE);
        const Files refused = Snapshot(work.path());
        EXPECT_EQ(Names(refused), Names(done));
        EXPECT_TRUE(refused == done) << "a file changed";
        InPlaceOp_End(first);
        EXPECT_FALSE(AnyFileLocked(work.path()));
        // Once the first record has ended the same call goes ahead (the first run's backups
        // removed, which it would otherwise keep).
        for (const auto& f : refused) {
            const std::string& name = f.first;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, "_del") == 0)
                fs::remove(work.file(name));
        }
        EXPECT_EQ(second(), DISK_OK);
    }
}

// A name planted at the temporary name between its choice and the creation of the file (here a
// symbolic link to a file outside the folder) is passed over: its target stays as it was.
TEST_F(InPlaceFaults, ALinkPlantedAtTheTemporaryNameIsNeverFollowed)
{
    TempDir outside;
    const std::string victim = outside.file("victim");
    WriteText(victim, "not an image");
    struct Plant {
        std::string victim;
        int planted = 0;
    } plant{victim};
    auto hook = [](const char* tempPath, void* user) {
        Plant* p = static_cast<Plant*>(user);
        if (p->planted++ == 0 && symlink(p->victim.c_str(), tempPath) != 0) p->planted = -100;
    };
    int plantedOps = 0;
    for (const Operation& op : Operations()) {
        SCOPED_TRACE(op.name);
        const Baseline b = Once(op);
        Restore(b.start, work.path());
        plant.planted = 0;
        Output_SetCreateHook(hook, &plant);
        const int r = op.run(work.path());
        Output_SetCreateHook(nullptr, nullptr);
        EXPECT_EQ(r, DISK_OK);
        EXPECT_NE(plant.planted, -100) << "no link could be planted";
        if (plant.planted > 0) ++plantedOps;
        const std::vector<uint8_t> target = ReadFile(victim);
        EXPECT_EQ(std::string(target.begin(), target.end()), "not an image");
        EXPECT_TRUE(ReadImage(work.file(op.image)) == b.after);
        // The planted link stays where it was put (it is not this program's to remove), and the
        // image's name is never that link.
        struct stat st;
        ASSERT_EQ(lstat(work.file(op.image).c_str(), &st), 0);
        EXPECT_FALSE(S_ISLNK(st.st_mode));
        for (const auto& e : fs::directory_iterator(work.path())) {
            if (!fs::is_symlink(e.symlink_status())) continue;
            EXPECT_EQ(fs::read_symlink(e.path()).string(), victim);
            fs::remove(e.path());
        }
    }
    // Every operation that writes a temporary file met the planted link.
    EXPECT_GE(plantedOps, 10);
}

// A commit killed between keeping the image under its "_del" name and renaming the new file in
// leaves that name as a second link to the image itself (and the whole new file under its
// temporary name): the next run takes it for what it is and succeeds.
TEST_F(InPlaceFaults, TheImageUnderItsOwnKeptNameDoesNotBlockTheNextRun)
{
    for (const Operation& op : Operations()) {
        if (op.severalFiles) continue;
        SCOPED_TRACE(op.name);
        const Baseline b = Once(op);
        Restore(b.start, work.path());
        if (!b.start.count(op.image)) {
            ASSERT_EQ(op.run(work.path()), DISK_OK);
        }
        const std::string image = work.file(op.image);
        const std::vector<uint8_t> before = ReadFile(image);
        ASSERT_EQ(link(image.c_str(), (image + "_del").c_str()), 0);
        WriteText(image + "_TEMP", "a whole new file of an interrupted run");
        struct stat a0, a, d;
        ASSERT_EQ(stat(image.c_str(), &a0), 0);
        const int r = op.run(work.path());
        EXPECT_EQ(r, DISK_OK);
        EXPECT_TRUE(ReadImage(image) == b.after);
        ASSERT_EQ(stat(image.c_str(), &a), 0);
        // Where the image's file was replaced, the kept name is gone or holds a real backup of
        // the image as it was (a file of its own).
        if (a.st_ino != a0.st_ino && stat((image + "_del").c_str(), &d) == 0) {
            EXPECT_FALSE(a.st_ino == d.st_ino && a.st_dev == d.st_dev);
            EXPECT_TRUE(ReadFile(image + "_del") == before);
        }
        // The leftover is never taken for the new file.
        const std::vector<uint8_t> leftover = ReadFile(image + "_TEMP");
        EXPECT_EQ(std::string(leftover.begin(), leftover.end()),
                  "a whole new file of an interrupted run");
    }
}

// Once the new file holds the image's name the change is made: a failure to remove the kept
// file, or to open the image again, is a note beside the success, never a failure.
TEST_F(InPlaceFaults, AfterTheSwitchCleanupFailuresAreNotesBesideSuccess)
{
    const Operation relink = {"vhd relink", "r.vhd", VhdRelink};
    const Baseline b = Once(relink);
    // The kept file cannot be removed: here it turns into a non-empty folder during the commit.
    auto blockRemoval = [](const char*, const char* keptPath, void*) {
        const std::string kept = keptPath;
        if (unlink(kept.c_str()) == 0 && mkdir(kept.c_str(), 0700) == 0)
            WriteText(kept + "/x", "x");
    };
    Restore(b.start, work.path());
    InPlace_TakeNote();
    Output_SetCommitHook(blockRemoval, nullptr);
    int r = VhdRelink(work.path());
    Output_SetCommitHook(nullptr, nullptr);
    EXPECT_EQ(r, DISK_OK);
    EXPECT_EQ(InPlace_TakeNote(), IN_PLACE_NOTE_BACKUP_LEFT);
    EXPECT_TRUE(ReadImage(work.file("r.vhd")) == b.after);
    EXPECT_TRUE(ReadFile(work.file("r.vhd")) == b.end.at("r.vhd"));

    // The parent the image now names goes away before the image is opened again.
    auto moveParent = [](const char*, const char*, void* user) {
        const std::string dir = *static_cast<std::string*>(user);
        rename((dir + "/b2.vhd").c_str(), (dir + "/b2.vhd.moved").c_str());
    };
    Restore(b.start, work.path());
    std::string dir = work.path();
    Output_SetCommitHook(moveParent, &dir);
    r = VhdRelink(work.path());
    Output_SetCommitHook(nullptr, nullptr);
    EXPECT_EQ(r, DISK_OK);
    EXPECT_EQ(InPlace_TakeNote(), IN_PLACE_NOTE_REOPEN_FAILED);
    EXPECT_TRUE(ReadFile(work.file("r.vhd")) == b.end.at("r.vhd"));
    EXPECT_FALSE(Os_PathExists(work.file("r.vhd_del").c_str()));

    // The same for a parameter change of a VMDK with a descriptor file of its own: its extent
    // goes away before the image is opened again.
    const Operation change = {
        "vmdk descriptor file parameter change", "f.vmdk",
        [](const std::string& d) { return VmdkChangeParameters(d, "f.vmdk"); }};
    const Baseline c = Once(change);
    Restore(c.start, work.path());
    auto moveExtent = [](const char*, const char*, void* user) {
        const std::string d = *static_cast<std::string*>(user);
        rename((d + "/f-flat.vmdk").c_str(), (d + "/f-flat.vmdk.moved").c_str());
    };
    Output_SetCommitHook(moveExtent, &dir);
    r = VmdkChangeParameters(work.path(), "f.vmdk");
    Output_SetCommitHook(nullptr, nullptr);
    EXPECT_EQ(r, DISK_OK);
    EXPECT_EQ(InPlace_TakeNote(), IN_PLACE_NOTE_REOPEN_FAILED);
    EXPECT_TRUE(ReadFile(work.file("f.vmdk")) == c.end.at("f.vmdk"));
}

}  // namespace
