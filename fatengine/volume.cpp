// Volume table, mounting, the one-sector window and synchronisation, plus the
// engine-wide settings. Everything the engine shares between volumes lives
// here as file-static data.
#include <cstring>
#include <ctime>

#include "blockdev.h"
#include "cache.h"
#include "internal.h"
#include "volume_ops.h"

namespace {

// Index n is the drive number in a path prefix, and null means nothing is registered there. The
// table keeps the caller's pointer, not a copy, so a registered FatVolume must stay alive until
// its slot is replaced or unmounted.
FatVolume *volume_table[VOLUME_SLOTS];
constexpr int CURRENT_VOLUME = 0;
uint32_t use_lfn = 1;
uint8_t time_zone = 0;      // exFAT offset field of the times recorded
uint32_t root_entries = 512;
uint32_t fixed_time = 0;   // 0: the clock
uint8_t serial_given = 0;  // 0: formatting takes fat_timestamp as the serial
uint32_t given_serial = 0;
// mount_volume points each volume at this array and at shared_entry_set, so what one volume's
// operation leaves in them is lost as soon as another volume uses them.
uint16_t shared_name_buffer[NAME_BUFFER_UNITS];
uint8_t shared_entry_set[ENTRY_SET_BUFFER_BYTES];

// boot_sector_check results
enum : uint32_t {
    // The order matters: mount_volume picks off BOOT_READ_FAILED first and then rejects everything
    // from BOOT_OTHER up, so a new mountable kind has to come before BOOT_OTHER.
    BOOT_FAT = 0,
    BOOT_EXFAT = 1,
    BOOT_OTHER = 2,
    BOOT_NO_SIGNATURE = 3,
    BOOT_READ_FAILED = 4,
};

// An exFAT volume length beyond this is damage: no medium has 2^63 sectors,
// and the sums with it stay without overflow.
constexpr uint64_t EXFAT_MAX_LENGTH = 1ull << 63;
constexpr uint16_t EXFAT_REVISION = 0x0100;
constexpr uint32_t EXFAT_FIRST_ZERO = 11;  // boot-sector bytes 11-63 must be zero
constexpr uint32_t EXFAT_LAST_ZERO = 63;
constexpr uint32_t EXFAT_FAT_END = 0xFFFFFFFF;
constexpr uint8_t MAX_CLUSTER_SHIFT = 16;  // clusters of up to 32 MiB

const uint8_t EXFAT_BOOT_START[11] = {0xEB, 0x76, 0x90, 'E', 'X', 'F', 'A', 'T', ' ', ' ', ' '};

// Drive 0 of the disk layer as a device, for volumes that bring none of their
// own: its geometry is read from the drive whenever it is mounted or
// formatted.
int drive0_read(const FatDevice *, void *buffer, fat_sector_t sector, uint32_t count)
{
    return blockdev_read(0, buffer, sector, count);
}

int drive0_write(const FatDevice *, const void *data, fat_sector_t sector, uint32_t count)
{
    return blockdev_write(0, data, sector, count);
}

int drive0_flush(const FatDevice *)
{
    return blockdev_ioctl(0, BLOCKDEV_SYNC, nullptr);
}

// The geometry here is only a starting value; drive0_refresh overwrites sector size, sector count
// and erase block before a volume without its own device is mounted.
FatDevice drive0 = {nullptr, drive0_read, drive0_write, drive0_flush, 0, 0, MIN_SECTOR_SIZE, 1, nullptr};

bool bytes_equal(const uint8_t *a, const uint8_t *b, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i) {
        if (a[i] != b[i])
            return false;
    }
    return true;
}

// Bit 0 alone does not ask for writing: modes 0 and 1 give false, while 2 or 3 give true because a
// higher bit is left after masking.
bool is_write_access(uint8_t mode)
{
    return (mode & ~1u) != 0;
}

// v & (v - 1) clears the lowest set bit, so only a single-bit value leaves zero: 8 & 7 is 0, but 6
// & 5 is 4. Zero is excluded separately, since it would pass the mask test.
bool is_power_of_two(uint32_t v)
{
    return v != 0 && (v & (v - 1)) == 0;
}

// The type text only decides whether the sector is taken for a FAT boot sector at all. Which FAT
// it is follows from the cluster count in mount_fat, whatever the text says.
bool is_fat_boot_sector(const uint8_t *w)
{
    static const uint8_t FAT_TAG[3] = {'F', 'A', 'T'};
    static const uint8_t FAT32_TAG[5] = {'F', 'A', 'T', '3', '2'};
    if (w[BS_JUMP] != 0xE9 && w[BS_JUMP] != 0xEB && w[BS_JUMP] != 0xE8)
        return false;
    return bytes_equal(w + BS16_FS_TYPE, FAT_TAG, 3) || bytes_equal(w + BS32_FS_TYPE, FAT32_TAG, 5);
}

