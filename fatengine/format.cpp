// Creating an empty FAT12/16/32 volume: choose type and cluster size, lay out
// reserved sectors, FAT and root directory, then write the boot region, the
// FAT and the empty root directory. The data area is left untouched.
#include "blockdev.h"
#include "cache.h"
#include "internal.h"
#include "format.h"

namespace {

constexpr uint32_t MAX_CLUSTER_BYTES = 0x1000000;
constexpr uint32_t AUTO_FAT16_MAX_CLUSTER_BYTES = 32768;
constexpr uint32_t FAT32_RESERVED = 32;
constexpr uint32_t MIN_DATA_CLUSTERS = 16;
constexpr uint64_t TWO_MIB_IMAGE = 2097152;
constexpr uint32_t TWO_MIB_ESTIMATE = 4096;
constexpr uint32_t FAT32_ROOT_CLUSTER = 2;
constexpr uint32_t FAT32_BACKUP_BOOT = 6;
constexpr uint32_t FAT32_BACKUP_FSINFO = 7;
constexpr uint8_t MEDIA_FIXED = 0xF8;
constexpr uint16_t SECTORS_PER_TRACK = 63;
constexpr uint16_t HEAD_COUNT = 255;
constexpr uint8_t MEDIA_FLOPPY = 0xF0;
constexpr uint8_t BIOS_DRIVE = 0x80;
constexpr uint8_t EXTENDED_BOOT_SIGNATURE = 0x29;

// Volume size units and cluster-size boundaries: the cluster size starts at
// one sector and doubles for every boundary the unit count reaches.
constexpr uint32_t FAT16_UNIT = 4096;
constexpr uint16_t FAT16_BOUNDS[] = {1, 4, 16, 64, 256, 512, 0};
constexpr uint32_t FAT32_UNIT = 131072;
constexpr uint16_t FAT32_BOUNDS[] = {1, 2, 4, 8, 16, 32, 0};

using Layout = FatLayout;

// A boot loader on a floppy reads it through the BIOS by cylinder, head and
// sector, so a volume the size of a standard diskette must carry that
// diskette's geometry: with a hard disk's 63 sectors a track it reads the
// wrong sectors and stops. Sizes in 512-byte sectors.
struct FloppyGeometry {
    uint32_t sectors;
    uint16_t sectors_per_track;
    uint16_t heads;
};

constexpr FloppyGeometry FLOPPIES[] = {
    {720, 9, 2},    // 360 KiB, 5.25 inch
    {1440, 9, 2},   // 720 KiB, 3.5 inch
    {2400, 15, 2},  // 1.2 MiB, 5.25 inch
    {2880, 18, 2},  // 1.44 MiB, 3.5 inch
    {5760, 36, 2},  // 2.88 MiB, 3.5 inch
};

}  // namespace

FatMediaGeometry fat_media_geometry(fat_sector_t volume_sectors, uint32_t sector_size, fat_sector_t hidden)
{
    // Only a bare volume of 512-byte sectors can be a diskette; the same size
    // inside a partition is read through the disk's own geometry.
    if (sector_size == MIN_SECTOR_SIZE && hidden == 0) {
        for (const FloppyGeometry &f : FLOPPIES) {
            if (f.sectors == volume_sectors)
                return {MEDIA_FLOPPY, f.sectors_per_track, f.heads};
        }
    }
    return {MEDIA_FIXED, SECTORS_PER_TRACK, HEAD_COUNT};
}

