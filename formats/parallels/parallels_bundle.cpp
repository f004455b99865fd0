// Parallels bundles: the descriptor, snapshot chains, opening and reading. The writer and the
// compaction are in parallels_bundle_writer.cpp and parallels_bundle_compact.cpp.
#include "formats/parallels/parallels_bundle.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "disk/builtin_disks.h"
#include "disk/disk_open.h"
#include "formats/in_place_image.h"
#include "formats/parallels/parallels_bundle_internal.h"
#include "foundation/output_set.h"
#include "foundation/in_place_files.h"
#include "foundation/io_failure.h"
#include "foundation/path.h"
#include "foundation/platform.h"
#include "foundation/refusal.h"
#include "foundation/text_ops.h"
#include "foundation/xml.h"
#include "volume/used_map.h"

using namespace parallels_bundle;

namespace {

bool ViewIs(TextView v, const char* s)
{
    const size_t n = std::strlen(s);
    return v.length == n && std::memcmp(v.data, s, n) == 0;
}

bool ChildNumber(const XmlNode* parent, const char* name, uint32_t* out)
{
    TextView t;
    return ChildText(parent, name, &t) && Num_ParseU32Utf8(t, out);
}

uint32_t CountChildren(const XmlNode* parent, const char* name)
{
    uint32_t n = 0;
    for (uint32_t i = 0; i < PtrArray_GetCount(&parent->children); i++)
        if (Xml_NameIs(static_cast<XmlNode*>(PtrArray_Get(&parent->children, i)), name)) n++;
    return n;
}

bool EqualsNoCase(const char* a, const char* b)
{
    for (; *a && *b; a++, b++) {
        char x = *a, y = *b;
        if (x >= 'A' && x <= 'Z') x += 32;
        if (y >= 'A' && y <= 'Z') y += 32;
        if (x != y) return false;
    }
    return *a == *b;
}

// A descriptor's text for a reason: printable ASCII, at most 64 characters.
std::string Shown(TextView v)
{
    std::string out;
    for (uint32_t i = 0; i < v.length && i < 64; i++) {
        const uint8_t c = v.data[i];
        out += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
    }
    if (v.length > 64) out += "...";
    return out;
}

int OpenWith(FileOpenFn open, void* user, const char* path, ByteStream** s)
{
    int rc = open(path, true, s, user);
    if (rc == 0) return DISK_OK;
    *s = nullptr;
    return rc == 1 ? DISK_CANCELLED : DISK_ERR_OPEN;
}

}  // namespace

bool Parallels_GuidEquals(TextView a, TextView b)
{
    if (a.length != b.length) return false;
    for (uint32_t i = 0; i < a.length; i++) {
        uint8_t x = a.data[i], y = b.data[i];
        if (x >= 'A' && x <= 'Z') x += 32;
        if (y >= 'A' && y <= 'Z') y += 32;
        if (x != y) return false;
    }
    return true;
}

void ParallelsDescriptor_Init(ParallelsDescriptor* d) { std::memset(d, 0, sizeof *d); }

void ParallelsDescriptor_Free(ParallelsDescriptor* d)
{
    if (d == nullptr) return;
    if (d->document != nullptr) Xml_FreeNode(d->document);
    Mem_Free(d->text);
    ParallelsDescriptor_Init(d);
}