// The volume in slot n stops being mounted. What the engine keeps changed
// for it, in the window and in the cache, is written first.
FRESULT unmount_slot_volume(int n)
{
    FatVolume *vol = volume_table[n];
    if (!vol)
        return FR_OK;
    FRESULT res = FR_OK;
    // Only a mounted volume has a window and layout worth writing from; a slot that was registered
    // but never mounted skips this.
    if (vol->fat_type != FS_NONE)
        res = volume_write_back(vol);
    // The cache is told even when the write-back failed, and the volume ends up unmounted either
    // way. The earlier of the two failures is the one returned.
    FRESULT released = cache_volume_unmounted(vol);
    vol->fat_type = FS_NONE;
    vol->ops = nullptr;
    return res != FR_OK ? res : released;
}

// Each limit is inclusive, the last count that still belongs to its type. FS_NONE means more
// clusters than FAT32 can number.
uint8_t fat_type_for(uint32_t clusters)
{
    if (clusters <= FAT12_MAX_CLUSTERS)
        return FS_FAT12;
    if (clusters <= FAT16_MAX_CLUSTERS)
        return FS_FAT16;
    if (clusters <= FAT32_MAX_CLUSTERS)
        return FS_FAT32;
    return FS_NONE;
}

uint64_t fat_bytes_needed(uint8_t type, uint64_t entries)
{
    if (type == FS_FAT32)
        return entries * 4;
    if (type == FS_FAT16)
        return entries * 2;
    // FAT12 packs two entries into three bytes, and an odd last entry needs its half byte rounded
    // up: 4 entries take 6 bytes, 5 entries take 7 + 1 = 8.
    return entries * 3 / 2 + (entries & 1);
}

// Takes the FSInfo counters when the sector is readable and intact; a read
// failure only means that FSInfo is not maintained for this mount.
void load_fsinfo(FatVolume *vol, fat_sector_t base)
{
    // This replaces the boot sector in the window, so mount_fat may call here only after its last
    // read of a boot-sector field. On failure the flag stays FSINFO_NOT_MAINTAINED.
    if (window_move(vol, base + 1) != FR_OK)
        return;
    // Being readable is enough to drop the not-maintained mark. If the signatures are wrong, the
    // counters simply keep the COUNT_UNKNOWN set by mount_fat.
    vol->fsinfo_flags = 0;
    const uint8_t *w = vol->window;
    if (ld16(w + BS_SIGNATURE) == BOOT_SIGNATURE && ld32(w + FSI_LEAD_SIGNATURE) == FSI_LEAD_VALUE &&
        ld32(w + FSI_STRUCT_SIGNATURE) == FSI_STRUCT_VALUE) {
        vol->free_count = ld32(w + FSI_FREE_COUNT);
        vol->last_cluster = ld32(w + FSI_NEXT_FREE);
    }
}