namespace {

struct Request {
    uint8_t options;
    uint8_t forced_type;
    uint32_t requested;    // sectors per cluster, 0 = choose
    uint32_t erase_block;
    uint64_t image_bytes;  // the disk layer's image size
    uint32_t sector_size;
};

uint32_t table_cluster(uint8_t type, fat_sector_t volume_size)
{
    const bool fat32 = type == FS_FAT32;
    const fat_sector_t units = volume_size / (fat32 ? FAT32_UNIT : FAT16_UNIT);
    const uint16_t *bound = fat32 ? FAT32_BOUNDS : FAT16_BOUNDS;
    uint32_t cluster = 1;
    for (; *bound && units >= *bound; ++bound)
        cluster *= 2;
    return cluster;
}

// The sectors before the volume on the whole disk: the device's own place on
// it (a partition's first sector) plus the volume's start on the device.
fat_sector_t disk_offset(const FatDevice *device, const Layout &l)
{
    return device->first_sector + l.volume_start;
}

// FAT bytes of a FAT12/16 layout; may turn the provisional type into FAT12.
uint64_t fat16_bytes(Layout *l, const Request &q, uint64_t estimate)
{
    uint64_t counted = estimate;
    bool small = estimate <= FAT12_SIZING_CLUSTERS;
    // A 2 MiB image with single-sector clusters is just too big for FAT12 by
    // the estimate, but still fits once the system area is subtracted.
    if (estimate == TWO_MIB_ESTIMATE && q.requested == 1 && q.image_bytes == TWO_MIB_IMAGE &&
        q.sector_size == MIN_SECTOR_SIZE) {
        small = true;
        counted = FAT12_SIZING_CLUSTERS;
    }
    if (!small)
        return estimate * 2 + 4;
    if (q.forced_type != 0)
        return counted * 2 + 4;
    l->type = FS_FAT12;
    return (counted * 3 + 1) / 2 + 3;
}

// One pass of the layout: sizes for the given cluster, FR_OK when they fit.
FRESULT size_pass(Layout *l, const Request &q)
{
    const uint64_t estimate = l->volume_size / l->cluster;
    const uint32_t ss = q.sector_size;
    uint64_t reserved, fat_size, root_size;
    if (l->type == FS_FAT32) {
        fat_size = (estimate * 4 + 8 + ss - 1) / ss;
        reserved = FAT32_RESERVED;
        root_size = 0;
        if (estimate < FAT32_MIN_CLUSTERS || estimate > FAT32_MAX_CLUSTERS)
            return FR_MKFS_ABORTED;
    } else {
        fat_size = (fat16_bytes(l, q, estimate) + ss - 1) / ss;
        reserved = 1;
        root_size = (static_cast<uint64_t>(fat_root_entries()) * DIR_ENTRY_SIZE + ss - 1) / ss;
    }
    // The reserved sectors take the padding up to the erase block, so that
    // the data region starts on one and the FAT keeps the size its clusters
    // need (as card formatters lay out FAT12/16/32 alike).
    uint64_t data_start = l->volume_start + reserved + fat_size + root_size;
    uint64_t pad = (q.erase_block - data_start % q.erase_block) % q.erase_block;
    reserved += pad;
    uint64_t end = l->volume_size + l->volume_start;
    uint64_t system = reserved + fat_size + root_size;
    if (end < data_start + static_cast<uint64_t>(MIN_DATA_CLUSTERS) * l->cluster ||
        system > l->volume_size)
        return FR_MKFS_ABORTED;
    l->reserved = static_cast<uint32_t>(reserved);
    l->fat_size = fat_size;
    l->root_size = static_cast<uint32_t>(root_size);
    l->fat_start = l->volume_start + l->reserved;
    l->clusters = static_cast<uint32_t>((l->volume_size - system) / l->cluster);
    return FR_OK;
}

// Doubles the requested cluster size after a pass that chose it itself.
FRESULT grow_cluster(Request *q, uint32_t cluster)
{
    if (q->requested != 0)
        return FR_MKFS_ABORTED;
    q->requested = cluster * 2;
    return q->requested > FAT_MAX_CLUSTER_SECTORS ? FR_MKFS_ABORTED : FR_OK;
}

// Judges a pass: FR_OK accepts, FR_MKFS_ABORTED refuses, FR_INT_ERR asks for
// another pass with the adjusted request or type.
FRESULT judge_pass(Layout *l, Request *q)
{
    const uint32_t clusters = l->clusters;
    if (l->type == FS_FAT32) {
        if (clusters >= FAT32_MIN_CLUSTERS)
            return FR_OK;
        if (q->requested != 0 || l->cluster / 2 == 0)
            return FR_MKFS_ABORTED;
        q->requested = l->cluster / 2;
        return FR_INT_ERR;
    }
    if (l->type == FS_FAT12)
        return clusters > FAT12_MAX_CLUSTERS ? FR_MKFS_ABORTED : FR_OK;
    if (clusters > FAT16_MAX_CLUSTERS) {
        if (q->requested == 0 && l->cluster * 2 * q->sector_size <= AUTO_FAT16_MAX_CLUSTER_BYTES) {
            q->requested = l->cluster * 2;
            return FR_INT_ERR;
        }
        if (q->options & FORMAT_FAT32) {
            if (q->forced_type != 0)
                return FR_MKFS_ABORTED;
            l->type = FS_FAT32;
            return FR_INT_ERR;
        }
        FRESULT res = grow_cluster(q, l->cluster);
        return res == FR_OK ? FR_INT_ERR : res;
    }
    if (clusters <= FAT12_MAX_CLUSTERS) {
        FRESULT res = grow_cluster(q, l->cluster);
        return res == FR_OK ? FR_INT_ERR : res;
    }
    return FR_OK;
}

FRESULT plan_layout(Layout *l, Request q)
{
    // Every pass either accepts, refuses, or moves the cluster size or type
    // one step in a direction it never returns from, so the loop ends.
    for (;;) {
        l->cluster = q.requested ? q.requested : table_cluster(l->type, l->volume_size);
        FRESULT res = size_pass(l, q);
        if (res != FR_OK)
            return res;
        res = judge_pass(l, &q);
        if (res == FR_MKFS_ABORTED)
            return res;
        if (res == FR_OK)
            break;
    }
    // The 16-bit FAT size field bounds a FAT12/16 layout, and the 32-bit
    // total-sector field every FAT volume.
    if ((l->type != FS_FAT32 && l->fat_size > 0xFFFF) || l->volume_size > UINT32_MAX)
        return FR_MKFS_ABORTED;
    return FR_OK;
}

void clear(uint8_t *p, uint32_t bytes)
{
    for (uint32_t i = 0; i < bytes; ++i)
        p[i] = 0;
}

void copy_text(uint8_t *dst, const char *text, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i)
        dst[i] = static_cast<uint8_t>(text[i]);
}

