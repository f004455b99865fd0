// qcow2 compaction: an open image rewritten through a temporary file beside it with only the
// clusters that hold something, then committed in its place or discarded.
#include "formats/qcow2/qcow2_maintain.h"

#include <errno.h>
#include <sys/stat.h>

#include <cstring>

#include "disk/disk_open.h"
#include "formats/compact_output.h"
#include "formats/qcow/qcow.h"
#include "formats/qcow2/qcow2_writer.h"
#include "foundation/in_place.h"
#include "foundation/path.h"
#include "foundation/platform.h"
#include "foundation/refusal.h"
#include "foundation/write_kit.h"

namespace {

uint64_t Padded8(uint64_t n) { return (n + 7) & ~uint64_t(7); }

// Whether the compacted file keeps an extension of the source: not those that describe the old
// file's layout or content elsewhere (bitmaps, the encryption header, an external data file),
// nor a backing format when the new file names no backing file.
bool KeepExtension(uint32_t type, bool child)
{
    switch (type) {
    case QCOW2_EXT_BITMAPS:
    case QCOW2_EXT_CRYPTO:
    case QCOW2_EXT_DATA_FILE:
        return false;
    case QCOW2_EXT_BACKING_FORMAT:
        return child;
    default:
        return true;
    }
}

// Lays the source's header extensions that stay true of the compacted file into cluster0 after
// the header (72 bytes for version 2, else 104), then the end marker; *nameOffset = where the
// backing name goes after them. When the name does not fit in the cluster with them, the
// feature name table (names only) is left out; DISK_ERR_ARG when it still does not fit.
int CopyExtensions(const Qcow2Image* image, bool child, uint32_t nameLength, uint8_t* cluster0,
                   uint32_t k, uint32_t* nameOffset)
{
    Qcow2ExtensionList* list =
        static_cast<Qcow2ExtensionList*>(Mem_Alloc(sizeof(Qcow2ExtensionList)));
    if (list == nullptr) return DISK_ERR_NOMEM;
    uint8_t* bytes = nullptr;
    uint32_t read = 0;
    int r = Qcow2_ReadExtensions(image->stream, &image->header, image->clusterSize, image->fileSize,
                                 &bytes, &read, list);
    const uint64_t fullHeader = QCOW2_HEADER_BYTES;
    const uint64_t start = image->header.version == 2 ? 72 : fullHeader;
    bool keep[QCOW2_MAX_EXTENSIONS];
    uint64_t need = 0;
    for (int pass = 0; r == DISK_OK && pass < 2; ++pass) {
        uint64_t total = 0;
        for (uint32_t i = 0; i < list->count; ++i) {
            const uint32_t type = list->items[i].type;
            keep[i] = KeepExtension(type, child) && (pass == 0 || type != QCOW2_EXT_FEATURE_NAMES);
            if (keep[i]) total += 8 + Padded8(list->items[i].length);
        }
        need = start + total + 8 + nameLength;
        if (need <= k) break;
    }
    if (r == DISK_OK && need > k) r = DISK_ERR_ARG;
    if (r == DISK_OK) {
        uint64_t at = start;
        for (uint32_t i = 0; i < list->count; ++i) {
            if (!keep[i]) continue;
            const Qcow2Extension& e = list->items[i];
            Bytes_StoreBe32(cluster0 + at, e.type);
            Bytes_StoreBe32(cluster0 + at + 4, e.length);
            memcpy(cluster0 + at + 8, bytes + e.offset, e.length);
            at += 8 + Padded8(e.length);
        }
        // The end marker: eight zero bytes, already there.
        *nameOffset = static_cast<uint32_t>(at + 8);
    }
    Mem_Free(bytes);
    Mem_Free(list);
    return r;
}

// Reads every L2 table the L1 table names: whether any entry is compressed. DISK_ERR_FORMAT
// when two entries share a cluster (an L2 table named by two L1 entries, a data cluster named
// by two L2 entries or also serving as an L2 table): compaction would write a copy for every
// entry, expanding a small file into the whole disk.
int ScanTables(Qcow2Image* image, bool* compressed)
{
    *compressed = false;
    const uint64_t k = image->clusterSize;
    const uint64_t clusters = image->fileSize / k + 1;
    const uint64_t bytes = (clusters + 7) / 8;
    if (bytes > 0xFFFFFFF0u) return DISK_ERR_NOMEM;
    uint8_t* seen = static_cast<uint8_t*>(Mem_Alloc(static_cast<uint32_t>(bytes)));
    if (seen == nullptr) return DISK_ERR_NOMEM;
    memset(seen, 0, static_cast<size_t>(bytes));
    // Marks the cluster at the offset; false when it was marked already. Clusters beyond the
    // file are not tracked: reading them fails later.
    auto mark = [&](uint64_t offset) {
        const uint64_t index = offset / k;
        if (index >= clusters) return true;
        const uint8_t bit = static_cast<uint8_t>(1u << (index % 8));
        if (seen[index / 8] & bit) return false;
        seen[index / 8] |= bit;
        return true;
    };
    const uint64_t kOffsetMask = 0x00FFFFFFFFFFFE00ull;
    int r = DISK_OK;
    for (uint64_t i = 0; i < image->l1Entries && r == DISK_OK; ++i) {
        const uint64_t l2 = Qcow2_GetL2Offset(image, i);
        if (l2 == 0) continue;
        if (!mark(l2)) {
            r = Refusal_Record("qcow2 L1 table: two entries name the same cluster");
            break;
        }
        r = Qcow2_LoadL2Table(image, i, l2);
        for (uint64_t j = 0; r == DISK_OK && j < k / 8; ++j) {
            const uint64_t e = Bytes_LoadBe64(image->l2Cache + j * 8);
            const int cls = Qcow2_ClassifyL2Entry(e);
            if (cls == QCOW2_CLUSTER_COMPRESSED) {
                *compressed = true;
            } else if ((e & kOffsetMask) != 0 && !mark(e & kOffsetMask)) {
                r = Refusal_Record("qcow2 L2 table: cluster named twice or also a table");
            }
        }
    }
    Mem_Free(seen);
    return r;
}

}  // namespace

