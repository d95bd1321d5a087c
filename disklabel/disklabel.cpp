// Placing partitions on a disk, and the MBR and GPT sectors that describe them.
#include "disklabel.h"

#include "byteorder.h"

namespace {

constexpr uint32_t MIN_SECTOR_SIZE = 512;
constexpr uint32_t MAX_SECTOR_SIZE = 4096;
constexpr uint64_t MIB = 1048576;
constexpr uint64_t MBR_SECTOR_LIMIT = 0x100000000ULL;  // 32-bit sector numbers

// MBR: four 16-byte entries from offset 446, signature 0xAA55 at 510.
constexpr uint32_t MBR_DISK_SIGNATURE = 440;
constexpr uint32_t MBR_ENTRY = 446;
constexpr uint32_t MBR_ENTRY_BYTES = 16;
constexpr uint32_t MBR_BOOT_SIGNATURE = 510;
constexpr uint16_t BOOT_SIGNATURE = 0xAA55;
constexpr uint32_t PTE_STATUS = 0;
constexpr uint8_t PTE_ACTIVE = 0x80;
constexpr uint32_t PTE_FIRST_CHS = 1;
constexpr uint32_t PTE_TYPE = 4;
constexpr uint32_t PTE_LAST_CHS = 5;
constexpr uint32_t PTE_FIRST_LBA = 8;
constexpr uint32_t PTE_SECTORS = 12;

constexpr uint8_t MBR_TYPE_FAT12 = 0x01;
constexpr uint8_t MBR_TYPE_FAT16 = 0x06;
constexpr uint8_t MBR_TYPE_FAT16_LBA = 0x0E;
constexpr uint8_t MBR_TYPE_FAT32_LBA = 0x0C;
constexpr uint8_t MBR_TYPE_EXFAT = 0x07;
constexpr uint8_t MBR_TYPE_ESP = 0xEF;
constexpr uint8_t MBR_TYPE_PROTECTIVE = 0xEE;
constexpr uint8_t MBR_TYPE_LINUX = 0x83;

// The geometry partitioners assume for LBA disks: 255 heads of 63 sectors;
// a sector beyond cylinder 1023 gets the largest address, 1023/254/63.
constexpr uint32_t CHS_HEADS = 255;
constexpr uint32_t CHS_SECTORS = 63;
constexpr uint64_t CHS_LIMIT = 1024ULL * CHS_HEADS * CHS_SECTORS;

// GPT header fields.
constexpr uint32_t GPT_SIGNATURE = 0;
constexpr uint32_t GPT_REVISION = 8;
constexpr uint32_t GPT_HEADER_SIZE = 12;
constexpr uint32_t GPT_HEADER_CRC = 16;
constexpr uint32_t GPT_MY_LBA = 24;
constexpr uint32_t GPT_ALTERNATE_LBA = 32;
constexpr uint32_t GPT_FIRST_USABLE = 40;
constexpr uint32_t GPT_LAST_USABLE = 48;
constexpr uint32_t GPT_DISK_GUID = 56;
constexpr uint32_t GPT_ENTRIES_LBA = 72;
constexpr uint32_t GPT_ENTRY_COUNT = 80;
constexpr uint32_t GPT_ENTRY_SIZE = 84;
constexpr uint32_t GPT_ENTRIES_CRC = 88;
constexpr uint32_t GPT_HEADER_BYTES = 92;
constexpr uint32_t GPT_REVISION_1_0 = 0x00010000;

// GPT partition entry fields.
constexpr uint32_t GPE_TYPE = 0;
constexpr uint32_t GPE_UNIQUE = 16;
constexpr uint32_t GPE_FIRST_LBA = 32;
constexpr uint32_t GPE_LAST_LBA = 40;
constexpr uint32_t GPE_ATTRIBUTES = 48;
constexpr uint32_t GPE_NAME = 56;

// The largest disk, in bytes: what a signed 64-bit file offset reaches.
constexpr uint64_t MAX_DISK_BYTES = 0x7FFFFFFFFFFFFFFFULL;

// Where each of a GUID's 16 stored bytes comes from in its written form
// (32 hex digits, dashes left out): the first three fields are stored
// little-endian, the last eight bytes as written.
constexpr uint8_t GUID_TEXT_ORDER[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};

void copy_bytes(uint8_t *dst, const uint8_t *src, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i)
        dst[i] = src[i];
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

uint32_t gpt_entry_sectors(uint32_t sector_size)
{
    return DISK_GPT_ENTRIES_BYTES / sector_size;
}

// Sectors at the disk's end that the GPT keeps for its backup.
uint64_t gpt_tail_sectors(uint32_t sector_size)
{
    return 1 + gpt_entry_sectors(sector_size);
}

void store_chs(uint8_t *p, uint64_t lba)
{
    if (lba >= CHS_LIMIT) {
        p[0] = 254;
        p[1] = 0xFF;
        p[2] = 0xFF;
        return;
    }
    const uint32_t cylinder = static_cast<uint32_t>(lba / (CHS_HEADS * CHS_SECTORS));
    p[0] = static_cast<uint8_t>(lba / CHS_SECTORS % CHS_HEADS);
    p[1] = static_cast<uint8_t>((lba % CHS_SECTORS + 1) | ((cylinder >> 2) & 0xC0));
    p[2] = static_cast<uint8_t>(cylinder);
}

uint32_t clamp32(uint64_t value)
{
    return value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value);
}

