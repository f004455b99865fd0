// Images of several files: the input is a row of at most 8 files, each a name (a length byte of
// 1 to 32, then as many letters, digits, '.', '-' or '_', not only dots), a 32-bit little-endian
// size and as many bytes (cut at the input's end). They are written side by side and the first
// is opened by the probing open, so that the parents, extents and parts it names are the files
// that follow. The disk's reads are checked, then it is read (up to 64 MiB) and queried.
#include <cstddef>
#include <cstdint>
#include <string>

#include "disk/disk_open.h"
#include "fuzz/fuzz_support.h"

namespace {

bool NameChar(uint8_t c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Init();
    std::string first;
    size_t at = 0;
    for (int files = 0; files < 8 && at < size; ++files) {
        const size_t length = data[at++];
        if (length == 0 || length > 32 || length > size - at) break;
        std::string name(reinterpret_cast<const char*>(data + at), length);
        at += length;
        bool usable = name.find_first_not_of('.') != std::string::npos;
        for (char c : name) usable = usable && NameChar(static_cast<uint8_t>(c));
        if (!usable || size - at < 4) break;
        size_t bytes = data[at] | (data[at + 1] << 8) | (data[at + 2] << 16) |
                       (static_cast<size_t>(data[at + 3]) << 24);
        at += 4;
        if (bytes > size - at) bytes = size - at;
        const std::string path = fuzz::WriteInput(name, data + at, bytes);
        at += bytes;
        if (first.empty()) first = path;
    }
    if (!first.empty()) {
        DiskHandle disk;
        Disk_Init(&disk);
        if (Disk_Open(&disk, first.c_str(), true) == DISK_OK) {
            fuzz::CheckDisk(&disk);
        }
        Disk_Close(&disk);
    }
    fuzz::ClearDir();
    return 0;
}