int Qcow2_Compact(InPlaceOp* op, const char* path, const DiskHandle* source, UsedSectorMap* map,
                  OutputFile* output, bool preallocate, ProgressCallback progress, void* user,
                  const uint8_t* key)
{
    int rc = DISK_OK;
    const Qcow2Image* image =
        CompactOutput_BeginImage<Qcow2Image>(op, path, source, output, DISK_KIND_QCOW2, false, &rc);
    if (image == nullptr) return rc;
    if (image->header.snapshotCount != 0) return DISK_ERR_ARG;
    // Without its key the clusters could only be written as plain text under an encrypted
    // header.
    if (image->header.cryptMethod == 1 && key == nullptr) return DISK_ERR_PASSWORD;
    const bool child = Qcow2_HasParent(Disk_GetObject(source));
    // A child whose backing file is not open cannot tell its own clusters from inherited ones
    // by reading; its layer still can, but the content read through it would be wrong.
    if (child && image->backing == nullptr) return DISK_ERR_ARG;

    // The files of the chain, none of which may serve as the temporary name.
    int r = CompactOutput_ChooseNames(op, output, path, Path_CompactSuffix(), Disk_GetKind(source),
                                      Disk_GetObject(source));
    if (r != DISK_OK) return r;
    const char* tempPath = reinterpret_cast<const char*>(output->entry.tempPath.data);

    Qcow2Writer w;
    Qcow2_InitWriter(&w);
    r = Qcow2_ComputeLayout(&w, Geometry_GetTotalSectors(&image->geometry),
                            image->header.clusterBits);
    if (r != DISK_OK) return r;
    const uint32_t k = w.clusterSize;
    const uint32_t nameLength = child ? image->header.backingNameLength : 0;
    // A new header describing the new layout; the version, the size, the cipher, the compatible
    // features, the backing name and the header extensions still true of the new file come from
    // the old one. The dirty bit and every autoclear bit are cleared: the refcounts are exact,
    // and what the autoclear bits stood for (bitmaps) describes the old file.
    Qcow2Header h;
    Qcow2_BuildHeader(&h, &w, image->header.cryptMethod);
    h.version = image->header.version;
    if (h.version == 2)
        h.refcountOrder = 0, h.headerLength = 0;
    else
        h.compatibleFeatures = image->header.compatibleFeatures;
    uint8_t* cluster0 = static_cast<uint8_t*>(Mem_Alloc(k));
    if (cluster0 == nullptr) return DISK_ERR_NOMEM;
    memset(cluster0, 0, k);
    uint32_t nameOffset = 0;
    r = CopyExtensions(image, child, nameLength, cluster0, k, &nameOffset);
    if (r == DISK_OK && nameLength != 0) {
        h.backingNameOffset = nameOffset;
        h.backingNameLength = nameLength;
    }
    // A version 2 header ends at byte 72, where its extensions begin.
    uint8_t headerBytes[QCOW2_HEADER_BYTES];
    Qcow2_HeaderToDisk(&h, headerBytes);
    memcpy(cluster0, headerBytes, h.version == 2 ? 72 : sizeof headerBytes);
    if (r == DISK_OK && nameLength != 0 &&
        !Stream_ReadAt(image->stream, image->header.backingNameOffset, nameLength,
                       cluster0 + nameOffset))
        r = DISK_ERR_READ;

    // Storage: encrypted again with the key; compressed when the image holds any compressed
    // cluster; plain otherwise. Tables shared between entries are refused.
    int mode = 0;
    bool compressed = false;
    if (r == DISK_OK) r = ScanTables(const_cast<Qcow2Image*>(image), &compressed);
    if (r == DISK_OK && key != nullptr && image->header.cryptMethod == 1)
        mode = 3;
    else if (r == DISK_OK && compressed)
        mode = 1;
    if (r == DISK_OK) r = Qcow2_AllocWriterBuffers(&w, &h, mode == 3 ? key : nullptr);
    if (r == DISK_OK) {
        uint64_t size = 0;
        if (preallocate) {
            if (!Stream_GetSize(image->stream, &size))
                r = DISK_ERR_SIZE;
            else if (!Stream_CreatePreallocated(tempPath, size, &w.output))
                r = DISK_ERR_CREATE;
        } else if (!Stream_CreateFile(tempPath, &w.output)) {
            r = DISK_ERR_CREATE;
        }
        if (r == DISK_OK) output->armed = true;
    }
    if (r == DISK_OK && !Stream_WriteAt(w.output, 0, k, cluster0)) r = DISK_ERR_WRITE;
    Mem_Free(cluster0);
    if (r == DISK_OK) {
        w.progress = progress;
        w.user = user;
        if (!Qcow2_ReportProgress(&w, 0)) r = DISK_CANCELLED;
    }
    if (r == DISK_OK)
        r = Qcow2_WriteBody(k, &w, &h, w.totalSectors, mode, const_cast<DiskHandle*>(source), map,
                            progress, user, child);
    r = WriteKit_CloseOutput(w.output, preallocate, r);
    w.output = nullptr;
    Qcow2_FreeWriter(&w);
    return r;
}

int Qcow2_CommitCompact(OutputFile* output, TextView suffix, uint32_t flags)
{
    return CompactOutput_Commit(output, suffix, flags);
}

int Qcow2_DiscardCompact(OutputFile* output) { return CompactOutput_Discard(output); }
