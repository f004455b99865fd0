#include "fuzz/fuzz_support.h"

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/platform.h"
#include "volume/used_map.h"

namespace fuzz {
namespace {

std::string g_dir;

void RemoveDir()
{
    if (g_dir.empty()) return;
    ClearDir();
    rmdir(g_dir.c_str());
}

}  // namespace

void Init()
{
    if (!g_dir.empty()) return;
    // A write past the limit fails with EFBIG instead of killing the process.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0) {
        limit.rlim_cur = FUZZ_MAX_FILE_BYTES;
        if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < limit.rlim_cur)
            limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    const char* base = getenv("FUZZ_TMPDIR");
    if (base == nullptr || *base == '\0') base = getenv("TMPDIR");
    if (base == nullptr || *base == '\0') base = "/tmp";
    std::string pattern = std::string(base) + "/vdxfuzz.XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        perror("mkdtemp");
        abort();
    }
    g_dir = buf.data();
    atexit(RemoveDir);
}

const std::string& Dir() { return g_dir; }

std::string File(const std::string& name) { return g_dir + "/" + name; }

std::string WriteInput(const std::string& name, const uint8_t* data, size_t size)
{
    std::string path = File(name);
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr || (size != 0 && fwrite(data, 1, size, f) != size) || fclose(f) != 0) {
        perror(path.c_str());
        abort();
    }
    return path;
}

void ClearDir()
{
    DIR* d = opendir(g_dir.c_str());
    if (d == nullptr) return;
    std::vector<std::string> names;
    while (struct dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    closedir(d);
    for (const std::string& n : names) unlink(File(n).c_str());
}

uint64_t TotalSectors(const DiskHandle* disk)
{
    DiskGeometry g{};
    Disk_GetGeometry(disk, &g);
    return Geometry_GetTotalSectors(&g);
}

int ReadDisk(const DiskHandle* disk, std::vector<uint8_t>* out)
{
    DiskGeometry g{};
    Disk_GetGeometry(disk, &g);
    uint64_t bytes = 0;
    if (!Math_MulU64(Geometry_GetTotalSectors(&g), g.bytes_per_sector, &bytes))
        bytes = FUZZ_MAX_READ_BYTES;
    bytes = std::min<uint64_t>(bytes, FUZZ_MAX_READ_BYTES);
    if (out != nullptr) out->assign(bytes, 0);
    std::vector<uint8_t> piece;
    if (out == nullptr) piece.resize(std::min<uint64_t>(bytes, 2u << 20));
    for (uint64_t at = 0; at < bytes;) {
        uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(bytes - at, 2u << 20));
        uint8_t* dst = out != nullptr ? out->data() + at : piece.data();
        int r = Disk_Read(disk, at, n, dst);
        if (r != DISK_OK) return r;
        at += n;
    }
    return DISK_OK;
}

void QueryRanges(const DiskHandle* disk, UsedSectorMap* map)
{
    uint64_t total = TotalSectors(disk);
    if (total == 0) return;
    const uint64_t firsts[] = {0, total / 3, total - 1, total > 4096 ? total - 4096 : 0};
    for (uint64_t first : firsts) {
        uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(total - first, 4096));
        bool flag = false;
        Disk_IsRangeEmpty(disk, nullptr, first, count, &flag, nullptr, nullptr);
        Disk_IsRangeUnallocated(disk, nullptr, first, count, &flag);
        Disk_IsRangeKnownZero(disk, first, count, &flag);
        if (map != nullptr) {
            Disk_IsRangeEmpty(disk, map, first, count, &flag, nullptr, nullptr);
            Disk_IsRangeUnallocated(disk, map, first, count, &flag);
        }
    }
    Disk_CanCompact(disk);
    Disk_HasParent(disk);
}

