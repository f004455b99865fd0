#include "foundation/in_place.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "foundation/in_place_files.h"
#include "foundation/io_failure.h"
#include "foundation/output_file.h"
#include "foundation/platform.h"
#include "foundation/refusal.h"
#include "foundation/result_codes.h"

const char kInPlaceChangedReason[] =
    "In-place operation: the image was changed by another operation since it was opened";
const char kInPlaceHeldReason[] = "In-place operation: another operation holds a file of the image";
const char kInPlaceOtherProgramReason[] =
    "In-place operation: another program (for example a running virtual machine) has a file of "
    "the image open";

namespace {

// One holder's hold on a locked file (a thread's own lock records, or an operation): how many of
// its lock records count the file, and whether one of them wants it exclusively.
struct Owner {
    int64_t holder;
    uint32_t refs;
    bool exclusive;
};

// One locked file of this process. All of the process's locks on the file sit on one open file
// description (fd): the holders' holds are told apart here, other processes by the flock, and the
// tests for other programs' byte-range locks do not see this process's own.
struct Held {
    uint64_t dev;
    uint64_t ino;
    int fd;
    bool exclusive;  // the flock is exclusive
    bool ranges;     // the file system keeps byte-range locks: the bytes below are held
    std::vector<Owner> owners;
};

std::mutex g_mutex;
std::vector<Held> g_held;
thread_local int g_note = IN_PLACE_NOTE_NONE;
// The leftover-like files the last clearing could not prove this program's, one a line.
thread_local std::string g_unproven;

thread_local const char* g_inUseReason = nullptr;

// Holders: a thread by its id (positive), an operation by a number of its own (negative).
int64_t ThisThread() { return static_cast<int64_t>(syscall(SYS_gettid)); }

std::atomic<int64_t> g_lastOperation{0};

int64_t NewOperationHolder() { return -(++g_lastOperation); }

// The holder of the record's holds: fixed by its first lock.
int64_t HolderOf(InPlaceLock* lock)
{
    if (lock->holder == 0) lock->holder = ThisThread();
    return lock->holder;
}

Held* Find(uint64_t dev, uint64_t ino)
{
    for (Held& h : g_held)
        if (h.dev == dev && h.ino == ino) return &h;
    return nullptr;
}

Owner* OwnerOf(Held* h, int64_t holder)
{
    for (Owner& o : h->owners)
        if (o.holder == holder) return &o;
    return nullptr;
}

bool RecordHolds(const InPlaceLock* lock, uint64_t dev, uint64_t ino)
{
    for (uint32_t i = 0; i < lock->count; ++i)
        if (lock->files[i].dev == dev && lock->files[i].ino == ino) return true;
    return false;
}

// Room for one more file in the record.
bool Reserve(InPlaceLock* lock)
{
    if (lock->count < lock->capacity) return true;
    if (lock->capacity > 0x7FFFFFF) return false;
    const uint32_t capacity = lock->capacity == 0 ? 16 : lock->capacity * 2;
    InPlaceFileKey* files =
        static_cast<InPlaceFileKey*>(Mem_Alloc(capacity * static_cast<uint32_t>(sizeof *files)));
    if (files == nullptr) return false;
    if (lock->count != 0) std::memcpy(files, lock->files, lock->count * sizeof *files);
    Mem_Free(lock->files);
    lock->files = files;
    lock->capacity = capacity;
    return true;
}

// ---- Other programs' byte-range locks ----
// Byte 100 + n: a permission held; byte 200 + n: a permission shared with nobody.
constexpr off_t kPermBytes = 100;
constexpr off_t kDeniedBytes = 200;

// Whether a shared lock could not be had on [start, start + length) of fd's file: some other
// open file description holds a lock there (the caller's own locks on fd do not count). -1 when
// the file system keeps no such locks.
int RangeTaken(int fd, off_t start, off_t length)
{
    struct flock probe;
    std::memset(&probe, 0, sizeof probe);
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = start;
    probe.l_len = length;
    if (fcntl(fd, F_OFD_GETLK, &probe) != 0) return -1;
    return probe.l_type != F_UNLCK ? 1 : 0;
}

bool HoldRange(int fd, off_t start)
{
    struct flock lock;
    std::memset(&lock, 0, sizeof lock);
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = 1;
    return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// What other programs hold of the file of fd.
int OthersOf(int fd)
{
    const int write = RangeTaken(fd, kPermBytes + 1, 1);
    if (write < 0) return IN_PLACE_OTHERS_NONE;
    if (write > 0 || RangeTaken(fd, kPermBytes + 3, 1) > 0) return IN_PLACE_OTHERS_WRITE;
    if (RangeTaken(fd, kPermBytes, 4) > 0 || RangeTaken(fd, kDeniedBytes, 4) > 0)
        return IN_PLACE_OTHERS_READ;
    return IN_PLACE_OTHERS_NONE;
}

// Whether other programs use the file in a way that the hold (exclusive: it is to be written)
// cannot share.
bool OthersConflict(int fd, bool exclusive)
{
    if (exclusive)
        return RangeTaken(fd, kPermBytes, 4) > 0 || RangeTaken(fd, kDeniedBytes, 4) > 0;
    return RangeTaken(fd, kPermBytes + 1, 1) > 0 || RangeTaken(fd, kPermBytes + 3, 1) > 0;
}

// Takes one hold of the holder off the file; the last hold closes its descriptor, and the flock
// and the byte-range locks go with it. Called with g_mutex held.
void UnrefLocked(uint64_t dev, uint64_t ino, int64_t holder)
{
    for (size_t i = 0; i < g_held.size(); ++i) {
        Held& h = g_held[i];
        if (h.dev != dev || h.ino != ino) continue;
        size_t k = 0;
        while (k < h.owners.size() && h.owners[k].holder != holder) ++k;
        if (k < h.owners.size() && --h.owners[k].refs == 0)
            h.owners.erase(h.owners.begin() + static_cast<long>(k));
        if (h.owners.empty()) {
            close(h.fd);
            g_held.erase(g_held.begin() + static_cast<long>(i));
        }
        return;
    }
}

void Unref(uint64_t dev, uint64_t ino, int64_t holder)
{
    std::lock_guard<std::mutex> guard(g_mutex);
    UnrefLocked(dev, ino, holder);
}

// Locks the file of fd for the record, exclusively or shared; fd is taken over (kept or closed).
// `path` names the file in a refusal's reason.
int LockDescriptor(InPlaceLock* lock, int fd, bool shared, const char* path)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return DISK_ERR_OPEN;
    }
    const uint64_t dev = st.st_dev, ino = st.st_ino;
    const bool counted = RecordHolds(lock, dev, ino);
    if (!counted && !Reserve(lock)) {
        close(fd);
        return DISK_ERR_NOMEM;
    }
    const int64_t self = HolderOf(lock);
    std::unique_lock<std::mutex> guard(g_mutex);
    Held* h = Find(dev, ino);
    if (counted && (h == nullptr || OwnerOf(h, self) == nullptr)) {
        // Counted by the record, yet no longer held by its holder.
        close(fd);
        guard.unlock();
        return InPlace_RecordInUse(kInPlaceHeldReason, path);
    }
    if (h != nullptr) {
        close(fd);
        for (const Owner& o : h->owners) {
            if (o.holder == self) continue;
            if (!shared || o.exclusive) {
                guard.unlock();
                return InPlace_RecordInUse(kInPlaceHeldReason, path);
            }
        }
        if (!shared && !h->exclusive) {
            // Held shared by this holder alone: now exclusively, when no other process shares it.
            if (flock(h->fd, LOCK_EX | LOCK_NB) != 0) {
                if (errno == EWOULDBLOCK) {
                    flock(h->fd, LOCK_SH | LOCK_NB);
                    guard.unlock();
                    return InPlace_RecordInUse(kInPlaceHeldReason, path);
                }
            } else {
                h->exclusive = true;
            }
        }
    } else {
        if (flock(fd, (shared ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
            close(fd);
            guard.unlock();
            return InPlace_RecordInUse(kInPlaceHeldReason, path);
        }
        // Other failures mean a file system without such locks: the operation goes on unlocked.
        Held fresh{dev, ino, fd, !shared, false, {}};
        // Taken before the test for other programs, which take theirs before they test ours:
        // whichever comes second sees the first.
        fresh.ranges = HoldRange(fd, kDeniedBytes + 1) && HoldRange(fd, kDeniedBytes + 3);
        try {
            g_held.push_back(fresh);
        } catch (...) {
            close(fd);
            return DISK_ERR_NOMEM;
        }
        h = &g_held.back();
    }
    if (Owner* o = OwnerOf(h, self)) {
        ++o->refs;
        o->exclusive = o->exclusive || !shared;
    } else {
        try {
            h->owners.push_back(Owner{self, 1, !shared});
        } catch (...) {
            if (h->owners.empty()) {
                close(h->fd);
                g_held.pop_back();
            }
            return DISK_ERR_NOMEM;
        }
    }
    // Under this process's locks: another program that has the file open in a way this hold
    // cannot share refuses it.
    if (h->ranges && OthersConflict(h->fd, !shared)) {
        UnrefLocked(dev, ino, self);
        guard.unlock();
        return InPlace_RecordInUse(kInPlaceOtherProgramReason, path);
    }
    if (counted) {
        // The record counts the file once: the hold just taken is not a second one.
        UnrefLocked(dev, ino, self);
        return DISK_OK;
    }
    lock->files[lock->count] = InPlaceFileKey{dev, ino};
    ++lock->count;
    return DISK_OK;
}

int OpenForLock(const char* path)
{
    return open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
}

int Acquire(InPlaceLock* lock, const char* const* paths, uint32_t count, bool shared)
{
    if (paths == nullptr && count != 0) return DISK_ERR_ARG;
    const uint32_t before = lock->count;
    int rc = DISK_OK;
    for (uint32_t i = 0; i < count && rc == DISK_OK; ++i) {
        const char* path = paths[i];
        if (path == nullptr || path[0] == 0) continue;
        // The name may change hands between the open and the lock (another operation's commit):
        // the lock counts only when the name still holds the locked file.
        for (int attempt = 0;; ++attempt) {
            const int fd = OpenForLock(path);
            if (fd < 0) {
                if (errno != ENOENT) rc = DISK_ERR_OPEN;
                break;
            }
            const uint32_t held = lock->count;
            rc = LockDescriptor(lock, fd, shared, path);
            if (rc != DISK_OK || lock->count == held) break;
            struct stat st;
            if (stat(path, &st) == 0 && static_cast<uint64_t>(st.st_dev) == lock->files[held].dev &&
                static_cast<uint64_t>(st.st_ino) == lock->files[held].ino)
                break;
            Unref(lock->files[held].dev, lock->files[held].ino, lock->holder);
            --lock->count;
            if (attempt == 3) {
                rc = InPlace_RecordInUse(kInPlaceChangedReason, path);
                break;
            }
        }
    }
    if (rc != DISK_OK) {
        while (lock->count > before) {
            --lock->count;
            Unref(lock->files[lock->count].dev, lock->files[lock->count].ino, lock->holder);
        }
        // A record that holds nothing keeps no block either.
        if (lock->count == 0) InPlaceLock_Release(lock);
    }
    return rc;
}

}  // namespace

bool InPlace_ReasonIs(const char* reason, const char* kind)
{
    if (reason == nullptr || kind == nullptr) return false;
    const size_t n = std::strlen(kind);
    return std::strncmp(reason, kind, n) == 0 && (reason[n] == 0 || reason[n] == ':');
}

int InPlace_RecordInUse(const char* kind, const char* path)
{
    if (path == nullptr || path[0] == 0) {
        Refusal_RecordAs(DISK_ERR_IN_USE, kind);
    } else {
        std::string text;
        try {
            text = std::string(kind) + ": " + path;
        } catch (...) {
            text.clear();
        }
        // Kept for the life of the program with the other reasons made at run time.
        InPlace_RecordReason(DISK_ERR_IN_USE, text.empty() ? kind : text.c_str());
    }
    g_inUseReason = Refusal_Get();
    return DISK_ERR_IN_USE;
}

void InPlaceLock_Init(InPlaceLock* lock)
{
    lock->count = 0;
    lock->capacity = 0;
    lock->files = nullptr;
    lock->holder = 0;
}

int InPlaceLock_Acquire(InPlaceLock* lock, const char* const* paths, uint32_t count)
{
    return Acquire(lock, paths, count, false);
}

int InPlaceLock_AcquireShared(InPlaceLock* lock, const char* const* paths, uint32_t count)
{
    return Acquire(lock, paths, count, true);
}

int InPlaceLock_AcquireDescriptor(InPlaceLock* lock, int fd)
{
    if (fd < 0) return DISK_ERR_ARG;
    // The duplicate shares the open file, and so its flock, with fd; the lock lasts until the
    // last of their descriptors is closed.
    const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return DISK_ERR_OPEN;
    return LockDescriptor(lock, own, false, "a new file of the operation");
}

void InPlaceLock_Release(InPlaceLock* lock)
{
    while (lock->count > 0) {
        --lock->count;
        Unref(lock->files[lock->count].dev, lock->files[lock->count].ino, lock->holder);
    }
    Mem_Free(lock->files);
    lock->files = nullptr;
    lock->capacity = 0;
}

bool InPlace_IsLockedElsewhere(const char* path)
{
    if (path == nullptr) return false;
    const int fd = OpenForLock(path);
    if (fd < 0) return false;
    struct stat st;
    bool locked = false;
    if (fstat(fd, &st) == 0) {
        std::lock_guard<std::mutex> guard(g_mutex);
        if (Held* h = Find(st.st_dev, st.st_ino)) {
            const int64_t self = ThisThread();
            for (const Owner& o : h->owners) locked = locked || o.holder != self;
        } else {
            locked = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        }
    }
    close(fd);
    return locked;
}

int InPlace_OtherPrograms(const char* path)
{
    if (path == nullptr || path[0] == 0) return IN_PLACE_OTHERS_NONE;
    const int fd = OpenForLock(path);
    if (fd < 0) return IN_PLACE_OTHERS_NONE;
    int others = IN_PLACE_OTHERS_NONE;
    struct stat st;
    if (fstat(fd, &st) == 0) {
        std::lock_guard<std::mutex> guard(g_mutex);
        // This process's own byte-range locks sit on the held descriptor, which does not see them.
        const Held* h = Find(st.st_dev, st.st_ino);
        others = OthersOf(h != nullptr ? h->fd : fd);
    }
    close(fd);
    return others;
}

void InPlace_SetNote(int note) { g_note = note; }

int InPlace_TakeNote()
{
    const int note = g_note;
    g_note = IN_PLACE_NOTE_NONE;
    g_unproven.clear();
    return note;
}

// ---- In-place operations -------------------------------------------------------------------------

namespace {

// A file the operation made as a new file (a temporary file or a fresh member), from its
// creation until a commit or a rollback takes it over, or the operation ends.
struct MadeFile {
    std::string path;
    int fd;             // kept open from the creation
    uint64_t dev, ino;  // the file itself: the name holds it while it is under the name
    InPlaceLock lock;   // the replaced file's lock and the file's own (the operation's holder)
};

}  // namespace

struct InPlaceOp {
    // The locks of the image's files; its holder is the operation's, which the locks of its
    // temporary files share.
    InPlaceLock lock;
    // Files made through the operation and not yet taken over by a commit or a rollback (under
    // g_liveMutex: the platform's create functions look them up from any thread).
    std::vector<MadeFile> made;
};

namespace {

// The operations begun and not yet ended, through which a made file is found by its name.
std::mutex g_liveMutex;
std::vector<InPlaceOp*>& g_live = *new std::vector<InPlaceOp*>;

// The record of a file made under exactly this name by a live operation (under g_liveMutex), or
// null; *owner is its operation.
MadeFile* FindMade(const char* path, InPlaceOp** owner = nullptr)
{
    if (path == nullptr || path[0] == 0) return nullptr;
    for (InPlaceOp* op : g_live) {
        for (MadeFile& m : op->made) {
            if (m.path != path) continue;
            if (owner != nullptr) *owner = op;
            return &m;
        }
    }
    return nullptr;
}

// Whether the name holds the file itself (lstat: a link there does not).
bool NameHolds(const char* path, uint64_t dev, uint64_t ino)
{
    struct stat st;
    return lstat(path, &st) == 0 && S_ISREG(st.st_mode) &&
           static_cast<uint64_t>(st.st_dev) == dev && static_cast<uint64_t>(st.st_ino) == ino;
}

}  // namespace

namespace {

// The mark of a file made by an in-place operation: an extended attribute with a fixed value.
const char kMarkName[] = "user.vdx.inplace";
const char kMarkValue[] = "temporary";

bool HasMark(const char* path)
{
    char value[sizeof kMarkValue];
    const ssize_t n = lgetxattr(path, kMarkName, value, sizeof value);
    return n == static_cast<ssize_t>(sizeof kMarkValue - 1) &&
           std::memcmp(value, kMarkValue, sizeof kMarkValue - 1) == 0;
}

// Whether a lock record of this process holds the file.
bool HeldHere(const struct stat& st)
{
    std::lock_guard<std::mutex> guard(g_mutex);
    return Find(st.st_dev, st.st_ino) != nullptr;
}

std::string FolderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool AllDigits(const std::string& s, size_t from)
{
    for (size_t i = from; i < s.size(); ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// The name without a temporary suffix ("_TEMP" or "_temp" and digits); the name itself when it
// has none.
std::string WithoutTempSuffix(const std::string& name)
{
    for (const char* suffix : {"_TEMP", "_temp"}) {
        const size_t at = name.rfind(suffix);
        if (at != std::string::npos && at > 0 && AllDigits(name, at + 5)) return name.substr(0, at);
    }
    return name;
}

// The name a fresh-member variant comes from: the stem stripped of a "~<digits>" ending, the
// extension kept (as OutputSet_FreshName derives them).
std::string FreshBase(const std::string& name)
{
    const size_t dot = name.rfind('.');
    const size_t stemEnd = dot == std::string::npos || dot == 0 ? name.size() : dot;
    std::string stem = name.substr(0, stemEnd);
    const size_t tilde = stem.rfind('~');
    if (tilde != std::string::npos && tilde > 0 && tilde + 1 < stem.size() &&
        AllDigits(stem, tilde + 1))
        stem.erase(tilde);
    return stem + name.substr(stemEnd);
}

bool SameAsOneOf(const struct stat& st, const std::string& path, const char* const* files,
                 uint32_t count)
{
    for (uint32_t i = 0; files != nullptr && i < count; ++i) {
        if (files[i] == nullptr || files[i][0] == 0) continue;
        if (path == files[i]) return true;
        struct stat other;
        if (stat(files[i], &other) == 0 && other.st_dev == st.st_dev && other.st_ino == st.st_ino)
            return true;
    }
    return false;
}

}  // namespace

const char* InPlace_InUseReason()
{
    const char* reason = Refusal_Get();
    return reason != nullptr && reason == g_inUseReason ? reason : nullptr;
}

InPlaceOp* InPlaceOp_Begin()
{
    InPlaceOp* op = new (std::nothrow) InPlaceOp;
    if (op == nullptr) return nullptr;
    InPlaceLock_Init(&op->lock);
    op->lock.holder = NewOperationHolder();
    std::lock_guard<std::mutex> guard(g_liveMutex);
    try {
        g_live.push_back(op);
    } catch (...) {
        delete op;
        return nullptr;
    }
    return op;
}

void InPlaceLock_InitFor(InPlaceLock* lock, InPlaceOp* op)
{
    InPlaceLock_Init(lock);
    if (op != nullptr) lock->holder = op->lock.holder;
}

namespace {

// Lets go of a made file that no commit took over: removed while its name still holds it (a file
// put under the name by someone else stays), then its descriptor closed and its locks released.
// Whether it was removed.
bool DropMade(MadeFile& m)
{
    const bool removed = NameHolds(m.path.c_str(), m.dev, m.ino) && Os_RemoveFile(m.path.c_str());
    close(m.fd);
    InPlaceLock_Release(&m.lock);
    return removed;
}

// Moves the files that `lock` holds into the operation's record (held until its end); `lock`
// holds what it could not move.
void KeepLocks(InPlaceOp* op, InPlaceLock* lock)
{
    if (lock->holder != op->lock.holder) return;
    uint32_t left = 0;
    for (uint32_t i = 0; i < lock->count; ++i) {
        const InPlaceFileKey key = lock->files[i];
        if (!RecordHolds(&op->lock, key.dev, key.ino) && Reserve(&op->lock)) {
            op->lock.files[op->lock.count++] = key;
        } else {
            lock->files[left++] = key;  // held already, or no room: the caller releases it
        }
    }
    lock->count = left;
}

}  // namespace

void InPlaceOp_End(InPlaceOp* op)
{
    if (op == nullptr) return;
    std::vector<MadeFile> left;
    {
        std::lock_guard<std::mutex> guard(g_liveMutex);
        g_live.erase(std::remove(g_live.begin(), g_live.end(), op), g_live.end());
        left.swap(op->made);
    }
    // What no commit or rollback took over goes, with its descriptor, locks and name record.
    for (MadeFile& m : left) {
        DropMade(m);
        InPlace_UnregisterName(m.path.c_str());
    }
    InPlaceLock_Release(&op->lock);
    delete op;
}

int InPlaceOp_LockFile(InPlaceOp* op, const char* path, const InPlaceFileKey* opened, bool shared)
{
    if (op == nullptr || path == nullptr || path[0] == 0) return DISK_ERR_ARG;
    int rc = shared ? InPlaceLock_AcquireShared(&op->lock, &path, 1)
                    : InPlaceLock_Acquire(&op->lock, &path, 1);
    if (rc != DISK_OK) return rc;
    // Under the lock no other operation changes the name: it holds the file the operation works
    // on until the operation's own commit.
    struct stat st;
    if (stat(path, &st) != 0)
        return opened != nullptr ? InPlace_RecordInUse(kInPlaceChangedReason, path)
                                 : DISK_ERR_OPEN;
    if (opened != nullptr &&
        (static_cast<uint64_t>(st.st_dev) != opened->dev ||
         static_cast<uint64_t>(st.st_ino) != opened->ino))
        return InPlace_RecordInUse(kInPlaceChangedReason, path);
    return DISK_OK;
}

namespace {

// The record of a name: ".<name>.inplace" in the same folder.
const char kRecordSuffix[] = ".inplace";

std::string RecordOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    return dir + "." + NameOf(path) + kRecordSuffix;
}

// The name a record file stands for, or "" when `name` is no record's.
std::string RecordSubject(const std::string& name)
{
    const size_t n = sizeof kRecordSuffix - 1;
    if (name.size() <= n + 1 || name[0] != '.' || name.compare(name.size() - n, n, kRecordSuffix) != 0)
        return std::string();
    return name.substr(1, name.size() - n - 1);
}

// A kept name being copied, "<name>_del<digits>" followed by a temporary suffix: the name it
// keeps, else "".
std::string KeptCopyBase(const std::string& name)
{
    const std::string stripped = WithoutTempSuffix(name);
    if (stripped == name) return std::string();
    const size_t at = stripped.rfind("_del");
    if (at == std::string::npos || at == 0 || !AllDigits(stripped, at + 4)) return std::string();
    return stripped.substr(0, at);
}

// Whether a file name may be a descriptor that names other files (a VMDK descriptor under any
// of its names, a bundle's descriptor).
bool MayNameFiles(const std::string& name)
{
    std::string lower = name;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower.find(".vmdk") != std::string::npos || lower.rfind("diskdescriptor.xml", 0) == 0;
}

void CollectName(const char* path, void* user)
{
    if (path != nullptr && path[0] != 0) static_cast<std::vector<std::string>*>(user)->push_back(path);
}

struct Candidate {
    std::string path;
    struct stat st;
    bool secondName;  // a temporary name that is only another link of a file in use
    bool dropped;     // found to be in use after all
};

}  // namespace

namespace {

// What the clearing of leftovers knows of one folder: the names of the image's files in it (and
// the names they come from), and its entries, name records apart.
struct FolderScan {
    std::string folder;
    std::string prefix;                // the folder with its separator
    std::vector<std::string> names;    // the image's files in the folder
    std::vector<std::string> bases;    // the names they come from (FreshBase)
    std::vector<std::string> entries;  // the folder's other entries
    std::vector<std::string> records;  // the folder's name records