int ParallelsBundle_ReadDescriptor(ParallelsDescriptor* d, FileOpenFn open, void* user,
                                   const char* path, char* pathBuffer)
{
    if (d == nullptr || open == nullptr || path == nullptr || pathBuffer == nullptr)
        return DISK_ERR_ARG;
    ParallelsDescriptor_Init(d);
    std::string p = path;
    // The bundle directory itself stands for its descriptor.
    if (IsDirectory(path)) {
        while (p.size() > 1 && p.back() == '/') p.pop_back();
        p += "/";
        p += kDescriptorName;
    }
    ByteStream* s = nullptr;
    int rc = OpenWith(open, user, p.c_str(), &s);
    if (rc != DISK_OK) return rc;
    uint64_t size = 0;
    if (!Stream_GetSize(s, &size)) {
        Stream_Close(s);
        return DISK_ERR_SIZE;
    }
    const size_t slash = p.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
    const bool named = EqualsNoCase(name.c_str(), kDescriptorName);
    bool exempt = false;
    if (size == 0 && named) {
        Stream_Close(s);
        return Refusal_Record("Parallels descriptor: file is empty");
    }
    if ((size == 0 || size == 4096) && !named) {
        // An entry of the bundle directory: the descriptor lies beside it.
        p = dir + kDescriptorName;
        Stream_Close(s);
        if (p.size() >= PARALLELS_BUNDLE_PATH_BYTES)
            return Refusal_Record("Parallels descriptor: path too long");
        int orc = open(p.c_str(), true, &s, user);
        if (orc == 1) return DISK_CANCELLED;
        if (orc != 0) return Refusal_Record("Parallels descriptor: no descriptor beside the file");
        if (!Stream_GetSize(s, &size)) {
            Stream_Close(s);
            return DISK_ERR_SIZE;
        }
    } else if (size == 4096) {
        exempt = true;
    }
    if (p.size() >= PARALLELS_BUNDLE_PATH_BYTES || dir.size() >= PARALLELS_BUNDLE_PATH_BYTES ||
        (!exempt && (size < PARALLELS_DESCRIPTOR_MIN || size > PARALLELS_DESCRIPTOR_MAX))) {
        Stream_Close(s);
        return Refusal_Record(p.size() >= PARALLELS_BUNDLE_PATH_BYTES ||
                                      dir.size() >= PARALLELS_BUNDLE_PATH_BYTES
                                  ? "Parallels descriptor: path too long"
                                  : "Parallels descriptor: file size out of range");
    }
    std::memcpy(pathBuffer, p.c_str(), p.size() + 1);
    char* text = static_cast<char*>(Mem_Alloc(static_cast<uint32_t>(size + 1)));
    if (text == nullptr) {
        Stream_Close(s);
        return DISK_ERR_NOMEM;
    }
    const bool read = Stream_ReadAt(s, 0, static_cast<uint32_t>(size), text);
    d->identified = Stream_FileIdentity(s, &d->device, &d->inode);
    Stream_Close(s);
    if (!read) {
        Mem_Free(text);
        return DISK_ERR_READ;
    }
    text[size] = 0;
    const uint32_t length = static_cast<uint32_t>(strnlen(text, static_cast<size_t>(size)));
    const char* why = "Parallels descriptor: not an XML document";
    XmlNode* doc = nullptr;
    if (std::strncmp(text, "<Parallels_disk_image", 21) == 0 || std::strncmp(text, "<?xml", 5) == 0)
        doc = Xml_Parse(text, length);
    if (doc != nullptr) {
        why = "Parallels descriptor: a required element is missing or not a number";
        XmlNode* root = Xml_FindChild(doc, "Parallels_disk_image");
        XmlNode* params = root ? Xml_FindChild(root, "Disk_Parameters") : nullptr;
        XmlNode* shots = root ? Xml_FindChild(root, "Snapshots") : nullptr;
        XmlNode* storage = root ? Xml_FindChild(root, "StorageData") : nullptr;
        bool ok = params && shots && storage && ChildNumber(params, "Disk_size", &d->diskSize) &&
                  ChildNumber(params, "Heads", &d->heads) &&
                  ChildNumber(params, "Sectors", &d->sectors) &&
                  ChildNumber(params, "Padding", &d->padding);
        if (ok) {
            d->shotCount = CountChildren(shots, "Shot");
            d->storageCount = CountChildren(storage, "Storage");
            ok = d->shotCount != 0 && d->storageCount != 0;
            if (!ok) why = "Parallels descriptor: no snapshot or no storage";
            TextView t;
            for (uint32_t i = 0; ok && i < PtrArray_GetCount(&shots->children); i++) {
                XmlNode* c = Child(shots, i);
                if (Xml_NameIs(c, "Shot"))
                    ok = ChildText(c, "GUID", &t) && ChildText(c, "ParentGUID", &t);
            }
            for (uint32_t i = 0; ok && i < PtrArray_GetCount(&storage->children); i++) {
                XmlNode* c = Child(storage, i);
                if (Xml_NameIs(c, "Storage"))
                    ok = ChildText(c, "Start", &t) && ChildText(c, "End", &t);
            }
        }
        if (ok) {
            d->text = text;
            d->document = doc;
            d->root = root;
            d->storageData = storage;
            d->snapshots = shots;
            std::memcpy(d->directory, dir.c_str(), dir.size() + 1);
            d->path = pathBuffer;
            return DISK_OK;
        }
        Xml_FreeNode(doc);
    }
    Mem_Free(text);
    ParallelsDescriptor_Init(d);
    return Refusal_Record(why);
}

