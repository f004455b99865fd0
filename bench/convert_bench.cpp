// One conversion the way the conversion run does it: the source is opened (a ".raw" file as a
// raw disk, anything else by its format), its used-sector map is built, then one writer writes
// the whole disk with the destination page's default options, leaving out free space and zeros.
// Driven by bench_all.sh.
//
//   convert_bench KIND SOURCE OUTPUT
//   convert_bench --files KIND SOURCE OUTPUT
//   convert_bench --sources SOURCE
//
// KIND: vhd (dynamic, 2 MiB blocks), fixed (fixed VHD), vhdx (32 MiB blocks), vmdk (sparse:
// one extent holding the descriptor, or above 2^32 - 1 sectors a descriptor listing extents of
// 2^31 sectors), stream (stream-optimised VMDK), qcow, qcow-c (compressed), qcow2, qcow2-c
// (64 KiB clusters, plain or compressed), vdi (dynamic), parallels (one expanding file), bundle
// (a Parallels bundle directory with one compressed storage), raw (a flat raw image and its
// ".txt" description).
// Prints the map and write times and the process's peak resident memory on one line.
// --files prints every file the write would make (the writer's own naming of its files, with
// the options the write takes), one a line, and writes nothing. --sources prints every file the
// open of the source reads (the image, its extents and its parents), one a line.
// CONVERT_BENCH_WORKERS=N sets the number of compression workers (default: the cores the
// process may run on). CONVERT_BENCH_NO_MAP=1 builds no map: the whole disk is copied, as for a
// disk whose file systems are not known.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "disk/disk.h"
#include "disk/disk_open.h"
#include "disk/disk_rows.h"
#include "disk/emulator_images.h"
#include "disk/raw_writer.h"
#include "formats/format_rows.h"
#include "formats/parallels/parallels.h"
#include "formats/parallels/parallels_bundle.h"
#include "formats/qcow/qcow.h"
#include "formats/qcow2/qcow2_writer.h"
#include "formats/vdi/vdi.h"
#include "formats/vhd/vhd.h"
#include "formats/vhd/vhd_fixed.h"
#include "formats/vhd/vhd_writer.h"
#include "formats/vhdx/vhdx_writer.h"
#include "formats/vmdk/vmdk_create.h"
#include "formats/vmdk/vmdk_descriptor.h"
#include "formats/vmdk/vmdk_sparse.h"
#include "foundation/platform.h"
#include "foundation/stream.h"
#include "volume/used_map.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