// Validates the FAT boot sector held in the window and derives the layout.
FRESULT mount_fat(FatVolume *vol, fat_sector_t base, uint8_t *type)
{
    // The layout fields are filled in before the last checks are done, so after a failure they may
    // hold values of a rejected volume. They mean nothing until mount_volume sets fat_type.
    const uint8_t *w = vol->window;
    if (ld16(w + BS_BYTES_PER_SECTOR) != vol->sector_size)
        return FR_NO_FILESYSTEM;
    // A zero 16-bit size means the size is in the 32-bit FAT32 field; the total sector count below
    // uses the same convention.
    uint32_t fat_size = ld16(w + BS_FAT_SIZE_16);
    if (fat_size == 0)
        fat_size = ld32(w + BS32_FAT_SIZE);
    uint8_t fat_count = w[BS_FAT_COUNT];
    if (fat_count != 1 && fat_count != 2)
        return FR_NO_FILESYSTEM;
    // Widened before multiplying, because two FATs of a damaged 32-bit size would overflow 32 bits
    // and could pass the size check below.
    uint64_t fat_sectors = static_cast<uint64_t>(fat_count) * fat_size;
    uint8_t cluster_size = w[BS_SECTORS_PER_CLUSTER];
    if (!is_power_of_two(cluster_size))
        return FR_NO_FILESYSTEM;
    uint16_t root_count = ld16(w + BS_ROOT_ENTRIES);
    if (root_count % (MIN_SECTOR_SIZE / DIR_ENTRY_SIZE) != 0)
        return FR_NO_FILESYSTEM;
    // Rounded up to whole sectors: 512 entries of 32 bytes are 16384 bytes, which is 32 sectors of
    // 512 bytes or 4 of 4096.
    const uint32_t root_sectors = (root_count * DIR_ENTRY_SIZE + vol->sector_size - 1) / vol->sector_size;
    uint32_t total = ld16(w + BS_TOTAL_SECTORS_16);
    if (total == 0)
        total = ld32(w + BS_TOTAL_SECTORS_32);
    uint16_t reserved = ld16(w + BS_RESERVED_SECTORS);
    if (reserved == 0)
        return FR_NO_FILESYSTEM;
    // Everything in front of the data area. The comparison with the total must come before the
    // subtraction, which would otherwise wrap to a huge cluster count. Sectors left over that do
    // not fill a cluster are ignored.
    uint64_t system = reserved + fat_sectors + root_sectors;
    if (total < system)
        return FR_NO_FILESYSTEM;
    uint32_t clusters = static_cast<uint32_t>((total - system) / cluster_size);
    if (clusters == 0)
        return FR_NO_FILESYSTEM;
    *type = fat_type_for(clusters);
    if (*type == FS_NONE)
        return FR_NO_FILESYSTEM;

    vol->fat_size = fat_size;
    vol->fat_count = fat_count;
    vol->cluster_size = cluster_size;
    vol->root_entry_count = root_count;
    // Cluster numbers start at 2, so this is one past the highest valid number: 100 clusters are
    // numbered 2 to 101 and give 102. Range checks compare a cluster with this value.
    vol->fat_entry_count = clusters + 2;
    vol->volume_start = base;
    vol->total_sectors = total;
    vol->fat_start = base + reserved;
    vol->data_start = base + system;
    vol->serial = ld32(w + (*type == FS_FAT32 ? BS32_SERIAL : BS16_SERIAL));
    // The FAT32 root directory is a cluster chain and must have no fixed entries; FAT12 and FAT16
    // have a fixed area right behind the FATs instead. The field that does not apply is set to 0.
    if (*type == FS_FAT32) {
        if (ld16(w + BS32_VERSION) != 0 || root_count != 0)
            return FR_NO_FILESYSTEM;
        vol->root_dir_cluster = ld32(w + BS32_ROOT_CLUSTER);
        vol->root_dir_sector = 0;
    } else {
        if (root_count == 0)
            return FR_NO_FILESYSTEM;
        vol->root_dir_sector = vol->fat_start + fat_sectors;
        vol->root_dir_cluster = 0;
    }
    // The FAT must have room for an entry for every cluster, or lookups would run past its end. A
    // FAT16 volume with 5000 clusters needs 5002 * 2 = 10004 bytes, so at least 20 sectors of 512
    // bytes.
    uint64_t needed = fat_bytes_needed(*type, vol->fat_entry_count);
    if (fat_size < (needed + vol->sector_size - 1) / vol->sector_size)
        return FR_NO_FILESYSTEM;

    vol->last_cluster = COUNT_UNKNOWN;
    vol->free_count = COUNT_UNKNOWN;
    vol->fsinfo_flags = FSINFO_NOT_MAINTAINED;
    // Only an FSInfo sector directly behind the boot sector is used, because load_fsinfo and
    // volume_sync both address it as volume start + 1.
    if (*type == FS_FAT32 && ld16(w + BS32_FSINFO_SECTOR) == 1)
        load_fsinfo(vol, base);
    return FR_OK;
}

// Cluster 2 is the first one in the data area: with 8 sectors per cluster, cluster 5 starts at
// data_start + 24. The cluster must be at least 2, or the subtraction wraps.
fat_sector_t first_sector_of(const FatVolume *vol, uint32_t cluster)
{
    return vol->data_start + static_cast<fat_sector_t>(cluster - 2) * vol->cluster_size;
}

// Finds the allocation-bitmap entry in the first cluster of the root
// directory; *cluster receives its first cluster.
FRESULT find_exfat_bitmap(FatVolume *vol, uint32_t *cluster)
{
    const fat_sector_t first = first_sector_of(vol, vol->root_dir_cluster);
    for (uint32_t s = 0; s < vol->cluster_size; ++s) {
        if (window_move(vol, first + s) != FR_OK)
            return FR_DISK_ERR;
        for (uint32_t at = 0; at < vol->sector_size; at += DIR_ENTRY_SIZE) {
            const uint8_t *entry = vol->window + at;
            if (entry[0] == XTYPE_BITMAP) {
                *cluster = ld32(entry + XBITMAP_FIRST_CLUSTER);
                return FR_OK;
            }
        }
    }
    return FR_NO_FILESYSTEM;
}