// ---- Snapshot list ---------------------------------------------------------------------------------

void ParallelsBundle_InitSnapshotList(ParallelsSnapshotList* list)
{
    std::memset(list, 0, sizeof *list);
}

void ParallelsBundle_FreeSnapshotList(ParallelsSnapshotList* list)
{
    if (list == nullptr) return;
    Mem_Free(list->text);
    Mem_Free(list->guids);
    Mem_Free(list->parents);
    ParallelsBundle_InitSnapshotList(list);
}

int ParallelsBundle_ReadSnapshotListWithCallback(ParallelsSnapshotList* list, FileOpenFn open,
                                                 void* user, const char* path)
{
    if (list == nullptr) return DISK_ERR_ARG;
    ParallelsBundle_InitSnapshotList(list);
    ParallelsDescriptor d;
    char buffer[PARALLELS_BUNDLE_PATH_BYTES];
    int rc = ParallelsBundle_ReadDescriptor(&d, open, user, path, buffer);
    if (rc != DISK_OK) return rc;
    list->guids = static_cast<TextView*>(Mem_Alloc(d.shotCount * sizeof(TextView)));
    list->parents = static_cast<TextView*>(Mem_Alloc(d.shotCount * sizeof(TextView)));
    if (list->guids == nullptr || list->parents == nullptr) {
        ParallelsBundle_FreeSnapshotList(list);
        ParallelsDescriptor_Free(&d);
        return DISK_ERR_NOMEM;
    }
    // The views point into the descriptor text unless an entity had to be decoded: then the
    // GUID cannot be a real one and is left empty.
    const uint8_t* begin = reinterpret_cast<const uint8_t*>(d.text);
    const uint8_t* end = begin + std::strlen(d.text);
    for (uint32_t i = 0; i < PtrArray_GetCount(&d.snapshots->children); i++) {
        XmlNode* c = Child(d.snapshots, i);
        if (!Xml_NameIs(c, "Shot")) continue;
        TextView g, p;
        ChildText(c, "GUID", &g);
        ChildText(c, "ParentGUID", &p);
        if (g.data < begin || g.data + g.length > end) g.length = 0;
        if (p.data < begin || p.data + p.length > end) p.length = 0;
        list->guids[list->count] = g;
        list->parents[list->count] = p;
        list->count++;
    }
    list->text = d.text;
    d.text = nullptr;
    ParallelsDescriptor_Free(&d);
    return DISK_OK;
}

int ParallelsBundle_ReadSnapshotList(ParallelsSnapshotList* list, const char* path)
{
    return ParallelsBundle_ReadSnapshotListWithCallback(list, FileOpener_DefaultOpen, nullptr,
                                                        path);
}

// ---- Opening ------------------------------------------------------------------------------------------

ParallelsBundle* ParallelsBundle_Alloc()
{
    return static_cast<ParallelsBundle*>(Mem_Alloc(sizeof(ParallelsBundle)));
}

void ParallelsBundle_Init(ParallelsBundle* b) { std::memset(b, 0, sizeof *b); }

static void CloseStorage(ParallelsStorage* s)
{
    if (s->images != nullptr) {
        for (uint32_t i = s->imageCount; i > 0; i--) ParallelsStorageImage_Close(&s->images[i - 1]);
        Mem_Free(s->images);
    }
    std::memset(s, 0, sizeof *s);
}

