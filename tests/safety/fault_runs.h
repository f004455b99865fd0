// What the fault-injection tables of this folder share: folder snapshots, the probing read of a
// whole image, the fault-free count of an operation's calls, one run with its Nth call failing
// or killed, and the naming of table rows.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "disk/disk_open.h"
#include "formats/in_place_ops.h"
#include "formats/parallels/parallels_bundle.h"
#include "foundation/in_place.h"
#include "foundation/path.h"
#include "safety/fault_shim.h"
#include "support/test_support.h"

namespace faultruns {

// The bytes of a file as a snapshot saw them. Snapshots share the bytes of a file that has not
// changed since an earlier one read it, so that a table's thousands of snapshots and restores of
// the same folder read and write only what the runs changed.
class FileBytes {
public:
    FileBytes() : bytes_(Empty()) {}
    explicit FileBytes(std::shared_ptr<const std::vector<uint8_t>> bytes) : bytes_(std::move(bytes))
    {
    }
    FileBytes(std::vector<uint8_t> bytes)
        : bytes_(std::make_shared<const std::vector<uint8_t>>(std::move(bytes)))
    {
    }
    const std::vector<uint8_t>& bytes() const { return *bytes_; }
    operator const std::vector<uint8_t>&() const { return *bytes_; }
    bool SharesBytesWith(const FileBytes& other) const { return bytes_ == other.bytes_; }
    bool operator==(const FileBytes& other) const
    {
        return bytes_ == other.bytes_ || *bytes_ == *other.bytes_;
    }
    bool operator!=(const FileBytes& other) const { return !(*this == other); }
    friend bool operator==(const FileBytes& a, const std::vector<uint8_t>& b) { return *a.bytes_ == b; }
    friend bool operator==(const std::vector<uint8_t>& a, const FileBytes& b) { return a == *b.bytes_; }
    friend bool operator!=(const FileBytes& a, const std::vector<uint8_t>& b) { return !(a == b); }
    friend bool operator!=(const std::vector<uint8_t>& a, const FileBytes& b) { return !(a == b); }

private:
    static std::shared_ptr<const std::vector<uint8_t>> Empty()
    {
        static const auto empty = std::make_shared<const std::vector<uint8_t>>();
        return empty;
    }
    std::shared_ptr<const std::vector<uint8_t>> bytes_;
};

// Files of a folder by relative name; a folder is an entry of its own (its name ending in "/"),
// so that one left behind shows.
typedef std::map<std::string, FileBytes> Files;

namespace detail {

// What identifies the contents of a regular file: any write, truncation, rename over it or
// change of its mode gives another stamp (the change time is set by the kernel).
struct FileStamp {
    uint64_t dev, ino, size, mode, nlink;
    int64_t mtimeSec, mtimeNsec, ctimeSec, ctimeNsec;
    bool operator==(const FileStamp& o) const
    {
        return dev == o.dev && ino == o.ino && size == o.size && mode == o.mode &&
               nlink == o.nlink && mtimeSec == o.mtimeSec && mtimeNsec == o.mtimeNsec &&
               ctimeSec == o.ctimeSec && ctimeNsec == o.ctimeNsec;
    }
};

// The stamp of a regular file that no link leads to (false for anything else).
inline bool StampOf(const std::string& path, FileStamp* stamp)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    *stamp = {(uint64_t)st.st_dev,       (uint64_t)st.st_ino,      (uint64_t)st.st_size,
              (uint64_t)st.st_mode,      (uint64_t)st.st_nlink,    (int64_t)st.st_mtim.tv_sec,
              (int64_t)st.st_mtim.tv_nsec, (int64_t)st.st_ctim.tv_sec, (int64_t)st.st_ctim.tv_nsec};
    return true;
}

inline int64_t NowNsec()
{
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

// A file's bytes as last read, with the stamp it had then. File times come from a clock that
// advances in ticks of a few milliseconds, so a change made within the tick of a stamp could
// keep it: a stamp is trusted only when its change time lay well before the moment it was taken.
struct CachedFile {
    FileStamp stamp;
    int64_t takenNsec;
    FileBytes bytes;
    bool Trusted() const
    {
        const int64_t changed = stamp.ctimeSec * 1000000000 + stamp.ctimeNsec;
        return changed < takenNsec - 200000000;  // 0.2 s
    }
};

inline std::map<std::string, CachedFile>& Cache()
{
    static std::map<std::string, CachedFile> cache;
    return cache;
}

inline std::mutex& CacheLock()
{
    static std::mutex lock;
    return lock;
}

}  // namespace detail

// The bytes of the file at the path (read through a link), shared with an earlier read while the
// file is unchanged.
inline FileBytes CurrentBytes(const std::string& path)
{
    detail::FileStamp stamp;
    if (!detail::StampOf(path, &stamp)) return FileBytes(testsupport::ReadFile(path));
    std::lock_guard<std::mutex> guard(detail::CacheLock());
    auto& cache = detail::Cache();
    const auto it = cache.find(path);
    if (it != cache.end() && it->second.stamp == stamp && it->second.Trusted())
        return it->second.bytes;
    const int64_t taken = detail::NowNsec();
    FileBytes bytes(testsupport::ReadFile(path));
    detail::FileStamp after;
    if (!detail::StampOf(path, &after) || !(after == stamp)) return bytes;
    // Bytes equal to those kept before stay shared with them.
    if (it != cache.end() && it->second.bytes == bytes) bytes = it->second.bytes;
    cache[path] = {stamp, taken, bytes};
    return bytes;
}

inline Files Snapshot(const std::string& dir)
{
    namespace fs = std::filesystem;
    Files files;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string name = fs::relative(e.path(), dir).string();
        if (e.is_directory() && !e.is_symlink())
            files[name + "/"] = FileBytes();
        else
            files[name] = CurrentBytes(e.path().string());
    }
    return files;
}

