#include "foundation/output_set.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/in_place.h"
#include "foundation/platform.h"
#include "foundation/result_codes.h"

namespace {

bool NameTaken(const char* path)
{
    struct stat st;
    return lstat(path, &st) == 0 || errno != ENOENT;
}

bool SameFile(const char* a, const char* b)
{
    struct stat sa, sb;
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// Flushes a file or directory to stable storage; a file system that cannot sync counts as done.
// A file an in-place operation made is synced through the descriptor it keeps.
bool SyncPath(const char* path)
{
    const int made = InPlace_MadeDescriptor(path);
    if (made >= 0) return fsync(made) == 0 || errno == EINVAL || errno == EROFS;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = fsync(fd) == 0 || errno == EINVAL || errno == EROFS;
    close(fd);
    return ok;
}

std::string DirectoryOf(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr) return ".";
    if (slash == path) return "/";
    return std::string(path, static_cast<size_t>(slash - path));
}

// The directory part with its separator ("" for a bare name).
std::string DirectoryPrefix(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash == nullptr ? std::string()
                            : std::string(path, static_cast<size_t>(slash - path) + 1);
}

bool NoHardLinksHere(int error)
{
    return error == EPERM || error == EOPNOTSUPP || error == ENOTSUP || error == EXDEV ||
           error == EMLINK || error == ENOSYS;
}

bool Fits(const char* path)
{
    return path != nullptr && path[0] != 0 && std::strlen(path) < OUTPUT_PATH_CAPACITY;
}

// Where a member went on its way to its fresh name.
enum : uint8_t { kNotPlaced = 0, kLinked = 1, kRenamed = 2 };

// Takes the members back out of their fresh names: a linked member loses its second name, a
// renamed one goes back to its temporary name, marked again as a temporary file; then the
// records of the fresh names go.
void Unplace(const OutputSetFiles* f, const std::vector<uint8_t>& placed)
{
    for (uint32_t i = static_cast<uint32_t>(placed.size()); i-- > 0;) {
        if (placed[i] == kLinked) {
            Os_RemoveFile(f->memberFinals[i]);
        } else if (placed[i] == kRenamed) {
            InPlace_MarkDescriptor(InPlace_MadeDescriptor(f->memberTemps[i]));
            Os_RenameFile(f->memberFinals[i], f->memberTemps[i]);
        }
    }
    for (uint32_t i = 0; i < placed.size(); ++i)
        if (placed[i] != kNotPlaced) SyncPath(DirectoryOf(f->memberFinals[i]).c_str());
    for (uint32_t i = 0; i < f->memberCount; ++i) InPlace_UnregisterName(f->memberFinals[i]);
}

// Files in use, by name and (those that exist) by device and inode, each looked at once: a
// path is one of them as Output_IsFileOf tells, without a stat per file and question.
class FileSet {
public:
    explicit FileSet(const std::vector<const char*>& files)
    {
        for (const char* file : files) {
            if (file == nullptr || file[0] == 0) continue;
            names_.insert(file);
            struct stat st;
            if (stat(file, &st) == 0) ids_.insert(std::make_pair(st.st_dev, st.st_ino));
        }
    }
    bool Holds(const char* path) const
    {
        if (names_.count(path) != 0) return true;
        struct stat st;
        return stat(path, &st) == 0 && ids_.count(std::make_pair(st.st_dev, st.st_ino)) != 0;
    }

private:
    std::set<std::string> names_;
    std::set<std::pair<dev_t, ino_t>> ids_;
};

// Files a commit syncs or removes at once: each of these calls mostly waits for the file
// system, and the waits of calls made together overlap (one journal commit serves many syncs).
const uint32_t kFilesAtOnce = 8;

// Calls work(i) for every i below `count`, on up to kFilesAtOnce threads (the caller's among
// them), and answers whether every call answered true; after a false answer no further call
// starts. Every call has returned when this returns.
template <typename Work>
bool ForEachFileAtOnce(uint32_t count, Work work)
{
    std::atomic<uint32_t> next{0};
    std::atomic<bool> ok{true};
    auto loop = [&]() {
        for (uint32_t i; ok.load() && (i = next++) < count;)
            if (!work(i)) ok = false;
    };
    std::vector<std::thread> threads;
    const uint32_t wanted = count < kFilesAtOnce ? count : kFilesAtOnce;
    for (uint32_t t = 1; t < wanted; ++t) {
        try {
            threads.emplace_back(loop);
        } catch (...) {
            break;  // no more threads to be had: those started do the work
        }
    }
    loop();
    for (std::thread& t : threads) t.join();
    return ok.load();
}

void CollectPath(const char* path, void* user)
{
    if (path != nullptr && path[0] != 0 && std::strlen(path) < OUTPUT_PATH_CAPACITY)
        static_cast<std::vector<std::string>*>(user)->push_back(path);
}

// Lists the members that every descriptor in the folder names (each regular file read by the
// lister; files it cannot read as a descriptor name nothing).
void ListFolderMembers(const std::string& folder, const OutputSetFiles* f,
                       std::vector<std::string>* named)
{
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return;
    std::vector<std::string> files;
    while (const struct dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = folder == "/" ? "/" + name : folder + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) files.push_back(path);
    }
    closedir(dir);
    for (const std::string& path : files) f->lister(path.c_str(), CollectPath, named, f->listerUser);
}

}  // namespace