bool valid_sector_size(uint32_t sector_size)
{
    return sector_size >= MIN_SECTOR_SIZE && sector_size <= MAX_SECTOR_SIZE && (sector_size & (sector_size - 1)) == 0;
}

bool all_zero(const uint8_t *p, uint32_t bytes)
{
    for (uint32_t i = 0; i < bytes; ++i)
        if (p[i] != 0)
            return false;
    return true;
}

// Sector 0 without its entries: the boot code, the disk signature and the
// boot signature; the two bytes after the disk signature stay 0.
void build_mbr(uint8_t *b, uint32_t sector_size, const uint8_t *boot_code, uint32_t signature)
{
    clear(b, sector_size);
    copy_bytes(b, boot_code, DISK_MBR_BOOT_CODE_BYTES);
    st32(b + MBR_DISK_SIGNATURE, signature);
    st16(b + MBR_BOOT_SIGNATURE, BOOT_SIGNATURE);
}

// One MBR partition entry. status: PTE_ACTIVE or 0.
void store_mbr_entry(uint8_t *e, uint8_t status, uint8_t type, uint64_t first, uint64_t sectors)
{
    e[PTE_STATUS] = status;
    store_chs(e + PTE_FIRST_CHS, first);
    e[PTE_TYPE] = type;
    store_chs(e + PTE_LAST_CHS, first + sectors - 1);
    st32(e + PTE_FIRST_LBA, static_cast<uint32_t>(first));
    st32(e + PTE_SECTORS, clamp32(sectors));
}

void build_gpt_entries(uint8_t *entries, const DiskPlan &plan)
{
    clear(entries, DISK_GPT_ENTRIES_BYTES);
    for (uint32_t i = 0; i < plan.count; ++i) {
        const DiskPartition &part = plan.partitions[i];
        uint8_t *e = entries + i * DISK_GPT_ENTRY_BYTES;
        copy_bytes(e + GPE_TYPE, part.type_guid, 16);
        copy_bytes(e + GPE_UNIQUE, part.unique_guid, 16);
        st64(e + GPE_FIRST_LBA, part.first_sector);
        st64(e + GPE_LAST_LBA, part.first_sector + part.sectors - 1);
        st64(e + GPE_ATTRIBUTES, part.attributes | (part.legacy_boot ? DISK_GPT_LEGACY_BIOS_BOOTABLE : 0));
        for (uint32_t u = 0; u < DISK_GPT_NAME_UNITS; ++u)
            st16(e + GPE_NAME + 2 * u, part.name[u]);
    }
}

