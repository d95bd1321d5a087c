// The on-disk layout the engine reads and writes: field offsets of the boot
// sectors, the FSInfo sector, short and long directory entries and exFAT
// entry sets, with the values stored in them. Fields are read and written
// through the little-endian helpers of byteorder.h at these offsets; the
// in-memory records (fat.h, internal.h) are laid out apart from them.
// Internal to the engine.
#ifndef FAT_ONDISK_H
#define FAT_ONDISK_H

#include <cstdint>

// Boot sector, common part
enum : uint32_t {
    BS_JUMP = 0,
    BS_OEM_NAME = 3,
    BS_BYTES_PER_SECTOR = 11,
    BS_SECTORS_PER_CLUSTER = 13,
    BS_RESERVED_SECTORS = 14,
    BS_FAT_COUNT = 16,
    BS_ROOT_ENTRIES = 17,
    BS_TOTAL_SECTORS_16 = 19,
    BS_MEDIA = 21,
    BS_FAT_SIZE_16 = 22,
    BS_SECTORS_PER_TRACK = 24,
    BS_HEADS = 26,
    BS_HIDDEN_SECTORS = 28,
    BS_TOTAL_SECTORS_32 = 32,
    BS_SIGNATURE = 510,
    // FAT12/16
    BS16_DRIVE_NUMBER = 36,
    BS16_BOOT_SIGNATURE = 38,
    BS16_SERIAL = 39,
    BS16_LABEL = 43,
    BS16_FS_TYPE = 54,
    // FAT32
    BS32_FAT_SIZE = 36,
    BS32_FLAGS = 40,
    BS32_VERSION = 42,
    BS32_ROOT_CLUSTER = 44,
    BS32_FSINFO_SECTOR = 48,
    BS32_BACKUP_BOOT = 50,
    BS32_DRIVE_NUMBER = 64,
    BS32_BOOT_SIGNATURE = 66,
    BS32_SERIAL = 67,
    BS32_LABEL = 71,
    BS32_FS_TYPE = 82,
    // exFAT
    BSX_PARTITION_OFFSET = 64,
    BSX_VOLUME_LENGTH = 72,
    BSX_FAT_OFFSET = 80,
    BSX_FAT_LENGTH = 84,
    BSX_HEAP_OFFSET = 88,
    BSX_CLUSTER_COUNT = 92,
    BSX_ROOT_CLUSTER = 96,
    BSX_SERIAL = 100,
    BSX_REVISION = 104,
    BSX_VOLUME_FLAGS = 106,
    BSX_SECTOR_SHIFT = 108,
    BSX_CLUSTER_SHIFT = 109,
    BSX_FAT_COUNT = 110,
    BSX_DRIVE_SELECT = 111,
    BSX_PERCENT_IN_USE = 112,
    BSX_BOOT_CODE = 120,
    // FSInfo
    FSI_LEAD_SIGNATURE = 0,
    FSI_STRUCT_SIGNATURE = 484,
    FSI_FREE_COUNT = 488,
    FSI_NEXT_FREE = 492,
};

constexpr uint16_t BOOT_SIGNATURE = 0xAA55;
constexpr uint32_t FSI_LEAD_VALUE = 0x41615252;
constexpr uint32_t FSI_STRUCT_VALUE = 0x61417272;

// Short directory entry
enum : uint32_t {
    DIR_NAME = 0,
    DIR_ATTR = 11,
    DIR_CASE = 12,
    DIR_CREATE_TENTHS = 13,
    DIR_CREATE_TIME = 14,
    DIR_ACCESS_DATE = 18,
    DIR_CLUSTER_HIGH = 20,
    DIR_MODIFY_TIME = 22,
    DIR_CLUSTER_LOW = 26,
    DIR_FILE_SIZE = 28,
};

// Long-name entry
enum : uint32_t {
    LDIR_ORDER = 0,
    LDIR_ATTR = 11,
    LDIR_TYPE = 12,
    LDIR_CHECKSUM = 13,
    LDIR_CLUSTER = 26,
};
constexpr uint8_t LDIR_LAST_FLAG = 0x40;
constexpr uint8_t DELETED_MARK = 0xE5;
constexpr uint8_t E5_STAND_IN = 0x05;

// exFAT entry set (offsets within the set buffer)
enum : uint32_t {
    XDIR_TYPE = 0,
    XDIR_SECONDARY_COUNT = 1,
    XDIR_SET_CHECKSUM = 2,
    XDIR_ATTR = 4,
    XDIR_CREATE_TIME = 8,
    XDIR_MODIFY_TIME = 12,
    XDIR_ACCESS_TIME = 16,
    XDIR_CREATE_TENTHS = 20,
    XDIR_MODIFY_TENTHS = 21,
    XDIR_CREATE_ZONE = 22,
    XDIR_MODIFY_ZONE = 23,
    XDIR_ACCESS_ZONE = 24,
    XDIR_STREAM_TYPE = 32,
    XDIR_GENERAL_FLAGS = 33,
    XDIR_NAME_LENGTH = 35,
    XDIR_NAME_HASH = 36,
    XDIR_VALID_LENGTH = 40,
    XDIR_FIRST_CLUSTER = 52,
    XDIR_DATA_LENGTH = 56,
    XDIR_NAME_ENTRIES = 64,
    // label entry (0x83) and bitmap entry (0x81), offsets within the entry
    XLABEL_LENGTH = 1,
    XLABEL_TEXT = 2,
    XBITMAP_FIRST_CLUSTER = 20,
    XBITMAP_SIZE = 24,
    XUPCASE_CHECKSUM = 4,
    XUPCASE_FIRST_CLUSTER = 20,
    XUPCASE_SIZE = 24,
};
enum : uint8_t {
    XTYPE_BITMAP = 0x81,
    XTYPE_UPCASE = 0x82,
    XTYPE_LABEL = 0x83,
    XTYPE_FILE = 0x85,
    XTYPE_STREAM = 0xC0,
    XTYPE_NAME = 0xC1,
};

#endif
