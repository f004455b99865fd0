// Writing a new VMDK image from any open source disk: the descriptor, then every extent (one
// sparse file with the descriptor embedded, a descriptor file with one flat file, or a
// descriptor file with numbered sparse or flat extents), leaving out the blocks that the
// used-sector map marks free and the blocks that hold only zeros.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "disk/disk.h"
#include "formats/vmdk/vmdk_descriptor.h"
#include "foundation/output_file.h"

struct UsedSectorMap;

enum : uint32_t {
    VMDK_COPY_BLOCK_SECTORS = 4096,  // sectors of one copy block (2 MiB)
    VMDK_COPY_BLOCK_BYTES = 4096 * 512,
    VMDK_CREATE_TEXT_MIN_BYTES = 10240,       // descriptor buffer of a new image (20 sectors)
    VMDK_CREATE_TEXT_BYTES_PER_EXTENT = 4160  // descriptor buffer per extent
};

// Writes a new image at `path` (UTF-8) from the source: a copy of the options is taken, empty
// extent names are filled ("<stem>-flat.<ext>" for one flat extent, the output itself for one
// sparse extent with the descriptor embedded, "<stem>-s001.<ext>", "-s002", ... otherwise), every
// extent is written in order (a sparse extent's header last), and for split or flat layouts the
// descriptor file after them, so that a run that was cancelled or failed leaves nothing that
// opens as an image. The extents must add up to the source's total of 512-byte sectors.
// Progress reports (done, total) in source sectors, 0 first; a false answer stops the writer
// with DISK_CANCELLED. Files written before a failure stay on disk. Sparse extents that another
// follows end on a grain boundary, with grains shrunk below 128 sectors where their size needs it
// (VmdkSparse_GrainInImage), since other readers take a whole grain from the extent that holds
// its first sector.
// Results: DISK_OK, DISK_CANCELLED, DISK_ERR_NOMEM, DISK_ERR_FORMAT (no descriptor text results,
// for example one extent required without split), DISK_ERR_ARG (inconsistent options: no
// extents or more than VMDK_MAX_EXTENTS, a stream-optimised image that is not one sparse
// extent, extents that do not add up to the source, a source without 512-byte sectors, names
// or paths too long, two extents on one file), DISK_ERR_CREATE, DISK_ERR_WRITE, and the
// source's read and map failures.
int Vmdk_Create(const char* path, const DiskHandle* source, UsedSectorMap* map,
                ProgressCallback progress, void* user, const VmdkCreateOptions* options);
// The files Vmdk_Create makes with these options: the path (the image, or the descriptor file
// of a split or flat layout), then every extent file that is not the path itself, named as the
// writer names them. Options NULL, or extents that cannot be named, name the path alone.
void Vmdk_CreateFiles(const char* path, const VmdkCreateOptions* options,
                      std::vector<std::string>* files);

// ---- The writer's options record and its rules ------------------------------------------------
// What a new image is asked to be; the extents follow from these and the disk's total
// (Vmdk_BuildCreateOptions).
struct VmdkWriteOptions {
    uint32_t adapter;         // 0 IDE, 1 BusLogic, 2 LSI Logic
    uint32_t hwVersionIndex;  // virtual-hardware choice
    uint32_t encodingChoice;  // descriptor encoding choice
    uint32_t diskType;        // 0 sparse, 1 flat, 2 sparse with compressed grains, 3 (or more)
                              // stream-optimised
    uint8_t firstTrack;       // the first 63 sectors in an extent of their own
    uint8_t split;            // extents of splitSectors each
    uint32_t splitSectors;
};

