// Helpers shared by the VMDK in-place operations (compaction, rewrite, expansion, child disks,
// parameter changes): access to an open image, descriptor edits and checked rewrites, sparse
// headers of the writers' layout, temporary files, fresh names and the files of the image's
// parent chain. Defined in vmdk_maintain.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "disk/disk.h"
#include "formats/in_place_image.h"
#include "formats/vmdk/vmdk.h"
#include "formats/vmdk/vmdk_descriptor.h"
#include "formats/vmdk/vmdk_sparse.h"
#include "foundation/array.h"
#include "foundation/encoding.h"
#include "foundation/output_file.h"
#include "foundation/text.h"
#include "foundation/write_kit.h"

namespace vmdk_maintain {

const uint32_t kSector = VMDK_SECTOR_BYTES;
const uint32_t kNameCapacity = VMDK_NAME_CAPACITY;
// Room for the longest descriptor a reader accepts, and its terminator.
const uint32_t kTextCapacity = VMDK_MAX_DESCRIPTOR_BYTES + 8;

inline bool Report(ProgressCallback progress, void* user, uint64_t done, uint64_t total)
{
    return WriteKit_Progress(progress, user, done, total);
}

inline TextView CView(const char* s)
{
    TextView v;
    Text_FromCStringUtf8(&v, s);
    return v;
}

const char* BareName(const char* path);

VmdkImage* ImageOf(const DiskHandle* handle);

uint64_t TotalOf(const VmdkImage* image);

// A descriptor path given by the caller, or the image's own.
const char* DescriptorPathOf(const VmdkImage* image, const char* given);

// Capacity written into a new header: rounded up to whole 128 sectors for the hardware
// versions "3", "4" and "5".
uint64_t HeaderCapacity(uint64_t sectors, uint32_t hwVersionIndex);

// A header with the writers' fixed layout (redundant set after the descriptor, then the
// primary set, grains from overHead) for any grain size.
int BuildFixedHeader(VmdkSparseHeader* h, uint64_t capacity, uint64_t grainSectors,
                     uint32_t descriptorSectors, bool compressed);

// A copy of an extent record that describes another output (header, extent sectors, first
// sector); it shares the original's stream and buffers and is freed with Mem_Free only.
VmdkSparseExtent* PrepareExtent(const VmdkSparseExtent* original);

VmdkDescriptorEdits* AllocEdits();

VmdkDescriptor* AllocDescriptor();

void SetText(VmdkEditText* item, TextView value);

// Extent edit with a name given in some encoding, kept in UTF-8 in the edit's own storage.
bool SetExtent(VmdkExtentEdit* x, uint32_t sectors, TextView name, TextEncoding encoding,
               bool makeSparse);

TextView OldText(const VmdkImage* image);

// Rewrites the image's descriptor with the edits (values and names in UTF-8, output in the old
// text's encoding) and checks that the result reads back: valid text within the reader's
// limit that parses, with `extents` extents. DISK_ERR_FORMAT otherwise.
int RewriteChecked(const VmdkImage* image, const VmdkDescriptorEdits* edits, TextBuffer* out,
                   bool embedded, uint32_t extents, VmdkDescriptor* check);

// Writes bytes into a new file under the temporary name of the output, arming it once created.
int WriteTempFile(InPlaceOp* op, OutputFile* output, const char* finalPath, const uint8_t* bytes,
                  uint32_t length);

// The directory part of a UTF-8 path joined with a name.
int JoinDir(const char* path, TextView name, char* out);

// "<stem>-s<nnn>.<ext>" (or without the dot when the path has no extension), of a path's name.
bool NumberedName(const char* path, uint32_t number, TextBuffer* out);

// Whether a file exists at path and is one of the files of the image's chain (InPlaceChainFiles:
// its descriptor and extents, and every file of its parents). Files are told apart by device and inode, so that
// another spelling of a path and links count as the same file. Memory exhaustion counts as a
// match (the caller refuses).
bool IsFileOfChain(const VmdkImage* image, const char* path);

// Output_CheckBackupName, except that a backup name that is the file itself (what a commit
// killed between its link and its rename leaves) passes: the commit removes it.
int CheckBackupName(const char* path, const char* const* files, uint32_t count);

// Refuses (DISK_ERR_ARG) an in-place rewrite whose backup name (a replaced file's name + "_del")
// of the descriptor at `path` or of an extent is a file of the image's chain: keeping the old
// file there would replace that file.
int CheckBackupNames(const VmdkImage* image, const char* path);

// Whether two extents of the image lie in one file (told apart by device and inode; a file that
// cannot be examined counts as shared). Such an image cannot get a new file per extent.
bool ExtentsShareAFile(const VmdkImage* image);

// A fresh name for the extent file at `path` (OutputSet_FreshName): never a file of the image's
// chain nor a name chosen before in this run (kept in `chosen`).
int ChooseFresh(const InPlaceChainFiles& chain, std::vector<std::string>* chosen, const char* path,
                char* out);

// An extent edit that keeps extent i's line but names the file at freshPath: the old name's
// folder part (as the descriptor gives it) with the fresh file name.
bool RenamedExtent(const VmdkImage* image, uint32_t i, const char* freshPath, uint32_t sectors,
                   VmdkExtentEdit* x);

// Appends a retired file (final path only) to a list allocated for enough entries.
bool AddRetired(OutputList* list, const char* path);

// Whether a rewritten descriptor keeps the first `count` extents' types and offsets and their
// sizes, except the extent `resized` (VMDK_MAX_EXTENTS for none).
bool SameExtentLines(const VmdkDescriptor& old, const VmdkDescriptor& now, uint32_t count,
                     uint32_t resized);

// A zero disk of `sectors` sectors: the source of extents without grains.
int OpenZeroDisk(DiskHandle* zero, uint64_t sectors, const DiskGeometry* like);

}  // namespace vmdk_maintain
