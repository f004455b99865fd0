#include "formats/in_place_image.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "disk/format_registry.h"
#include "disk/parent_chain.h"
#include "foundation/in_place.h"
#include "foundation/in_place_files.h"
#include "foundation/platform.h"
#include "foundation/refusal.h"
#include "foundation/result_codes.h"
#include "foundation/stream.h"

namespace {

// Levels followed at most: a parent may sit behind a view of its own, so two per parent that the
// parent-chain guard lets a chain hold.
constexpr int kMaxDepth = 2 * DISK_MAX_PARENT_DEPTH + 2;

struct ImageFile {
    std::string path;
    bool known;  // the image holds (or read) it through a descriptor of identity `key`
    InPlaceFileKey key;
    bool own;  // a file of the image itself, not of a parent
};

struct Files {
    std::vector<ImageFile> list;
    bool tooDeep = false;
    // The first file named for the image the walk starts from, empty paths included.
    bool partsNamed = false;
    std::string partsPath;
};

void AddStream(Files* files, const char* path, const ByteStream* stream, bool own)
{
    if (path == nullptr || path[0] == 0) return;
    ImageFile f;
    f.path = path;
    f.known = stream != nullptr && Stream_FileIdentity(stream, &f.key.dev, &f.key.ino);
    f.own = own;
    files->list.push_back(f);
}

void AddKnown(Files* files, const char* path, bool known, uint64_t dev, uint64_t ino, bool own)
{
    if (path == nullptr || path[0] == 0) return;
    ImageFile f;
    f.path = path;
    f.known = known;
    f.key = InPlaceFileKey{dev, ino};
    f.own = own;
    files->list.push_back(f);
}

void Collect(Files* files, DiskKind kind, const void* object, bool own, int depth);

// Takes the files and parents a row names for one image of the walk.
class Listing final : public DiskFileSink {
public:
    Listing(Files* files, bool own, int depth) : files_(files), own_(own), depth_(depth) {}

    void File(const char* path, const ByteStream* stream) override
    {
        First(path);
        AddStream(files_, path, stream, own_);
    }
    void ReadFile(const char* path, bool known, uint64_t device, uint64_t inode) override
    {
        First(path);
        AddKnown(files_, path, known, device, inode, own_);
    }
    void Parent(DiskKind kind, const void* object) override
    {
        Collect(files_, kind, object, false, depth_ + 1);
    }

private:
    // The first file named for the image the walk starts from holds the parts of it that are
    // rewritten in place.
    void First(const char* path)
    {
        if (depth_ == 0 && !files_->partsNamed) {
            files_->partsNamed = true;
            files_->partsPath = path != nullptr ? path : "";
        }
    }

    Files* files_;
    bool own_;
    int depth_;
};

void Collect(Files* files, DiskKind kind, const void* object, bool own, int depth)
{
    if (object == nullptr) return;
    if (depth > kMaxDepth) {
        files->tooDeep = true;
        return;
    }
    Listing listing(files, own, depth);
    DiskFiles_List(kind, object, &listing);
}

// A read-only stream over a descriptor of its own, read with pread: the checks below read the
// image's file afresh (not through the open image's buffered streams) and write nothing.
bool FreshReadAt(void* impl, uint64_t offset, uint32_t length, void* buffer)
{
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(impl));
    uint8_t* to = static_cast<uint8_t*>(buffer);
    while (length > 0) {
        const ssize_t n = pread(fd, to, length, static_cast<off_t>(offset));
        if (n <= 0) return false;
        to += n;
        offset += static_cast<uint64_t>(n);
        length -= static_cast<uint32_t>(n);
    }
    return true;
}
bool FreshWriteAt(void*, uint64_t, uint32_t, const void*) { return false; }
bool FreshClose(void* impl)
{
    close(static_cast<int>(reinterpret_cast<intptr_t>(impl)));
    return true;
}
bool FreshGetSize(void* impl, uint64_t* size)
{
    struct stat st;
    if (fstat(static_cast<int>(reinterpret_cast<intptr_t>(impl)), &st) != 0) return false;
    *size = static_cast<uint64_t>(st.st_size);
    return true;
}
const ByteStreamOps kFreshOps = {FreshReadAt, FreshWriteAt, FreshClose, FreshGetSize, nullptr};