// Why an extent layout cannot be written.
enum : int {
    VMDK_LAYOUT_OK = 0,
    VMDK_LAYOUT_FIRST_TRACK_TOO_SMALL = 1,  // a first extent of 63 sectors needs a disk above 63
    VMDK_LAYOUT_STREAM_NOT_SINGLE = 2,      // stream-optimised images have exactly one extent
    VMDK_LAYOUT_TOO_MANY_EXTENTS = 3,       // more than VMDK_MAX_EXTENTS extents
    VMDK_LAYOUT_EXTENT_TOO_LARGE = 4,       // an extent of 2^32 sectors or more
    VMDK_LAYOUT_NO_SECTORS = 5,             // an empty disk, or a split size of 0
    VMDK_LAYOUT_BAD_DISK_TYPE = 6           // a disk type beyond the list
};
// Sectors of the first extent when the first track stands apart.
enum : uint32_t { VMDK_FIRST_TRACK_SECTORS = 63 };

// The extents of an image of `total` sectors: one; or 63 then the rest (first track apart); or
// pieces of splitSectors; or 63 then pieces of the rest. *count receives the number of extents,
// *largest the largest extent (both also when the layout is refused).
int Vmdk_ExtentPlan(uint64_t total, bool firstTrack, bool split, uint32_t splitSectors,
                    uint64_t* count, uint64_t* largest);
// The layout rules for a disk of `total` sectors: the extent plan must be writable, a first
// extent of its own needs more than 63 sectors, stream-optimised output holds exactly one
// extent, and at most VMDK_MAX_EXTENTS extents.
int Vmdk_CheckLayout(uint64_t total, const VmdkWriteOptions* options);
// The record Vmdk_Create takes for a disk of `total` sectors (Mem_Alloc; free it with
// Mem_Free): mode 0, the flags of the disk type and the extents of the plan, each with an empty
// name. DISK_ERR_ARG with *out NULL when the layout is refused, DISK_ERR_NOMEM when the record
// cannot be allocated.
int Vmdk_BuildCreateOptions(const VmdkWriteOptions* options, uint64_t total,
                            VmdkCreateOptions** out);

// Writes a flat extent of `sectors` sectors taken from source sectors firstSourceSector.. into
// `path` (created) or, with a temp pair, into its temporary path (path + "_temp"), arming the
// pair once the file exists. The data starts at byte dataOffset of the file (the bytes before
// it are left as zeros). The copy goes in blocks of VMDK_COPY_BLOCK_SECTORS through `buffer`
// (VMDK_COPY_BLOCK_BYTES, or NULL to allocate one for the call): sectors that the map marks
// free are not read and are stored as zeros, blocks that end up all zero are not written (the
// file keeps holes there), and sectors at or past the source's end read as zeros without being
// asked. Progress (done counted in source sectors, total) before and after every block; NULL
// reports nothing. DISK_OK, DISK_CANCELLED, DISK_ERR_ARG, DISK_ERR_CREATE, DISK_ERR_WRITE,
// DISK_ERR_NOMEM, and the source's failures.
// Opens into `out` a view of the source (a resizing view of the same size, DISK_KIND_RESIZE) in
// which the sectors that the map marks free read as zeros, so that the blocks a writer keeps
// carry no garbage from free space. The view borrows source and map; close it with Disk_Close
// before them. DISK_ERR_NOMEM, DISK_ERR_ARG without source or map.
int Vmdk_OpenFreeSpaceFilter(DiskHandle* out, const DiskHandle* source, UsedSectorMap* map);

// Fills an output with the final path and the temporary path = path + suffix (UTF-8), or the
// first free of path + suffix + "1", "2"... (an existing file is never written over), unarmed.
// DISK_ERR_ARG when a path does not fit, DISK_ERR_CREATE when every name is taken.
// op: the in-place operation that owns the temporary file (foundation/in_place.h); without one
// no temporary file is made (DISK_ERR_ARG).
int Vmdk_FillTempPair(InPlaceOp* op, OutputFile* output, const char* path, TextView suffix);

// op: the in-place operation that owns the temporary file (foundation/in_place.h); without one
// no temporary file is made (DISK_ERR_ARG).
int VmdkFlat_Write(InPlaceOp* op, const char* path, const DiskHandle* source, UsedSectorMap* map,
                   OutputFile* temp, uint64_t dataOffset, uint64_t firstSourceSector,
                   uint32_t sectors, uint8_t* buffer, ProgressCallback progress, void* user,
                   uint64_t total);