// The primary header sits in sector 1 with its entries right after it; the
// backup header sits in the disk's last sector with its entries right before
// it, so that a damaged start of the disk can be recovered from its end.
void build_gpt_header(uint8_t *b, const DiskPlan &plan, bool backup, uint32_t entries_crc)
{
    const uint64_t last = plan.disk_sectors - 1;
    const uint32_t entry_sectors = gpt_entry_sectors(plan.sector_size);
    clear(b, plan.sector_size);
    const char signature[8] = {'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T'};
    for (uint32_t i = 0; i < 8; ++i)
        b[GPT_SIGNATURE + i] = static_cast<uint8_t>(signature[i]);
    st32(b + GPT_REVISION, GPT_REVISION_1_0);
    st32(b + GPT_HEADER_SIZE, GPT_HEADER_BYTES);
    st64(b + GPT_MY_LBA, backup ? last : 1);
    st64(b + GPT_ALTERNATE_LBA, backup ? 1 : last);
    st64(b + GPT_FIRST_USABLE, 2 + entry_sectors);
    st64(b + GPT_LAST_USABLE, last - 1 - entry_sectors);
    copy_bytes(b + GPT_DISK_GUID, plan.disk_guid, 16);
    st64(b + GPT_ENTRIES_LBA, backup ? last - entry_sectors : 2);
    st32(b + GPT_ENTRY_COUNT, DISK_GPT_ENTRY_COUNT);
    st32(b + GPT_ENTRY_SIZE, DISK_GPT_ENTRY_BYTES);
    st32(b + GPT_ENTRIES_CRC, entries_crc);
    st32(b + GPT_HEADER_CRC, disk_crc32(0, b, GPT_HEADER_BYTES));
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

char ascii_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_name(const char *a, const char *b)
{
    for (; *a != 0 && *b != 0; ++a, ++b)
        if (ascii_lower(*a) != ascii_lower(*b))
            return false;
    return *a == *b;
}

// Digest bytes marked as a version-4 GUID: the version nibble is the high
// one of the third field (stored little-endian, so byte 7), the variant bits
// 10 the top of byte 8.
void make_guid(uint8_t *guid, const uint8_t *digest)
{
    copy_bytes(guid, digest, 16);
    guid[7] = static_cast<uint8_t>((guid[7] & 0x0F) | 0x40);
    guid[8] = static_cast<uint8_t>((guid[8] & 0x3F) | 0x80);
}

}  // namespace

// A GUID's stored bytes from the way it is written, 8-4-4-4-12 digits: the
// first three fields little-endian.
#define DISK_GUID(d1, d2, d3, b0, b1, b2, b3, b4, b5, b6, b7)                                                 \
    {(d1) & 0xFF, ((d1) >> 8) & 0xFF, ((d1) >> 16) & 0xFF, ((d1) >> 24) & 0xFF, (d2) & 0xFF, ((d2) >> 8) & 0xFF, \
     (d3) & 0xFF, ((d3) >> 8) & 0xFF, b0, b1, b2, b3, b4, b5, b6, b7}

// Entries the single-volume disk takes its type from.
enum : uint32_t { TYPE_ESP = 0, TYPE_BASIC_DATA = 1 };

extern const DiskType disk_types[] = {
    {"esp", DISK_GUID(0xC12A7328, 0xF81F, 0x11D2, 0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B), MBR_TYPE_ESP},
    {"msdata", DISK_GUID(0xEBD0A0A2, 0xB9E5, 0x4433, 0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7),
     MBR_TYPE_EXFAT},
    {"data", DISK_GUID(0xEBD0A0A2, 0xB9E5, 0x4433, 0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7), MBR_TYPE_EXFAT},
    {"linux", DISK_GUID(0x0FC63DAF, 0x8483, 0x4772, 0x8E, 0x79, 0x3D, 0x69, 0xD8, 0x47, 0x7D, 0xE4), MBR_TYPE_LINUX},
    {"root-x86-64", DISK_GUID(0x4F68BCE3, 0xE8CD, 0x4DB1, 0x96, 0xE7, 0xFB, 0xCA, 0xF9, 0x84, 0xB7, 0x09),
     MBR_TYPE_LINUX},
    {"root-arm64", DISK_GUID(0xB921B045, 0x1DF0, 0x41C3, 0xAF, 0x44, 0x4C, 0x6F, 0x28, 0x0D, 0x3F, 0xAE),
     MBR_TYPE_LINUX},
};
extern const uint32_t disk_type_count = sizeof disk_types / sizeof disk_types[0];