// Makes the folder hold exactly `files`. A regular file that already holds its bytes, with the
// mode of a new file and no other link to it, stays; everything else is removed and written anew.
inline void Restore(const Files& files, const std::string& dir)
{
    namespace fs = std::filesystem;
    static const mode_t newFileMode = [] {
        const mode_t mask = umask(0);
        umask(mask);
        return (mode_t)(0666 & ~mask);
    }();
    std::vector<fs::path> present;
    for (const auto& e : fs::recursive_directory_iterator(dir)) present.push_back(e.path());
    // The deepest names first, so that a folder is judged after what it holds.
    for (auto p = present.rbegin(); p != present.rend(); ++p) {
        const std::string name = fs::relative(*p, dir).string();
        const fs::file_status st = fs::symlink_status(*p);
        if (fs::is_directory(st)) {
            if (!files.count(name + "/")) fs::remove_all(*p);
            continue;
        }
        const auto want = files.find(name);
        detail::FileStamp stamp;
        const bool keep = want != files.end() && detail::StampOf(p->string(), &stamp) &&
                          stamp.nlink == 1 && (stamp.mode & 07777) == newFileMode &&
                          CurrentBytes(p->string()) == want->second;
        if (!keep) fs::remove(*p);
    }
    for (const auto& f : files) {
        const std::string path = dir + "/" + f.first;
        if (!f.first.empty() && f.first.back() == '/') {
            fs::create_directories(path);
            continue;
        }
        if (fs::exists(fs::symlink_status(path))) continue;
        fs::create_directories(fs::path(path).parent_path());
        testsupport::WriteFile(path, f.second);
        // The new file shares its bytes with the snapshot it was restored from.
        detail::FileStamp stamp;
        if (detail::StampOf(path, &stamp)) {
            std::lock_guard<std::mutex> guard(detail::CacheLock());
            detail::Cache()[path] = {stamp, detail::NowNsec(), f.second};
        }
    }
}

