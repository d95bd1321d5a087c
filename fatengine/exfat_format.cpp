// Creating an empty exFAT volume: the main and backup boot regions, one FAT
// holding the chains of the three system objects, the allocation bitmap, the
// up-case table and a root directory with the label, bitmap and up-case
// entries. The cluster heap past those is left untouched.
#include "blockdev.h"
#include "format.h"

namespace {

constexpr uint32_t BOOT_REGION_SECTORS = 12;       // the main region; the backup follows it
constexpr uint32_t EXTENDED_BOOT_SECTORS = 8;   // sectors 1-8; 9 and 10 hold OEM parameters and nothing
constexpr uint32_t CHECKSUM_SECTOR = 11;
constexpr uint32_t EXTENDED_BOOT_SIGNATURE = 0xAA550000;
constexpr uint32_t FIRST_CLUSTER = 2;
constexpr uint32_t MEDIA_ENTRY = 0xFFFFFFF8;
constexpr uint32_t END_OF_CHAIN = 0xFFFFFFFF;
constexpr uint16_t REVISION_1_00 = 0x0100;
constexpr uint8_t BIOS_DRIVE = 0x80;
// The share of the heap in use is not kept up to date as the volume fills,
// so the boot sector says it is not known.
constexpr uint8_t PERCENT_UNKNOWN = 0xFF;
// Boot code: a halt at the jump's target and everywhere after it, so that a
// machine started from the volume stops instead of running stray bytes.
constexpr uint8_t HALT = 0xF4;
const uint8_t BOOT_START[11] = {0xEB, 0x76, 0x90, 'E', 'X', 'F', 'A', 'T', ' ', ' ', ' '};

// Default cluster sizes: 4 KiB up to 256 MiB, 32 KiB up to 32 GiB, 128 KiB
// above.
constexpr uint64_t SMALL_VOLUME = 256ull << 20;
constexpr uint64_t MEDIUM_VOLUME = 32ull << 30;
constexpr uint32_t SMALL_CLUSTER = 4096;
constexpr uint32_t MEDIUM_CLUSTER = 32768;
constexpr uint32_t LARGE_CLUSTER = 131072;

// The up-case table is stored with runs of units that are their own upper
// case folded into a mark and a length; shorter runs are cheaper as they are.
constexpr uint16_t RUN_MARK = 0xFFFF;
constexpr uint32_t MIN_RUN = 3;
constexpr uint32_t UNIT_COUNT = 0x10000;

constexpr uint32_t ROOT_LABEL_AT = 0;
constexpr uint32_t ROOT_BITMAP_AT = 32;
constexpr uint32_t ROOT_UPCASE_AT = 64;
static_assert(ROOT_UPCASE_AT / DIR_ENTRY_SIZE + 1 == EXFAT_ROOT_RESERVED_ENTRIES,
              "the root starts with the entries it reserves");

// The up-case table on the volume is written from the same mapping that the
// engine hashes and compares names with, so the names it stores and the
// table that readers fold them with agree on every character.
// The table goes through the units in order, so the mapping is read with
// a walk that stays at the first unit not yet described; a look ahead for
// a run walks on from there with a copy.
struct UpcaseCursor {
    uint32_t next = 0;       // the first unit not yet described
    uint32_t run = 0;        // a run length still to be emitted after its mark
    UpcaseWalk walk = {};
};

uint32_t identity_run(UpcaseCursor *c)
{
    UpcaseWalk ahead = c->walk;
    uint32_t run = 0;
    while (c->next + run < UNIT_COUNT && unicode_upper_walk(&ahead, c->next + run) == c->next + run)
        ++run;
    return run;
}

// The next 16-bit unit of the stored table; false at its end.
bool upcase_next(UpcaseCursor *c, uint16_t *unit)
{
    if (c->run != 0) {
        *unit = static_cast<uint16_t>(c->run);
        c->run = 0;
        return true;
    }
    if (c->next >= UNIT_COUNT)
        return false;
    unicode_upper_walk(&c->walk, c->next);
    const uint32_t run = identity_run(c);
    // The unit 0xFFFF always goes into a run: on its own it would read as
    // the mark.
    if (run >= MIN_RUN || (run != 0 && c->next + run == UNIT_COUNT)) {
        *unit = RUN_MARK;
        c->run = run;
        c->next += run;
        return true;
    }
    *unit = static_cast<uint16_t>(unicode_upper_walk(&c->walk, c->next++));
    return true;
}

uint32_t checksum_add(uint32_t sum, uint8_t byte)
{
    return ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + byte;
}

struct UpcaseSummary {
    uint32_t bytes;
    uint32_t checksum;
};

UpcaseSummary measure_upcase()
{
    UpcaseSummary s = {0, 0};
    UpcaseCursor c;
    uint16_t unit;
    while (upcase_next(&c, &unit)) {
        s.checksum = checksum_add(checksum_add(s.checksum, static_cast<uint8_t>(unit)),
                                  static_cast<uint8_t>(unit >> 8));
        s.bytes += 2;
    }
    return s;
}

// Layouts are asked for many times while a size is chosen; the table never
// changes, so it is measured once.
const UpcaseSummary &upcase_summary()
{
    static const UpcaseSummary summary = measure_upcase();
    return summary;
}

void clear(uint8_t *p, uint32_t bytes)
{
    for (uint32_t i = 0; i < bytes; ++i)
        p[i] = 0;
}

uint64_t round_up(uint64_t value, uint64_t unit)
{
    return (value + unit - 1) / unit * unit;
}

// In sectors of sector_size; a cluster is never smaller than a sector.
uint32_t default_cluster(fat_sector_t volume_size, uint32_t sector_size)
{
    const uint64_t bytes = volume_size * sector_size;
    const uint32_t cluster = bytes <= SMALL_VOLUME ? SMALL_CLUSTER : bytes <= MEDIUM_VOLUME ? MEDIUM_CLUSTER
                                                                                           : LARGE_CLUSTER;
    return cluster > sector_size ? cluster / sector_size : 1;
}

uint8_t shift_of(uint32_t power_of_two)
{
    uint8_t shift = 0;
    while ((1u << shift) < power_of_two)
        ++shift;
    return shift;
}

uint32_t clusters_for(uint64_t bytes, const FatLayout &l)
{
    const uint64_t cluster_bytes = static_cast<uint64_t>(l.cluster) * l.sector_size;
    return static_cast<uint32_t>((bytes + cluster_bytes - 1) / cluster_bytes);
}

// The three system objects, one after the other from the first cluster.
struct SystemChains {
    uint32_t bitmap_clusters;
    uint32_t upcase_clusters;
    uint32_t upcase_first;
    uint32_t root;
};

SystemChains system_chains(const FatLayout &l)
{
    SystemChains s;
    s.bitmap_clusters = clusters_for((static_cast<uint64_t>(l.clusters) + 7) / 8, l);
    s.upcase_clusters = clusters_for(upcase_summary().bytes, l);
    s.upcase_first = FIRST_CLUSTER + s.bitmap_clusters;
    s.root = s.upcase_first + s.upcase_clusters;
    return s;
}

fat_sector_t cluster_sector(const FatLayout &l, uint32_t cluster)
{
    return l.heap_start + static_cast<fat_sector_t>(cluster - FIRST_CLUSTER) * l.cluster;
}

// --- Boot region -------------------------------------------------------------
void build_boot_sector(uint8_t *b, const FatLayout &l, fat_sector_t partition_offset)
{
    clear(b, l.sector_size);
    for (uint32_t i = 0; i < sizeof BOOT_START; ++i)
        b[i] = BOOT_START[i];
    st64(b + BSX_PARTITION_OFFSET, partition_offset);
    st64(b + BSX_VOLUME_LENGTH, l.volume_size);
    // The layout keeps these inside their 32-bit fields.
    st32(b + BSX_FAT_OFFSET, static_cast<uint32_t>(l.fat_start - l.volume_start));
    st32(b + BSX_FAT_LENGTH, static_cast<uint32_t>(l.fat_size));
    st32(b + BSX_HEAP_OFFSET, static_cast<uint32_t>(l.heap_start - l.volume_start));
    st32(b + BSX_CLUSTER_COUNT, l.clusters);
    st32(b + BSX_ROOT_CLUSTER, system_chains(l).root);
    st32(b + BSX_SERIAL, fat_volume_serial());
    st16(b + BSX_REVISION, REVISION_1_00);
    b[BSX_SECTOR_SHIFT] = shift_of(l.sector_size);
    uint8_t shift = 0;
    while ((1u << shift) < l.cluster)
        ++shift;
    b[BSX_CLUSTER_SHIFT] = shift;
    b[BSX_FAT_COUNT] = 1;
    b[BSX_DRIVE_SELECT] = BIOS_DRIVE;
    b[BSX_PERCENT_IN_USE] = PERCENT_UNKNOWN;
    for (uint32_t i = BSX_BOOT_CODE; i < BS_SIGNATURE; ++i)
        b[i] = HALT;
    st16(b + BS_SIGNATURE, BOOT_SIGNATURE);
}

// Sector `index` (0-11) of the boot region; the checksum sector needs the
// sum of the eleven before it.
void build_boot_region_sector(uint8_t *b, uint32_t index, const FatLayout &l, uint32_t checksum,
                              fat_sector_t partition_offset)
{
    clear(b, l.sector_size);
    if (index == 0) {
        build_boot_sector(b, l, partition_offset);
    } else if (index <= EXTENDED_BOOT_SECTORS) {
        // The signature closes the sector, whatever its size.
        st32(b + l.sector_size - 4, EXTENDED_BOOT_SIGNATURE);
    } else if (index == CHECKSUM_SECTOR) {
        for (uint32_t at = 0; at < l.sector_size; at += 4)
            st32(b + at, checksum);
    }
    // The OEM-parameter sector and the reserved one after it stay zero.
}

// The boot checksum skips the volume flags and the percent in use, which a
// driver may change at mount without rewriting the checksum.
uint32_t boot_checksum_add(uint32_t sum, const uint8_t *b, uint32_t index, uint32_t sector_size)
{
    for (uint32_t i = 0; i < sector_size; ++i) {
        if (index == 0 && (i == BSX_VOLUME_FLAGS || i == BSX_VOLUME_FLAGS + 1 || i == BSX_PERCENT_IN_USE))
            continue;
        sum = checksum_add(sum, b[i]);
    }
    return sum;
}

// Both regions, sector by sector: each sector goes to the main region and
// to its place in the backup.
FRESULT write_boot_regions(const FatDevice *drive, uint8_t *buf, const FatLayout &l, fat_sector_t partition_offset)
{
    uint32_t checksum = 0;
    for (uint32_t index = 0; index < BOOT_REGION_SECTORS; ++index) {
        build_boot_region_sector(buf, index, l, checksum, partition_offset);
        if (index < CHECKSUM_SECTOR)
            checksum = boot_checksum_add(checksum, buf, index, l.sector_size);
        const fat_sector_t sector = l.volume_start + index;
        if (drive->write(drive, buf, sector, 1) != BLOCKDEV_OK ||
            drive->write(drive, buf, sector + BOOT_REGION_SECTORS, 1) != BLOCKDEV_OK)
            return FR_DISK_ERR;
    }
    return FR_OK;
}

// --- FAT, bitmap, up-case table, root -----------------------------------------
// The FAT entry of a cluster: the two reserved entries, then the links of the
// system chains, each ending with an end mark; everything after is free.
uint32_t fat_entry(uint32_t cluster, const SystemChains &s)
{
    if (cluster == 0)
        return MEDIA_ENTRY;
    if (cluster == 1 || cluster == s.root)
        return END_OF_CHAIN;
    if (cluster > s.root)
        return 0;
    if (cluster + 1 == s.upcase_first || cluster + 1 == s.root)
        return END_OF_CHAIN;
    return cluster + 1;
}

// Writes `count` sectors from `first`, each piece of at most `chunk` sectors
// filled by `fill`(buffer, index of its first byte in the run, bytes).
template <typename Fill>
FRESULT write_filled(const FatDevice *drive, uint8_t *buf, uint32_t chunk, uint32_t sector_size, fat_sector_t first,
                     fat_sector_t count, Fill fill)
{
    uint64_t offset = 0;
    while (count > 0) {
        const uint32_t n = count < chunk ? static_cast<uint32_t>(count) : chunk;
        clear(buf, n * sector_size);
        fill(buf, offset, n * sector_size);
        if (drive->write(drive, buf, first, n) != BLOCKDEV_OK)
            return FR_DISK_ERR;
        offset += static_cast<uint64_t>(n) * sector_size;
        first += n;
        count -= n;
    }
    return FR_OK;
}

FRESULT write_fat(const FatDevice *drive, uint8_t *buf, uint32_t chunk, const FatLayout &l, const SystemChains &s)
{
    const uint64_t used_bytes = (static_cast<uint64_t>(s.root) + 1) * 4;
    return write_filled(drive, buf, chunk, l.sector_size, l.fat_start, l.fat_size, [&](uint8_t *p, uint64_t at, uint32_t bytes) {
        for (uint32_t i = 0; i < bytes && at + i < used_bytes; i += 4)
            st32(p + i, fat_entry(static_cast<uint32_t>((at + i) / 4), s));
    });
}

FRESULT write_bitmap(const FatDevice *drive, uint8_t *buf, uint32_t chunk, const FatLayout &l, const SystemChains &s)
{
    const uint64_t used = s.root - 1;  // clusters 2 .. root, as bits 0 .. root - 2
    return write_filled(drive, buf, chunk, l.sector_size, cluster_sector(l, FIRST_CLUSTER),
                        static_cast<fat_sector_t>(s.bitmap_clusters) * l.cluster,
                        [&](uint8_t *p, uint64_t at, uint32_t bytes) {
                            for (uint32_t i = 0; i < bytes && (at + i) * 8 < used; ++i) {
                                const uint64_t left = used - (at + i) * 8;
                                p[i] = left >= 8 ? 0xFF : static_cast<uint8_t>((1u << left) - 1);
                            }
                        });
}

FRESULT write_upcase(const FatDevice *drive, uint8_t *buf, uint32_t chunk, const FatLayout &l, const SystemChains &s)
{
    UpcaseCursor cursor;
    return write_filled(drive, buf, chunk, l.sector_size, cluster_sector(l, s.upcase_first),
                        static_cast<fat_sector_t>(s.upcase_clusters) * l.cluster,
                        [&](uint8_t *p, uint64_t, uint32_t bytes) {
                            uint16_t unit;
                            for (uint32_t i = 0; i < bytes && upcase_next(&cursor, &unit); i += 2)
                                st16(p + i, unit);
                        });
}

// The root holds an empty label entry for the label to be set in place, then
// the entries that name the bitmap and the up-case table.
FRESULT write_root(const FatDevice *drive, uint8_t *buf, uint32_t chunk, const FatLayout &l, const SystemChains &s)
{
    return write_filled(drive, buf, chunk, l.sector_size, cluster_sector(l, s.root), l.cluster,
                        [&](uint8_t *p, uint64_t at, uint32_t) {
                            if (at != 0)
                                return;
                            p[ROOT_LABEL_AT + XDIR_TYPE] = XTYPE_LABEL;
                            uint8_t *bitmap = p + ROOT_BITMAP_AT;
                            bitmap[XDIR_TYPE] = XTYPE_BITMAP;
                            st32(bitmap + XBITMAP_FIRST_CLUSTER, FIRST_CLUSTER);
                            st64(bitmap + XBITMAP_SIZE, (static_cast<uint64_t>(l.clusters) + 7) / 8);
                            uint8_t *upcase = p + ROOT_UPCASE_AT;
                            upcase[XDIR_TYPE] = XTYPE_UPCASE;
                            st32(upcase + XUPCASE_CHECKSUM, upcase_summary().checksum);
                            st32(upcase + XUPCASE_FIRST_CLUSTER, s.upcase_first);
                            st64(upcase + XUPCASE_SIZE, upcase_summary().bytes);
                        });
}

}  // namespace

