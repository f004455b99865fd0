// Helpers shared by the fuzz targets: a private temporary directory per process, the input
// written to a file in it, whole-disk reads with a size cap, and a cap on every file written.
//
// Every target calls fuzz::Init() first; it sets a per-process file-size limit
// (FUZZ_MAX_FILE_BYTES: a write beyond it fails instead of filling the disk) and creates the
// directory (under $FUZZ_TMPDIR, else $TMPDIR, else /tmp), which is removed with its contents
// when the process ends.
//
// A new target: fuzz/<name>_fuzz.cpp defining LLVMFuzzerTestOneInput (the build picks it up),
// its seeds written by make_seeds.sh into OUT/<name>_fuzz/, and every input that once failed
// kept in tests/fuzz/<name>_fuzz/ (the test suite replays them). A target writes its files only
// into its directory, removes them before it returns (ClearDir), and aborts through FUZZ_CHECK
// when a result breaks what the code promises.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "disk/disk.h"
#include "foundation/platform.h"

struct UsedSectorMap;

enum : uint64_t {
    // Largest part of a virtual disk a target reads.
    FUZZ_MAX_READ_BYTES = 64ull << 20,
    // Largest file any target may write.
    FUZZ_MAX_FILE_BYTES = 96ull << 20,
    // Bytes of the disk that each pass of the read checks (CheckReads) reads.
    FUZZ_MAX_CHECK_BYTES = 3ull << 20
};

namespace fuzz {

// Once per process: file-size limit, temporary directory, exit handler. Idempotent.
void Init();
// The process's temporary directory.
const std::string& Dir();
// Path of a file in the directory.
std::string File(const std::string& name);
// Writes bytes to a file in the directory (replacing it) and answers its path; aborts when the
// file cannot be written (the target could not test anything).
std::string WriteInput(const std::string& name, const uint8_t* data, size_t size);
// Removes every file of the directory (between inputs).
void ClearDir();

// Total sectors of an open disk (0 without geometry).
uint64_t TotalSectors(const DiskHandle* disk);
// Reads the disk from sector 0 in 2 MiB pieces up to FUZZ_MAX_READ_BYTES; the bytes read go to
// *out when given. Answers the first failure or DISK_OK.
int ReadDisk(const DiskHandle* disk, std::vector<uint8_t>* out);
// Asks the empty-range, unallocated-range and known-zero queries over a few ranges of the disk
// (with and without a map), checking only that they answer.
void QueryRanges(const DiskHandle* disk, struct UsedSectorMap* map);
// Checks what reads of an open disk promise, over ranges at the start, middle and end of the
// disk (of 1 sector up to 1 MiB, at most FUZZ_MAX_CHECK_BYTES a pass): every range that
// Disk_IsRangeKnownZero calls known zero reads successfully as zeros, a range inside one that
// read before reads the same bytes, and a second read of the ranges, in the reverse order,
// gives every range that read the first time the same bytes. Called right after the open.
// Aborts through FUZZ_CHECK on a finding.
void CheckReads(const DiskHandle* disk);
// The same over an object of the kind that a target opened without a handle: the checks
// dispatch through a handle that borrows it (the object is neither closed nor freed).
void CheckReads(DiskKind kind, void* object);
// Walks the runs that a kind's locate function reports over [first, first + count) of its
// object, as the known-zero query does, until one fails or is out of bounds.
inline void WalkRuns(void* object, DiskLocateFn locate, uint64_t first, uint64_t count)
{
    for (uint64_t at = first, end = first + count; at < end;) {
        DiskRun run{DISK_RUN_OTHER, 0, nullptr, 0, {nullptr, nullptr, 0, 0}};
        if (locate(object, at, end - at, &run) != DISK_OK || run.sectors == 0 ||
            run.sectors > end - at)
            return;
        at += run.sectors;
    }
}

// An opened disk's reads checked (CheckReads), then the disk read (ReadDisk) and queried
// (QueryRanges) without a map.
void CheckDisk(const DiskHandle* disk);

// A format's own read and queries, for the targets that open an image without a handle.
struct ImageOps {
    DiskReadFn read;
    DiskRangeEmptyFn empty;
    DiskRangeUnallocatedFn unallocated;  // NULL where the format has none
    DiskLocateFn locate;
};
// Reads the first sectors of an object (of `total` sectors, at most `limit` of them) in pieces of
// 128 sectors, asking each piece's empty (and unallocated) query and walking its runs.
void ReadPieces(void* object, const ImageOps& ops, uint64_t total, uint64_t limit);
// Reads the first 64 MiB at the most of an object of `total` 512-byte sectors in pieces of
// `piece` bytes (at most 1 MiB) until one fails, then asks the queries and walks the runs over
// its first 65536 sectors at the most.
void ReadWhole(void* object, const ImageOps& ops, uint64_t total, uint32_t piece);

// The used-sector map of a disk as a conversion builds it (NULL where it has none), and its end.
UsedSectorMap* CreateMap(const DiskHandle* disk);
void FreeMap(UsedSectorMap* map);

// The sectors of a disk a maintenance target changes: 0 unless the disk has 512-byte sectors
// and at most FUZZ_MAX_READ_BYTES of them.
uint64_t MaintainedSectors(const DiskHandle* disk);
// The contents of an image as a read-only open (open) reads them, its reads checked first;
// false when it does not open or does not read.
bool ReadSource(DiskOpenFn open, const std::string& path, std::vector<uint8_t>* contents);
// Opens the image an operation rewrote (open) and checks it: it opens, states `expected`
// sectors (at least that many with atLeast), and, when the source read (readable), reads the
// same bytes as `before` in every sector the map marks used of the first `total`, and zeros in
// the sectors past them when it grew.
void CheckRewritten(DiskOpenFn open, const std::string& path, uint64_t expected, bool atLeast,
                    bool readable, const UsedSectorMap* map, uint64_t total,
                    const std::vector<uint8_t>& before);

// A selector taken from the input without disturbing its first bytes (where the signatures
// lie): the last byte, 0 for an empty input.
uint8_t Selector(const uint8_t* data, size_t size);

}  // namespace fuzz

// Aborts with a message: a finding that is not a memory error (wrong result, broken invariant).
#define FUZZ_CHECK(cond)                                    \
    do {                                                    \
        if (!(cond)) fuzz::Fail(__FILE__, __LINE__, #cond); \
    } while (0)

namespace fuzz {
[[noreturn]] void Fail(const char* file, int line, const char* what);
}

namespace fuzz {
// Names of the files in the directory, sorted.
std::vector<std::string> ListDir();
// Whole contents of a file; empty when it cannot be read.
std::vector<uint8_t> ReadFile(const std::string& path);
// Checks that sector s of `after` equals sector s of `before` for every sector the map marks
// used (every sector without a map), over the first `sectors` sectors both hold.
void CheckUsedSectorsEqual(const UsedSectorMap* map, uint64_t sectors, uint32_t bytesPerSector,
                           const std::vector<uint8_t>& before, const std::vector<uint8_t>& after);
}  // namespace fuzz