void ParallelsBundle_Close(void* object)
{
    ParallelsBundle* b = static_cast<ParallelsBundle*>(object);
    if (b == nullptr) return;
    if (b->storages != nullptr) {
        for (uint32_t i = 0; i < b->storageCount; i++) CloseStorage(&b->storages[i]);
        Mem_Free(b->storages);
    }
    ParallelsBundle_Init(b);
}

int ParallelsStorageImage_Open(ParallelsStorageImage* image, FileOpenFn open, void* user,
                               const char* path, bool readOnly, int32_t type, uint32_t padding,
                               const ParallelsStorageImage* previous, uint32_t sectorCount,
                               uint32_t firstSector)
{
    ParallelsStorageImage_Init(image);
    int rc;
    if (type == 0) {
        rc = ParallelsData_OpenWithCallback(&image->data, open, user, path, readOnly, padding,
                                            previous, firstSector);
        // The data file must describe exactly its storage.
        if (rc == DISK_OK && Geometry_GetTotalSectors(&image->data.geometry) != sectorCount) {
            ParallelsData_Close(&image->data);
            rc = Refusal_Record("Parallels data file: size differs from its storage");
        }
    } else if (type == 1) {
        rc = ParallelsFlat_OpenWithCallback(&image->flat, open, user, path, readOnly, sectorCount,
                                            firstSector);
    } else {
        return Refusal_Record("Parallels descriptor: unknown image type");
    }
    if (rc != DISK_OK) return rc;
    image->type = type;
    // Its path goes with it: an in-place operation locks the file and checks it is this one.
    const size_t length = std::strlen(path);
    image->path = static_cast<char*>(Mem_Alloc(static_cast<uint32_t>(length + 1)));
    if (image->path == nullptr) {
        ParallelsStorageImage_Close(image);
        return DISK_ERR_NOMEM;
    }
    std::memcpy(image->path, path, length + 1);
    return DISK_OK;
}

int ParallelsStorage_Open(ParallelsStorage* storage, uint32_t chainLength, const TextView* chain,
                          XmlNode* node, const ParallelsDescriptor* d, FileOpenFn open, void* user,
                          bool readOnly)
{
    std::memset(storage, 0, sizeof *storage);
    if (chainLength == 0 || chain == nullptr || node == nullptr || d == nullptr)
        return DISK_ERR_ARG;
    uint32_t start = 0, end = 0;
    if (!ChildNumber(node, "Start", &start) || !ChildNumber(node, "End", &end) || start >= end)
        return Refusal_Record("Parallels descriptor: storage start or end not valid");
    storage->images =
        static_cast<ParallelsStorageImage*>(Mem_Alloc(chainLength * sizeof(ParallelsStorageImage)));
    if (storage->images == nullptr) return DISK_ERR_NOMEM;
    storage->imageCount = chainLength;
    for (uint32_t i = 0; i < chainLength; i++) ParallelsStorageImage_Init(&storage->images[i]);
    storage->firstSector = start;
    storage->sectorCount = end - start;
    const ParallelsStorageImage* previous = nullptr;
    for (uint32_t k = 0; k < chainLength; k++) {
        for (uint32_t i = 0; i < PtrArray_GetCount(&node->children); i++) {
            XmlNode* img = Child(node, i);
            if (!Xml_NameIs(img, "Image")) continue;
            TextView g, type, file;
            if (!ChildText(img, "GUID", &g))
                return Refusal_Record("Parallels descriptor: image without a GUID");
            if (!Parallels_GuidEquals(g, chain[k])) continue;
            if (storage->images[k].type != -1)
                return Refusal_Record("Parallels descriptor: two images of one snapshot");
            if (!ChildText(img, "Type", &type) || !ChildText(img, "File", &file))
                return Refusal_Record("Parallels descriptor: image without a type or file");
            std::string path = d->directory;
            path.append(reinterpret_cast<const char*>(file.data), file.length);
            if (path.size() >= PARALLELS_BUNDLE_PATH_BYTES || path.find('\0') != std::string::npos)
                return Refusal_Record("Parallels descriptor: image file name not valid");
            int32_t t = ViewIs(type, "Compressed") ? 0 : ViewIs(type, "Plain") ? 1 : -1;
            if (t < 0) return Refusal_Record("Parallels descriptor: unknown image type");
            int rc =
                ParallelsStorageImage_Open(&storage->images[k], open, user, path.c_str(), readOnly,
                                           t, d->padding, previous, storage->sectorCount, start);
            if (rc != DISK_OK) return rc;
            if (k == 0) std::memcpy(storage->path, path.c_str(), path.size() + 1);
            previous = &storage->images[k];
        }
    }
    if (previous == nullptr) {
        // Reads of the storage would have no image to go to, while its sectors would pass for
        // unallocated ones: a copy would take them for zeros.
        std::string why;
        try {
            why = "Parallels descriptor: storage of sectors " + std::to_string(start) + "-" +
                  std::to_string(end) + " has no image of snapshot " +
                  Shown(chain[chainLength - 1]) +
                  " or of a snapshot below it: " + (d->path != nullptr ? d->path : d->directory);
        } catch (...) {
            return Refusal_Record("Parallels descriptor: a storage has no image of the snapshot");
        }
        return InPlace_RecordReason(DISK_ERR_FORMAT, why.c_str());
    }
    storage->selected = chainLength - 1;
    return DISK_OK;
}