int OutputSet_FreshName(const char* path, const char* const* avoid, uint32_t avoidCount, char* out,
                        uint32_t capacity)
{
    if (path == nullptr || path[0] == 0 || out == nullptr || capacity == 0) return DISK_ERR_ARG;
    const std::string dir = DirectoryPrefix(path);
    const std::string name = path + dir.size();
    if (name.empty()) return DISK_ERR_ARG;
    // The extension: from the last dot of the name, unless the name begins with it.
    const size_t dot = name.rfind('.');
    const size_t stemEnd = dot == std::string::npos || dot == 0 ? name.size() : dot;
    std::string stem = name.substr(0, stemEnd);
    const std::string ext = name.substr(stemEnd);
    // A fresh name of an earlier run goes back to the name it came from.
    const size_t tilde = stem.rfind('~');
    if (tilde != std::string::npos && tilde > 0 && tilde + 1 < stem.size() &&
        stem.find_first_not_of("0123456789", tilde + 1) == std::string::npos)
        stem.erase(tilde);
    for (uint32_t number = 0; number < OUTPUT_NAME_TRIES; ++number) {
        std::string candidate = dir + stem;
        if (number != 0) candidate += "~" + std::to_string(number);
        candidate += ext;
        if (candidate.size() >= capacity || candidate.size() >= OUTPUT_PATH_CAPACITY)
            return DISK_ERR_ARG;
        if (NameTaken(candidate.c_str()) || Output_IsFileOf(candidate.c_str(), avoid, avoidCount))
            continue;
        std::memcpy(out, candidate.c_str(), candidate.size() + 1);
        return DISK_OK;
    }
    return DISK_ERR_CREATE;
}

bool OutputSet_IsCommitTrace(const char* path, TextView suffix)
{
    if (path == nullptr || path[0] == 0 || (suffix.length != 0 && suffix.data == nullptr))
        return false;
    std::string kept = path;
    kept.append(reinterpret_cast<const char*>(suffix.data), suffix.length);
    return kept.size() < OUTPUT_PATH_CAPACITY && kept.find('\0') == std::string::npos &&
           NameTaken(kept.c_str()) && SameFile(kept.c_str(), path);
}