    // Whether a name is derived from one of the image's files: with a temporary suffix, a
    // fresh-member variant, or a kept name being copied.
    bool Derived(const std::string& name) const
    {
        const std::string stripped = WithoutTempSuffix(name);
        const std::string base = FreshBase(stripped);
        const std::string keptBase = KeptCopyBase(name);
        for (size_t i = 0; i < names.size(); ++i)
            if (stripped == names[i] || base == bases[i] || keptBase == names[i]) return true;
        return false;
    }
    bool Registered(const std::string& name) const
    {
        for (const std::string& r : records)
            if (RecordSubject(r) == name) return true;
        return false;
    }
};

// The files of the image and of its backup, as the clearing is given them.
struct ClearInput {
    const char* const* ownFiles;
    uint32_t ownCount;
    std::vector<const char*> own;  // the given ones among ownFiles
    const char* const* keep;
    uint32_t keepCount;
    InPlaceNameLister lister;

    bool OwnOrKept(const std::string& path, const struct stat& st) const
    {
        return SameAsOneOf(st, path, own.data(), static_cast<uint32_t>(own.size())) ||
               SameAsOneOf(st, path, keep, keepCount);
    }
    bool NamedAsOwnOrKept(const std::string& path) const
    {
        for (const char* file : own)
            if (path == file) return true;
        for (uint32_t i = 0; keep != nullptr && i < keepCount; ++i)
            if (keep[i] != nullptr && path == keep[i]) return true;
        return false;
    }
};

// Reads the folder's entries; false when it cannot be read.
bool ScanFolder(const ClearInput& in, FolderScan* scan)
{
    scan->prefix = scan->folder == "/" ? "/" : scan->folder + "/";
    for (const char* file : in.own) {
        if (FolderOf(file) != scan->folder) continue;
        scan->names.push_back(NameOf(file));
        scan->bases.push_back(FreshBase(scan->names.back()));
    }
    DIR* dir = opendir(scan->folder.c_str());
    if (dir == nullptr) return false;
    while (const struct dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (!RecordSubject(name).empty())
            scan->records.push_back(name);
        else
            scan->entries.push_back(name);
    }
    closedir(dir);
    return true;
}

// The folder's entries that may be leftovers: plain files under a derived name, none of the
// image's or the backup's (a temporary name that is only a second link of one is), proven this
// program's (mark or name record; the others are noted as unproven) and locked by nobody.
std::vector<Candidate> FindCandidates(const ClearInput& in, const FolderScan& scan)
{
    std::vector<Candidate> candidates;
    for (const std::string& name : scan.entries) {
        if (!scan.Derived(name)) continue;
        Candidate c;
        c.path = scan.prefix + name;
        c.dropped = false;
        // Never through a link: only the plain file under the name itself.
        if (lstat(c.path.c_str(), &c.st) != 0 || !S_ISREG(c.st.st_mode)) continue;
        if (in.NamedAsOwnOrKept(c.path)) continue;
        const bool tempName = WithoutTempSuffix(name) != name;
        c.secondName = false;
        if (in.OwnOrKept(c.path, c.st)) {
            // Another name of a file of the image: only a killed commit's temporary name goes
            // (the file keeps its own name).
            if (!tempName || c.st.st_nlink < 2) continue;
            c.secondName = true;
        }
        if (!HasMark(c.path.c_str()) && !scan.Registered(name)) {
            g_unproven += c.path + "\n";
            continue;
        }
        if (!c.secondName && (HeldHere(c.st) || InPlace_IsLockedElsewhere(c.path.c_str())))
            continue;
        candidates.push_back(c);
    }
    return candidates;
}

// Drops the candidates that a descriptor in use names. Descriptors in use: every file of the
// folder that may name files and is no leftover (the image's own, its backups, other images),
// the image's and the backup's files elsewhere; a leftover found in use is one too, so the
// listing goes on until no candidate more is dropped.
void DropNamedCandidates(const ClearInput& in, const FolderScan& scan,
                         std::vector<Candidate>* candidates)
{
    auto isCandidate = [&](const std::string& path) {
        for (const Candidate& c : *candidates)
            if (!c.dropped && c.path == path) return true;
        return false;
    };
    auto readOnce = [](std::vector<std::string>* read, const std::string& path) {
        if (std::find(read->begin(), read->end(), path) != read->end()) return false;
        read->push_back(path);
        return true;
    };
    std::vector<std::string> readDescriptors;
    std::vector<std::string> used;
    for (bool changed = true; changed && in.lister != nullptr;) {
        changed = false;
        for (const std::string& name : scan.entries) {
            const std::string path = scan.prefix + name;
            if (!MayNameFiles(name) || isCandidate(path) || !readOnce(&readDescriptors, path))
                continue;
            struct stat st;
            if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            in.lister(path.c_str(), CollectName, &used);
        }
        for (uint32_t i = 0; i < in.ownCount + in.keepCount; ++i) {
            const char* file = i < in.ownCount ? in.ownFiles[i] : in.keep[i - in.ownCount];
            if (file == nullptr || file[0] == 0 || FolderOf(file) == scan.folder) continue;
            if (!readOnce(&readDescriptors, file)) continue;
            in.lister(file, CollectName, &used);
        }
        std::vector<const char*> usedPaths;
        for (const std::string& u : used) usedPaths.push_back(u.c_str());
        for (Candidate& c : *candidates) {
            if (c.dropped) continue;
            bool inUse = false;
            for (const std::string& u : used) inUse = inUse || u == c.path;
            // A second name is compared by name only: its file is in use anyway.
            if (!inUse && !c.secondName)
                inUse = SameAsOneOf(c.st, c.path, usedPaths.data(),
                                    static_cast<uint32_t>(usedPaths.size()));
            if (inUse) {
                c.dropped = true;
                changed = true;
            }
        }
    }
}

// Removes the name records of derived names whose file is gone, or is one in use (a registered
// file that is not a leftover here: in use by the image, or named by a descriptor in use). A
// file held by another operation keeps its record.
void ClearRecords(const FolderScan& scan, const std::vector<Candidate>& candidates)
{
    for (const std::string& r : scan.records) {
        const std::string subject = scan.prefix + RecordSubject(r);
        if (!scan.Derived(RecordSubject(r))) continue;
        struct stat st;
        bool drop = lstat(subject.c_str(), &st) != 0;
        if (!drop) {
            bool candidate = false, removable = false;
            for (const Candidate& c : candidates) {
                if (c.path != subject) continue;
                candidate = true;
                removable = !c.dropped;
            }
            drop = (candidate && !removable) ||
                   (!candidate && !HeldHere(st) && !InPlace_IsLockedElsewhere(subject.c_str()));
        }
        if (drop) Os_RemoveFile((scan.prefix + r).c_str());
    }
}

void ClearFolder(const ClearInput& in, const std::string& folder)
{
    FolderScan scan;
    scan.folder = folder;
    if (!ScanFolder(in, &scan)) return;
    std::vector<Candidate> candidates = FindCandidates(in, scan);
    if (!candidates.empty()) {
        // Files that a descriptor in use names stay, whatever they carry.
        DropNamedCandidates(in, scan, &candidates);
        for (const Candidate& c : candidates)
            if (!c.dropped) Os_RemoveFile(c.path.c_str());
    }
    ClearRecords(scan, candidates);
}

}  // namespace

void InPlaceOp_ClearLeftovers(InPlaceOp* op, const char* const* ownFiles, uint32_t ownCount,
                              const char* const* keep, uint32_t keepCount, InPlaceNameLister lister)
{
    g_unproven.clear();
    if (op == nullptr || ownFiles == nullptr) return;
    ClearInput in{ownFiles, ownCount, {}, keep, keepCount, lister};
    try {
        std::vector<std::string> folders;
        for (uint32_t i = 0; i < ownCount; ++i) {
            if (ownFiles[i] == nullptr || ownFiles[i][0] == 0) continue;
            in.own.push_back(ownFiles[i]);
            const std::string folder = FolderOf(ownFiles[i]);
            if (std::find(folders.begin(), folders.end(), folder) == folders.end())
                folders.push_back(folder);
        }
        for (const std::string& folder : folders) ClearFolder(in, folder);
    } catch (...) {
        // Out of memory: nothing more is cleared this time.
    }
    // A file of the image that still carries the mark: a commit killed before clearing it.
    for (const char* file : in.own)
        if (HasMark(file)) lremovexattr(file, kMarkName);
    if (!g_unproven.empty()) InPlace_SetNote(IN_PLACE_NOTE_LEFTOVERS_KEPT);
}

const char* InPlace_UnprovenLeftovers() { return g_unproven.c_str(); }

bool InPlace_FolderKeepsMarks(const char* path)
{
    if (path == nullptr) return false;
    const std::string folder = FolderOf(path);
    char value[sizeof kMarkValue];
    if (lgetxattr(folder.c_str(), kMarkName, value, sizeof value) >= 0) return true;
    return errno == ENODATA || errno == ERANGE;
}

int InPlace_RegisterName(const char* path, bool always)
{
    if (path == nullptr || path[0] == 0) return EINVAL;
    if (!always && InPlace_FolderKeepsMarks(path)) return 0;
    const std::string record = RecordOf(path);
    const int fd = open(record.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return errno == EEXIST ? 0 : errno;
    close(fd);
    return 0;
}

void InPlace_UnregisterName(const char* path)
{
    if (path == nullptr || path[0] == 0) return;
    const std::string record = RecordOf(path);
    unlink(record.c_str());
}

bool InPlace_IsRegistered(const char* path)
{
    if (path == nullptr || path[0] == 0) return false;
    struct stat st;
    return lstat(RecordOf(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void InPlace_UnmarkDescriptor(int fd)
{
    if (fd >= 0) fremovexattr(fd, kMarkName);
}

void InPlace_MarkDescriptor(int fd)
{
    if (fd >= 0) fsetxattr(fd, kMarkName, kMarkValue, sizeof kMarkValue - 1, 0);
}

int InPlaceOp_MakeFile(InPlaceOp* op, const char* path, int* fd)
{
    if (op == nullptr || path == nullptr || path[0] == 0 || fd == nullptr) return EINVAL;
    {
        // A name one of the live operations' files had (removed behind its back) stays theirs.
        std::lock_guard<std::mutex> guard(g_liveMutex);
        if (FindMade(path) != nullptr) return EEXIST;
    }
    const int made =
        open64(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
    if (made < 0) return errno;
    struct stat64 st;
    int error = 0;
    if (fstat64(made, &st) != 0) error = errno;
    if (error == 0) {
        MadeFile m{path, made, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                   InPlaceLock()};
        InPlaceLock_InitFor(&m.lock, op);
        std::lock_guard<std::mutex> guard(g_liveMutex);
        try {
            op->made.push_back(m);
        } catch (...) {
            error = ENOMEM;
        }
    }
    if (error != 0) {
        close(made);
        unlink(path);
        return error;
    }
    *fd = made;
    return 0;
}

int InPlaceOp_HoldMadeFile(InPlaceOp* op, const char* path, InPlaceLock* lock)
{
    if (op == nullptr || lock == nullptr) return DISK_ERR_ARG;
    int fd = -1;
    {
        std::lock_guard<std::mutex> guard(g_liveMutex);
        InPlaceOp* owner = nullptr;
        const MadeFile* m = FindMade(path, &owner);
        if (m == nullptr || owner != op) return DISK_ERR_ARG;
        fd = m->fd;
    }
    // The new file is locked as well: once renamed in, it is the image.
    const int rc = InPlaceLock_AcquireDescriptor(lock, fd);
    if (rc != DISK_OK) return rc;
    {
        std::lock_guard<std::mutex> guard(g_liveMutex);
        MadeFile* m = FindMade(path);
        InPlaceLock_Release(&m->lock);
        m->lock = *lock;
    }
    InPlaceLock_Init(lock);
    // Marked (once locked) as made by an in-place operation.
    fsetxattr(fd, kMarkName, kMarkValue, sizeof kMarkValue - 1, 0);
    return DISK_OK;
}

bool InPlace_MadeFileAt(const char* path, InPlaceFileKey* key)
{
    std::lock_guard<std::mutex> guard(g_liveMutex);
    const MadeFile* m = FindMade(path);
    if (m == nullptr) return false;
    if (key != nullptr) *key = InPlaceFileKey{m->dev, m->ino};
    return true;
}

int InPlace_MadeDescriptor(const char* path)
{
    std::lock_guard<std::mutex> guard(g_liveMutex);
    const MadeFile* m = FindMade(path);
    return m != nullptr ? m->fd : -1;
}

bool InPlace_MadeFileHolds(const char* path)
{
    InPlaceFileKey key;
    return InPlace_MadeFileAt(path, &key) && NameHolds(path, key.dev, key.ino);
}

bool InPlace_EndMadeFile(const char* path, bool committed)
{
    InPlaceOp* owner = nullptr;
    MadeFile m;
    {
        std::lock_guard<std::mutex> guard(g_liveMutex);
        MadeFile* found = FindMade(path, &owner);
        if (found == nullptr) return false;
        m = *found;
        owner->made.erase(owner->made.begin() + (found - owner->made.data()));
    }
    if (!committed) return DropMade(m);
    // Taken over by a commit: the image's file now, no longer marked as a temporary one; it stays
    // locked until the operation ends.
    fremovexattr(m.fd, kMarkName);
    close(m.fd);
    KeepLocks(owner, &m.lock);
    InPlaceLock_Release(&m.lock);
    return true;
}

bool InPlace_IsMarked(const char* path) { return path != nullptr && HasMark(path); }

namespace {
InPlaceLockedHook g_lockedHook = nullptr;
void* g_lockedHookUser = nullptr;
}  // namespace

void InPlace_SetLockedHook(InPlaceLockedHook hook, void* user)
{
    g_lockedHook = hook;
    g_lockedHookUser = user;
}

void InPlace_ImageLocked()
{
    if (g_lockedHook != nullptr) g_lockedHook(g_lockedHookUser);
}

bool InPlaceOp_Holds(InPlaceOp* op, const char* path)
{
    struct stat st;
    if (op == nullptr || path == nullptr || stat(path, &st) != 0) return false;
    return RecordHolds(&op->lock, static_cast<uint64_t>(st.st_dev),
                       static_cast<uint64_t>(st.st_ino));
}

// ---- Running an in-place operation ----

namespace {

struct RunState {
    const InPlaceJob* operation;
    InPlaceOp* op;
    // The notes the work left on its thread, carried to the caller's.
    int note;
    std::string unproven;
};

// The job the caller runs: the operation's work, on whichever thread runs it (the operation's
// locks are its own, whatever the thread).
int RunWork(void* argument, InPlaceProgressFn progress, void* progressUser)
{
    RunState* state = static_cast<RunState*>(argument);
    const InPlaceJob* operation = state->operation;
    const int rc = operation->work(state->op, operation->user, progress, progressUser);
    if (rc != DISK_OK && operation->rollback != nullptr)
        operation->rollback(state->op, operation->user);
    state->note = g_note;
    try {
        state->unproven = g_unproven;
    } catch (...) {
        state->unproven.clear();
    }
    InPlace_TakeNote();
    return rc;
}

void CollectPath(const char* path, void* user)
{
    if (path == nullptr || path[0] == 0) return;
    try {
        static_cast<std::vector<std::string>*>(user)->push_back(path);
    } catch (...) {
    }
}

int AskAndCommit(const InPlaceJob* operation, const InPlaceCaller* caller, InPlaceOp* op,
                 int* stage)
{
    uint32_t flags = 0;
    if (caller != nullptr && caller->askBackup != nullptr) {
        std::vector<std::string> replaced;
        if (operation->replaced != nullptr)
            operation->replaced(operation->user, CollectPath, &replaced);
        std::vector<const char*> paths;
        for (const std::string& p : replaced) paths.push_back(p.c_str());
        bool replace = false;
        if (!caller->askBackup(paths.data(), static_cast<uint32_t>(paths.size()), &replace,
                               caller->user)) {
            *stage = IN_PLACE_STAGE_ASK;
            if (operation->rollback != nullptr) operation->rollback(op, operation->user);
            return DISK_ERR_BACKUP_EXISTS;
        }
        if (replace) flags = OUTPUT_COMMIT_REPLACE_BACKUP;
    }
    *stage = IN_PLACE_STAGE_COMMIT;
    IoFailure_Clear();
    return operation->commit(op, operation->user, flags);
}

}  // namespace

int InPlace_Run(const InPlaceJob* operation, const InPlaceCaller* caller, int* stage)
{
    int ignored = IN_PLACE_STAGE_START;
    if (stage == nullptr) stage = &ignored;
    *stage = IN_PLACE_STAGE_START;
    if (operation == nullptr || operation->work == nullptr) return DISK_ERR_ARG;
    InPlace_TakeNote();  // a note left on this thread before is not this operation's
    InPlaceOp* op = InPlaceOp_Begin();
    if (op == nullptr) return DISK_ERR_NOMEM;
    // The image's file is held before anything reads it; a file that is not there is left to the
    // work's open, which reports it.
    int rc = DISK_OK;
    struct stat st;
    if (operation->path != nullptr && operation->path[0] != 0 && stat(operation->path, &st) == 0 &&
        S_ISREG(st.st_mode))
        rc = InPlaceOp_LockFile(op, operation->path, nullptr, operation->readOnly);
    if (rc != DISK_OK) {
        InPlaceOp_End(op);
        return rc;
    }
    RunState state{operation, op, IN_PLACE_NOTE_NONE, std::string()};
    *stage = IN_PLACE_STAGE_WORK;
    rc = caller != nullptr && caller->run != nullptr ? caller->run(RunWork, &state, caller->user)
                                                     : RunWork(&state, nullptr, nullptr);
    g_note = state.note;
    try {
        g_unproven = state.unproven;
    } catch (...) {
        g_unproven.clear();
    }
    if (rc == DISK_OK && operation->commit != nullptr) {
        const int note = g_note;
        std::string unproven;
        try {
            unproven = g_unproven;
        } catch (...) {
        }
        rc = AskAndCommit(operation, caller, op, stage);
        // A note of the work stays unless the commit left one of its own.
        if (g_note == IN_PLACE_NOTE_NONE) g_note = note;
        if (g_unproven.empty()) g_unproven.swap(unproven);
    }
    InPlaceOp_End(op);
    return rc;
}

namespace {

struct CallState {
    int (*call)(InPlaceOp*, void*);
    void* user;
};

int RunCallWork(InPlaceOp* op, void* user, InPlaceProgressFn, void*)
{
    const CallState* state = static_cast<const CallState*>(user);
    return state->call(op, state->user);
}

}  // namespace

int InPlace_RunCall(const char* path, bool readOnly, int (*call)(InPlaceOp*, void*), void* callUser)
{
    if (call == nullptr) return DISK_ERR_ARG;
    CallState state{call, callUser};
    InPlaceJob job{path, readOnly, RunCallWork, nullptr, nullptr, nullptr, &state};
    return InPlace_Run(&job, nullptr);
}