int ParallelsBundle_OpenWithCallback(ParallelsBundle* bundle, FileOpenFn open, void* user,
                                     const char* path, bool readOnly, const char* guid)
{
    if (bundle == nullptr || open == nullptr || path == nullptr) return DISK_ERR_ARG;
    ParallelsBundle_Init(bundle);
    ParallelsDescriptor d;
    char buffer[PARALLELS_BUNDLE_PATH_BYTES];
    int rc = ParallelsBundle_ReadDescriptor(&d, open, user, path, buffer);
    if (rc != DISK_OK) return rc;

    // The shots in document order.
    std::vector<XmlNode*> shots;
    for (uint32_t i = 0; i < PtrArray_GetCount(&d.snapshots->children); i++)
        if (Xml_NameIs(Child(d.snapshots, i), "Shot")) shots.push_back(Child(d.snapshots, i));
    std::vector<TextView> chain;
    bool leaf = true;
    rc = DISK_OK;
    if (guid != nullptr) {
        // Walk up from the snapshot to the root, each shot at most once.
        std::vector<bool> visited(shots.size(), false);
        TextView current = View(guid);
        for (;;) {
            size_t found = shots.size();
            for (size_t i = 0; i < shots.size(); i++) {
                TextView g;
                ChildText(shots[i], "GUID", &g);
                if (Parallels_GuidEquals(g, current)) {
                    found = i;
                    break;
                }
            }
            if (found == shots.size() || visited[found]) {
                rc = Refusal_Record("Parallels descriptor: unknown snapshot or a loop of parents");
                break;
            }
            visited[found] = true;
            TextView g, parent;
            ChildText(shots[found], "GUID", &g);
            ChildText(shots[found], "ParentGUID", &parent);
            chain.push_back(g);
            if (Parallels_GuidEquals(parent, View(kNullGuid))) break;
            current = parent;
        }
        for (XmlNode* s : shots) {
            TextView parent;
            ChildText(s, "ParentGUID", &parent);
            if (Parallels_GuidEquals(parent, View(guid))) leaf = false;
        }
        std::vector<TextView> reversed(chain.rbegin(), chain.rend());
        chain.swap(reversed);
    } else {
        TextView g, parent;
        if (shots.size() != 1 || !ChildText(shots[0], "ParentGUID", &parent) ||
            !Parallels_GuidEquals(parent, View(kNullGuid))) {
            rc = Refusal_Record("Parallels descriptor: not a single snapshot without a parent");
        } else {
            ChildText(shots[0], "GUID", &g);
            chain.push_back(g);
        }
    }

    // Storages in disk order, linked by their Start and End texts.
    std::vector<XmlNode*> order;
    if (rc == DISK_OK) {
        std::vector<XmlNode*> storages;
        for (uint32_t i = 0; i < PtrArray_GetCount(&d.storageData->children); i++)
            if (Xml_NameIs(Child(d.storageData, i), "Storage"))
                storages.push_back(Child(d.storageData, i));
        std::vector<bool> used(storages.size(), false);
        uint32_t expected = 0;
        for (size_t k = 0; k < storages.size() && rc == DISK_OK; k++) {
            size_t found = storages.size();
            for (size_t i = 0; i < storages.size(); i++) {
                uint32_t start = 0;
                if (!used[i] && ChildNumber(storages[i], "Start", &start) && start == expected) {
                    found = i;
                    break;
                }
            }
            uint32_t end = 0;
            if (found == storages.size() || !ChildNumber(storages[found], "End", &end) ||
                end <= expected) {
                rc = Refusal_Record("Parallels descriptor: storages do not follow each other");
                break;
            }
            used[found] = true;
            order.push_back(storages[found]);
            expected = end;
        }
        // The storages must hold the whole disk.
        if (rc == DISK_OK && d.diskSize > expected)
            rc = Refusal_Record("Parallels descriptor: storages do not cover the disk");
    }
    if (rc == DISK_OK) {
        bundle->storages = static_cast<ParallelsStorage*>(
            Mem_Alloc(static_cast<uint32_t>(order.size() * sizeof(ParallelsStorage))));
        if (bundle->storages == nullptr) rc = DISK_ERR_NOMEM;
    }
    // Every data file of every layer stays open.
    if (rc == DISK_OK) Os_EnsureOpenFiles(static_cast<uint64_t>(order.size()) * chain.size() + 64);
    for (size_t k = 0; rc == DISK_OK && k < order.size(); k++) {
        rc = ParallelsStorage_Open(&bundle->storages[k], static_cast<uint32_t>(chain.size()),
                                   chain.data(), order[k], &d, open, user, readOnly);
        bundle->storageCount = static_cast<uint32_t>(k + 1);
    }
    if (rc != DISK_OK) {
        ParallelsBundle_Close(bundle);
        ParallelsDescriptor_Free(&d);
        return rc;
    }
    bundle->leaf = leaf;
    std::memcpy(bundle->descriptorPath, buffer, sizeof bundle->descriptorPath);
    bundle->descriptorIdentified = d.identified;
    bundle->descriptorDevice = d.device;
    bundle->descriptorInode = d.inode;
    bundle->geometry.heads = d.heads;
    bundle->geometry.sectors_per_track = d.sectors;
    bundle->geometry.bytes_per_sector = 512;
    Geometry_SetTotalSectors(&bundle->geometry, d.diskSize);
    ParallelsDescriptor_Free(&d);
    return DISK_OK;
}