// A Parallels bundle at `bundle` of the raw file `raw` (8192 sectors, 2 heads, 32 sectors a
// track) in data files of 3072 sectors: three of them. True when it was made.
inline bool MakeThreeFileBundle(const std::string& raw, const std::string& bundle)
{
    DiskGeometry g = {};
    g.heads = 2;
    g.sectors_per_track = 32;
    g.bytes_per_sector = 512;
    Geometry_SetTotalSectors(&g, 8192);
    DiskHandle h;
    Disk_Init(&h);
    ParallelsBundleCreateOptions o = {1, 3072, 0};
    const bool ok = Disk_OpenRaw(&h, raw.c_str(), true, 0, &g) == DISK_OK &&
                    ParallelsBundle_Create(bundle.c_str(), &h, nullptr, nullptr, nullptr, &o) ==
                        DISK_OK;
    Disk_Close(&h);
    return ok;
}

// An ASCII text as UTF-16 code units (VHD parent names), big- or little-endian.
inline std::vector<uint8_t> Encode16(const std::string& s, bool bigEndian)
{
    std::vector<uint8_t> v;
    for (char c : s) {
        if (bigEndian) v.push_back(0);
        v.push_back(static_cast<uint8_t>(c));
        if (!bigEndian) v.push_back(0);
    }
    return v;
}

inline std::string Names(const Files& files)
{
    std::string s;
    for (const auto& f : files) s += f.first + " ";
    return s;
}

// The whole virtual disk through the probing open (parents required); nothing when it does not
// open or cannot be read completely.
inline std::optional<std::vector<uint8_t>> ReadImage(const std::string& path)
{
    DiskHandle disk;
    Disk_Init(&disk);
    if (Disk_Open(&disk, path.c_str(), true) != DISK_OK) return std::nullopt;
    DiskGeometry g{};
    Disk_GetGeometry(&disk, &g);
    std::vector<uint8_t> bytes(Geometry_GetTotalSectors(&g) * g.bytes_per_sector);
    int r = bytes.empty() ? DISK_OK
                          : Disk_Read(&disk, 0, static_cast<uint32_t>(bytes.size()), bytes.data());
    Disk_Close(&disk);
    if (r != DISK_OK) return std::nullopt;
    return bytes;
}

// A shell command, its output dropped: its exit status.
inline int Quiet(const std::string& command)
{
    return testsupport::RunCommand(command + " >/dev/null 2>&1");
}

inline TextView Del() { return Path_DeleteSuffix(TEXT_ENC_UTF8); }

// qemu's name of the format of an image file, from its extension; "" for none it opens.
inline std::string QemuFormatOf(const std::string& path)
{
    const std::string ext = std::filesystem::path(path).extension().string();
    if (ext == ".vhd") return "vpc";
    if (ext == ".vmdk") return "vmdk";
    if (ext == ".qcow2") return "qcow2";
    if (ext == ".vdi") return "vdi";
    if (ext == ".vhdx") return "vhdx";
    if (ext == ".hds") return "parallels";
    return "";
}

// qemu-io holding an image open for reading and writing, as a running virtual machine does,
// until the holder ends: it reads its commands from a pipe that stays open meanwhile.
class QemuHolder {
public:
    QemuHolder(const std::string& path, const std::string& format)
        : out_(outDir_.file("qemu-io.out"))
    {
        const std::string command = "qemu-io -f " + format + " " + testsupport::Quote(path) +
                                    " >" + testsupport::Quote(out_) + " 2>&1";
        fflush(nullptr);
        pipe_ = popen(command.c_str(), "w");
        if (pipe_ == nullptr) return;
        // One read answered means the image is open (and locked).
        fputs("read 0 512\n", pipe_);
        fflush(pipe_);
        for (int i = 0; i < 1000 && !open_; ++i) {
            open_ = Output().find("read 512/512") != std::string::npos;
            if (!open_) usleep(10000);
        }
    }
    ~QemuHolder() { Finish(); }
    QemuHolder(const QemuHolder&) = delete;
    QemuHolder& operator=(const QemuHolder&) = delete;

