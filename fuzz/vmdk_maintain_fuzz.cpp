// The VMDK compaction (with and without a used-sector map, preallocated or not), the rewrite
// without free space (compressed or not), the capacity expansion and the descriptor parameter
// change of a fuzzed image, chosen by the input's last byte and its size. A committed result
// must read the same used sectors as the source (sectors added by an expansion read as zeros);
// a failed operation leaves the image's file byte for byte as it was and no other file.
#include <cstring>
#include <memory>
#include <vector>

#include "disk/disk_open.h"
#include "formats/vmdk/vmdk.h"
#include "formats/vmdk/vmdk_maintain.h"
#include "foundation/in_place.h"
#include "foundation/path.h"
#include "fuzz/fuzz_support.h"
#include "volume/used_map.h"

namespace {
VmdkDescriptorEdits g_edits;

int OpenImage(DiskHandle* disk, const char* path, bool readOnly)
{
    return Disk_OpenVmdkWithHandler(disk, nullptr, path, readOnly, VMDK_PARENT_OPTIONAL, nullptr);
}

// Whether every file of the image lies in the target's own directory: a descriptor may name any
// path, and the operations write over the image's files.
bool FilesAreOurs(const DiskHandle* disk)
{
    const VmdkImage* image = static_cast<const VmdkImage*>(disk->object);
    const std::string prefix = fuzz::Dir() + "/";
    for (uint32_t i = 0; i < image->extentCount; ++i) {
        const char* p = image->flat ? image->flatExtents[i].path : image->sparseExtents[i].path;
        if (std::string(p).compare(0, prefix.size(), prefix) != 0 ||
            std::strstr(p, "/../") != nullptr)
            return false;
    }
    return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Init();
    // The last byte and the size choose: the last bytes of a stream-optimised file are its
    // end-of-stream marker, always zero.
    const uint8_t sel = static_cast<uint8_t>(fuzz::Selector(data, size) ^ (size % 251));
    const int op =
        sel % 5;  // 0/1 compaction with/without a map, 2 rewrite, 3 expansion, 4 parameters
    const std::vector<uint8_t> input(data, data + size);
    const std::string path = fuzz::WriteInput("in.vmdk", data, size);
    DiskHandle disk;
    Disk_Init(&disk);
    if (OpenImage(&disk, path.c_str(), false) != DISK_OK) {
        fuzz::ClearDir();
        return 0;
    }
    const uint64_t total = fuzz::MaintainedSectors(&disk);
    if (total == 0 || !FilesAreOurs(&disk)) {
        Disk_Close(&disk);
        fuzz::ClearDir();
        return 0;
    }
    // The source's contents as the result is read back: through a read-only open (a writable
    // one accepts table entries past the end of the file, which a read-only one refuses).
    std::vector<uint8_t> before;
    const bool readable = fuzz::ReadSource(OpenImage, path, &before);

    UsedSectorMap* map = op == 0 ? fuzz::CreateMap(&disk) : nullptr;
    InPlaceOpScope operation;
    VmdkCompactSet compactSet;
    Vmdk_InitCompactSet(&compactSet);
    VmdkTempFileSet set;
    Vmdk_InitTempFileSet(&set);
    const uint64_t newTotal = total + 1 + sel;
    int r;
    bool inPlace = false;
    switch (op) {
    case 0:
    case 1:
        r = Vmdk_Compact(operation.op, &disk, map, &compactSet, (sel & 0x80) != 0, nullptr,
                         nullptr);
        break;
    case 2:
        r = Vmdk_RewriteWithoutFreeSpace(operation.op, path.c_str(), &disk, map, &set,
                                         (sel & 0x80) != 0, nullptr, nullptr);
        break;
    case 3:
        r = Vmdk_ExpandCapacity(operation.op, path.c_str(), &disk, map, &set, newTotal, nullptr,
                                nullptr);
        break;
    default:
        inPlace = true;
        Vmdk_ClearDescriptorEdits(&g_edits);
        g_edits.extentCount = static_cast<VmdkImage*>(disk.object)->descriptor.extentCount;
        g_edits.adapter.set = 1;
        g_edits.adapter.value = sel % 3;
        g_edits.cid.set = 1;
        Text_FromCStringUtf8(&g_edits.cid.value, "0badc0de");
        r = Vmdk_ChangeParameters(operation.op, &disk, &g_edits, nullptr, TEXT_ENC_UTF8,
                                  TEXT_ENC_UTF8);
        break;
    }
    Disk_Close(&disk);

    if (r != DISK_OK) {
        Vmdk_DiscardCompact(&compactSet);
        Vmdk_DiscardTempFileSet(&set);
        FUZZ_CHECK(fuzz::ReadFile(path) == input);
        FUZZ_CHECK(fuzz::ListDir() == std::vector<std::string>{"in.vmdk"});
    } else {
        if (!inPlace) {
            r = op <= 1 ? Vmdk_CommitCompact(&compactSet, Path_DeleteSuffix(TEXT_ENC_UTF8), false)
                        : Vmdk_CommitTempFileSet(&set, Path_DeleteSuffix(TEXT_ENC_UTF8), false);
            FUZZ_CHECK(r == DISK_OK);
            FUZZ_CHECK(fuzz::ReadFile(path + "_del") == input);
        }
        fuzz::CheckRewritten(OpenImage, path, op == 3 ? newTotal : total, false, readable, map,
                             total, before);
    }
    fuzz::FreeMap(map);
    fuzz::ClearDir();
    return 0;
}