// The parts of an image that another operation rewrites in place, without a new file (its row
// tells which and reads them). Under the lock they must read as the open image read them;
// DISK_ERR_IN_USE with kInPlaceChangedReason otherwise.
int CheckInPlaceParts(DiskKind kind, const void* object, const Files& files)
{
    const DiskFormatRow* row = object != nullptr ? DiskRegistry_Row(kind) : nullptr;
    if (row == nullptr || row->sameParts == nullptr) return DISK_OK;
    const char* path = files.partsPath.c_str();
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return InPlace_RecordInUse(kInPlaceChangedReason, path);
    ByteStream stream = {reinterpret_cast<void*>(static_cast<intptr_t>(fd)), &kFreshOps, false,
                         0, 0, 0};
    bool same = false;
    const int r = row->sameParts(object, &stream, &same);
    close(fd);
    if (r != DISK_OK) return r;
    return same ? DISK_OK : InPlace_RecordInUse(kInPlaceChangedReason, path);
}

// The files a descriptor in the image's folder names, whatever its format (a VMDK descriptor
// under any name, its backups included, or a bundle's descriptor): each row reads it as one of
// its kind. The reasons the readers record for files that are none are not the operation's: the
// recorded reason stays as it was.
void ListNamedFiles(const char* path, InPlacePathSink sink, void* sinkUser)
{
    const char* reason = Refusal_Get();
    uint32_t count = 0;
    const DiskFormatRow* const* rows = DiskFormatRows_List(&count);
    for (uint32_t i = 0; i < count; ++i)
        if (rows[i] != nullptr && rows[i]->namedFiles != nullptr)
            rows[i]->namedFiles(path, sink, sinkUser);
    if (Refusal_Get() != reason) {
        if (reason == nullptr)
            Refusal_Clear();
        else
            Refusal_Record(reason);
    }
}

// The image's own files as the operation finds them once it holds them: none with other hard
// links, none write-protected, and no descriptor of an image of several files reached through a
// link from another folder (its members are found beside the link, its backup would be kept
// beside the target, naming files that are not its own there).
int CheckOwnFiles(const Files& files)
{
    // A one-file image names its file twice (as descriptor and as extent).
    uint32_t own = 0;
    const ImageFile* firstOwn = nullptr;
    for (const ImageFile& f : files.list) {
        if (!f.own) continue;
        if (firstOwn == nullptr) firstOwn = &f;
        if (f.path != firstOwn->path) ++own;
    }
    ++own;
    bool first = true;
    for (const ImageFile& f : files.list) {
        if (!f.own) continue;
        if (first && own > 1 && InPlace_LinksElsewhere(f.path.c_str())) {
            const std::string why = "In-place operation: " + f.path +
                                    " is a symbolic link to a file in another folder, while the "
                                    "files it names lie beside the link";
            return InPlace_RecordReason(DISK_ERR_REFUSED, why.c_str());
        }
        first = false;
        const int rc = InPlace_CheckReplaceable(f.path.c_str());
        if (rc != DISK_OK) return rc;
    }
    return DISK_OK;
}

// Locks the image's own files (exclusively, or shared when `readOnly`: the operation only reads
// the image) and its parents' (shared: only read). An image the operation changes must be one
// it may replace (CheckOwnFiles).
int LockFiles(InPlaceOp* op, const Files& files, bool readOnly)
{
    if (files.tooDeep) return DISK_ERR_ARG;
    // The image's own files first, then the parents'.
    for (int pass = 0; pass < 2; ++pass) {
        for (const ImageFile& f : files.list) {
            if (f.own != (pass == 0)) continue;
            const int rc = InPlaceOp_LockFile(op, f.path.c_str(), f.known ? &f.key : nullptr,
                                              readOnly || !f.own);
            if (rc != DISK_OK) return rc;
        }
    }
    if (readOnly) return DISK_OK;
    std::vector<const char*> own, others;
    for (const ImageFile& f : files.list) (f.own ? own : others).push_back(f.path.c_str());
    InPlaceOp_ClearLeftovers(op, own.data(), static_cast<uint32_t>(own.size()), others.data(),
                             static_cast<uint32_t>(others.size()), ListNamedFiles);
    return readOnly ? DISK_OK : CheckOwnFiles(files);
}

}  // namespace