    bool Open() const { return open_; }
    // Writes a pattern through the open image (what the virtual machine's next write would be);
    // whether qemu-io answered it.
    bool Write(int pattern, uint64_t offset)
    {
        if (pipe_ == nullptr) return false;
        const size_t before = Output().size();
        fprintf(pipe_, "write -P %d %llu 512\n", pattern, static_cast<unsigned long long>(offset));
        fflush(pipe_);
        for (int i = 0; i < 1000; ++i) {
            if (Output().find("wrote 512/512", before) != std::string::npos) return true;
            usleep(10000);
        }
        return false;
    }
    // Ends qemu-io; its exit status.
    int Finish()
    {
        if (pipe_ == nullptr) return -1;
        fputs("quit\n", pipe_);
        const int status = pclose(pipe_);
        pipe_ = nullptr;
        return status;
    }
    std::string Output() const
    {
        FILE* f = fopen(out_.c_str(), "rb");
        if (f == nullptr) return "";
        std::string text;
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
        fclose(f);
        return text;
    }

private:
    testsupport::TempDir outDir_;
    std::string out_;
    FILE* pipe_ = nullptr;
    bool open_ = false;
};

// What qemu-io says when it writes one sector of the image now: "" when the write was made, else
// its output.
inline std::string QemuWriteRefusal(const std::string& path, const std::string& format,
                                    int pattern, uint64_t offset)
{
    std::string out;
    const int status = testsupport::RunCommand(
        "qemu-io -f " + format + " -c 'write -P " + std::to_string(pattern) + " " +
            std::to_string(offset) + " 512' " + testsupport::Quote(path) + " 2>&1",
        &out);
    return status == 0 && out.find("wrote 512/512") != std::string::npos
               ? std::string()
               : out.empty() ? std::string("failed") : out;
}

// The kinds of calls a table fails one by one, in the order of CallCounts.
constexpr unsigned kKinds[4] = {faultshim::kWrite, faultshim::kSync, faultshim::kRename,
                                faultshim::kLink};

struct CallCounts {
    uint64_t calls[4];  // per kind of kKinds
    uint64_t Total() const { return calls[0] + calls[1] + calls[2] + calls[3]; }
};

// Runs the operation once per kind from the files `start` in `dir`, counting the calls of that
// kind; every such fault-free run must succeed.
inline CallCounts CountCalls(const Files& start, const std::string& dir,
                             const std::function<int()>& run, const std::string& name)
{
    CallCounts c{};
    for (int k = 0; k < 4; ++k) {
        Restore(start, dir);
        faultshim::Arm(kKinds[k], 0);
        const int r = run();
        c.calls[k] = faultshim::Disarm();
        EXPECT_EQ(r, DISK_OK) << name;
    }
    return c;
}

// The run of the operation whose call `n` of kind `kind` fails: its result; *fired tells
// whether that call was reached.
inline int RunFailingAt(unsigned kind, uint64_t n, const std::function<int()>& run, bool* fired)
{
    faultshim::Arm(kind, n);
    const int r = run();
    faultshim::Disarm();
    *fired = faultshim::Fired();
    return r;
}