// The bitmap must be one run of clusters linked in the FAT; the walk reads
// FAT sectors through the window and stops at the end of the cluster range.
FRESULT check_bitmap_chain(FatVolume *vol, uint32_t cluster)
{
    // The walk always ends, since each step goes exactly one cluster up and must stay below
    // fat_entry_count. A loop or a jump in the chain fails the test at once.
    for (;;) {
        // Entries are 4 bytes, so a 512-byte sector holds 128 of them: cluster 300 is entry 44 of
        // FAT sector 2, at byte 176.
        const fat_sector_t sector = vol->fat_start + cluster / (vol->sector_size / 4);
        if (window_move(vol, sector) != FR_OK)
            return FR_DISK_ERR;
        uint32_t value = ld32(vol->window + (cluster % (vol->sector_size / 4)) * 4);
        if (value == EXFAT_FAT_END)
            return FR_OK;
        if (value != cluster + 1 || value >= vol->fat_entry_count)
            return FR_NO_FILESYSTEM;
        cluster = value;
    }
}

bool exfat_reserved_bytes_zero(const uint8_t *w)
{
    for (uint32_t i = EXFAT_FIRST_ZERO; i <= EXFAT_LAST_ZERO; ++i) {
        if (w[i] != 0)
            return false;
    }
    return true;
}

// Validates the exFAT boot sector held in the window and derives the layout.
FRESULT exfat_layout(FatVolume *vol, fat_sector_t base)
{
    const uint8_t *w = vol->window;
    // The shift is tested against 32 before it is used, because shifting a 32-bit value by 32 or
    // more is undefined.
    if (!exfat_reserved_bytes_zero(w) || ld16(w + BSX_REVISION) != EXFAT_REVISION ||
        w[BSX_SECTOR_SHIFT] >= 32 || (1u << w[BSX_SECTOR_SHIFT]) != vol->sector_size)
        return FR_NO_FILESYSTEM;
    uint64_t length = ld64(w + BSX_VOLUME_LENGTH);
    // With both values below 2^63, the sum base + length fits in 64 bits, and the end checks below
    // can rely on it.
    if (length >= EXFAT_MAX_LENGTH || base >= EXFAT_MAX_LENGTH)
        return FR_NO_FILESYSTEM;
    uint64_t last = base + length;
    uint32_t fat_size = ld32(w + BSX_FAT_LENGTH);
    // Both shifts are limited on their own and as a sum, because the sum is the cluster size in
    // bytes: shifts 9 and 3 make 8 sectors of 512 bytes, 4096 in all.
    if (w[BSX_FAT_COUNT] != 1 || w[BSX_CLUSTER_SHIFT] > MAX_CLUSTER_SHIFT ||
        w[BSX_SECTOR_SHIFT] + w[BSX_CLUSTER_SHIFT] > EXFAT_MAX_CLUSTER_SHIFT)
        return FR_NO_FILESYSTEM;
    uint32_t cluster_size = 1u << w[BSX_CLUSTER_SHIFT];
    uint32_t clusters = ld32(w + BSX_CLUSTER_COUNT);
    if (clusters > EXFAT_CLUSTER_LIMIT)
        return FR_NO_FILESYSTEM;
    uint64_t data_start = base + static_cast<uint64_t>(ld32(w + BSX_HEAP_OFFSET));
    uint64_t fat_start = base + static_cast<uint64_t>(ld32(w + BSX_FAT_OFFSET));
    uint64_t fat_needed = (static_cast<uint64_t>(clusters + 2) * 4 + vol->sector_size - 1) / vol->sector_size;
    // The cluster area with all its clusters and the FAT must both end inside the volume, and the
    // FAT must hold an entry for each cluster plus the two reserved ones.
    if (last < data_start + static_cast<uint64_t>(clusters) * cluster_size ||
        last < fat_start + fat_size || fat_size < fat_needed)
        return FR_NO_FILESYSTEM;

    vol->fat_size = fat_size;
    vol->fat_count = 1;
    vol->cluster_size = cluster_size;
    vol->fat_entry_count = clusters + 2;
    vol->volume_start = base;
    vol->total_sectors = length;
    vol->data_start = data_start;
    vol->fat_start = fat_start;
    vol->root_entry_count = 0;
    vol->serial = ld32(w + BSX_SERIAL);
    vol->root_dir_sector = 0;
    vol->root_dir_cluster = ld32(w + BSX_ROOT_CLUSTER);
    // Checked here because find_exfat_bitmap turns this number straight into a sector address.
    if (vol->root_dir_cluster < 2 || vol->root_dir_cluster >= vol->fat_entry_count)
        return FR_NO_FILESYSTEM;
    return FR_OK;
}

