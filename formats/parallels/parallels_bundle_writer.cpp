// Writing a new Parallels bundle: the folder, its descriptor and the data files of one storage.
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

// ---- Writer -------------------------------------------------------------------------------------------

namespace {

const uint8_t kBundleGuid[16] = {0x5f, 0xba, 0xab, 0xe3, 0x69, 0x58, 0x40, 0xff,
                                 0x92, 0xa7, 0x86, 0x0e, 0x32, 0x9a, 0xab, 0x41};

// What a new bundle is made of: the sectors written (one block more with the extra base), the
// block, the sectors of each data file, the directory (without a trailing separator) and the
// name its files are named after.
struct BundlePlan {
    uint64_t written;
    uint64_t block;
    uint64_t storageSize;
    std::string dir;
    std::string name;
};

// false when the writer refuses the geometry or the options before it writes anything.
bool PlanBundle(const char* path, const DiskGeometry& g, const ParallelsBundleCreateOptions& o,
                BundlePlan* plan)
{
    if (ParallelsBundle_CheckGeometry(&g) != 0 || g.heads == 0 || g.sectors_per_track == 0)
        return false;
    const uint64_t B = Parallels_BlockSectors(g.heads, g.sectors_per_track);
    const uint64_t T = Geometry_GetTotalSectors(&g);
    const uint64_t written = o.extra != 0 ? T + B : T;
    if (written == 0 || written > 0xFFFFFFFFull || B > (1u << 22)) return false;
    // A storage holds whole blocks; a split size below one block cannot cut the disk.
    uint64_t storageSize = written;
    if (o.splitSectors != 0) {
        storageSize = o.splitSectors / B * B;
        if (storageSize == 0) return false;
    }
    if ((written + storageSize - 1) / storageSize > PARALLELS_BUNDLE_MAX_STORAGES) return false;
    plan->written = written;
    plan->block = B;
    plan->storageSize = storageSize;
    plan->dir = path;
    while (plan->dir.size() > 1 && plan->dir.back() == '/') plan->dir.pop_back();
    const size_t slash = plan->dir.rfind('/');
    plan->name = slash == std::string::npos ? plan->dir : plan->dir.substr(slash + 1);
    return plan->dir.size() + plan->name.size() + 64 < PARALLELS_BUNDLE_PATH_BYTES;
}

// The GUID a new bundle's data files and snapshot carry, in braces (`out`: 64 bytes).
void BundleGuid(char* out)
{
    std::snprintf(out, 64, "{%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                  kBundleGuid[0], kBundleGuid[1], kBundleGuid[2], kBundleGuid[3], kBundleGuid[4],
                  kBundleGuid[5], kBundleGuid[6], kBundleGuid[7], kBundleGuid[8], kBundleGuid[9],
                  kBundleGuid[10], kBundleGuid[11], kBundleGuid[12], kBundleGuid[13],
                  kBundleGuid[14], kBundleGuid[15]);
}

// Data file k of a new bundle: "<name>.<k>.<GUID>.hds".
std::string DataFileName(const std::string& name, uint64_t k)
{
    char guid[64];
    BundleGuid(guid);
    return name + "." + std::to_string(k) + "." + guid + ".hds";
}

}  // namespace

void ParallelsBundle_CreateFiles(const char* path, const DiskGeometry* geometry,
                                 const ParallelsBundleCreateOptions* options,
                                 std::vector<std::string>* files)
{
    BundlePlan plan;
    const bool planned =
        geometry != nullptr && options != nullptr && PlanBundle(path, *geometry, *options, &plan);
    if (!planned) {
        plan.dir = path;
        while (plan.dir.size() > 1 && plan.dir.back() == '/') plan.dir.pop_back();
        plan.name = plan.dir.substr(plan.dir.rfind('/') + 1);
    }
    for (uint64_t k = 0; planned && k * plan.storageSize < plan.written; ++k)
        files->push_back(plan.dir + "/" + DataFileName(plan.name, k));
    files->push_back(plan.dir + "/" + kDescriptorName);
    files->push_back(plan.dir + "/" + plan.name);
    files->push_back(plan.dir);
}