// Runs the operation in a child process killed with SIGKILL just before its call `n` of any
// kind: whether it was killed so.
inline bool RunKilledBefore(uint64_t n, const std::function<int()>& run)
{
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == -1) return false;
    if (pid == 0) {
        faultshim::Arm(faultshim::kAll, n, faultshim::kKill);
        const int r = run();
        _exit(r == DISK_OK ? 0 : 1);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// A step of a table: call `n` of kind kKinds[kind] (kind 4: of any kind, counted together).
struct Step {
    int kind;
    uint64_t n;
};

// The steps of part `part` (0-based) of `parts` equal runs of consecutive steps: every call of
// every kind in turn, or every call of any kind when `anyKind`.
inline std::vector<Step> PartSteps(const CallCounts& c, bool anyKind, unsigned part, unsigned parts)
{
    std::vector<Step> all;
    if (anyKind) {
        for (uint64_t n = 1; n <= c.Total(); ++n) all.push_back({4, n});
    } else {
        for (int k = 0; k < 4; ++k)
            for (uint64_t n = 1; n <= c.calls[k]; ++n) all.push_back({k, n});
    }
    const size_t from = all.size() * part / parts, to = all.size() * (part + 1) / parts;
    return std::vector<Step>(all.begin() + static_cast<std::ptrdiff_t>(from),
                             all.begin() + static_cast<std::ptrdiff_t>(to));
}

// A row name of letters, digits and underscores from a readable name.
inline std::string RowName(const std::string& readable)
{
    std::string name;
    for (char c : readable) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

// A fixture whose starting images are made once for its suite into a template folder (the
// suite's SetUpTestSuite fills templateDir_, and leaves it NULL when they cannot be made, so
// that every test is skipped); each test restores them into a folder of its own.
template <class Suite>
class TemplateImages : public ::testing::Test {
protected:
    static void TearDownTestSuite()
    {
        delete templateDir_;
        templateDir_ = nullptr;
    }
    void SetUp() override
    {
        if (templateDir_ == nullptr)
            GTEST_SKIP() << "qemu-img or qemu-io missing, or the images could not be made";
    }
    // Files of every operation's starting point.
    static Files Start() { return Snapshot(templateDir_->path()); }

    static testsupport::TempDir* templateDir_;
};
template <class Suite>
testsupport::TempDir* TemplateImages<Suite>::templateDir_ = nullptr;

// The rows of an operation table: each operation's calls cut into its `parts` parts.
template <class Row, class Operation>
std::vector<Row> PartRows(const std::vector<Operation>& ops)
{
    std::vector<Row> rows;
    for (size_t i = 0; i < ops.size(); ++i)
        for (unsigned part = 0; part < ops[i].parts; ++part)
            rows.push_back({i, part, ops[i].parts});
    return rows;
}

// A row's test name: the operation's, with the part when its calls are cut into several.
inline std::string PartRowName(const std::string& operation, unsigned part, unsigned parts)
{
    std::string name = operation;
    if (parts > 1)
        name += " calls part " + std::to_string(part + 1) + " of " + std::to_string(parts);
    return RowName(name);
}

// What a step is called in the messages: call `n` of `calls` of the kind failing, or the run
// killed before call `n` of `calls`.
inline std::string FailingCallText(const std::string& operation, unsigned kind, uint64_t n,
                                   uint64_t calls)
{
    return operation + ", " + faultshim::KindName(kind) + " " + std::to_string(n) + " of " +
           std::to_string(calls) + " fails";
}
inline std::string KilledCallText(const std::string& operation, uint64_t n, uint64_t calls)
{
    return operation + ", killed before call " + std::to_string(n) + " of " + std::to_string(calls);
}

// After a failed run: the folder holds the files of the start, each as it was, nothing beside.
inline void ExpectFilesAsAtStart(const Files& now, const Files& start, const std::string& what)
{
    EXPECT_EQ(Names(now), Names(start)) << what;
    for (const auto& f : start)
        EXPECT_TRUE(now.count(f.first) && now.at(f.first) == f.second)
            << what << ": " << f.first << " changed";
}

// The descriptors the process holds open.
inline size_t OpenDescriptors()
{
    namespace fs = std::filesystem;
    size_t n = 0;
    for (auto it = fs::directory_iterator("/proc/self/fd"); it != fs::directory_iterator(); ++it)
        ++n;
    return n;
}

// Whether the folder's files can carry the extended attribute that marks the files of in-place
// operations (a killed run's files are cleared only where they can).
inline bool FolderKeepsMarks(const std::string& dir)
{
    const std::string probe = dir + "/.mark-probe";
    testsupport::WriteFile(probe, std::vector<uint8_t>(1, 0));
    const bool kept = setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
    std::filesystem::remove(probe);
    return kept;
}

// After a run that succeeded: no file that the fault-free run does not leave.
inline void ExpectNoFileBeyond(const Files& now, const Files& end, const std::string& what)
{
    for (const auto& f : now) EXPECT_TRUE(end.count(f.first)) << what << ": " << f.first << " left";
}

// ---- The program's in-place operations, run as the program runs them (InPlace_Run) ------------

// Answers the "_del" question as a user who says yes to `flags` OUTPUT_COMMIT_REPLACE_BACKUP.
inline bool AnswerBackup(const char* const*, uint32_t, bool* replace, void* user)
{
    *replace = (*static_cast<const uint32_t*>(user) & OUTPUT_COMMIT_REPLACE_BACKUP) != 0;
    return true;
}

// Set on a thread, the operations below run on it straight through the engine with the given
// operation record (none: NULL), without InPlace_Run's lock of the image before the work, the
// way the engine must hold its own against any caller.
struct DirectRun {
    bool on = false;
    InPlaceOp* op = nullptr;
};
inline thread_local DirectRun g_directRun;

inline int RunJob(const InPlaceJob& job, uint32_t flags)
{
    if (g_directRun.on) {
        int r = job.work(g_directRun.op, job.user, nullptr, nullptr);
        if (r == DISK_OK && job.commit != nullptr) r = job.commit(g_directRun.op, job.user, flags);
        if (r != DISK_OK && job.rollback != nullptr) job.rollback(g_directRun.op, job.user);
        return r;
    }
    InPlaceCaller caller{nullptr, AnswerBackup, &flags};
    return InPlace_Run(&job, &caller);
}

// The program's compaction of the open image at `path` (closed by it).
inline int Compact(const std::string& path, DiskHandle* disk, uint32_t flags = 0)
{
    InPlaceCompaction c{};
    c.path = path.c_str();
    c.source = disk;
    InPlaceJob job;
    int r = InPlaceOps_Compaction(&c, &job);
    if (r == DISK_OK) r = RunJob(job, flags);
    Disk_Close(disk);
    return r;
}

// The program's rewrite of the image at `path` (an expansion: to twice its sectors).
inline int Rewrite(const std::string& path, int kind, bool compress, uint32_t flags = 0)
{
    uint64_t sectors = 0;
    if (kind != IN_PLACE_VMDK_REWRITE) {
        DiskHandle disk;
        Disk_Init(&disk);
        int r = Disk_Open(&disk, path.c_str(), true);
        if (r != DISK_OK) return r;
        DiskGeometry g{};
        Disk_GetGeometry(&disk, &g);
        sectors = Geometry_GetTotalSectors(&g) * 2;
        Disk_Close(&disk);
    }
    InPlaceRewrite w{};
    w.kind = kind;
    w.path = path.c_str();
    w.compress = compress;
    w.newSectors = sectors;
    InPlaceJob job;
    InPlaceOps_Rewrite(&w, &job);
    return RunJob(job, flags);
}

// An operation that commits by itself, on the image at `path`.
inline int RunCall(const std::string& path, bool readOnly,
                   const std::function<int(InPlaceOp*)>& call)
{
    if (g_directRun.on) return call(g_directRun.op);
    return InPlace_RunCall(
        path.c_str(), readOnly,
        [](InPlaceOp* op, void* user) {
            return (*static_cast<const std::function<int(InPlaceOp*)>*>(user))(op);
        },
        const_cast<std::function<int(InPlaceOp*)>*>(&call));
}

}  // namespace faultruns