// The order is fixed: the bitmap search needs the layout, and it moves the window off the boot
// sector, so every boot-sector field has to be read in exfat_layout first.
FRESULT mount_exfat(FatVolume *vol, fat_sector_t base)
{
    FRESULT res = exfat_layout(vol, base);
    if (res != FR_OK)
        return res;
    uint32_t bitmap = 0;
    res = find_exfat_bitmap(vol, &bitmap);
    if (res != FR_OK)
        return res;
    // Must come before first_sector_of, where cluster 0 or 1 would wrap to a sector far outside
    // the volume.
    if (bitmap < 2 || bitmap >= vol->fat_entry_count)
        return FR_NO_FILESYSTEM;
    vol->bitmap_start = first_sector_of(vol, bitmap);
    res = check_bitmap_chain(vol, bitmap);
    if (res != FR_OK)
        return res;
    vol->last_cluster = COUNT_UNKNOWN;
    vol->free_count = COUNT_UNKNOWN;
    vol->fsinfo_flags = FSINFO_NOT_MAINTAINED;
    return FR_OK;
}

FRESULT mount_volume(FatVolume *vol, int n, uint8_t mode)
{
    // Cleared first, so that any failure on the way leaves the volume unmounted and the next
    // volume_for_path tries again.
    vol->fat_type = FS_NONE;
    vol->ops = nullptr;
    if (!vol->device) {
        FRESULT res = drive0_refresh(n, mode, nullptr);
        if (res != FR_OK)
            return res;
    }
    // Every sector of the volume has the device's size; the boot sector must
    // state the same.
    const uint32_t sector_size = volume_device(vol)->sector_size;
    if (!is_sector_size(sector_size))
        return FR_NO_FILESYSTEM;
    vol->sector_size = sector_size;

    // The device is the volume: its first sector is the boot sector. A whole
    // disk with a partition table is reached through a device for the
    // partition, never by following the table.
    const fat_sector_t base = 0;
    uint32_t r = boot_sector_check(vol, base);
    if (r == BOOT_READ_FAILED)
        return FR_DISK_ERR;
    if (r >= BOOT_OTHER)
        return FR_NO_FILESYSTEM;

    // mount_exfat does not report a type, so exFAT is the preset; mount_fat overwrites it with the
    // type it derives from the cluster count.
    uint8_t type = FS_EXFAT;
    FRESULT res = r == BOOT_EXFAT ? mount_exfat(vol, base) : mount_fat(vol, base, &type);
    if (res != FR_OK)
        return res;

    // Set only after the whole layout was accepted, since a fat_type other than FS_NONE is what
    // marks the volume as mounted everywhere else.
    vol->fat_type = type;
    vol->ops = volume_ops_for(type);
    cache_volume_mounted(vol);
    vol->mount_id = vol->generation;
    vol->name_buffer = shared_name_buffer;
    vol->entry_set_buffer = shared_entry_set;
    return FR_OK;
}

}  // namespace

// Reads an optional "n:" prefix and moves *path behind it. "0:/a" gives 0 and leaves "/a"; "/a"
// gives the current volume and is left alone; "ab:/x" gives -1, as does a colon later in the path.
int path_volume_number(const char **path)
{
    if (!path || !*path)
        return -1;
    const char *p = *path;
    uint32_t i = 0;
    // The cast keeps bytes from 0x80 up, as in UTF-8 names, from ending the scan where char is
    // signed. The terminating zero and control characters do end it.
    while (static_cast<uint8_t>(p[i]) >= 0x20 && p[i] != ':')
        ++i;
    if (p[i] != ':')
        return CURRENT_VOLUME;
    if (i == 1 && p[0] >= '0' && p[0] < '0' + VOLUME_SLOTS) {
        *path = p + 2;
        return p[0] - '0';
    }
    return -1;
}

FRESULT fat_mount(FatVolume *vol, const char *path, uint8_t opt)
{
    // The number is parsed from a copy, because volume_for_path below parses the prefix again from
    // path itself.
    const char *rest = path;
    int n = path_volume_number(&rest);
    if (n < 0)
        return FR_INVALID_DRIVE;
    // A volume that is replaced or unregistered keeps nothing unwritten; a
    // failure to write it is reported, the slot changes all the same.
    FRESULT released = unmount_slot_volume(n);
    if (vol) {
        // The caller's record may hold anything, so it is marked unmounted before it can be found
        // through the table.
        vol->fat_type = FS_NONE;
        vol->ops = nullptr;
    }
    volume_table[n] = vol;
    // With opt 0 the volume is only registered; the first volume_for_path mounts it, and a bad
    // medium shows up only then.
    if (opt == 0)
        return released;
    FatVolume *mounted = nullptr;
    FRESULT res = volume_for_path(&path, &mounted, 0);
    return released != FR_OK ? released : res;
}