// hidden: the sectors before the volume on its disk, as the boot sector
// records them for loaders that read the volume through the whole disk.
void build_boot_sector(uint8_t *b, const Layout &l, uint32_t hidden, uint32_t sector_size)
{
    clear(b, sector_size);
    const uint8_t jump[3] = {0xEB, 0xFE, 0x90};
    for (uint32_t i = 0; i < 3; ++i)
        b[BS_JUMP + i] = jump[i];
    copy_text(b + BS_OEM_NAME, "MSDOS5.0", 8);
    st16(b + BS_BYTES_PER_SECTOR, static_cast<uint16_t>(sector_size));
    b[BS_SECTORS_PER_CLUSTER] = static_cast<uint8_t>(l.cluster);
    st16(b + BS_RESERVED_SECTORS, static_cast<uint16_t>(l.reserved));
    b[BS_FAT_COUNT] = 1;
    const bool fat32 = l.type == FS_FAT32;
    st16(b + BS_ROOT_ENTRIES, fat32 ? 0 : static_cast<uint16_t>(fat_root_entries()));
    if (l.volume_size < 0x10000)
        st16(b + BS_TOTAL_SECTORS_16, static_cast<uint16_t>(l.volume_size));
    else
        st32(b + BS_TOTAL_SECTORS_32, static_cast<uint32_t>(l.volume_size));
    const FatMediaGeometry g = fat_media_geometry(l.volume_size, sector_size, hidden);
    b[BS_MEDIA] = g.media;
    st16(b + BS_SECTORS_PER_TRACK, g.sectors_per_track);
    st16(b + BS_HEADS, g.heads);
    st32(b + BS_HIDDEN_SECTORS, hidden);
    if (fat32) {
        st32(b + BS32_FAT_SIZE, static_cast<uint32_t>(l.fat_size));
        st32(b + BS32_ROOT_CLUSTER, FAT32_ROOT_CLUSTER);
        st16(b + BS32_FSINFO_SECTOR, 1);
        st16(b + BS32_BACKUP_BOOT, FAT32_BACKUP_BOOT);
        b[BS32_DRIVE_NUMBER] = BIOS_DRIVE;
        b[BS32_BOOT_SIGNATURE] = EXTENDED_BOOT_SIGNATURE;
        st32(b + BS32_SERIAL, fat_volume_serial());
        copy_text(b + BS32_LABEL, "NO NAME    ", 11);
        copy_text(b + BS32_FS_TYPE, "FAT32   ", 8);
    } else {
        st16(b + BS_FAT_SIZE_16, static_cast<uint16_t>(l.fat_size));
        b[BS16_DRIVE_NUMBER] = BIOS_DRIVE;
        b[BS16_BOOT_SIGNATURE] = EXTENDED_BOOT_SIGNATURE;
        st32(b + BS16_SERIAL, fat_volume_serial());
        copy_text(b + BS16_LABEL, "NO NAME    ", 11);
        // Some loaders (U-Boot among them) take the FAT width from this text
        // rather than from the cluster count, and read nothing under a plain
        // "FAT".
        copy_text(b + BS16_FS_TYPE, l.type == FS_FAT12 ? "FAT12   " : "FAT16   ", 8);
    }
    st16(b + BS_SIGNATURE, BOOT_SIGNATURE);
}