int ParallelsBundle_OpenSnapshot(ParallelsBundle* bundle, const char* path, bool readOnly,
                                 const char* guid)
{
    return ParallelsBundle_OpenWithCallback(bundle, FileOpener_DefaultOpen, nullptr, path, readOnly,
                                            guid);
}

int ParallelsBundle_Open(ParallelsBundle* bundle, const char* path, bool readOnly)
{
    return ParallelsBundle_OpenSnapshot(bundle, path, readOnly, nullptr);
}

int ParallelsBundle_OpenWithHandler(ParallelsBundle* bundle, const FileOpener* opener,
                                    const char* path, bool readOnly)
{
    if (opener == nullptr) opener = &FileOpener_Default;
    return ParallelsBundle_OpenWithCallback(bundle, opener->open, opener->user, path, readOnly,
                                            nullptr);
}

static int OpenBundleHandle(DiskHandle* handle, FileOpenFn open, void* user, const char* path,
                            bool readOnly, const char* guid)
{
    if (handle == nullptr || handle->object != nullptr) return DISK_ERR_ARG;
    return Disk_OpenObject(handle, DISK_KIND_PARALLELS_BUNDLE, ParallelsBundle_Alloc,
                           ParallelsBundle_Init, [&](ParallelsBundle* b) {
                               return ParallelsBundle_OpenWithCallback(b, open, user, path,
                                                                       readOnly, guid);
                           });
}

int Disk_OpenParallelsBundle(DiskHandle* handle, const char* path, bool readOnly)
{
    return OpenBundleHandle(handle, FileOpener_DefaultOpen, nullptr, path, readOnly, nullptr);
}

