#include "foundation/in_place_files.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "foundation/refusal.h"
#include "foundation/result_codes.h"

namespace {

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

// Whether `entry` is `name` with one of the suffixes this program's commits and temporary files
// use ("_del", "_TEMP", "_temp"), digits after it allowed.
bool IsSecondNameOf(const std::string& entry, const std::string& name)
{
    if (entry.size() <= name.size() || entry.compare(0, name.size(), name) != 0) return false;
    const std::string rest = entry.substr(name.size());
    for (const char* suffix : {"_del", "_TEMP", "_temp"}) {
        const size_t n = std::strlen(suffix);
        if (rest.compare(0, n, suffix) != 0) continue;
        if (rest.find_first_not_of("0123456789", n) == std::string::npos) return true;
    }
    return false;
}

// The names beside `path` that are second names of its file left by this program (a commit
// killed between its link and its rename, a member linked to its name and killed before its
// temporary name went), seen from either name: "disk.vmdk_del" for "disk.vmdk", and
// "disk.vmdk" for "disk.vmdk_del".
unsigned long OwnSecondNames(const std::string& path, const struct stat& st)
{
    const std::string folder = FolderOf(path), name = NameOf(path);
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return 0;
    unsigned long count = 0;
    while (const struct dirent* entry = readdir(dir)) {
        const std::string other = entry->d_name;
        if (!IsSecondNameOf(other, name) && !IsSecondNameOf(name, other)) continue;
        struct stat os;
        const std::string full = folder == "/" ? "/" + other : folder + "/" + other;
        if (lstat(full.c_str(), &os) == 0 && os.st_dev == st.st_dev && os.st_ino == st.st_ino)
            ++count;
    }
    closedir(dir);
    return count;
}

std::mutex g_reasonMutex;
// Never destroyed: a recorded reason is read after the operation that recorded it.
std::set<std::string>& g_reasons = *new std::set<std::string>;
constexpr size_t kMaxReasons = 4096;
const char kTooManyReasons[] = "In-place operation: a file of the image may not be replaced";

}  // namespace

int InPlace_RecordReason(int code, const char* text)
{
    if (text == nullptr) return Refusal_RecordAs(code, nullptr);
    std::lock_guard<std::mutex> guard(g_reasonMutex);
    try {
        auto found = g_reasons.find(text);
        if (found == g_reasons.end()) {
            if (g_reasons.size() >= kMaxReasons) return Refusal_RecordAs(code, kTooManyReasons);
            found = g_reasons.insert(text).first;
        }
        return Refusal_RecordAs(code, found->c_str());
    } catch (...) {
        return Refusal_RecordAs(code, kTooManyReasons);
    }
}

bool InPlace_RealFile(const char* path, char* out, size_t capacity)
{
    if (path == nullptr || out == nullptr || capacity == 0) return false;
    const char* result = path;
    char resolved[PATH_MAX];
    struct stat st;
    if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode) && realpath(path, resolved) != nullptr)
        result = resolved;
    const size_t length = std::strlen(result);
    if (length >= capacity) return false;
    std::memcpy(out, result, length + 1);
    return true;
}

bool InPlace_LinksElsewhere(const char* path)
{
    if (path == nullptr) return false;
    struct stat st;
    char resolved[PATH_MAX], folder[PATH_MAX];
    if (lstat(path, &st) != 0 || !S_ISLNK(st.st_mode) || realpath(path, resolved) == nullptr)
        return false;
    const std::string linkFolder = FolderOf(path);
    if (realpath(linkFolder.c_str(), folder) == nullptr) return true;
    return FolderOf(resolved) != folder;
}

int InPlace_CheckReplaceable(const char* path)
{
    if (path == nullptr || path[0] == 0) return DISK_OK;
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return DISK_OK;
    const std::string p = path;
    if (st.st_nlink > 1) {
        const unsigned long others = static_cast<unsigned long>(st.st_nlink) - 1;
        if (others > OwnSecondNames(p, st)) {
            const std::string why = "In-place operation: " + p + " has " +
                                    std::to_string(st.st_nlink) +
                                    " hard links; replacing it would leave " +
                                    std::to_string(others) +
                                    (others == 1 ? " other name" : " other names") +
                                    " with the old image";
            return InPlace_RecordReason(DISK_ERR_REFUSED, why.c_str());
        }
    }
    const char* detail = nullptr;
    struct statvfs fs;
    if (statvfs(path, &fs) == 0 && (fs.f_flag & ST_RDONLY) != 0)
        detail = " (its file system is read-only)";
    else if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
        // Root may write any file; a file that grants writing to nobody is still protected.
        detail = " (nobody may write it)";
    else if (access(path, W_OK) != 0 && (errno == EACCES || errno == EPERM || errno == EROFS))
        detail = " (this user may not write it)";
    if (detail == nullptr) return DISK_OK;
    const std::string why = "In-place operation: " + p + " is write-protected" + detail;
    return InPlace_RecordReason(DISK_ERR_REFUSED, why.c_str());
}

void InPlace_KeepMode(int fd, const char* modelPath)
{
    struct stat model, now;
    if (fd < 0 || modelPath == nullptr || stat(modelPath, &model) != 0 || fstat(fd, &now) != 0)
        return;
    // The owner first: a change of owner clears the set-id bits, which the mode then sets again.
    if ((now.st_uid != model.st_uid || now.st_gid != model.st_gid) &&
        fchown(fd, model.st_uid, model.st_gid) != 0) {
        // Not allowed: at least the group, where this user belongs to it.
        if (now.st_gid != model.st_gid && fchown(fd, static_cast<uid_t>(-1), model.st_gid) != 0) {
        }
    }
    if (fchmod(fd, model.st_mode & 07777) != 0) {
        // A file system without modes keeps its own.
    }
}