void build_fsinfo(uint8_t *b, uint32_t clusters, uint32_t sector_size)
{
    clear(b, sector_size);
    st32(b + FSI_LEAD_SIGNATURE, FSI_LEAD_VALUE);
    st32(b + FSI_STRUCT_SIGNATURE, FSI_STRUCT_VALUE);
    st32(b + FSI_FREE_COUNT, clusters - 1);
    st32(b + FSI_NEXT_FREE, FAT32_ROOT_CLUSTER);
    st16(b + BS_SIGNATURE, BOOT_SIGNATURE);
}

// Writes count sectors from the buffer in pieces of at most chunk sectors;
// after the first piece the buffer's first sector is cleared, so only the
// first piece carries what the caller put there.
FRESULT write_run(const FatDevice *dev, uint8_t *buf, uint32_t chunk, fat_sector_t sector, fat_sector_t count,
                  uint32_t sector_size)
{
    while (count > 0) {
        const uint32_t n = count < chunk ? static_cast<uint32_t>(count) : chunk;
        if (dev->write(dev, buf, sector, n) != BLOCKDEV_OK)
            return FR_DISK_ERR;
        clear(buf, sector_size);
        sector += n;
        count -= n;
    }
    return FR_OK;
}

FRESULT write_boot_region(const FatDevice *dev, uint8_t *buf, const Layout &l, uint32_t hidden,
                          uint32_t sector_size, const FatBootRecord *boot)
{
    build_boot_sector(buf, l, hidden, sector_size);
    // The backup boot sector of FAT32 is a copy of this one, code and all.
    if (boot && boot->boot_code)
        fat_merge_boot_code(buf, boot->boot_code, boot->boot_code_bytes, l.type);
    if (dev->write(dev, buf, l.volume_start, 1) != BLOCKDEV_OK)
        return FR_DISK_ERR;
    if (l.type == FS_FAT32) {
        // The backup copies only help repair tools; their loss is not fatal.
        dev->write(dev, buf, l.volume_start + FAT32_BACKUP_BOOT, 1);
        build_fsinfo(buf, l.clusters, sector_size);
        dev->write(dev, buf, l.volume_start + FAT32_BACKUP_FSINFO, 1);
        dev->write(dev, buf, l.volume_start + 1, 1);
    }
    return FR_OK;
}

