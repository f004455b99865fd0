// The rows of the kinds whose code lies in the disk core: the PC-98 emulator images and, for
// probing only, the NDI descriptor image and the overlay; and the rows of the core's writers,
// the emulator images', the split set's and the flat raw image's.
#pragma once

#include "disk/format_registry.h"

extern const DiskFormatRow HdiRow;
extern const DiskFormatRow ThdRow;
extern const DiskFormatRow NhdRow;
extern const DiskFormatRow Vhd100Row;
extern const DiskFormatRow Pc98eRow;
extern const DiskFormatRow HdimRow;
extern const DiskFormatRow UnzRow;
// Built-in kinds: probing opens them through these rows, which also name their files (the raw
// kind's for every raw image); every other operation is the core's own dispatch of their
// negative kinds.
extern const DiskFormatRow NdiRow;
extern const DiskFormatRow OverlayRow;

extern const DiskWriterRow HdiWriterRow;
extern const DiskWriterRow ThdWriterRow;
extern const DiskWriterRow NhdWriterRow;
extern const DiskWriterRow Vhd100WriterRow;
extern const DiskWriterRow Pc98eWriterRow;
extern const DiskWriterRow HdimWriterRow;
extern const DiskWriterRow UnzWriterRow;
extern const DiskWriterRow SplitWriterRow;
extern const DiskWriterRow FlatWriterRow;