// Registering null writes back and releases the volume in the slot, then empties it. The result is
// that of the write-back and release.
FRESULT fat_unmount(const char *path)
{
    return fat_mount(nullptr, path, 0);
}

// The way in for calls that take a path: it strips the drive prefix from *path, finds the volume
// and mounts it if needed. *vol is already set when mounting fails, so callers must go by the
// result and not by the pointer.
FRESULT volume_for_path(const char **path, FatVolume **vol, uint8_t mode)
{
    *vol = nullptr;
    int n = path_volume_number(path);
    if (n < 0)
        return FR_INVALID_DRIVE;
    FatVolume *v = volume_table[n];
    if (!v)
        return FR_NOT_ENABLED;
    *vol = v;
    if (v->fat_type != FS_NONE) {
        // A mounted volume is used as it is while its drive stays initialised. If the drive has
        // lost that state, control falls through and the volume is mounted anew.
        uint8_t status = device_status(v->device);
        if (!(status & DRIVE_NOT_INITIALISED)) {
            if (is_write_access(mode) && (status & DRIVE_WRITE_PROTECTED))
                return FR_WRITE_PROTECTED;
            return FR_OK;
        }
    }
    return mount_volume(v, n, mode);
}

// Reads straight from the device, and drops what the window held without writing it, so changes
// must have been written back before. The window keeps the sector, which mount_fat and
// exfat_layout then read from it.
uint32_t boot_sector_check(FatVolume *vol, fat_sector_t sector)
{
    vol->window_dirty = 0;
    // Marked empty before the read, so that a failed read does not leave a buffer that claims to
    // hold some sector.
    vol->window_sector = SECTOR_NONE;
    if (device_read(vol, vol->window, sector, 1) != BLOCKDEV_OK)
        return BOOT_READ_FAILED;
    vol->window_sector = sector;
    const uint8_t *w = vol->window;
    if (ld16(w + BS_SIGNATURE) != BOOT_SIGNATURE)
        return BOOT_NO_SIGNATURE;
    if (bytes_equal(w, EXFAT_BOOT_START, sizeof EXFAT_BOOT_START))
        return BOOT_EXFAT;
    return is_fat_boot_sector(w) ? BOOT_FAT : BOOT_OTHER;
}

FRESULT window_move(FatVolume *vol, fat_sector_t sector)
{
    if (vol->window_sector == sector)
        return FR_OK;
    // A changed window is handed on before it is overwritten. If that fails, the window stays as
    // it was, still dirty, and nothing is lost.
    FRESULT res = window_flush(vol);
    if (res != FR_OK)
        return res;
    if (cache_sector_load(vol, sector, vol->window)) {
        vol->window_sector = sector;
        return FR_OK;
    }
    if (device_read(vol, vol->window, sector, 1) != BLOCKDEV_OK) {
        // The failed read may have overwritten part of the buffer, so it no longer counts as the
        // old sector either.
        vol->window_sector = SECTOR_NONE;
        return FR_DISK_ERR;
    }
    vol->window_sector = sector;
    return cache_sector_keep(vol, sector, vol->window, false);
}

FRESULT window_flush(FatVolume *vol)
{
    if (!vol->window_dirty)
        return FR_OK;
    // The cache writes the sector later, a sector of the first FAT into the
    // second FAT as well.
    if (cache_sector_keep(vol, vol->window_sector, vol->window, true) != FR_OK)
        return FR_DISK_ERR;
    // Cleared only once the cache has taken the sector, so a failed flush can be repeated.
    vol->window_dirty = 0;
    return FR_OK;
}

// For writes that go around the window and the cache. Cached copies of the range are dropped
// first, or stale data could later be served or written over the new. The window is not looked at,
// so callers must mind a sector it holds.
int volume_write_sectors(FatVolume *vol, const void *data, fat_sector_t sector, uint32_t count)
{
    cache_sector_drop(vol, sector, count);
    return device_write(vol, data, sector, count);
}

// The window goes first because flushing it only moves its sector into the cache; the other way
// round that sector would stay behind unwritten.
FRESULT volume_write_back(FatVolume *vol)
{
    FRESULT res = window_flush(vol);
    return res != FR_OK ? res : cache_write_back(vol);
}

