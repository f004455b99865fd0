// The destination formats of a conversion: one row per destination kind with what the wizard
// decides by kind (its name in the list, its option page, the file pattern of the browse dialog,
// whether a new blank disk may take it) and the format's writer row, whose checks, geometry
// rules, create and file naming take the options record that the kind's option page makes
// (option_records.h).
#pragma once

#include <cstdint>

#include "disk/disk.h"
#include "disk/format_registry.h"
#include "disk/split_disk.h"

struct ConversionJob;
struct UsedSectorMap;

// Destination kinds (ConversionJob::destKind): the option page of a built-in kind is page
// 9 + kind; the plug-in destination has none.
enum DestKind : int32_t {
    DEST_VMDK = 0,
    DEST_COWD3 = 1,  // VMware 3 (COWD version 3)
    DEST_COWD2 = 2,  // VMware 2 (COWD version 1)
    DEST_VHDX = 3,
    DEST_VHD_DYNAMIC = 4,
    DEST_VHD_FIXED = 5,
    DEST_PARALLELS_BUNDLE = 6,
    DEST_PARALLELS_FILE = 7,
    DEST_BOCHS_GROWING = 8,
    DEST_BOCHS_SPARSE = 9,
    DEST_QCOW = 10,
    DEST_QCOW2 = 11,
    DEST_VDI = 12,
    DEST_HDI = 13,
    DEST_THD = 14,
    DEST_NHD = 15,
    DEST_VHD100 = 16,  // "VHD1.00" image
    DEST_PC98E = 17,   // headerless PC98E image
    DEST_HDIM = 18,
    DEST_UNZ = 19,     // headerless Unz image
    DEST_SPLIT = 20,   // split part files (partition saving)
    DEST_FLAT = 21,    // flat raw image with a ".txt" description
    DEST_PLUGIN = 22,  // a destination plug-in
    DEST_BUILTIN_COUNT = 22,
    DEST_KIND_COUNT = 23
};

// What a writer gets: the destination path (UTF-8), the source (a resizing view where the final
// geometry asks for one), the used-sector map (NULL: every sector counts) and the final total,
// the progress callback, and the question for each output part of a split set.
struct DestinationWrite {
    ConversionJob* job;
    const char* path;
    DiskHandle* source;
    UsedSectorMap* map;
    uint64_t total;
    ProgressCallback progress;
    void* user;
    SplitPartCallback partCallback;
    void* partUser;
};

// The capability check of a kind on a geometry (the check gets its own copy): 0 the format can
// hold it, non-zero it cannot.
typedef int (*DestinationCheck)(ConversionJob* job, DiskGeometry* geometry);
// The writer of a kind: a result code of the engine.
typedef int (*DestinationWriter)(const DestinationWrite& write);

struct DestinationRow {
    int32_t kind;
    int nameMessage;              // the item of the destination-type list (-1: not listed)
    int optionPage;               // the wizard page of its options (-1: none)
    int patternMessage;           // the pattern list of the destination page's file dialog
    bool needsSourceDisk;         // cannot be chosen for a new blank disk
    DestinationCheck check;       // NULL: the writer row's checks
    DestinationWriter write;      // NULL: the build cannot write this format
    const DiskWriterRow* writer;  // the format's writer row (NULL: a plug-in's own output)
};

// The row of a kind, or NULL for a kind outside the table.
const DestinationRow* Destination_Row(int32_t kind);
// The writer row of a kind, or NULL (a plug-in's own output, a kind outside the table).
const DiskWriterRow* Destination_Writer(int32_t kind);
// The rows in kind order, DEST_KIND_COUNT of them. Writable for tests that take a writer away.
DestinationRow* Destination_Rows();
// Every file a write of the job's destination kind at `path` (UTF-8) makes, as the format's
// writer row names them for the job's options and final geometry; the path alone for a kind
// without a writer row. The path itself comes first, then its siblings (a VMDK image's extents,
// a COWD image's further extents, a ".txt" description, a split set's parts); a Parallels
// bundle's path is its directory: its data files, descriptor and marker file come first, the
// directory (without a trailing separator) last. The check that the destination is not the
// source, the question before files are replaced and the cleanup after a failed run ask this.
void Destination_Files(const ConversionJob* job, const char* path, std::vector<std::string>* files);
// The capability check of a row on a geometry: its own check, else its writer row's (with the
// options record the job's fields make, where the writer's limits depend on it); -1 when it has
// neither.
int Destination_Check(const DestinationRow* row, ConversionJob* job, DiskGeometry* geometry);
// The total of sectors a write of the kind makes of a disk of the final geometry (the writer
// row's rule; the geometry's own total for a kind without one); false when the format cannot
// hold the whole disk.
bool Destination_WrittenTotal(int32_t kind, const DiskGeometry* geometry, uint64_t* total);
// The writer row's layout rule on the options record the job's fields make: 0 when that layout
// holds a disk of the geometry (or the kind has no such rule), non-zero when it cannot, with
// *largestGiB the largest disk it holds.
int Destination_LayoutLimit(const ConversionJob* job, const DiskGeometry* geometry,
                            uint64_t* largestGiB);
// Whether a write of the kind makes a directory at its path (a bundle).
bool Destination_MakesDirectory(int32_t kind);
// Whether the job's destination path names the list of the files to write that the user made
// (a descriptor naming a split set's parts), which the write reads and does not replace.
bool Destination_PathListsFiles(const ConversionJob* job);
// Whether the build has both a check and the writer of a kind.
bool Destination_IsAvailable(int32_t kind);