void CheckReads(const DiskHandle* disk)
{
    DiskGeometry g{};
    Disk_GetGeometry(disk, &g);
    const uint64_t total = Geometry_GetTotalSectors(&g);
    const uint32_t bps = g.bytes_per_sector;
    uint64_t diskBytes = 0;
    if (total == 0 || bps == 0 || bps > 65536 || !Math_MulU64(total, bps, &diskBytes)) return;
    // The ranges, in sectors: a sector, 64 sectors and 1 MiB at the start; 64 KiB pieces over
    // the first MiB (read forwards, then backwards); the middle; the last sectors.
    const uint64_t big = std::min<uint64_t>(total, (1u << 20) / bps == 0 ? 1 : (1u << 20) / bps);
    const uint64_t piece = std::max<uint64_t>(1, std::min<uint64_t>(big, 65536 / bps));
    std::vector<std::pair<uint64_t, uint64_t>> ranges = {
        {0, 1}, {0, std::min<uint64_t>(total, 64)}, {0, big}};
    for (uint64_t at = 0; at < big; at += piece)
        ranges.push_back({at, std::min<uint64_t>(piece, big - at)});
    ranges.push_back({total / 2, std::min<uint64_t>(piece, total - total / 2)});
    ranges.push_back({total - std::min<uint64_t>(piece, total), std::min<uint64_t>(piece, total)});
    ranges.push_back({total - 1, 1});
    uint64_t budget = FUZZ_MAX_CHECK_BYTES;
    std::vector<std::pair<uint64_t, uint64_t>> kept;
    for (const auto& r : ranges) {
        const uint64_t bytes = r.second * bps;
        if (bytes > budget) break;
        budget -= bytes;
        kept.push_back(r);
    }
    // First pass, in order: the known-zero answer, then the read.
    std::vector<std::vector<uint8_t>> first(kept.size());
    std::vector<bool> readable(kept.size(), false);
    for (size_t i = 0; i < kept.size(); ++i) {
        const uint64_t sector = kept[i].first;
        const uint32_t count = static_cast<uint32_t>(kept[i].second);
        bool zero = false;
        if (Disk_IsRangeKnownZero(disk, sector, count, &zero) != DISK_OK) zero = false;
        first[i].assign(static_cast<size_t>(count) * bps, 0xA5);
        const int rc = Disk_Read(disk, sector * bps, count * bps, first[i].data());
        readable[i] = rc == DISK_OK;
        if (zero) {
            if (rc != DISK_OK)
                fprintf(stderr, "sectors %llu+%u: known zero, but the read answers %d\n",
                        static_cast<unsigned long long>(sector), count, rc);
            FUZZ_CHECK(rc == DISK_OK && "a range known to be zero reads");
            const bool zeros =
                std::all_of(first[i].begin(), first[i].end(), [](uint8_t b) { return b == 0; });
            if (!zeros)
                fprintf(stderr, "sectors %llu+%u: known zero, but reads other bytes\n",
                        static_cast<unsigned long long>(sector), count);
            FUZZ_CHECK(zeros && "a range known to be zero reads as zeros");
        }
        // A range inside one that read before reads its bytes of that read.
        for (size_t j = 0; j < i; ++j) {
            const uint64_t outer = kept[j].first;
            if (!readable[j] || sector < outer || sector + count > outer + kept[j].second) continue;
            const uint8_t* before = first[j].data() + (sector - outer) * bps;
            const bool same = rc == DISK_OK && std::equal(first[i].begin(), first[i].end(), before);
            if (!same)
                fprintf(stderr, "sectors %llu+%u: inside a range that read, answers %d%s\n",
                        static_cast<unsigned long long>(sector), count, rc,
                        rc == DISK_OK ? " with other bytes" : "");
            FUZZ_CHECK(same && "a range reads the same bytes after any earlier read");
        }
    }
    // Second pass, in the reverse order: what read before reads the same.
    std::vector<uint8_t> again;
    for (size_t i = kept.size(); i-- > 0;) {
        if (!readable[i]) continue;
        const uint64_t sector = kept[i].first;
        const uint32_t count = static_cast<uint32_t>(kept[i].second);
        again.assign(first[i].size(), 0x5A);
        const int rc = Disk_Read(disk, sector * bps, count * bps, again.data());
        if (rc != DISK_OK || again != first[i])
            fprintf(stderr, "sectors %llu+%u: read again in another order, answers %d%s\n",
                    static_cast<unsigned long long>(sector), count, rc,
                    rc == DISK_OK ? " with other bytes" : "");
        FUZZ_CHECK(rc == DISK_OK && "a range that read reads again");
        FUZZ_CHECK(again == first[i] && "a range reads the same bytes in any order");
    }
}

void CheckReads(DiskKind kind, void* object)
{
    const DiskHandle borrowed{kind, object};
    CheckReads(&borrowed);
}

uint8_t Selector(const uint8_t* data, size_t size) { return size == 0 ? 0 : data[size - 1]; }

void Fail(const char* file, int line, const char* what)
{
    fprintf(stderr, "%s:%d: fuzz check failed: %s\n", file, line, what);
    abort();
}

}  // namespace fuzz