bool exfat_requested(uint8_t options, uint8_t forced_type)
{
    return forced_type == FS_EXFAT || ((options & FORMAT_EXFAT) && !(options & (FORMAT_FAT | FORMAT_FAT32)));
}

FRESULT exfat_format_layout(const FatFormatRequest *request, FatLayout *layout)
{
    const uint32_t bytes = request->cluster_bytes;
    const uint32_t ss = request->sector_size ? request->sector_size : MIN_SECTOR_SIZE;
    if (bytes != 0 && (bytes < ss || bytes > EXFAT_MAX_CLUSTER_BYTES || (bytes & (bytes - 1)) != 0))
        return FR_INVALID_PARAMETER;
    *layout = {};
    FatLayout &l = *layout;
    l.type = FS_EXFAT;
    l.sector_size = ss;
    l.volume_start = 0;
    if (request->sectors < MIN_VOLUME_SECTORS)
        return FR_MKFS_ABORTED;
    l.volume_size = request->sectors;
    l.cluster = bytes ? bytes / ss : default_cluster(l.volume_size, ss);
    // The heap starts on a boundary of a cluster and of an erase block,
    // counted from the start of the drive. The FAT starts on a cluster
    // boundary too, and with an erase block larger than one sector half
    // way into one (as card formatters place it): the FAT and the heap are
    // then written in different erase blocks, and a small FAT leaves no
    // whole erase block unused before the heap.
    const uint32_t erase_block = usable_erase_block(request->erase_block);
    const uint64_t align = l.cluster > erase_block ? l.cluster : erase_block;
    const uint64_t end = l.volume_start + l.volume_size;
    const uint64_t boot_end = l.volume_start + 2 * BOOT_REGION_SECTORS;
    uint64_t fat_start = round_up(boot_end, align);
    if (erase_block > 1) {
        const uint64_t half = erase_block / 2;
        const uint64_t at_half = round_up(boot_end + erase_block - half, erase_block) - erase_block + half;
        fat_start = round_up(at_half, l.cluster);
    }
    if (fat_start >= end)
        return FR_MKFS_ABORTED;
    // The FAT is sized for every cluster the space after it could hold; the
    // heap's alignment can only leave fewer.
    const uint64_t estimate = (end - fat_start) / l.cluster;
    const uint64_t fat_size = ((estimate + 2) * 4 + ss - 1) / ss;
    const uint64_t heap_start = round_up(fat_start + fat_size, align);
    if (heap_start >= end)
        return FR_MKFS_ABORTED;
    const uint64_t clusters = (end - heap_start) / l.cluster;
    // The cluster count, the FAT's length and the offset of the heap are
    // 32-bit fields of the boot sector.
    if (clusters > EXFAT_CLUSTER_LIMIT || fat_size > UINT32_MAX || heap_start - l.volume_start > UINT32_MAX)
        return FR_MKFS_ABORTED;
    l.reserved = static_cast<uint32_t>(fat_start - l.volume_start);
    l.fat_start = fat_start;
    l.fat_size = fat_size;
    l.heap_start = heap_start;
    l.clusters = static_cast<uint32_t>(clusters);
    const SystemChains s = system_chains(l);
    l.system_clusters = s.root - 1;
    // The system objects and at least one cluster for the tree.
    return l.clusters > l.system_clusters ? FR_OK : FR_MKFS_ABORTED;
}

FRESULT exfat_format_write(const FatDevice *drive, uint8_t *buf, uint32_t chunk, const FatLayout &l,
                           fat_sector_t partition_offset)
{
    const SystemChains s = system_chains(l);
    FRESULT res;
    if ((res = write_boot_regions(drive, buf, l, partition_offset)) != FR_OK || (res = write_fat(drive, buf, chunk, l, s)) != FR_OK ||
        (res = write_bitmap(drive, buf, chunk, l, s)) != FR_OK ||
        (res = write_upcase(drive, buf, chunk, l, s)) != FR_OK)
        return res;
    return write_root(drive, buf, chunk, l, s);
}