#undef DISK_GUID

int disk_plan(uint8_t table, uint32_t sector_size, uint64_t volume_sectors, uint64_t device_sectors,
              DiskLayout *layout)
{
    if (!valid_sector_size(sector_size))
        return DISK_BAD_SECTOR_SIZE;
    DiskLayout &l = *layout;
    l = {table, sector_size, 0, volume_sectors, volume_sectors};
    if (table == DISK_TABLE_NONE)
        return DISK_OK;
    l.first_sector = DISK_PARTITION_OFFSET_BYTES / sector_size;
    const uint64_t end = l.first_sector + volume_sectors;
    if (table == DISK_TABLE_MBR && end > MBR_SECTOR_LIMIT)
        return DISK_BEYOND_MBR;
    if (device_sectors != 0) {
        if (device_sectors < end + (table == DISK_TABLE_GPT ? gpt_tail_sectors(sector_size) : 0))
            return DISK_DEVICE_TOO_SMALL;
        l.disk_sectors = device_sectors;
        return DISK_OK;
    }
    // An image file of an MBR disk keeps the GPT's room at its end too, so
    // that it can be turned into a GPT disk in place (sgdisk -g) and checkers
    // that look at it as one find nothing amiss.
    l.disk_sectors = round_up((end + gpt_tail_sectors(sector_size)) * sector_size, MIB) / sector_size;
    return DISK_OK;
}

void disk_identifiers(const uint8_t *digest, DiskIdentifiers *ids)
{
    make_guid(ids->disk_guid, digest);
    make_guid(ids->partition_guid, digest + 16);
    const uint32_t signature = ld32(digest + 32);
    ids->mbr_signature = signature != 0 ? signature : 1;
}

uint8_t disk_mbr_volume_type(uint8_t volume_kind, bool esp, uint64_t end_sector)
{
    if (esp)
        return MBR_TYPE_ESP;
    switch (volume_kind) {
    case DISK_VOLUME_FAT12:
        return MBR_TYPE_FAT12;
    case DISK_VOLUME_FAT16:
        // Readers that still address by cylinder, head and sector can reach
        // a partition that ends within those addresses.
        return end_sector > CHS_LIMIT ? MBR_TYPE_FAT16_LBA : MBR_TYPE_FAT16;
    case DISK_VOLUME_EXFAT:
        return MBR_TYPE_EXFAT;
    default:
        return MBR_TYPE_FAT32_LBA;
    }
}

uint8_t disk_mbr_type(const DiskLabel &label, const DiskLayout &layout)
{
    return disk_mbr_volume_type(label.volume_kind, label.esp, layout.first_sector + layout.volume_sectors);
}

