// qcow2 overlays: a new empty overlay whose backing file is an open image.
#include "formats/qcow2/qcow2_maintain.h"

#include <errno.h>
#include <sys/stat.h>

#include <cstring>
#include <vector>

#include "disk/disk_open.h"
#include "formats/in_place_image.h"
#include "formats/qcow/qcow.h"
#include "formats/qcow2/qcow2_writer.h"
#include "foundation/in_place.h"
#include "foundation/path.h"
#include "foundation/platform.h"
#include "foundation/refusal.h"
#include "foundation/write_kit.h"

namespace {

// Where a new overlay keeps its backing name: after the header and an empty extension area.
const uint32_t kNameOffset = 112;

}  // namespace

int Qcow2_CreateOverlay(InPlaceOp* op, const DiskHandle* source, const char* basePath,
                        const char* newPath, bool absoluteName, bool allowReplace)
{
    if (op == nullptr) return DISK_ERR_ARG;
    if (source == nullptr || Disk_GetKind(source) != DISK_KIND_QCOW2 ||
        Disk_GetObject(source) == nullptr || basePath == nullptr || newPath == nullptr ||
        newPath[0] == 0)
        return DISK_ERR_ARG;
    const Qcow2Image* base = static_cast<const Qcow2Image*>(Disk_GetObject(source));
    // The base it reads and a file it replaces are the operation's until it is done:
    // the parent's files shared (other operations may read it meanwhile, none may change it).
    int locked = InPlace_LockDiskShared(op, source);
    if (locked == DISK_OK) locked = InPlace_LockReplaced(op, newPath);
    if (locked != DISK_OK) return locked;
    // The overlay never takes the place of its base or of any file below it (by device and
    // inode: another spelling or a link of one of them counts as the same file).
    InPlaceChainFiles files;
    locked = files.Collect(source);
    if (locked != DISK_OK) return locked;
    std::vector<const char*> chain(1, basePath);
    chain.insert(chain.end(), files.paths(), files.paths() + files.count());
    const uint32_t chainCount = static_cast<uint32_t>(chain.size());
    if (Output_IsFileOf(newPath, chain.data(), chainCount)) return DISK_ERR_ARG;
    // Anything at the name (a file, a link, whatever it points at) is replaced only when the
    // caller allows it; a link itself is replaced, never followed.
    struct stat existing;
    if (lstat(newPath, &existing) == 0 && !allowReplace) return DISK_ERR_CREATE;
    // The overlay's own layout: header, name, refcount table, refcount blocks, L1 table.
    Qcow2Writer w;
    Qcow2_InitWriter(&w);
    int r = Qcow2_ComputeLayout(&w, Geometry_GetTotalSectors(&base->geometry),
                                base->header.clusterBits);
    if (r != DISK_OK) return r;
    // The backing name.
    TextView baseView, newView, baseDir, baseName, newDir, newName;
    Text_FromCStringUtf8(&baseView, basePath);
    Text_FromCStringUtf8(&newView, newPath);
    uint8_t nameStorage[4097];
    TextBuffer nameBuf;
    TextBuffer_Init(&nameBuf, nameStorage, 0, 4096);
    bool ok;
    if (absoluteName) {
        ok = TextBuffer_Set(&nameBuf, baseView);
    } else {
        Path_SplitDir(baseView, &baseDir, &baseName, TEXT_ENC_UTF8);
        Path_SplitDir(newView, &newDir, &newName, TEXT_ENC_UTF8);
        if (Path_Compare(baseDir, newDir, TEXT_ENC_UTF8) == 0)
            ok = TextBuffer_Set(&nameBuf, baseName);
        else
            ok = Path_MakeRelative(newView, baseView, &nameBuf, TEXT_ENC_UTF8);
    }
    if (!ok || nameBuf.length == 0) return DISK_ERR_ARG;
    const uint32_t k = w.clusterSize;
    const uint64_t headerArea = (uint64_t(kNameOffset) + nameBuf.length + k - 1) / k * k;
    Qcow2Header h;
    Qcow2_BuildHeader(&h, &w, base->header.cryptMethod);
    // The name may take more than cluster 0: everything after it moves up.
    const uint64_t shift = headerArea - k;
    h.refcountTableOffset += shift;
    h.l1Offset += shift;
    h.version = base->header.version;
    h.backingNameOffset = kNameOffset;
    h.backingNameLength = nameBuf.length;
    if (h.version == 2) h.refcountOrder = 0, h.headerLength = 0;
    uint8_t* area = static_cast<uint8_t*>(Mem_Alloc(static_cast<uint32_t>(headerArea)));
    if (area == nullptr) return DISK_ERR_NOMEM;
    memset(area, 0, static_cast<size_t>(headerArea));
    Qcow2_HeaderToDisk(&h, area);
    if (h.version == 2) memset(area + 72, 0, QCOW2_HEADER_BYTES - 72);
    memcpy(area + kNameOffset, nameStorage, nameBuf.length);
    // The overlay holds no data yet: its writer needs no cipher.
    Qcow2Header plain = h;
    plain.cryptMethod = 0;
    r = Qcow2_AllocWriterBuffers(&w, &plain, nullptr);
    // Written under a temporary name beside the final one, then synced and renamed into place.
    OutputFile* output = nullptr;
    if (r == DISK_OK) {
        output = static_cast<OutputFile*>(Mem_Alloc(sizeof(OutputFile)));
        if (output == nullptr) r = DISK_ERR_NOMEM;
    }
    if (r == DISK_OK) {
        OutputFile_Init(output);
        const TextView noBackup = {nullptr, 0};
        r = OutputEntry_ChooseNames(op, &output->entry, newPath, Path_TempSuffix(TEXT_ENC_UTF8),
                                    noBackup, chain.data(), chainCount);
    }
    if (r == DISK_OK) {
        if (Stream_CreateFile(reinterpret_cast<const char*>(output->entry.tempPath.data),
                              &w.output))
            output->armed = true;
        else
            r = DISK_ERR_CREATE;
    }
    if (r == DISK_OK && !Stream_WriteAt(w.output, 0, static_cast<uint32_t>(headerArea), area))
        r = DISK_ERR_WRITE;
    Mem_Free(area);
    if (r == DISK_OK) {
        // Everything after the header area, as the writer lays it out for a source of nothing.
        DiskGeometry g = base->geometry;
        DiskHandle zero;
        Disk_Init(&zero);
        r = Disk_OpenZero(&zero, &g);
        if (r == DISK_OK) {
            r = Qcow2_WriteBody(headerArea, &w, &h, w.totalSectors, 0, &zero, nullptr, nullptr,
                                nullptr);
            Disk_Close(&zero);
        }
        // The header area beyond cluster 0 is counted by the body's first refcounts as well.
    }
    if (w.output != nullptr && !Stream_Close(w.output) && r == DISK_OK) r = DISK_ERR_WRITE;
    w.output = nullptr;
    Qcow2_FreeWriter(&w);
    if (output != nullptr) {
        if (r == DISK_OK) {
            // A file replaced at the name is kept only until the overlay is in place.
            r = OutputFile_Commit(output, Path_DeleteSuffix(TEXT_ENC_UTF8),
                                  OUTPUT_COMMIT_REMOVE_REPLACED);
            if (r != DISK_OK) OutputEntry_Rollback(&output->entry);
        } else {
            OutputFile_Rollback(output);
        }
        Mem_Free(output);
    }
    return r;
}