// The first FAT entry repeats the boot sector's media byte in its low byte.
FRESULT write_fat_and_root(const FatDevice *drive, uint8_t *buf, uint32_t chunk, const Layout &l, uint32_t hidden,
                           uint32_t sector_size)
{
    clear(buf, chunk * sector_size);
    const uint32_t media = fat_media_geometry(l.volume_size, sector_size, hidden).media;
    if (l.type == FS_FAT32) {
        st32(buf + 0, 0xFFFFFF00 | media);
        st32(buf + 4, 0xFFFFFFFF);
        st32(buf + 8, 0x0FFFFFFF);  // cluster 2 holds the whole root directory
    } else {
        st32(buf, (l.type == FS_FAT16 ? 0xFFFFFF00 : 0x00FFFF00) | media);
    }
    FRESULT res = write_run(drive, buf, chunk, l.fat_start, l.fat_size, sector_size);
    if (res != FR_OK)
        return res;
    uint32_t root = l.type == FS_FAT32 ? l.cluster : l.root_size;
    return write_run(drive, buf, chunk, l.fat_start + l.fat_size, root, sector_size);
}

// The new volume replaces whatever the engine keeps of the device's old
// content, changed sectors included, and every volume registered on it
// stops being mounted.
void forget_device(const FatDevice *device)
{
    bool any = false;
    for (int n = 0; n < VOLUME_SLOTS; ++n) {
        FatVolume *vol = volume_slot(n);
        if (!vol || volume_device(vol) != device)
            continue;
        vol->fat_type = FS_NONE;
        vol->ops = nullptr;
        cache_device_formatted(device, vol);
        any = true;
    }
    if (!any)
        cache_device_formatted(device, nullptr);
}

FRESULT check_drive(int n, uint64_t *image_bytes)
{
    if (n < 0)
        return FR_INVALID_DRIVE;
    FatVolume *vol = volume_slot(n);
    if (vol) {
        vol->fat_type = FS_NONE;
        vol->ops = nullptr;
    }
    // The new volume replaces whatever the engine keeps of the drive's old
    // content, changed sectors included.
    cache_device_formatted(drive0_device(), vol);
    return drive0_refresh(n, OPEN_WRITE, image_bytes);
}

FRESULT preselect_type(const Request &q, uint8_t *type)
{
    if (q.requested > FAT_MAX_CLUSTER_SECTORS || q.forced_type > FS_FAT16)
        return FR_INVALID_PARAMETER;
    if ((q.options & FORMAT_FAT32) && !(q.options & FORMAT_FAT))
        *type = FS_FAT32;
    else if (q.options & FORMAT_FAT)
        *type = FS_FAT16;
    else
        return FR_INVALID_PARAMETER;
    if (q.forced_type != 0)
        *type = q.forced_type;
    return FR_OK;
}

FRESULT check_cluster_bytes(uint32_t cluster_bytes, uint32_t sector_size)
{
    if (cluster_bytes != 0 && (cluster_bytes < sector_size || cluster_bytes > MAX_CLUSTER_BYTES ||
                               (cluster_bytes & (cluster_bytes - 1)) != 0))
        return FR_INVALID_PARAMETER;
    return FR_OK;
}

FRESULT measure_volume(fat_sector_t sectors, Layout *l)
{
    l->volume_start = 0;
    l->volume_size = sectors;
    return l->volume_size < MIN_VOLUME_SECTORS ? FR_MKFS_ABORTED : FR_OK;
}

}  // namespace

FRESULT fat_format_layout(const FatFormatRequest *request, FatLayout *layout)
{
    const uint32_t ss = request->sector_size ? request->sector_size : MIN_SECTOR_SIZE;
    if (!is_sector_size(ss) || !bare_volume_requested(request->options))
        return FR_INVALID_PARAMETER;
    if (exfat_requested(request->options, request->forced_type))
        return exfat_format_layout(request, layout);
    FRESULT res = check_cluster_bytes(request->cluster_bytes, ss);
    if (res != FR_OK)
        return res;
    Request q = {request->options, request->forced_type, request->cluster_bytes / ss,
                 usable_erase_block(request->erase_block), request->image_bytes, ss};
    *layout = {};
    layout->sector_size = ss;
    if ((res = measure_volume(request->sectors, layout)) != FR_OK ||
        (res = preselect_type(q, &layout->type)) != FR_OK)
        return res;
    return plan_layout(layout, q);
}