FRESULT volume_sync(FatVolume *vol)
{
    FRESULT res = window_flush(vol);
    if (res != FR_OK)
        return res;
    // FSINFO_NOT_MAINTAINED does not match here, so an FSInfo sector that could not be read at
    // mount is not overwritten.
    if (vol->fat_type == FS_FAT32 && vol->fsinfo_flags == FSINFO_DIRTY) {
        // The sector is built from scratch in the window, which is free for this only because it
        // was flushed above. window_sector is then set to match the new contents.
        uint8_t *w = vol->window;
        for (uint32_t i = 0; i < vol->sector_size; ++i)
            w[i] = 0;
        st32(w + FSI_LEAD_SIGNATURE, FSI_LEAD_VALUE);
        st32(w + FSI_STRUCT_SIGNATURE, FSI_STRUCT_VALUE);
        st32(w + FSI_FREE_COUNT, vol->free_count);
        st32(w + FSI_NEXT_FREE, vol->last_cluster);
        st16(w + BS_SIGNATURE, BOOT_SIGNATURE);
        vol->window_sector = vol->volume_start + 1;
        vol->fsinfo_flags = 0;
        if (cache_sector_keep(vol, vol->window_sector, w, true) != FR_OK)
            return FR_DISK_ERR;
    }
    const FatDevice *device = volume_device(vol);
    return device->flush(device) == BLOCKDEV_OK ? FR_OK : FR_DISK_ERR;
}

namespace {

// FAT date and time of a broken-down wall-clock time; the year field keeps
// only 7 bits.
uint32_t pack_time(const std::tm &t)
{
    uint32_t year = static_cast<uint32_t>(t.tm_year + 1900 - 1980) & 0x7F;
    return year << 25 | static_cast<uint32_t>(t.tm_mon + 1) << 21 | static_cast<uint32_t>(t.tm_mday) << 16 |
           static_cast<uint32_t>(t.tm_hour) << 11 | static_cast<uint32_t>(t.tm_min) << 5 |
           static_cast<uint32_t>(t.tm_sec) / 2;
}

bool broken_down(std::time_t seconds, bool utc, std::tm *t)
{
#ifdef _WIN32
    // The Windows functions take the result first and return 0 on success; the POSIX ones take it
    // last and return null on failure. Both become true for success.
    return (utc ? gmtime_s(t, &seconds) : localtime_s(t, &seconds)) == 0;
#else
    return (utc ? gmtime_r(&seconds, t) : localtime_r(&seconds, t)) != nullptr;
#endif
}

}  // namespace

uint32_t fat_timestamp(void)
{
    if (fixed_time != 0)
        return fixed_time;
    std::tm local = {};
    broken_down(std::time(nullptr), false, &local);
    return pack_time(local);
}

uint32_t fat_time_from_unix(int64_t seconds, uint8_t utc)
{
    // Before 1970 no zone's wall clock has reached 1980 yet, and from the
    // second day of 2108 on every zone's has passed 2107; the system's
    // conversion is not asked there (some refuse times before 1970).
    constexpr int64_t LAST_DAY_2108 = 4354905600;  // 2108-01-02 00:00:00 UTC
    // Where time_t has 32 bits the cast can change the value; the comparison below catches that
    // and gives the last FAT time instead of a wrong date.
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm wall = {};
    if (seconds < 0)
        return FAT_TIME_FIRST;
    if (seconds >= LAST_DAY_2108 || static_cast<int64_t>(t) != seconds || !broken_down(t, utc != 0, &wall))
        return FAT_TIME_LAST;
    // Times from 1970 to 1979 convert without trouble but lie before the FAT epoch; packed as they
    // are, their year would wrap in the 7-bit field.
    if (wall.tm_year < 1980 - 1900)
        return FAT_TIME_FIRST;
    if (wall.tm_year > 2107 - 1900)
        return FAT_TIME_LAST;
    // A leap second has no two-second slot of its own.
    if (wall.tm_sec > 59)
        wall.tm_sec = 59;
    return pack_time(wall);
}

// A stamp of 0 switches back to the clock, so 0 itself cannot be used as a fixed time.
void fat_set_fixed_time(uint32_t stamp)
{
    fixed_time = stamp;
}

// The flag is kept apart from the number, so that 0 can be given as a serial too.
void fat_set_volume_serial(uint8_t given, uint32_t serial)
{
    serial_given = given;
    given_serial = serial;
}

// Without a given serial, a fixed time makes the serial repeatable as well, since fat_timestamp
// returns it.
uint32_t fat_volume_serial(void)
{
    return serial_given ? given_serial : fat_timestamp();
}

void fat_set_time_zone(uint8_t field)
{
    time_zone = field;
}

uint8_t fat_time_zone(void)
{
    return time_zone;
}