namespace {

// The commit's names: every one must fit before anything is touched. DISK_OK with the kept name
// of the descriptor in *kept, or DISK_ERR_ARG.
int CheckNames(const OutputSetFiles* f, TextView suffix, bool hasNew, std::string* kept)
{
    if (f == nullptr || !Fits(f->descriptorFinal)) return DISK_ERR_ARG;
    if (!hasNew && f->memberCount != 0) return DISK_ERR_ARG;
    if (hasNew && !Fits(f->descriptorTemp)) return DISK_ERR_ARG;
    for (uint32_t i = 0; i < f->memberCount; ++i)
        if (!Fits(f->memberFinals[i]) || !Fits(f->memberTemps[i])) return DISK_ERR_ARG;
    if (suffix.length != 0 &&
        (suffix.data == nullptr || std::memchr(suffix.data, 0, suffix.length) != nullptr))
        return DISK_ERR_ARG;
    *kept = f->descriptorFinal;
    kept->append(reinterpret_cast<const char*>(suffix.data), suffix.length);
    if (kept->size() >= OUTPUT_PATH_CAPACITY) return DISK_ERR_ARG;
    return DISK_OK;
}

// The file under the kept name, before anything is placed: a trace of a killed commit goes; a
// backup there is refused unless the flags allow replacing it; the members of a backup about to
// be replaced are read (*oldBackup) while it is still there, with the members the new descriptor
// names (*newMembers), every one of which stays.
int ReadKeptName(const OutputSetFiles* f, const std::string& kept, uint32_t flags,
                 std::vector<std::string>* oldBackup, std::vector<std::string>* newMembers)
{
    // A kept name that is the descriptor itself is what a commit killed between its link and its
    // rename leaves: no backup.
    if (NameTaken(kept.c_str()) && SameFile(kept.c_str(), f->descriptorFinal) &&
        !Os_RemoveFile(kept.c_str()))
        return DISK_ERR_CREATE;
    const bool removeReplaced = (flags & OUTPUT_COMMIT_REMOVE_REPLACED) != 0;
    const bool replaceBackup = (flags & OUTPUT_COMMIT_REPLACE_BACKUP) != 0;
    const bool keptTaken = NameTaken(kept.c_str());
    if (keptTaken && !removeReplaced && !replaceBackup) return DISK_ERR_BACKUP_EXISTS;
    // Every file the new descriptor names stays, those it keeps unchanged too: when it cannot be
    // listed, nothing of the old backup goes.
    // A kept name that is a symbolic link is replaced as the link itself: the files it leads to
    // are some image's own, never this backup's to remove.
    struct stat keptStat;
    const bool keptIsFile =
        keptTaken && lstat(kept.c_str(), &keptStat) == 0 && S_ISREG(keptStat.st_mode);
    if (keptIsFile && !removeReplaced && f->lister != nullptr) {
        f->lister(f->descriptorTemp, CollectPath, newMembers, f->listerUser);
        if (!newMembers->empty()) f->lister(kept.c_str(), CollectPath, oldBackup, f->listerUser);
    }
    return DISK_OK;
}

// Gives every new member its fresh name (*placed: where each went). A member never replaces a
// file, and a temporary file an in-place operation made goes in only while its name still holds
// it. DISK_OK, or DISK_ERR_CREATE with every member taken out again.
int PlaceMembers(const OutputSetFiles* f, std::vector<uint8_t>* placed)
{
    for (uint32_t i = 0; i < f->memberCount; ++i)
        if (InPlace_MadeFileAt(f->memberTemps[i], nullptr) &&
            !InPlace_MadeFileHolds(f->memberTemps[i]))
            return DISK_ERR_CREATE;
    // Every new member reaches stable storage before it takes a name the descriptor uses (once
    // each, all together).
    if (!ForEachFileAtOnce(f->memberCount, [f](uint32_t i) { return SyncPath(f->memberTemps[i]); }))
        return DISK_ERR_CREATE;

    // Each fresh name is registered first (a record beside it), so that a member a killed run
    // placed is known as this program's until the switch, mark or no mark.
    for (uint32_t i = 0; i < f->memberCount; ++i) InPlace_RegisterName(f->memberFinals[i], true);
    placed->assign(f->memberCount, kNotPlaced);
    for (uint32_t i = 0; i < f->memberCount; ++i) {
        const char* final = f->memberFinals[i];
        bool ok = false;
        if (!NameTaken(final)) {
            if (link(f->memberTemps[i], final) == 0) {
                // The temporary name goes at once: the member has one name, its fresh one.
                (*placed)[i] = Os_RemoveFile(f->memberTemps[i]) ? kRenamed : kLinked;
                ok = true;
            } else if (NoHardLinksHere(errno) && !NameTaken(final) &&
                       Os_RenameFile(f->memberTemps[i], final)) {
                (*placed)[i] = kRenamed;
                ok = true;
            }
        }
        if (!ok) {
            Unplace(f, *placed);
            return DISK_ERR_CREATE;
        }
    }
    std::string lastDir;
    for (uint32_t i = 0; i < f->memberCount; ++i) {
        std::string dir = DirectoryOf(f->memberFinals[i]);
        if (dir != lastDir) SyncPath(dir.c_str());
        lastDir = dir;
    }
    // The members lose the mark of temporary files before the descriptor names them, so that a
    // member of the new image is never taken for a leftover; their records prove them this
    // program's until the switch.
    for (uint32_t i = 0; i < f->memberCount; ++i)
        InPlace_UnmarkDescriptor(InPlace_MadeDescriptor(f->memberTemps[i]));
    return DISK_OK;
}

// The switch: one link-then-rename of the descriptor. DISK_OK once the new descriptor holds the
// final name; otherwise the members are taken out again and the failure answered.
int SwitchDescriptor(const OutputSetFiles* f, TextView suffix, uint32_t flags,
                     const std::vector<uint8_t>& placed)
{
    struct stat fresh;
    if (stat(f->descriptorTemp, &fresh) != 0) {
        Unplace(f, placed);
        return DISK_ERR_CREATE;
    }
    OutputEntry entry;
    OutputEntry_Init(&entry);
    TextView finalView, tempView;
    Text_FromCStringUtf8(&finalView, f->descriptorFinal);
    Text_FromCStringUtf8(&tempView, f->descriptorTemp);
    if (!TextBuffer_Set(&entry.finalPath, finalView) ||
        !TextBuffer_TerminateUtf8(&entry.finalPath) || !TextBuffer_Set(&entry.tempPath, tempView) ||
        !TextBuffer_TerminateUtf8(&entry.tempPath)) {
        Unplace(f, placed);
        return DISK_ERR_ARG;
    }
    const int rc = OutputEntry_Commit(
        &entry, suffix, flags & (OUTPUT_COMMIT_REMOVE_REPLACED | OUTPUT_COMMIT_REPLACE_BACKUP));
    struct stat now;
    const bool switched = stat(f->descriptorFinal, &now) == 0 && now.st_dev == fresh.st_dev &&
                          now.st_ino == fresh.st_ino;
    if (!switched) {
        Unplace(f, placed);
        return rc != DISK_OK ? rc : DISK_ERR_CREATE;
    }
    return DISK_OK;
}

// After the switch: the members are the image's, and what the new image no longer uses goes
// (the retired members with OUTPUT_COMMIT_REMOVE_REPLACED, else the members of a replaced
// backup that nothing in use names). Only clean-up, which cannot undo the success.
void RemoveUnused(const OutputSetFiles* f, const std::string& kept, bool removeReplaced,
                  const std::vector<uint8_t>& placed, const std::vector<std::string>& oldBackup,
                  const std::vector<std::string>& newMembers)
{
    for (uint32_t i = 0; i < f->memberCount; ++i) {
        if (placed[i] == kLinked) Os_RemoveFile(f->memberTemps[i]);
        // The member is the image's now: its temporary file's record (descriptor, locks, mark)
        // ends, and the record of its fresh name goes.
        Output_ReleaseCommittedTemp(f->memberTemps[i]);
        InPlace_UnregisterName(f->memberFinals[i]);
    }
    std::vector<const char*> used;
    used.push_back(f->descriptorFinal);
    used.push_back(kept.c_str());
    for (uint32_t i = 0; i < f->memberCount; ++i) used.push_back(f->memberFinals[i]);
    for (uint32_t i = 0; i < f->keepCount; ++i) used.push_back(f->keep[i]);
    for (const std::string& member : newMembers) used.push_back(member.c_str());
    // Only plain files that nothing in use is go; those named by a replaced backup only from the
    // descriptor's own folder.
    const std::string folder = DirectoryPrefix(f->descriptorFinal);
    auto removable = [&](const char* path, const FileSet& inUse, bool folderOnly) {
        struct stat st;
        if (lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
        if (folderOnly && (std::strncmp(path, folder.c_str(), folder.size()) != 0 ||
                           std::strchr(path + folder.size(), '/') != nullptr))
            return false;
        return !inUse.Holds(path);
    };
    if (removeReplaced) {
        const FileSet inUse(used);
        std::vector<const char*> gone;
        for (uint32_t i = 0; i < f->retiredCount; ++i)
            if (f->retired[i] != nullptr && removable(f->retired[i], inUse, false))
                gone.push_back(f->retired[i]);
        ForEachFileAtOnce(static_cast<uint32_t>(gone.size()), [&gone](uint32_t i) {
            Os_RemoveFile(gone[i]);
            return true;
        });
    } else {
        // The new backup's members stay with it, and so does every file that a descriptor now in
        // the folder names (the image's, its backup's, another image's).
        for (uint32_t i = 0; i < f->retiredCount; ++i)
            if (f->retired[i] != nullptr) used.push_back(f->retired[i]);
        std::vector<std::string> named;
        if (!oldBackup.empty()) ListFolderMembers(DirectoryOf(f->descriptorFinal), f, &named);
        for (const std::string& member : named) used.push_back(member.c_str());
        const FileSet inUse(used);
        for (const std::string& member : oldBackup)
            if (removable(member.c_str(), inUse, true)) Os_RemoveFile(member.c_str());
    }
    SyncPath(DirectoryOf(f->descriptorFinal).c_str());
}

}  // namespace

int OutputSet_Commit(const OutputSetFiles* f, TextView suffix, uint32_t flags)
{
    const bool hasNew = f != nullptr && f->descriptorTemp != nullptr && f->descriptorTemp[0] != 0;
    std::string kept;
    int rc = CheckNames(f, suffix, hasNew, &kept);
    if (rc != DISK_OK || !hasNew) return rc;
    std::vector<std::string> oldBackup, newMembers;
    rc = ReadKeptName(f, kept, flags, &oldBackup, &newMembers);
    if (rc != DISK_OK) return rc;
    std::vector<uint8_t> placed;
    rc = PlaceMembers(f, &placed);
    if (rc == DISK_OK) rc = SwitchDescriptor(f, suffix, flags, placed);
    if (rc != DISK_OK) return rc;
    // The new image is in place: from here on only clean-up.
    RemoveUnused(f, kept, (flags & OUTPUT_COMMIT_REMOVE_REPLACED) != 0, placed, oldBackup,
                 newMembers);
    return DISK_OK;
}
