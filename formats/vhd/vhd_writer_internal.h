// Declarations the VHD writer shares with compaction, capacity expansion, differencing children
// and the parent-locator rewrite: the file layout's fixed offsets, stream helpers, the buffers
// of one writing operation and the choice of output names beside an image's chain.
#pragma once

#include <cstdint>

#include "formats/vhd/vhd_writer.h"
#include "foundation/output_file.h"
#include "foundation/stream.h"
#include "foundation/text.h"

namespace vhd_internal {

const uint64_t kHeaderOffset = 512;
const uint64_t kTableOffset = 1536;

int WriteAt(ByteStream* s, uint64_t offset, uint32_t length, const void* data);
int ReadAt(ByteStream* s, uint64_t offset, uint32_t length, void* data);
int WriteZeros(ByteStream* s, uint64_t offset, uint64_t length);

// Copies [0, length) of one stream into another through the buffer.
int CopyPrefix(ByteStream* from, ByteStream* to, uint64_t length, uint8_t* buffer,
               uint32_t bufferSize);

bool ValidateOptions(const VhdCreateOptions* o);

// Table length of the writer and of dynamic compaction: whole sectors, raised with the
// alignment flag so that the table (at 1536) ends on a 4096-byte boundary.
uint64_t WriterTableLength(uint32_t entries, uint32_t alignment);

// The footer and header with their checksums, converted to file order.
void FinishFooter(VhdFooter* footer, VhdFooter* disk);
void FinishHeader(VhdDynamicHeader* header, VhdDynamicHeader* disk);

const char* TempPath(const OutputFile* output);
TextView CompactSuffix();
int CloseOutput(ByteStream* s, bool preallocated, int rc);

// Whether two paths name the same file (told apart by device and inode).
bool SameFile(const char* a, const char* b);

// Final path = path, temporary path = path + suffix or the first free numbered variant of it,
// never a file of the image's chain; the backup name path + "_del" must not be one either.
int ChooseOutputPaths(InPlaceOp* op, OutputFile* output, const char* path, TextView suffix,
                      const VhdImage* image);

// The buffers of one writing operation, allocated once.
struct WriteBuffers {
    uint8_t* block;   // VHD_COPY_BYTES (also the copy buffer)
    uint8_t* bitmap;  // 2 x bitmap sectors x 512
    uint32_t* bat;    // table length bytes
};

void FreeBuffers(WriteBuffers* b);
int AllocBuffers(WriteBuffers* b, uint32_t bitmapSectors, uint64_t tableLength, uint32_t entries);

// Converts the first `entries` table entries to file order in place.
void TableToDisk(uint32_t* bat, uint32_t entries);

}  // namespace vhd_internal
