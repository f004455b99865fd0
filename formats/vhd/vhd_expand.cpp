// VHD capacity expansion: a dynamic VHD written anew at a larger size, the old file kept under
// its backup name until the new one is in place.
#include "formats/vhd/vhd_writer.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "disk/builtin_disks.h"
#include "disk/disk_open.h"
#include "disk/emulator_images.h"
#include "disk/writer_kit.h"
#include "formats/in_place_image.h"
#include "formats/vhd/vhd_fixed.h"
#include "formats/vhd/vhd_writer_internal.h"
#include "foundation/encoding.h"
#include "foundation/in_place.h"
#include "foundation/path.h"
#include "foundation/platform.h"
#include "foundation/refusal.h"
#include "foundation/write_kit.h"
#include "volume/used_map.h"

using namespace vhd_internal;

int Vhd_ExpandCapacity(InPlaceOp* op, const char* path, const DiskHandle* source,
                       UsedSectorMap* map, OutputFile* output, uint32_t newTotal,
                       ProgressCallback callback, void* user)
{
    if (op == nullptr) return DISK_ERR_ARG;
    if (path == nullptr || output == nullptr || source == nullptr ||
        Disk_GetKind(source) != DISK_KIND_VHD || Disk_GetObject(source) == nullptr)
        return DISK_ERR_ARG;
    const VhdImage* image = static_cast<const VhdImage*>(Disk_GetObject(source));
    if (int locked = InPlace_LockDisk(op, source)) return locked;
    // A differencing disk would lose its locator data and the parent's view of zero sectors.
    if (Vhd_HasParent(Disk_GetObject(source))) return DISK_ERR_ARG;
    if (newTotal < image->geometry.sectors32 || newTotal > VHD_MAX_SECTORS) return DISK_ERR_ARG;
    // The old file is kept under its backup name while the new one takes its place.
    InPlaceChainFiles chain;
    if (int listed = chain.Collect(source)) return listed;
    if (Output_CheckBackupName(path, Path_DeleteSuffix(TEXT_ENC_UTF8), chain.paths(),
                               chain.count()) != DISK_OK)
        return DISK_ERR_ARG;

    VhdCreateOptions options;
    options.creatorApplication = image->footer.creatorApplication;
    options.creatorVersion = image->footer.creatorVersion;
    options.batAlignment = image->batAlignment;
    options.blockSectors = image->blockSectors;
    options.zeroSectorsAfterBat = image->zeroSectorsAfterBat;
    options.zeroSectorsAfterBlock = image->zeroSectorsAfterBlock;

    DiskHandle view;
    Disk_Init(&view);
    int rc = Disk_OpenResized(&view, const_cast<DiskHandle*>(source), false, newTotal);
    if (rc != DISK_OK) return rc;
    rc = Vhd_WriteDynamic(op, path, &view, map, output, callback, user, &options, 0, &image->footer,
                          &image->header);
    Disk_Close(&view);
    return rc;
}