void fat_set_use_lfn(uint8_t on)
{
    use_lfn = on;
}

void fat_set_root_entries(uint32_t count)
{
    root_entries = count;
}

uint32_t fat_use_lfn(void)
{
    return use_lfn;
}

uint32_t fat_root_entries(void)
{
    return root_entries;
}

// Only looks the slot up: unlike volume_for_path it does not mount, so the volume returned may be
// unmounted. Null for an empty slot or a number out of range.
FatVolume *volume_slot(int n)
{
    return n >= 0 && n < VOLUME_SLOTS ? volume_table[n] : nullptr;
}

// Mounts the volume if needed. *info is written only on success, and its cluster count leaves out
// the two reserved FAT entries.
FRESULT fat_volume_info(const char *path, FatVolumeInfo *info)
{
    FatVolume *vol = nullptr;
    FRESULT res = volume_for_path(&path, &vol, 0);
    if (res != FR_OK)
        return res;
    *info = {vol->fat_type, volume_cluster_bytes(vol), vol->fat_entry_count - 2, vol->volume_start,
             vol->total_sectors, vol->sector_size, vol->serial};
    return FR_OK;
}

FRESULT fat_free_clusters(const char *path, uint32_t *count)
{
    FatVolume *vol = nullptr;
    FRESULT res = volume_for_path(&path, &vol, 0);
    if (res == FR_OK)
        res = volume_count_free(vol);
    if (res != FR_OK)
        return res;
    *count = vol->free_count;
    return FR_OK;
}

// Answers without counting on the drive. A free count above the number of clusters is taken as
// unknown, which also rejects an impossible one from FSInfo, such as 150 free on a volume of 100
// clusters.
bool fat_free_clusters_known(const char *path, uint32_t *count)
{
    FatVolume *vol = nullptr;
    if (volume_for_path(&path, &vol, 0) != FR_OK || vol->free_count > vol->fat_entry_count - 2)
        return false;
    *count = vol->free_count;
    return true;
}

// The one place where a volume without a device is mapped to drive 0; reads, writes and flushes
// here all go through it.
const FatDevice *volume_device(const FatVolume *vol)
{
    return vol->device ? vol->device : &drive0;
}

int device_read(const FatVolume *vol, void *buffer, fat_sector_t sector, uint32_t count)
{
    const FatDevice *device = volume_device(vol);
    return device->read(device, buffer, sector, count);
}

int device_write(const FatVolume *vol, const void *data, fat_sector_t sector, uint32_t count)
{
    const FatDevice *device = volume_device(vol);
    return device->write(device, data, sector, count);
}

uint8_t device_status(const FatDevice *device)
{
    // A device record is ready as its owner filled it; drive 0 has a state.
    return device ? 0 : blockdev_status(0);
}

// Starts the drive and reads its geometry anew. image_bytes may be null, and then the image size
// is not asked for.
FRESULT drive0_refresh(int n, uint8_t mode, uint64_t *image_bytes)
{
    // Only drive 0 exists; the other volume numbers name drives that do not.
    uint8_t status = blockdev_init_drive(static_cast<uint8_t>(n));
    if (status & DRIVE_NOT_INITIALISED)
        return FR_NOT_READY;
    if (is_write_access(mode) && (status & DRIVE_WRITE_PROTECTED))
        return FR_WRITE_PROTECTED;
    uint16_t sector_size = 0;
    uint64_t sectors = 0;
    uint32_t erase_block = 0;
    if (blockdev_ioctl(0, BLOCKDEV_GET_SECTOR_SIZE, &sector_size) != BLOCKDEV_OK ||
        blockdev_ioctl(0, BLOCKDEV_GET_SECTOR_COUNT, &sectors) != BLOCKDEV_OK ||
        (image_bytes && blockdev_ioctl(0, BLOCKDEV_GET_IMAGE_BYTES, image_bytes) != BLOCKDEV_OK))
        return FR_DISK_ERR;
    // The erase block size is optional: a drive that cannot tell it is treated as having blocks of
    // one sector, not as failed.
    if (blockdev_ioctl(0, BLOCKDEV_GET_BLOCK_SIZE, &erase_block) != BLOCKDEV_OK)
        erase_block = 1;
    // Stored only after the required queries succeeded, so a failure leaves the previous geometry
    // complete.
    drive0.sector_size = sector_size;
    drive0.sector_count = sectors;
    drive0.erase_block = erase_block;
    return FR_OK;
}

// Points at the shared record, so its geometry is that of the last drive0_refresh and changes with
// the next one.
const FatDevice *drive0_device(void)
{
    return &drive0;
}