namespace {

int LockObject(InPlaceOp* op, DiskKind kind, const void* object, bool readOnly)
{
    if (op == nullptr) return DISK_ERR_ARG;
    Files files;
    try {
        Collect(&files, kind, object, true, 0);
    } catch (...) {
        return DISK_ERR_NOMEM;
    }
    int rc = LockFiles(op, files, readOnly);
    if (rc == DISK_OK) rc = CheckInPlaceParts(kind, object, files);
    if (rc == DISK_OK) InPlace_ImageLocked();
    return rc;
}

}  // namespace

int InPlace_LockObject(InPlaceOp* op, DiskKind kind, const void* object)
{
    return LockObject(op, kind, object, false);
}

int InPlace_LockDisk(InPlaceOp* op, const DiskHandle* handle)
{
    if (op == nullptr) return DISK_ERR_ARG;
    if (handle == nullptr) return DISK_OK;
    return LockObject(op, handle->kind, handle->object, false);
}

int InPlace_LockDiskShared(InPlaceOp* op, const DiskHandle* handle)
{
    if (op == nullptr) return DISK_ERR_ARG;
    if (handle == nullptr) return DISK_OK;
    return LockObject(op, handle->kind, handle->object, true);
}

int InPlace_LockReplaced(InPlaceOp* op, const char* path)
{
    if (op == nullptr) return DISK_ERR_ARG;
    if (path == nullptr || path[0] == 0) return DISK_OK;
    struct stat st;
    const int rc = lstat(path, &st) == 0 ? InPlaceOp_LockFile(op, path, nullptr) : DISK_OK;
    // What killed runs that made or replaced a file of that name left beside it goes as well
    // (a killed creation leaves its temporary file where no file is yet).
    if (rc == DISK_OK) InPlaceOp_ClearLeftovers(op, &path, 1, nullptr, 0, ListNamedFiles);
    if (rc == DISK_OK) InPlace_ImageLocked();
    return rc;
}

namespace {

// The files of an open image and of its parents; false when out of memory.
bool CollectOpen(const DiskHandle* handle, Files* files)
{
    try {
        if (handle != nullptr && handle->object != nullptr)
            Collect(files, handle->kind, handle->object, true, 0);
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

int InPlace_CheckOpenFiles(const DiskHandle* handle)
{
    Files files;
    if (!CollectOpen(handle, &files)) return DISK_ERR_NOMEM;
    for (const ImageFile& f : files.list) {
        if (!f.known) continue;
        struct stat st;
        if (stat(f.path.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_dev) != f.key.dev ||
            static_cast<uint64_t>(st.st_ino) != f.key.ino)
            return InPlace_RecordInUse(kInPlaceChangedReason, f.path.c_str());
    }
    return DISK_OK;
}

bool InPlace_WrittenElsewhere(const DiskHandle* handle)
{
    Files files;
    if (!CollectOpen(handle, &files)) return false;
    for (const ImageFile& f : files.list)
        if (InPlace_OtherPrograms(f.path.c_str()) == IN_PLACE_OTHERS_WRITE) return true;
    return false;
}

int InPlaceChainFiles::Collect(const DiskHandle* handle)
{
    if (handle == nullptr) return Collect(DISK_KIND_NONE, nullptr);
    return Collect(handle->kind, handle->object);
}

int InPlaceChainFiles::Collect(DiskKind kind, const void* object)
{
    names_.clear();
    pointers_.clear();
    try {
        Files files;
        ::Collect(&files, kind, object, true, 0);
        if (files.tooDeep) return DISK_ERR_ARG;
        names_.reserve(files.list.size());
        for (ImageFile& f : files.list) names_.push_back(std::move(f.path));
        pointers_.reserve(names_.size());
        for (const std::string& n : names_) pointers_.push_back(n.c_str());
    } catch (...) {
        names_.clear();
        pointers_.clear();
        return DISK_ERR_NOMEM;
    }
    return DISK_OK;
}
