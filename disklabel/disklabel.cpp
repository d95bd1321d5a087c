// MBR and GPT sectors for a disk of one partition.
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
constexpr uint32_t GPE_NAME = 56;

// A GUID as it is written: three fields little-endian, then eight bytes.
struct Guid {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};

constexpr Guid EFI_SYSTEM_PARTITION = {0xC12A7328, 0xF81F, 0x11D2, {0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B}};
constexpr Guid BASIC_DATA_PARTITION = {0xEBD0A0A2, 0xB9E5, 0x4433, {0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7}};

void store_guid(uint8_t *p, const Guid &guid)
{
    st32(p, guid.data1);
    st16(p + 4, guid.data2);
    st16(p + 6, guid.data3);
    for (uint32_t i = 0; i < 8; ++i)
        p[8 + i] = guid.data4[i];
}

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

// One partition entry: the volume's partition, or the protective one that
// covers the whole GPT disk after sector 0. status: PTE_ACTIVE or 0.
void build_mbr(uint8_t *b, uint32_t sector_size, uint32_t signature, uint8_t status, uint8_t type,
               uint64_t first, uint64_t sectors)
{
    clear(b, sector_size);
    st32(b + MBR_DISK_SIGNATURE, signature);
    uint8_t *e = b + MBR_ENTRY;
    e[PTE_STATUS] = status;
    store_chs(e + PTE_FIRST_CHS, first);
    e[PTE_TYPE] = type;
    store_chs(e + PTE_LAST_CHS, first + sectors - 1);
    st32(e + PTE_FIRST_LBA, static_cast<uint32_t>(first));
    st32(e + PTE_SECTORS, clamp32(sectors));
    st16(b + MBR_BOOT_SIGNATURE, BOOT_SIGNATURE);
}

void build_gpt_entries(uint8_t *entries, const DiskLayout &l, const DiskLabel &label)
{
    clear(entries, DISK_GPT_ENTRIES_BYTES);
    store_guid(entries + GPE_TYPE, label.esp ? EFI_SYSTEM_PARTITION : BASIC_DATA_PARTITION);
    copy_bytes(entries + GPE_UNIQUE, label.ids.partition_guid, 16);
    st64(entries + GPE_FIRST_LBA, l.first_sector);
    st64(entries + GPE_LAST_LBA, l.first_sector + l.volume_sectors - 1);
    for (uint32_t i = 0; i < DISK_GPT_NAME_UNITS; ++i)
        st16(entries + GPE_NAME + 2 * i, label.name[i]);
}

// The primary header sits in sector 1 with its entries right after it; the
// backup header sits in the disk's last sector with its entries right before
// it, so that a damaged start of the disk can be recovered from its end.
void build_gpt_header(uint8_t *b, const DiskLayout &l, const DiskLabel &label, bool backup, uint32_t entries_crc)
{
    const uint64_t last = l.disk_sectors - 1;
    const uint32_t entry_sectors = gpt_entry_sectors(l.sector_size);
    clear(b, l.sector_size);
    const char signature[8] = {'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T'};
    for (uint32_t i = 0; i < 8; ++i)
        b[GPT_SIGNATURE + i] = static_cast<uint8_t>(signature[i]);
    st32(b + GPT_REVISION, GPT_REVISION_1_0);
    st32(b + GPT_HEADER_SIZE, GPT_HEADER_BYTES);
    st64(b + GPT_MY_LBA, backup ? last : 1);
    st64(b + GPT_ALTERNATE_LBA, backup ? 1 : last);
    st64(b + GPT_FIRST_USABLE, 2 + entry_sectors);
    st64(b + GPT_LAST_USABLE, last - 1 - entry_sectors);
    copy_bytes(b + GPT_DISK_GUID, label.ids.disk_guid, 16);
    st64(b + GPT_ENTRIES_LBA, backup ? last - entry_sectors : 2);
    st32(b + GPT_ENTRY_COUNT, DISK_GPT_ENTRY_COUNT);
    st32(b + GPT_ENTRY_SIZE, DISK_GPT_ENTRY_BYTES);
    st32(b + GPT_ENTRIES_CRC, entries_crc);
    st32(b + GPT_HEADER_CRC, disk_crc32(0, b, GPT_HEADER_BYTES));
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

int disk_plan(uint8_t table, uint32_t sector_size, uint64_t volume_sectors, uint64_t device_sectors,
              DiskLayout *layout)
{
    if (sector_size < MIN_SECTOR_SIZE || sector_size > MAX_SECTOR_SIZE || (sector_size & (sector_size - 1)) != 0)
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

uint8_t disk_mbr_type(const DiskLabel &label, const DiskLayout &layout)
{
    if (label.esp)
        return MBR_TYPE_ESP;
    switch (label.volume_kind) {
    case DISK_VOLUME_FAT12:
        return MBR_TYPE_FAT12;
    case DISK_VOLUME_FAT16:
        // Readers that still address by cylinder, head and sector can reach
        // a partition that ends within those addresses.
        return layout.first_sector + layout.volume_sectors > CHS_LIMIT ? MBR_TYPE_FAT16_LBA : MBR_TYPE_FAT16;
    case DISK_VOLUME_EXFAT:
        return MBR_TYPE_EXFAT;
    default:
        return MBR_TYPE_FAT32_LBA;
    }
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
    uint8_t *sector = work + DISK_GPT_ENTRIES_BYTES;
    int result;
    if (l.table == DISK_TABLE_MBR) {
        // Standard MBR boot code starts the active partition's boot sector
        // and refuses a disk with none; UEFI firmware ignores the flag.
        build_mbr(sector, l.sector_size, label.ids.mbr_signature, PTE_ACTIVE, disk_mbr_type(label, l),
                  l.first_sector, l.volume_sectors);
        return write(context, sector, 0, 1);
    }
    // A disk that firmware or tools without GPT support see as one partition
    // of an unknown type, and leave alone.
    // The protective entry stays inactive: firmware may take a GPT disk whose
    // protective entry is active for a plain MBR disk.
    build_mbr(sector, l.sector_size, 0, 0, MBR_TYPE_PROTECTIVE, 1, l.disk_sectors - 1);
    if ((result = write(context, sector, 0, 1)) != 0)
        return result;
    uint8_t *entries = work;
    build_gpt_entries(entries, l, label);
    const uint32_t entries_crc = disk_crc32(0, entries, DISK_GPT_ENTRIES_BYTES);
    const uint32_t entry_sectors = gpt_entry_sectors(l.sector_size);
    const uint64_t last = l.disk_sectors - 1;
    if ((result = write(context, entries, 2, entry_sectors)) != 0 ||
        (result = write(context, entries, last - entry_sectors, entry_sectors)) != 0)
        return result;
    build_gpt_header(sector, l, label, false, entries_crc);
    if ((result = write(context, sector, 1, 1)) != 0)
        return result;
    build_gpt_header(sector, l, label, true, entries_crc);
    return write(context, sector, last, 1);
}
