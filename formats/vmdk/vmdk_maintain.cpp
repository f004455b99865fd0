// What the VMDK in-place operations share: their helpers (vmdk_maintain_internal.h) and the
// compaction and temporary-file sets with their discard and commit.
#include "formats/vmdk/vmdk_maintain.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "disk/disk_open.h"
#include "disk/disk_source.h"
#include "formats/in_place_image.h"
#include "formats/vmdk/vmdk.h"
#include "formats/vmdk/vmdk_create.h"
#include "formats/vmdk/vmdk_maintain_internal.h"
#include "formats/vmdk/vmdk_sparse.h"
#include "formats/vmdk/vmdk_sparse_internal.h"
#include "foundation/array.h"
#include "foundation/encoding.h"
#include "foundation/format.h"
#include "foundation/in_place.h"
#include "foundation/output_set.h"
#include "foundation/path.h"
#include "foundation/platform.h"
#include "foundation/refusal.h"
#include "foundation/result_codes.h"
#include "foundation/stream.h"
#include "foundation/write_kit.h"
#include "foundation/text_ops.h"

using namespace vmdk_maintain;

namespace vmdk_maintain {

const char* BareName(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

VmdkImage* ImageOf(const DiskHandle* handle)
{
    if (!handle || handle->kind != DISK_KIND_VMDK || !handle->object) return nullptr;
    VmdkImage* image = static_cast<VmdkImage*>(handle->object);
    if (image->extentCount == 0) return nullptr;
    if (image->flat ? image->flatExtents == nullptr : image->sparseExtents == nullptr)
        return nullptr;
    return image;
}

uint64_t TotalOf(const VmdkImage* image) { return Geometry_GetTotalSectors(&image->geometry); }

// A descriptor path given by the caller, or the image's own.
const char* DescriptorPathOf(const VmdkImage* image, const char* given)
{
    const char* p = given ? given : image->path;
    return std::strlen(p) < kNameCapacity ? p : nullptr;
}

// Capacity written into a new header: rounded up to whole 128 sectors for the hardware
// versions "3", "4" and "5".
uint64_t HeaderCapacity(uint64_t sectors, uint32_t hwVersionIndex)
{
    return hwVersionIndex < 3 ? (sectors + 127) / 128 * 128 : sectors;
}

// A header with the writers' fixed layout (redundant set after the descriptor, then the
// primary set, grains from overHead) for any grain size.
int BuildFixedHeader(VmdkSparseHeader* h, uint64_t capacity, uint64_t grainSectors,
                     uint32_t descriptorSectors, bool compressed)
{
    if (grainSectors == 0 || (grainSectors & (grainSectors - 1)) != 0)
        return Refusal_Record("VMDK sparse header: grain size is not a power of two");
    if (grainSectors > VMDK_MAX_GRAIN_SECTORS)
        return Refusal_Record("VMDK sparse header: grain size too large");
    if (descriptorSectors > VMDK_MAX_DESCRIPTOR_SECTORS)
        return Refusal_Record("VMDK sparse header: descriptor size out of range");
    vmdk_sparse::BuildLayoutHeader(h, capacity, capacity, static_cast<uint32_t>(grainSectors),
                                   descriptorSectors, compressed, false);
    return h->overHead <= 0xFFFFFFFFull ? DISK_OK : DISK_ERR_ARG;
}

// A copy of an extent record that describes another output (header, extent sectors, first
// sector); it shares the original's stream and buffers and is freed with Mem_Free only.
VmdkSparseExtent* PrepareExtent(const VmdkSparseExtent* original)
{
    VmdkSparseExtent* copy = static_cast<VmdkSparseExtent*>(Mem_Alloc(sizeof(VmdkSparseExtent)));
    if (copy) std::memcpy(static_cast<void*>(copy), original, sizeof(VmdkSparseExtent));
    return copy;
}

// ---- Edits and descriptor texts ------------------------------------------------------------------

VmdkDescriptorEdits* AllocEdits()
{
    VmdkDescriptorEdits* edits =
        static_cast<VmdkDescriptorEdits*>(Mem_Alloc(sizeof(VmdkDescriptorEdits)));
    if (edits) Vmdk_ClearDescriptorEdits(edits);
    return edits;
}

VmdkDescriptor* AllocDescriptor()
{
    VmdkDescriptor* d = static_cast<VmdkDescriptor*>(Mem_Alloc(sizeof(VmdkDescriptor)));
    if (d) Vmdk_InitDescriptor(d);
    return d;
}

void SetText(VmdkEditText* item, TextView value)
{
    item->set = 1;
    item->remove = 0;
    item->value = value;
}

// Extent edit with a name given in some encoding, kept in UTF-8 in the edit's own storage.
bool SetExtent(VmdkExtentEdit* x, uint32_t sectors, TextView name, TextEncoding encoding,
               bool makeSparse)
{
    TextBuffer b;
    TextBuffer_Init(&b, x->fileNameStorage, 0, sizeof x->fileNameStorage);
    if (!Enc_ConvertAppend(&b, TEXT_ENC_UTF8, name, encoding)) return false;
    TextBuffer_View(&b, &x->fileName);
    x->set = 1;
    x->sectors = sectors;
    x->makeSparse = makeSparse ? 1 : 0;
    return true;
}

TextView OldText(const VmdkImage* image)
{
    return TextView{image->descriptorText.data, image->descriptorText.length};
}

// Rewrites the image's descriptor with the edits (values and names in UTF-8, output in the old
// text's encoding) and checks that the result reads back: valid text within the reader's
// limit that parses, with `extents` extents. DISK_ERR_FORMAT otherwise.
int RewriteChecked(const VmdkImage* image, const VmdkDescriptorEdits* edits, TextBuffer* out,
                   bool embedded, uint32_t extents, VmdkDescriptor* check)
{
    if (!Vmdk_RewriteDescriptorUtf8(OldText(image), image->descriptor.textEncoding, out, edits,
                                    TEXT_ENC_UTF8))
        return Refusal_Record("VMDK descriptor: cannot be rewritten");
    if (out->length > VMDK_MAX_DESCRIPTOR_BYTES)
        return Refusal_Record("VMDK descriptor: text too large");
    uint32_t length = 0;
    const int r = Vmdk_CheckDescriptorText(check, out->data, out->length, embedded, &length);
    if (r != DISK_OK) return r;
    if (length != out->length)
        return Refusal_Record("VMDK descriptor: rewritten text does not read back whole");
    if (check->extentCount != extents)
        return Refusal_Record("VMDK descriptor: rewritten text has another number of extents");
    return DISK_OK;
}

// ---- Files -------------------------------------------------------------------------------------

// Writes bytes into a new file under the temporary name of the output, arming it once created.
int WriteTempFile(InPlaceOp* op, OutputFile* output, const char* finalPath, const uint8_t* bytes,
                  uint32_t length)
{
    int r = Vmdk_FillTempPair(op, output, finalPath, Path_TempSuffix(TEXT_ENC_UTF8));
    if (r != DISK_OK) return r;
    ByteStream* s = nullptr;
    if (!Stream_CreateFile(reinterpret_cast<const char*>(output->entry.tempPath.data), &s))
        return DISK_ERR_CREATE;
    output->armed = true;
    bool ok = length == 0 || Stream_WriteAt(s, 0, length, bytes);
    bool closed = Stream_Close(s);
    return ok && closed ? DISK_OK : DISK_ERR_WRITE;
}

// The directory part of a UTF-8 path joined with a name.
int JoinDir(const char* path, TextView name, char* out)
{
    TextView dir;
    Path_SplitDir(CView(path), &dir, nullptr, TEXT_ENC_UTF8);
    TextBuffer b;
    TextBuffer_Init(&b, out, 0, kNameCapacity);
    return TextBuffer_AppendPair(&b, dir, name) && TextBuffer_TerminateUtf8(&b) ? DISK_OK
                                                                                : DISK_ERR_ARG;
}

// "<stem>-s<nnn>.<ext>" (or without the dot when the path has no extension), of a path's name.
bool NumberedName(const char* path, uint32_t number, TextBuffer* out)
{
    TextView stem, ext;
    Path_SplitStemExtUtf8(CView(path), nullptr, &stem, &ext);
    out->length = 0;
    return ext.length ? Text_Format(out, TEXT_ENC_UTF8, "%t-s%03u.%t", TEXT_ENC_UTF8, stem,
                                    TEXT_ENC_UTF8, number, ext, TEXT_ENC_UTF8)
                      : Text_Format(out, TEXT_ENC_UTF8, "%t-s%03u", TEXT_ENC_UTF8, stem,
                                    TEXT_ENC_UTF8, number);
}

// Whether a file exists at path and is one of the files of the image's chain (InPlaceChainFiles:
// its descriptor and extents, and every file of its parents). Files are told apart by device and inode, so that
// another spelling of a path and links count as the same file. Memory exhaustion counts as a
// match (the caller refuses).
bool IsFileOfChain(const VmdkImage* image, const char* path)
{
    if (!Os_PathExists(path)) return false;
    InPlaceChainFiles files;
    return files.Collect(DISK_KIND_VMDK, image) != DISK_OK ||
           Output_IsFileOf(path, files.paths(), files.count());
}

// Output_CheckBackupName, except that a backup name that is the file itself (what a commit
// killed between its link and its rename leaves) passes: the commit removes it.
int CheckBackupName(const char* path, const char* const* files, uint32_t count)
{
    const TextView suffix = Path_DeleteSuffix(TEXT_ENC_UTF8);
    if (OutputSet_IsCommitTrace(path, suffix)) return DISK_OK;
    return Output_CheckBackupName(path, suffix, files, count);
}

// Refuses (DISK_ERR_ARG) an in-place rewrite whose backup name (a replaced file's name + "_del")
// of the descriptor at `path` or of an extent is a file of the image's chain: keeping the old
// file there would replace that file.
int CheckBackupNames(const VmdkImage* image, const char* path)
{
    InPlaceChainFiles files;
    int r = files.Collect(DISK_KIND_VMDK, image);
    if (r == DISK_OK) r = CheckBackupName(path, files.paths(), files.count());
    for (uint32_t i = 0; r == DISK_OK && i < image->extentCount; ++i)
        r = CheckBackupName(image->flat ? image->flatExtents[i].path : image->sparseExtents[i].path,
                            files.paths(), files.count());
    return r;
}

// Whether two extents of the image lie in one file (told apart by device and inode; a file that
// cannot be examined counts as shared). Such an image cannot get a new file per extent.
bool ExtentsShareAFile(const VmdkImage* image)
{
    const uint32_t n = image->extentCount;
    if (n < 2) return false;
    struct Id {
        dev_t device;
        ino_t inode;
    };
    Id* ids = static_cast<Id*>(Mem_Alloc(n * static_cast<uint32_t>(sizeof(Id))));
    if (!ids) return true;
    bool shared = false;
    for (uint32_t i = 0; i < n && !shared; ++i) {
        struct stat st;
        if (stat(image->flat ? image->flatExtents[i].path : image->sparseExtents[i].path, &st) !=
            0) {
            shared = true;
            break;
        }
        ids[i] = Id{st.st_dev, st.st_ino};
        for (uint32_t j = 0; j < i && !shared; ++j)
            shared = ids[j].device == ids[i].device && ids[j].inode == ids[i].inode;
    }
    Mem_Free(ids);
    return shared;
}

// ---- Committing sets as one ----------------------------------------------------------------------

bool CopyEntry(OutputEntry* to, const OutputEntry* from)
{
    TextView f{from->finalPath.data, from->finalPath.length};
    TextView t{from->tempPath.data, from->tempPath.length};
    return TextBuffer_Set(&to->finalPath, f) && TextBuffer_TerminateUtf8(&to->finalPath) &&
           TextBuffer_Set(&to->tempPath, t) && TextBuffer_TerminateUtf8(&to->tempPath);
}

// Commits copies of the armed outputs and the list entries as one list; the originals are not
// touched, so that the caller can still roll them back.
int CommitAsOne(const OutputFile* first, const OutputFileList* files, const OutputList* entries,
                TextView suffix, uint32_t flags)
{
    uint32_t count = first && first->armed ? 1 : 0;
    if (files)
        for (uint32_t i = 0; i < files->count; ++i) count += files->files[i].armed ? 1 : 0;
    if (entries) count += entries->count;
    if (count == 0) return DISK_OK;
    OutputFileList all;
    OutputFileList_Init(&all);
    if (!OutputFileList_Alloc(&all, count)) return DISK_ERR_NOMEM;
    bool ok = true;
    uint32_t k = 0;
    if (first && first->armed) {
        all.files[k].armed = true;
        ok = CopyEntry(&all.files[k++].entry, &first->entry);
    }
    for (uint32_t i = 0; ok && files && i < files->count; ++i) {
        if (!files->files[i].armed) continue;
        all.files[k].armed = true;
        ok = CopyEntry(&all.files[k++].entry, &files->files[i].entry);
    }
    for (uint32_t i = 0; ok && entries && i < entries->count; ++i) {
        all.files[k].armed = true;
        ok = CopyEntry(&all.files[k++].entry, &entries->entries[i]);
    }
    if (!ok) {
        // Nothing of the copy is armed for real files yet: drop it without touching a file.
        Mem_Free(all.files);
        return DISK_ERR_ARG;
    }
    all.count = k;
    return OutputFileList_Commit(&all, suffix, flags);
}

// ---- Fresh names for changed extent files --------------------------------------------------------

// A fresh name for the extent file at `path` (OutputSet_FreshName): never a file of the image's
// chain nor a name chosen before in this run (kept in `chosen`).
int ChooseFresh(const InPlaceChainFiles& chain, std::vector<std::string>* chosen, const char* path,
                char* out)
{
    std::vector<const char*> avoid(chain.paths(), chain.paths() + chain.count());
    for (const std::string& c : *chosen) avoid.push_back(c.c_str());
    int r = OutputSet_FreshName(path, avoid.data(), static_cast<uint32_t>(avoid.size()), out,
                                kNameCapacity);
    if (r == DISK_OK) chosen->push_back(out);
    return r;
}

// An extent edit that keeps extent i's line but names the file at freshPath: the old name's
// folder part (as the descriptor gives it) with the fresh file name.
bool RenamedExtent(const VmdkImage* image, uint32_t i, const char* freshPath, uint32_t sectors,
                   VmdkExtentEdit* x)
{
    const VmdkDescriptor& d = image->descriptor;
    if (!SetExtent(x, sectors, d.extents[i].fileName, static_cast<TextEncoding>(d.textEncoding),
                   false))
        return false;
    uint32_t keep = x->fileName.length;
    while (keep > 0 && x->fileNameStorage[keep - 1] != '/') --keep;
    TextBuffer b;
    TextBuffer_Init(&b, x->fileNameStorage, keep, sizeof x->fileNameStorage);
    if (!TextBuffer_Append(&b, CView(BareName(freshPath)))) return false;
    TextBuffer_View(&b, &x->fileName);
    return true;
}

// Appends a retired file (final path only) to a list allocated for enough entries.
bool AddRetired(OutputList* list, const char* path)
{
    OutputEntry* e = &list->entries[list->count];
    if (!TextBuffer_Set(&e->finalPath, CView(path)) || !TextBuffer_TerminateUtf8(&e->finalPath))
        return false;
    list->count++;
    return true;
}

// Whether a rewritten descriptor keeps the first `count` extents' types and offsets and their
// sizes, except the extent `resized` (VMDK_MAX_EXTENTS for none).
bool SameExtentLines(const VmdkDescriptor& old, const VmdkDescriptor& now, uint32_t count,
                     uint32_t resized)
{
    for (uint32_t i = 0; i < count; ++i)
        if (now.extents[i].type != old.extents[i].type ||
            now.extents[i].offset != old.extents[i].offset ||
            (i != resized && now.extents[i].sectors != old.extents[i].sectors))
            return false;
    return true;
}

// ---- Writing child and expanded extents -----------------------------------------------------------

// A zero disk of `sectors` sectors: the source of extents without grains.
int OpenZeroDisk(DiskHandle* zero, uint64_t sectors, const DiskGeometry* like)
{
    Disk_Init(zero);
    DiskGeometry g;
    std::memset(&g, 0, sizeof g);
    if (like) g = *like;
    Geometry_SetTotalSectors(&g, sectors);
    g.bytes_per_sector = kSector;
    return Disk_OpenZero(zero, &g);
}

}  // namespace vmdk_maintain


// ---- Sets ----------------------------------------------------------------------------------------

namespace {

// Lists the extent files that a descriptor file (or a one-file image) names, for the commit's
// clean-up of a replaced backup. The file is untrusted: it goes through the reader's checks.
void ListExtentFiles(const char* path, OutputPathSink sink, void* sinkUser, void*)
{
    ByteStream* stream = nullptr;
    if (!Stream_OpenFile(path, true, &stream)) return;
    VmdkDescriptor* d = AllocDescriptor();
    TextBuffer text;
    TextBuffer_InitEmpty(&text);
    int r = d ? Vmdk_ReadDescriptor(stream, d, &text) : DISK_ERR_NOMEM;
    Stream_Close(stream);
    char* joined = r == DISK_OK ? static_cast<char*>(Mem_Alloc(kNameCapacity)) : nullptr;
    for (uint32_t i = 0; joined && i < d->extentCount && i < VMDK_MAX_EXTENTS; ++i) {
        uint8_t storage[kNameCapacity];
        TextBuffer name;
        TextBuffer_Init(&name, storage, 0, sizeof storage);
        if (!Enc_ConvertAppend(&name, TEXT_ENC_UTF8, d->extents[i].fileName,
                               static_cast<TextEncoding>(d->textEncoding)))
            continue;
        TextView view;
        TextBuffer_View(&name, &view);
        if (std::memchr(view.data, 0, view.length) == nullptr &&
            JoinDir(path, view, joined) == DISK_OK)
            sink(joined, sinkUser);
    }
    Mem_Free(joined);
    Mem_Free(text.data);
    Mem_Free(d);
}

const char* PathOf(const TextBuffer& b) { return reinterpret_cast<const char*>(b.data); }

// Commits a descriptor with new extent files under fresh names (OutputSet_Commit). `entries`
// gives the new extents (unarmed outputs are skipped).
int CommitWithMembers(const OutputFile* descriptor, const std::vector<const OutputEntry*>& entries,
                      const OutputList* retired, TextView suffix, uint32_t flags)
{
    std::vector<const char*> finals, temps, old;
    for (const OutputEntry* e : entries) {
        finals.push_back(PathOf(e->finalPath));
        temps.push_back(PathOf(e->tempPath));
    }
    for (uint32_t i = 0; i < retired->count; ++i)
        old.push_back(PathOf(retired->entries[i].finalPath));
    OutputSetFiles files;
    std::memset(&files, 0, sizeof files);
    files.descriptorFinal = PathOf(descriptor->entry.finalPath);
    files.descriptorTemp = PathOf(descriptor->entry.tempPath);
    files.memberFinals = finals.data();
    files.memberTemps = temps.data();
    files.memberCount = static_cast<uint32_t>(finals.size());
    files.retired = old.data();
    files.retiredCount = static_cast<uint32_t>(old.size());
    files.lister = ListExtentFiles;
    return OutputSet_Commit(&files, suffix, flags);
}

// Whether the set switches a new descriptor (or one-file image) in, over new or retired extent
// files or none: the commit then also clears away the extent files of a backup it replaces.
bool HasMembers(const OutputFile& descriptor, uint32_t, const OutputList&)
{
    return descriptor.armed && descriptor.entry.tempPath.length != 0;
}

}  // namespace

void Vmdk_ListExtentFiles(const char* path, void (*sink)(const char* path, void* sinkUser),
                          void* sinkUser)
{
    if (path != nullptr && sink != nullptr) ListExtentFiles(path, sink, sinkUser, nullptr);
}

void Vmdk_InitCompactSet(VmdkCompactSet* set)
{
    OutputFile_Init(&set->descriptor);
    OutputList_Init(&set->extents);
    OutputList_Init(&set->retired);
}

void Vmdk_InitTempFileSet(VmdkTempFileSet* set)
{
    OutputFile_Init(&set->descriptor);
    OutputFileList_Init(&set->extents);
    OutputList_Init(&set->retired);
}

int Vmdk_DiscardCompact(VmdkCompactSet* set)
{
    int r = OutputFile_Rollback(&set->descriptor);
    int s = OutputList_Rollback(&set->extents);
    OutputList_Rollback(&set->retired);  // final paths only: nothing to remove
    return r != DISK_OK ? r : s;
}

int Vmdk_DiscardTempFileSet(VmdkTempFileSet* set)
{
    int r = OutputFile_Rollback(&set->descriptor);
    int s = OutputFileList_Rollback(&set->extents);
    OutputList_Rollback(&set->retired);
    return r != DISK_OK ? r : s;
}

int Vmdk_CommitCompact(VmdkCompactSet* set, TextView suffix, uint32_t flags)
{
    int r;
    if (HasMembers(set->descriptor, set->extents.count, set->retired)) {
        std::vector<const OutputEntry*> entries;
        for (uint32_t i = 0; i < set->extents.count; ++i)
            entries.push_back(&set->extents.entries[i]);
        r = CommitWithMembers(&set->descriptor, entries, &set->retired, suffix, flags);
    } else {
        r = CommitAsOne(&set->descriptor, nullptr, &set->extents, suffix, flags);
    }
    if (r != DISK_OK) {
        Vmdk_DiscardCompact(set);
        return r;
    }
    set->descriptor.armed = false;
    Mem_Free(set->extents.entries);
    OutputList_Init(&set->extents);
    Mem_Free(set->retired.entries);
    OutputList_Init(&set->retired);
    return DISK_OK;
}

int Vmdk_CommitTempFileSet(VmdkTempFileSet* set, TextView suffix, uint32_t flags)
{
    int r;
    // Extent files under names that no file has (rewrite, expansion) take them before the
    // descriptor switches; a set that replaces files under their names (a child written over an
    // older one) is swapped entry by entry.
    uint32_t armed = 0;
    bool fresh = true;
    for (uint32_t i = 0; i < set->extents.count; ++i) {
        if (!set->extents.files[i].armed) continue;
        ++armed;
        fresh = fresh && !Os_PathExists(PathOf(set->extents.files[i].entry.finalPath));
    }
    if (fresh && HasMembers(set->descriptor, armed, set->retired)) {
        std::vector<const OutputEntry*> entries;
        for (uint32_t i = 0; i < set->extents.count; ++i)
            if (set->extents.files[i].armed) entries.push_back(&set->extents.files[i].entry);
        r = CommitWithMembers(&set->descriptor, entries, &set->retired, suffix, flags);
    } else {
        r = CommitAsOne(&set->descriptor, &set->extents, nullptr, suffix, flags);
    }
    if (r != DISK_OK) {
        Vmdk_DiscardTempFileSet(set);
        return r;
    }
    set->descriptor.armed = false;
    Mem_Free(set->extents.files);
    OutputFileList_Init(&set->extents);
    Mem_Free(set->retired.entries);
    OutputList_Init(&set->retired);
    return DISK_OK;
}