namespace {

FRESULT fat_format_device(const FatDevice *device, const FatLayout *layout, const FatBootRecord *boot, void *work,
                          uint32_t work_bytes)
{
    const Layout &l = *layout;
    const uint32_t ss = device->sector_size;
    if (!is_sector_size(ss) || l.sector_size != ss)
        return FR_INVALID_PARAMETER;
    if (l.volume_start + l.volume_size > device->sector_count)
        return FR_MKFS_ABORTED;
    if (!work || work_bytes / ss == 0)
        return FR_NOT_ENOUGH_CORE;
    // Pieces never exceed what one disk-layer transfer may carry.
    uint32_t chunk = work_bytes / ss;
    if (chunk > BLOCKDEV_TRANSFER_BYTES / ss)
        chunk = BLOCKDEV_TRANSFER_BYTES / ss;
    const bool given = boot && boot->hidden_given;
    const fat_sector_t offset = given ? boot->hidden_sectors : disk_offset(device, l);
    // FAT boot sectors record the sectors before the volume in 32 bits.
    if (l.type != FS_EXFAT && offset > UINT32_MAX)
        return given ? FR_INVALID_PARAMETER : FR_MKFS_ABORTED;
    if (boot && boot->boot_code &&
        fat_boot_code_check(boot->boot_code, boot->boot_code_bytes, ss, l.type, nullptr) != BOOT_CODE_OK)
        return FR_INVALID_PARAMETER;

    uint8_t *buf = static_cast<uint8_t *>(work);
    FRESULT res;
    if (l.type == FS_EXFAT)
        res = exfat_format_write(device, buf, chunk, l, offset);
    else if ((res = write_boot_region(device, buf, l, static_cast<uint32_t>(offset), ss, boot)) == FR_OK)
        res = write_fat_and_root(device, buf, chunk, l, static_cast<uint32_t>(offset), ss);
    if (res != FR_OK)
        return res;
    return device->flush(device) == BLOCKDEV_OK ? FR_OK : FR_DISK_ERR;
}

}  // namespace

FRESULT fat_format_on(const FatDevice *device, uint8_t, const FatLayout *layout, void *work, uint32_t work_bytes)
{
    return fat_format_boot(device, layout, nullptr, work, work_bytes);
}

FRESULT fat_format_boot(const FatDevice *device, const FatLayout *layout, const FatBootRecord *boot, void *work,
                        uint32_t work_bytes)
{
    forget_device(device);
    return fat_format_device(device, layout, boot, work, work_bytes);
}

FRESULT fat_format(const char *path, uint8_t options, uint32_t cluster_bytes, void *work,
                   uint32_t work_bytes, uint8_t forced_type)
{
    int n = path_volume_number(&path);
    uint64_t image_bytes = 0;
    FRESULT res = check_drive(n, &image_bytes);
    if (res != FR_OK)
        return res;
    const FatDevice *device = drive0_device();
    const uint32_t ss = device->sector_size;
    if (!is_sector_size(ss))
        return FR_INVALID_PARAMETER;
    FatFormatRequest request = {options, forced_type, cluster_bytes, device->sector_count, image_bytes,
                                device->erase_block, ss};
    const bool exfat = exfat_requested(options, forced_type);
    // exFAT takes larger clusters; its layout step judges them.
    if (!exfat && (res = check_cluster_bytes(cluster_bytes, ss)) != FR_OK)
        return res;
    if (!work || work_bytes / ss == 0)
        return FR_NOT_ENOUGH_CORE;
    Layout l;
    if ((res = fat_format_layout(&request, &l)) != FR_OK)
        return res;
    return fat_format_device(device, &l, nullptr, work, work_bytes);
}
