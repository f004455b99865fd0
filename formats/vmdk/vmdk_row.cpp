// The VMDK row: a descriptor with its extents and parent chain.
#include "formats/format_rows.h"
#include "formats/vmdk/vmdk.h"
#include "formats/vmdk/vmdk_create.h"

namespace {

// A sparse extent's header, or a text descriptor.
bool CarriesVmdkMark(const DiskFileMarks* m)
{
    return DiskMarks_StartsWith(m->head, m->length, "KDMV", 4) ||
           DiskMarks_StartsWith(m->head, m->length, "# Disk DescriptorFile", 21);
}

// The writer's options record is a VmdkCreateOptions block.
void VmdkFiles(const char* path, const DiskGeometry*, const void* options,
               std::vector<std::string>* files)
{
    Vmdk_CreateFiles(path, static_cast<const VmdkCreateOptions*>(options), files);
}

}  // namespace

const DiskFormatRow VmdkRow = {
    DISK_KIND_VMDK,
    "VMDK",
    Disk_OpenVmdk,
    Disk_OpenVmdkWithHandler,
    Vmdk_Close,
    Vmdk_GetGeometry,
    Vmdk_Read,
    Vmdk_IsRangeEmpty,
    Vmdk_CanCompact,
    Vmdk_HasParent,
    Vmdk_IsRangeUnallocated,
    /*probed*/ true,
    /*keyed*/ false,
    /*directories*/ false,
    CarriesVmdkMark,
    {"vmdk"},
    Vmdk_Locate,
    &VmdkWriterRow,
};

const DiskWriterRow VmdkWriterRow = {"VMDK", VmdkFiles, Vmdk_CheckGeometry};