ParallelsBundleCreateOptions* ParallelsBundle_AllocCreateOptions()
{
    return static_cast<ParallelsBundleCreateOptions*>(
        Mem_Alloc(sizeof(ParallelsBundleCreateOptions)));
}

int ParallelsBundle_Create(const char* path, const DiskHandle* source, UsedSectorMap* map,
                           ProgressCallback callback, void* user,
                           const ParallelsBundleCreateOptions* options)
{
    if (path == nullptr || source == nullptr || options == nullptr) return DISK_ERR_ARG;
    DiskGeometry g = {};
    Disk_GetGeometry(source, &g);
    BundlePlan plan;
    if (!PlanBundle(path, g, *options, &plan)) return DISK_ERR_ARG;
    const uint64_t h = g.heads, s = g.sectors_per_track;
    const uint64_t B = plan.block;
    const uint64_t T = Geometry_GetTotalSectors(&g);
    const uint64_t written = plan.written;
    const uint64_t storageSize = plan.storageSize;
    const std::string& dir = plan.dir;
    const std::string& name = plan.name;

    // The written disk: the source, one block longer when the extra base is set.
    DiskHandle view;
    Disk_Init(&view);
    const DiskHandle* disk = source;
    if (options->extra != 0) {
        int rc = Disk_OpenResized(&view, const_cast<DiskHandle*>(source), false, written);
        if (rc != DISK_OK) return rc;
        ResizeDisk_SetHeadsAndSectors(static_cast<ResizeView*>(view.object), g.heads,
                                      g.sectors_per_track);
        disk = &view;
    }
    if (!Os_MakeDirectory(dir.c_str())) {
        const int error = errno;
        if (!IsDirectory(dir.c_str())) {
            // The run tells why: a file of that name, a missing folder, no permission.
            IoFailure_RecordFile(IO_FAILURE_CREATE, error);
            Disk_Close(&view);
            return DISK_ERR_MKDIR;
        }
        // A bundle written over: its descriptor goes first, so that the directory never
        // describes data files that are half rewritten. The new one is written last.
        const std::string old = dir + "/" + kDescriptorName;
        struct stat st;
        if (lstat(old.c_str(), &st) == 0 && !Os_RemoveFile(old.c_str())) {
            Disk_Close(&view);
            return DISK_ERR_CREATE;
        }
    }
    char guid[64];
    BundleGuid(guid);

    int rc = DISK_OK;
    // One set of buffers (and one storing thread) for every data file, written one after another.
    ParallelsWriteShare* share = nullptr;
    uint8_t* copy = nullptr;
    if (options->compressed)
        share = ParallelsWriteShare_Create();
    else
        copy = static_cast<uint8_t*>(Mem_Alloc(PARALLELS_COPY_BYTES));
    if (share == nullptr && copy == nullptr) rc = DISK_ERR_NOMEM;
    XmlNode* doc = rc == DISK_OK ? Xml_NewDocument() : nullptr;
    std::vector<std::string> names;  // kept alive until serialised
    names.reserve(static_cast<size_t>((written + storageSize - 1) / storageSize));
    XmlNode* root = doc ? Xml_AddElement(doc, "Parallels_disk_image") : nullptr;
    XmlNode* params = root ? Xml_AddElement(root, "Disk_Parameters") : nullptr;
    XmlNode* misc = nullptr;
    XmlNode* storageData = nullptr;
    bool built = root && Xml_AddAttribute(root, "Version", "1.0") && params &&
                 Xml_AddIntElement(params, "Disk_size", static_cast<int64_t>(written)) &&
                 Xml_AddIntElement(params, "Cylinders", static_cast<int64_t>(T / (h * s))) &&
                 Xml_AddIntElement(params, "Heads", static_cast<int64_t>(h)) &&
                 Xml_AddIntElement(params, "Sectors", static_cast<int64_t>(s)) &&
                 Xml_AddIntElement(params, "Padding", options->extra) &&
                 (misc = Xml_AddElement(params, "Miscellaneous")) != nullptr &&
                 Xml_AddTextElement(misc, "CompatLevel", "level2") &&
                 (storageData = Xml_AddElement(root, "StorageData")) != nullptr;
    if (!built && rc == DISK_OK) rc = DISK_ERR_NOMEM;
    for (uint64_t first = 0, k = 0; rc == DISK_OK && first < written; first += storageSize, k++) {
        const uint64_t count = written - first < storageSize ? written - first : storageSize;
        const std::string file = DataFileName(name, k);
        if (dir.size() + 1 + file.size() >= PARALLELS_BUNDLE_PATH_BYTES) {
            rc = DISK_ERR_ARG;
            break;
        }
        names.push_back(file);
        XmlNode* st = Xml_AddElement(storageData, "Storage");
        XmlNode* image = nullptr;
        if (!st || !Xml_AddIntElement(st, "Start", static_cast<int64_t>(first)) ||
            !Xml_AddIntElement(st, "End", static_cast<int64_t>(first + count)) ||
            !Xml_AddIntElement(st, "Blocksize", static_cast<int64_t>(B)) ||
            (image = Xml_AddElement(st, "Image")) == nullptr ||
            !Xml_AddTextElement(image, "GUID", guid) ||
            !Xml_AddTextElement(image, "Type", options->compressed ? "Compressed" : "Plain") ||
            !Xml_AddElement(image, "Flags") ||
            !Xml_AddTextElement(image, "File", names.back().c_str())) {
            rc = DISK_ERR_NOMEM;
            break;
        }
        const std::string full = dir + "/" + file;
        rc = options->compressed
                 ? ParallelsData_CreateShared(full.c_str(), disk, map,
                                              static_cast<uint32_t>(first),
                                              static_cast<uint32_t>(count), options->extra,
                                              callback, user, written, share)
                 : ParallelsFlat_CreateShared(full.c_str(), disk, map,
                                              static_cast<uint32_t>(first),
                                              static_cast<uint32_t>(count), callback, user,
                                              written, copy);
    }
    XmlNode* shots = nullptr;
    XmlNode* shot = nullptr;
    if (rc == DISK_OK &&
        (!(shots = Xml_AddElement(root, "Snapshots")) || !(shot = Xml_AddElement(shots, "Shot")) ||
         !Xml_AddTextElement(shot, "GUID", guid) ||
         !Xml_AddTextElement(shot, "ParentGUID", kNullGuid)))
        rc = DISK_ERR_NOMEM;
    uint8_t* text = nullptr;
    if (rc == DISK_OK) {
        text = static_cast<uint8_t*>(Mem_Alloc(PARALLELS_DESCRIPTOR_MAX));
        if (text == nullptr) rc = DISK_ERR_NOMEM;
    }
    if (rc == DISK_OK) {
        TextBuffer buffer;
        TextBuffer_Init(&buffer, text, 0, PARALLELS_DESCRIPTOR_MAX);
        if (!Xml_Serialize(doc, View("\n"), View("    "), &buffer)) {
            rc = DISK_ERR_ARG;
        } else {
            ByteStream* out = nullptr;
            const std::string descriptor = dir + "/" + kDescriptorName;
            if (!Stream_CreateFile(descriptor.c_str(), &out)) {
                rc = DISK_ERR_CREATE;
            } else {
                if (!Stream_WriteAt(out, 0, buffer.length, buffer.data)) rc = DISK_ERR_WRITE;
                if (!Stream_Close(out) && rc == DISK_OK) rc = DISK_ERR_WRITE;
            }
            const std::string marker = dir + "/" + name;
            if (rc == DISK_OK) {
                if (!Stream_CreateFile(marker.c_str(), &out))
                    rc = DISK_ERR_CREATE;
                else if (!Stream_Close(out))
                    rc = DISK_ERR_WRITE;
            }
        }
    }
    Mem_Free(text);
    ParallelsWriteShare_Free(share);
    Mem_Free(copy);
    if (doc != nullptr) Xml_FreeNode(doc);
    Disk_Close(&view);
    return rc;
}