int Disk_OpenParallelsBundleWithHandler(DiskHandle* handle, const FileOpener* opener,
                                        const char* path, bool readOnly, int, void*)
{
    if (opener == nullptr) opener = &FileOpener_Default;
    return OpenBundleHandle(handle, opener->open, opener->user, path, readOnly, nullptr);
}

int Disk_OpenParallelsSnapshot(DiskHandle* handle, const char* path, bool readOnly,
                               const char* guid)
{
    if (guid == nullptr) return DISK_ERR_ARG;
    return OpenBundleHandle(handle, FileOpener_DefaultOpen, nullptr, path, readOnly, guid);
}

// ---- Reading ------------------------------------------------------------------------------------------

void ParallelsBundle_GetGeometry(void* object, DiskGeometry* out)
{
    if (object != nullptr && out != nullptr) *out = static_cast<ParallelsBundle*>(object)->geometry;
}

namespace {

// The storage holding `sector` (the last whose first sector is not above it).
uint32_t FindStorage(const ParallelsBundle* b, uint64_t sector)
{
    uint32_t lo = 0, hi = b->storageCount;
    while (hi - lo > 1) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (b->storages[mid].firstSector <= sector)
            lo = mid;
        else
            hi = mid;
    }
    return lo;
}

// The present image nearest at or below the selected one, or NULL.
ParallelsStorageImage* Serving(ParallelsStorage* s)
{
    for (uint32_t i = s->selected + 1; i > 0; i--)
        if (s->images[i - 1].type != -1) return &s->images[i - 1];
    return nullptr;
}

}  // namespace

int ParallelsBundle_Read(void* object, uint64_t offset, uint32_t length, void* buffer)
{
    ParallelsBundle* b = static_cast<ParallelsBundle*>(object);
    if (b == nullptr || b->storageCount == 0 || buffer == nullptr ||
        !Geometry_IsByteRangeInside(offset, length, &b->geometry))
        return DISK_ERR_ARG;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    uint32_t k = FindStorage(b, offset / 512);
    while (length != 0) {
        if (k >= b->storageCount) return DISK_ERR_ARG;
        ParallelsStorage* s = &b->storages[k];
        const uint64_t begin = static_cast<uint64_t>(s->firstSector) * 512;
        const uint64_t end = begin + static_cast<uint64_t>(s->sectorCount) * 512;
        if (offset < begin || offset >= end) return DISK_ERR_ARG;
        const uint32_t n = end - offset < length ? static_cast<uint32_t>(end - offset) : length;
        ParallelsStorageImage* img = Serving(s);
        if (img == nullptr) return DISK_ERR_ARG;
        int rc = ParallelsStorageImage_Read(img, offset - begin, n, out);
        if (rc != DISK_OK) return rc;
        offset += n;
        length -= n;
        out += n;
        k++;
    }
    return DISK_OK;
}

int ParallelsBundle_IsRangeEmpty(void* object, UsedSectorMap* map, uint64_t first, uint32_t count,
                                 bool* empty, RangeProgressAdapter, RangeProgressRecord*)
{
    ParallelsBundle* b = static_cast<ParallelsBundle*>(object);
    if (b == nullptr || b->storageCount == 0 || empty == nullptr ||
        !Geometry_IsSectorRangeInside(first, count, &b->geometry))
        return DISK_ERR_ARG;
    uint32_t k = FindStorage(b, first);
    while (count != 0) {
        if (k >= b->storageCount) return DISK_ERR_ARG;
        ParallelsStorage* s = &b->storages[k];
        const uint64_t end = static_cast<uint64_t>(s->firstSector) + s->sectorCount;
        const uint32_t n = end - first < count ? static_cast<uint32_t>(end - first) : count;
        ParallelsStorageImage* img = Serving(s);
        if (img == nullptr) return DISK_ERR_ARG;
        bool pieceEmpty = true;
        int rc = img->type == 0 ? ParallelsData_IsRangeEmpty(&img->data, map,
                                                             first - s->firstSector, n, &pieceEmpty)
                                : ParallelsFlat_IsRangeEmpty(
                                      &img->flat, map, first - s->firstSector, n, &pieceEmpty);
        if (rc != DISK_OK) return rc;
        if (!pieceEmpty) {
            *empty = false;
            return DISK_OK;
        }
        first += n;
        count -= n;
        k++;
    }
    *empty = true;
    return DISK_OK;
}