bool EndsWith(const std::string& s, const std::string& tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

const char* const kKinds[] = {"vhd",   "fixed",   "vhdx", "vmdk",      "stream", "qcow", "qcow-c",
                              "qcow2", "qcow2-c", "vdi",  "parallels", "bundle", "raw"};

bool KnownKind(const std::string& kind)
{
    for (const char* k : kKinds) {
        if (kind == k) return true;
    }
    return false;
}

// Sectors of each extent of a sparse VMDK too large for one extent.
const uint64_t kVmdkSplitSectors = 1ull << 31;

// The VMDK writer's options record: IDE, UTF-8, sparse or stream-optimised, split into extents
// of kVmdkSplitSectors where one extent cannot hold the disk.
VmdkWriteOptions* VmdkOptions(uint64_t sectors, bool stream)
{
    auto* options = static_cast<VmdkWriteOptions*>(Mem_Alloc(sizeof(VmdkWriteOptions)));
    if (options == nullptr) return nullptr;
    std::memset(options, 0, sizeof *options);
    options->adapter = VMDK_ADAPTER_IDE;
    options->hwVersionIndex = 4;
    options->encodingChoice = VMDK_ENCODING_UTF8;
    options->diskType = stream ? 3 : 0;
    options->firstTrack = 0;
    options->split = !stream && sectors > 0xFFFFFFFFull ? 1 : 0;
    options->splitSectors = static_cast<uint32_t>(kVmdkSplitSectors);
    return options;
}

// The writer's options record for the kinds whose options name their files or are kept in a
// block of their own (Mem_Alloc; NULL for the others, and when it cannot be made).
void* WriterOptions(const std::string& kind, uint64_t sectors)
{
    if (kind == "vmdk" || kind == "stream") return VmdkOptions(sectors, kind == "stream");
    if (kind == "vhdx") {
        VhdxCreateOptions* options = Vhdx_AllocCreateOptions();
        if (options == nullptr) return nullptr;
        options->keepEveryBlock = 0;
        options->blockSizeShift = 5;  // 32 MiB
        options->logicalSector4096 = 0;
        options->physicalSector4096 = 0;
        return options;
    }
    if (kind == "bundle") {
        ParallelsBundleCreateOptions* options = ParallelsBundle_AllocCreateOptions();
        if (options == nullptr) return nullptr;
        options->compressed = 1;
        options->splitSectors = 0;
        options->extra = 0;
        return options;
    }
    return nullptr;
}

const DiskWriterRow* WriterRow(const std::string& kind)
{
    if (kind == "vhd") return &VhdWriterRow;
    if (kind == "fixed") return &VhdFixedWriterRow;
    if (kind == "vhdx") return &VhdxWriterRow;
    if (kind == "vmdk" || kind == "stream") return &VmdkWriterRow;
    if (kind == "qcow" || kind == "qcow-c") return &QcowWriterRow;
    if (kind == "qcow2" || kind == "qcow2-c") return &Qcow2WriterRow;
    if (kind == "vdi") return &VdiWriterRow;
    if (kind == "parallels") return &ParallelsWriterRow;
    if (kind == "bundle") return &ParallelsBundleWriterRow;
    return &FlatWriterRow;
}

int Write(const std::string& kind, const char* out, DiskHandle* disk, UsedSectorMap* map,
          void* options)
{
    const VhdCreateOptions vhdOptions = {VHD_CODE_WIN, 0x00060001, 0, 4096, 0, 0};
    if (kind == "vhd") return Vhd_Create(out, disk, map, nullptr, nullptr, &vhdOptions, 0);
    if (kind == "fixed") return VhdFixed_Create(out, disk, map, nullptr, nullptr, &vhdOptions);
    if (kind == "vhdx" || kind == "vmdk" || kind == "stream" || kind == "bundle") {
        if (options == nullptr) return DISK_ERR_ARG;
        if (kind == "vhdx") {
            return Vhdx_Create(out, disk, map, nullptr, nullptr,
                               static_cast<VhdxCreateOptions*>(options));
        }
        if (kind == "bundle") {
            return ParallelsBundle_Create(out, disk, map, nullptr, nullptr,
                                          static_cast<ParallelsBundleCreateOptions*>(options));
        }
        VmdkCreateOptions* create = nullptr;
        DiskGeometry g;
        std::memset(&g, 0, sizeof g);
        Disk_GetGeometry(disk, &g);
        int r = Vmdk_BuildCreateOptions(static_cast<const VmdkWriteOptions*>(options),
                                        Geometry_GetTotalSectors(&g), &create);
        if (r == DISK_OK) r = Vmdk_Create(out, disk, map, nullptr, nullptr, create);
        Mem_Free(create);
        return r;
    }
    if (kind == "qcow" || kind == "qcow-c") {
        return Qcow_Create(out, disk, map, nullptr, nullptr,
                           kind == "qcow" ? QCOW_STORE_PLAIN : QCOW_STORE_COMPRESSED, nullptr);
    }
    if (kind == "qcow2" || kind == "qcow2-c") {
        Qcow2CreateOptions qcow2;
        qcow2.clusterBits = 16;
        return Qcow2_Create(out, disk, map, nullptr, nullptr,
                            kind == "qcow2" ? QCOW_STORE_PLAIN : QCOW_STORE_COMPRESSED, nullptr,
                            &qcow2);
    }
    if (kind == "vdi") {
        const VdiCreateOptions vdi = {3, 0, 0};
        return Vdi_Create(out, disk, map, nullptr, nullptr, &vdi);
    }
    if (kind == "parallels") return Parallels_Create(out, disk, map, nullptr, nullptr, 0);
    if (kind == "raw") return FlatImage_Create(out, disk, map, nullptr, nullptr);
    return -1;
}

// Every path the open of a source asks its opener for, in order, each once.
int RecordingOpen(const char* path, bool readOnly, ByteStream** out, void* user)
{
    auto* paths = static_cast<std::vector<std::string>*>(user);
    bool seen = false;
    for (const std::string& p : *paths) seen = seen || p == path;
    if (!seen) paths->push_back(path);
    return FileOpener_DefaultOpen(path, readOnly, out, nullptr);
}

// Adds the regular files the process holds open that the list does not name yet.
void AddOpenFiles(std::vector<std::string>* paths)
{
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return;
    const int own = dirfd(dir);
    while (const dirent* entry = readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != 0 || fd == own || fd <= 2) continue;
        struct stat st;
        if (fstat(static_cast<int>(fd), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        char target[4096];
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = 0;
        bool seen = false;
        for (const std::string& p : *paths) {
            struct stat known;
            seen = seen || p == target ||
                   (stat(p.c_str(), &known) == 0 && known.st_dev == st.st_dev &&
                    known.st_ino == st.st_ino);
        }
        if (!seen) paths->push_back(target);
    }
    closedir(dir);
}

int OpenSource(DiskHandle* disk, const std::string& source, std::vector<std::string>* paths)
{
    const FileOpener opener = {RecordingOpen, paths};
    if (EndsWith(source, ".raw")) {
        uint64_t size = 0;
        if (!File_GetSizeByPath(source.c_str(), &size) || size < 512 || size % 512 != 0) {
            std::fprintf(stderr, "%s: no disk of whole sectors\n", source.c_str());
            return DISK_ERR_ARG;
        }
        DiskGeometry g;
        std::memset(&g, 0, sizeof g);
        Vhd_ComputeGeometry(size, &g);
        return Disk_OpenRawWithHandler(disk, &opener, source.c_str(), true, 0, &g);
    }
    return Disk_OpenWithHandler(disk, &opener, source.c_str(), true, 0, nullptr);
}

int Usage()
{
    std::fprintf(stderr,
                 "usage: convert_bench [--files] KIND SOURCE OUTPUT\n"
                 "       convert_bench --sources SOURCE\nKIND:");
    for (const char* k : kKinds) std::fprintf(stderr, " %s", k);
    std::fprintf(stderr, "\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    const bool listSources = argc == 3 && std::strcmp(argv[1], "--sources") == 0;
    const bool listFiles = argc == 5 && std::strcmp(argv[1], "--files") == 0;
    if (listFiles) {
        ++argv;
        --argc;
    }
    if (!listSources && (argc != 4 || !KnownKind(argv[1]))) return Usage();
    const std::string kind = listSources ? "" : argv[1];
    const std::string source = argv[2];
    if (const char* workers = std::getenv("CONVERT_BENCH_WORKERS"))
        VmdkSparse_SetCompressionWorkers(static_cast<uint32_t>(std::strtoul(workers, nullptr, 10)));
    DiskHandle disk;
    Disk_Init(&disk);
    std::vector<std::string> sourceFiles;
    int r = OpenSource(&disk, source, &sourceFiles);
    if (r != DISK_OK) {
        std::fprintf(stderr, "open: %d\n", r);
        return 1;
    }
    if (listSources) {
        // Parents are opened by their own readers, past the opener: the files the open holds
        // are taken from the process's descriptors too.
        AddOpenFiles(&sourceFiles);
        for (const std::string& f : sourceFiles) std::printf("%s\n", f.c_str());
        Disk_Close(&disk);
        return 0;
    }
    DiskGeometry g;
    std::memset(&g, 0, sizeof g);
    Disk_GetGeometry(&disk, &g);
    const uint64_t sectors = Geometry_GetTotalSectors(&g);
    void* options = WriterOptions(kind, sectors);

    if (listFiles) {
        std::vector<std::string> files;
        WriterRow(kind)->files(argv[3], &g, options, &files);
        for (const std::string& f : files) std::printf("%s\n", f.c_str());
        Mem_Free(options);
        Disk_Close(&disk);
        return 0;
    }

    auto start = std::chrono::steady_clock::now();
    uint32_t volumes = 0;
    const char* noMap = std::getenv("CONVERT_BENCH_NO_MAP");
    UsedSectorMap* map = noMap != nullptr && std::strcmp(noMap, "1") == 0
                             ? nullptr
                             : UsedMap_Create(&disk, &r, &volumes);
    const double mapSeconds = Seconds(start);

    start = std::chrono::steady_clock::now();
    r = Write(kind, argv[3], &disk, map, options);
    const double writeSeconds = Seconds(start);
    struct rusage usage;
    std::memset(&usage, 0, sizeof usage);
    getrusage(RUSAGE_SELF, &usage);
    std::printf("map %.3f s (%u volumes known), write %.3f s, peak %.1f MiB, result %d\n",
                mapSeconds, volumes, writeSeconds, usage.ru_maxrss / 1024.0, r);
    if (map != nullptr) {
        UsedMap_Destroy(map);
        Mem_Free(map);
    }
    Mem_Free(options);
    Disk_Close(&disk);
    return r == DISK_OK ? 0 : 1;
}