namespace fuzz {

std::vector<std::string> ListDir()
{
    std::vector<std::string> names;
    DIR* d = opendir(g_dir.c_str());
    if (d == nullptr) return names;
    while (struct dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::vector<uint8_t> bytes;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return bytes;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    fclose(f);
    return bytes;
}

void CheckUsedSectorsEqual(const UsedSectorMap* map, uint64_t sectors, uint32_t bytesPerSector,
                           const std::vector<uint8_t>& before, const std::vector<uint8_t>& after)
{
    sectors = std::min<uint64_t>(sectors, before.size() / bytesPerSector);
    sectors = std::min<uint64_t>(sectors, after.size() / bytesPerSector);
    std::vector<uint8_t> bits((sectors + 7) / 8 + 1, 0xFF);
    if (map != nullptr && sectors != 0)
        FUZZ_CHECK(UsedMap_GetUsedBits(map, 0, static_cast<int32_t>(sectors), bits.data()) ==
                   DISK_OK);
    for (uint64_t s = 0; s < sectors; ++s) {
        if (!(bits[s / 8] & (1u << (s % 8)))) continue;
        if (memcmp(before.data() + s * bytesPerSector, after.data() + s * bytesPerSector,
                   bytesPerSector) != 0) {
            fprintf(stderr, "sector %llu differs\n", static_cast<unsigned long long>(s));
            FUZZ_CHECK(!"a used sector reads the same after the operation");
        }
    }
}

void CheckDisk(const DiskHandle* disk)
{
    CheckReads(disk);
    ReadDisk(disk, nullptr);
    QueryRanges(disk, nullptr);
}

void ReadPieces(void* object, const ImageOps& ops, uint64_t total, uint64_t limit)
{
    std::vector<uint8_t> buffer(65536);
    for (uint64_t s = 0; s < total && s < limit; s += 128) {
        const uint32_t n = total - s < 128 ? static_cast<uint32_t>(total - s) : 128;
        ops.read(object, s * 512, n * 512, buffer.data());
        bool flag = false;
        ops.empty(object, nullptr, s, n, &flag, nullptr, nullptr);
        if (ops.unallocated != nullptr) ops.unallocated(object, nullptr, s, n, &flag);
        WalkRuns(object, ops.locate, s, n);
    }
}

void ReadWhole(void* object, const ImageOps& ops, uint64_t total, uint32_t piece)
{
    uint64_t bytes = total * 512;
    if (bytes > (64u << 20)) bytes = 64u << 20;
    std::vector<uint8_t> buffer(1 << 20);
    for (uint64_t pos = 0; pos < bytes; pos += piece) {
        const uint32_t n = bytes - pos < piece ? static_cast<uint32_t>(bytes - pos) : piece;
        if (ops.read(object, pos, n, buffer.data()) != DISK_OK) break;
    }
    bool flag = false;
    const uint64_t sectors = bytes / 512;
    if (sectors > 0) {
        const uint32_t count = sectors > 65536 ? 65536 : static_cast<uint32_t>(sectors);
        ops.empty(object, nullptr, 0, count, &flag, nullptr, nullptr);
        if (ops.unallocated != nullptr) ops.unallocated(object, nullptr, 0, count, &flag);
        WalkRuns(object, ops.locate, 0, count);
    }
}

UsedSectorMap* CreateMap(const DiskHandle* disk)
{
    int result = DISK_OK;
    uint32_t known = 0;
    return UsedMap_Create(disk, &result, &known);
}

void FreeMap(UsedSectorMap* map)
{
    if (map == nullptr) return;
    UsedMap_Destroy(map);
    Mem_Free(map);
}

uint64_t MaintainedSectors(const DiskHandle* disk)
{
    DiskGeometry g{};
    Disk_GetGeometry(disk, &g);
    const uint64_t total = Geometry_GetTotalSectors(&g);
    uint64_t bytes = 0;
    if (g.bytes_per_sector != 512 || !Math_MulU64(total, 512, &bytes) ||
        bytes > FUZZ_MAX_READ_BYTES)
        return 0;
    return total;
}

bool ReadSource(DiskOpenFn open, const std::string& path, std::vector<uint8_t>* contents)
{
    bool readable = false;
    DiskHandle reader;
    Disk_Init(&reader);
    if (open(&reader, path.c_str(), true) == DISK_OK) {
        CheckReads(&reader);
        readable = ReadDisk(&reader, contents) == DISK_OK;
    }
    Disk_Close(&reader);
    return readable;
}

void CheckRewritten(DiskOpenFn open, const std::string& path, uint64_t expected, bool atLeast,
                    bool readable, const UsedSectorMap* map, uint64_t total,
                    const std::vector<uint8_t>& before)
{
    DiskHandle again;
    Disk_Init(&again);
    FUZZ_CHECK(open(&again, path.c_str(), true) == DISK_OK);
    if (atLeast)
        FUZZ_CHECK(TotalSectors(&again) >= expected);
    else
        FUZZ_CHECK(TotalSectors(&again) == expected);
    std::vector<uint8_t> after;
    const int readAgain = ReadDisk(&again, &after);
    if (readable) {
        FUZZ_CHECK(readAgain == DISK_OK);
        CheckUsedSectorsEqual(map, total, 512, before, after);
        if (expected > total)
            FUZZ_CHECK(std::all_of(after.begin() + total * 512, after.end(),
                                   [](uint8_t b) { return b == 0; }));
    }
    Disk_Close(&again);
}

}  // namespace fuzz