int ParallelsBundle_IsRangeUnallocated(void* object, UsedSectorMap* map, uint64_t first,
                                       uint32_t count, bool* out)
{
    ParallelsBundle* b = static_cast<ParallelsBundle*>(object);
    if (b == nullptr || b->storageCount == 0 || out == nullptr ||
        !Geometry_IsSectorRangeInside(first, count, &b->geometry))
        return DISK_ERR_ARG;
    uint32_t k = FindStorage(b, first);
    while (count != 0) {
        if (k >= b->storageCount) return DISK_ERR_ARG;
        ParallelsStorage* s = &b->storages[k];
        const uint64_t end = static_cast<uint64_t>(s->firstSector) + s->sectorCount;
        const uint32_t n = end - first < count ? static_cast<uint32_t>(end - first) : count;
        ParallelsStorageImage* img = &s->images[s->selected];
        bool unallocated = true;
        if (img->type == 1) {
            unallocated = false;
        } else if (img->type == 0) {
            int rc = ParallelsData_IsRangeUnallocated(&img->data, map, first - s->firstSector, n,
                                                      &unallocated);
            if (rc != DISK_OK) return rc;
        }
        if (!unallocated) {
            *out = false;
            return DISK_OK;
        }
        first += n;
        count -= n;
        k++;
    }
    *out = true;
    return DISK_OK;
}

int ParallelsBundle_Locate(void* object, uint64_t first, uint64_t count, DiskRun* run)
{
    ParallelsBundle* b = static_cast<ParallelsBundle*>(object);
    if (b == nullptr || b->storageCount == 0) return DISK_ERR_ARG;
    const uint32_t k = FindStorage(b, first);
    const ParallelsStorage* s = &b->storages[k];
    const uint64_t end = static_cast<uint64_t>(s->firstSector) + s->sectorCount;
    if (first < s->firstSector || first >= end) return DISK_ERR_ARG;
    const uint64_t n = end - first < count ? end - first : count;
    const uint64_t inStorage = first - s->firstSector;
    const ParallelsStorageImage* img = &s->images[s->selected];
    switch (img->type) {
    case 0:
        return ParallelsData_Locate(&img->data, inStorage, n, run);
    case 1:
        if (img->flat.stream == nullptr) return DISK_ERR_ARG;
        run->state = DISK_RUN_FILE;
        run->sectors = n;
        run->stream = img->flat.stream;
        run->offset = inStorage * 512;
        return DISK_OK;
    default:
        // No image of this snapshot: the storage reads through an earlier one.
        if (s->selected == 0) return DISK_ERR_ARG;
        run->state = DISK_RUN_ABSENT;
        run->sectors = n;
        run->below = ParallelsStorageImage_BelowOf(
            Serving(const_cast<ParallelsStorage*>(s)), inStorage);
        return DISK_OK;
    }
}

bool ParallelsBundle_CanCompact(void* object)
{
    ParallelsBundle* b = static_cast<ParallelsBundle*>(object);
    if (b == nullptr || !b->leaf) return false;
    for (uint32_t i = 0; i < b->storageCount; i++) {
        const ParallelsStorage& s = b->storages[i];
        if (s.images[s.selected].type == 1) return false;
    }
    return true;
}

bool ParallelsBundle_HasParent(void* object)
{
    ParallelsBundle* b = static_cast<ParallelsBundle*>(object);
    return b != nullptr && b->storageCount != 0 && b->storages[0].selected > 0;
}

int32_t ParallelsBundle_CheckGeometry(const DiskGeometry* geometry)
{
    if (geometry == nullptr || !Geometry_FitsIn32Bits(geometry) ||
        geometry->bytes_per_sector != 512)
        return -1;
    return 0;
}