uint32_t disk_crc32(uint32_t crc, const uint8_t *data, size_t bytes)
{
    crc = ~crc;
    for (size_t i = 0; i < bytes; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

int disk_write_table(const DiskLayout &l, const DiskLabel &label, uint8_t *work, DiskWrite write, void *context)
{
    if (l.table == DISK_TABLE_NONE)
        return 0;
    DiskPlan plan{};
    plan.table = l.table;
    plan.sector_size = l.sector_size;
    plan.disk_sectors = l.disk_sectors;
    copy_bytes(plan.disk_guid, label.ids.disk_guid, 16);
    plan.mbr_signature = label.ids.mbr_signature;
    plan.count = 1;
    DiskPartition &part = plan.partitions[0];
    copy_bytes(part.type_guid, disk_types[label.esp ? TYPE_ESP : TYPE_BASIC_DATA].guid, 16);
    copy_bytes(part.unique_guid, label.ids.partition_guid, 16);
    for (uint32_t i = 0; i < DISK_GPT_NAME_UNITS; ++i)
        part.name[i] = label.name[i];
    part.mbr_type = disk_mbr_type(label, l);
    // Standard MBR boot code starts the active partition's boot sector and
    // refuses a disk with none; UEFI firmware ignores the flag. The GPT
    // entry of the single volume carries no attributes.
    part.legacy_boot = l.table == DISK_TABLE_MBR;
    part.first_sector = l.first_sector;
    part.sectors = l.volume_sectors;
    return disk_write_plan(plan, work, write, context);
}

int disk_plan_partitions(DiskPlan *plan)
{
    DiskPlan &p = *plan;
    if (!valid_sector_size(p.sector_size))
        return DISK_BAD_SECTOR_SIZE;
    if (p.table != DISK_TABLE_MBR && p.table != DISK_TABLE_GPT)
        return DISK_BAD_TABLE;
    const uint64_t align_bytes = p.align_bytes != 0 ? p.align_bytes : DISK_DEFAULT_ALIGN_BYTES;
    if (align_bytes % p.sector_size != 0 || align_bytes > DISK_MAX_ALIGN_BYTES)
        return DISK_BAD_ALIGNMENT;
    const uint64_t align = align_bytes / p.sector_size;
    const bool mbr = p.table == DISK_TABLE_MBR;
    if (p.count > (mbr ? DISK_MBR_PARTITIONS : DISK_MAX_PARTITIONS))
        return DISK_TOO_MANY_PARTITIONS;
    // Every sector number below stays under this, so no sum overflows.
    const uint64_t max_sectors = MAX_DISK_BYTES / p.sector_size;
    if (p.device_sectors > max_sectors)
        return DISK_TOO_LARGE;
    bool active = false;
    for (uint32_t i = 0; i < p.count; ++i) {
        const DiskPartition &part = p.partitions[i];
        if (part.fill && i + 1 != p.count)
            return DISK_FILL_NOT_LAST;
        if (!part.fill && part.size_sectors == 0)
            return DISK_EMPTY_PARTITION;
        if (mbr ? part.mbr_type == 0 : all_zero(part.type_guid, 16))
            return DISK_NO_TYPE;
        // Boot code that looks for the active partition takes a disk with
        // several for a damaged one.
        if (mbr && part.legacy_boot) {
            if (active)
                return DISK_SEVERAL_ACTIVE;
            active = true;
        }
        if (part.size_sectors > max_sectors)
            return DISK_TOO_LARGE;
    }

    const uint64_t tail = gpt_tail_sectors(p.sector_size);
    // Partitions may reach this far on a disk of a given size: the GPT's
    // backup takes its last sectors.
    uint64_t room_end = p.device_sectors;
    if (!mbr)
        room_end = room_end > tail ? room_end - tail : 0;
    // A fill partition of an MBR disk stops where the table's sector numbers do.
    const uint64_t fill_limit = mbr && room_end > MBR_SECTOR_LIMIT ? MBR_SECTOR_LIMIT : room_end;
    const uint64_t fill_end = fill_limit / align * align;
    // After sector 0, and on a GPT its header and entries.
    uint64_t next = round_up(mbr ? 1 : 1 + tail, align);
    for (uint32_t i = 0; i < p.count; ++i) {
        DiskPartition &part = p.partitions[i];
        part.first_sector = next;
        uint64_t end = next + round_up(part.size_sectors, align);
        if (part.fill && p.device_sectors != 0 && fill_end > end)
            end = fill_end;
        if (end == next)
            return p.device_sectors != 0 ? DISK_DEVICE_TOO_SMALL : DISK_EMPTY_PARTITION;
        if (mbr && end > MBR_SECTOR_LIMIT)
            return DISK_BEYOND_MBR;
        if (p.device_sectors != 0 && end > room_end)
            return DISK_DEVICE_TOO_SMALL;
        if (end > max_sectors)
            return DISK_TOO_LARGE;
        part.sectors = end - next;
        next = end;
    }
    if (p.device_sectors != 0) {
        if (next > room_end)
            return DISK_DEVICE_TOO_SMALL;
        p.disk_sectors = p.device_sectors;
        return DISK_OK;
    }
    // As on the single-volume disk, an image file keeps a GPT's room on an
    // MBR disk too, and ends on a whole MiB.
    p.disk_sectors = round_up((next + tail) * p.sector_size, MIB) / p.sector_size;
    return p.disk_sectors > max_sectors ? DISK_TOO_LARGE : DISK_OK;
}

int disk_write_plan(const DiskPlan &plan, uint8_t *work, DiskWrite write, void *context)
{
    uint8_t *sector = work + DISK_GPT_ENTRIES_BYTES;
    int result;
    if (plan.table == DISK_TABLE_MBR) {
        build_mbr(sector, plan.sector_size, plan.boot_code, plan.mbr_signature);
        for (uint32_t i = 0; i < plan.count; ++i) {
            const DiskPartition &part = plan.partitions[i];
            store_mbr_entry(sector + MBR_ENTRY + i * MBR_ENTRY_BYTES, part.legacy_boot ? PTE_ACTIVE : 0,
                            part.mbr_type, part.first_sector, part.sectors);
        }
        return write(context, sector, 0, 1);
    }
    if (plan.table != DISK_TABLE_GPT)
        return 0;
    // A disk that firmware or tools without GPT support see as one partition
    // of an unknown type, and leave alone; BIOS boot code that reads the GPT
    // runs from it. The protective entry stays inactive: firmware may take a
    // GPT disk whose protective entry is active for a plain MBR disk.
    build_mbr(sector, plan.sector_size, plan.boot_code, 0);
    store_mbr_entry(sector + MBR_ENTRY, 0, MBR_TYPE_PROTECTIVE, 1, plan.disk_sectors - 1);
    if ((result = write(context, sector, 0, 1)) != 0)
        return result;
    uint8_t *entries = work;
    build_gpt_entries(entries, plan);
    const uint32_t entries_crc = disk_crc32(0, entries, DISK_GPT_ENTRIES_BYTES);
    const uint32_t entry_sectors = gpt_entry_sectors(plan.sector_size);
    const uint64_t last = plan.disk_sectors - 1;
    if ((result = write(context, entries, 2, entry_sectors)) != 0 ||
        (result = write(context, entries, last - entry_sectors, entry_sectors)) != 0)
        return result;
    build_gpt_header(sector, plan, false, entries_crc);
    if ((result = write(context, sector, 1, 1)) != 0)
        return result;
    build_gpt_header(sector, plan, true, entries_crc);
    return write(context, sector, last, 1);
}

const DiskType *disk_type_by_name(const char *name)
{
    for (uint32_t i = 0; i < disk_type_count; ++i)
        if (same_name(name, disk_types[i].name))
            return &disk_types[i];
    return nullptr;
}

bool disk_parse_guid(const char *text, uint8_t guid[16])
{
    constexpr uint32_t TEXT_LENGTH = 36;
    uint8_t written[16] = {};
    uint32_t digits = 0;
    for (uint32_t i = 0; i < TEXT_LENGTH; ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash) {
            if (text[i] != '-')
                return false;
            continue;
        }
        const int value = hex_digit(text[i]);  // the text's end, a 0, is no digit
        if (value < 0)
            return false;
        written[digits / 2] = static_cast<uint8_t>(written[digits / 2] << 4 | value);
        ++digits;
    }
    if (text[TEXT_LENGTH] != 0)
        return false;
    for (uint32_t i = 0; i < 16; ++i)
        guid[i] = written[GUID_TEXT_ORDER[i]];
    return true;
}

void disk_format_guid(const uint8_t guid[16], char text[37])
{
    const char hex[] = "0123456789ABCDEF";
    uint8_t written[16];
    for (uint32_t i = 0; i < 16; ++i)
        written[GUID_TEXT_ORDER[i]] = guid[i];
    uint32_t at = 0;
    for (uint32_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text[at++] = '-';
        text[at++] = hex[written[i] >> 4];
        text[at++] = hex[written[i] & 0x0F];
    }
    text[at] = 0;
}
