// What each destination option page puts into the job and what the writer makes of it: the
// defaults of the page's fields when Next enters it, and the one mapping from those fields to
// the writer's options record (the record type of the format's writer row). The run, the files
// a destination makes and the rules of the cylinder rounding all take the record from here.
#pragma once

#include <cstdint>

#include "gui/job/conversion_job.h"

struct VmdkWriteOptions;

// The defaults of the option page of a destination kind, applied when Next enters it; nothing
// for a kind whose page keeps what it had (or has no page).
void OptionRecords_ApplyDefaults(ConversionJob* job, int32_t destKind);

// The writer's options record of a destination kind from the job's fields (free it with
// OptionRecords_Free, which wipes it first: a record may hold an encryption key). *options stays NULL for a kind whose writer takes no record (and for
// the plug-in, whose output context is its own). DISK_OK, or DISK_ERR_NOMEM.
int OptionRecords_Build(const ConversionJob* job, int32_t destKind, void** options);
void OptionRecords_Free(void* options);

// The VMDK page's fields as the VMDK writer's options record: the adapter (vmdkRadio), the
// hardware and encoding choices, the disk type (vmdkList4), the first track and split choices.
void OptionRecords_Vmdk(const ConversionJob* job, VmdkWriteOptions* out);
