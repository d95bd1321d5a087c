// Boot code from elsewhere: a boot loader's FAT boot sector (syslinux's, a
// DOS one) whose code the volume keeps while the engine fills in the fields
// that describe the volume, so that the loader finds its volume described
// as it was built.
#include "internal.h"

namespace {

constexpr uint8_t SHORT_JUMP = 0xEB;
constexpr uint8_t NEAR_JUMP = 0xE9;
constexpr uint8_t NOP = 0x90;
// The extended fields of FAT32 end after its file-system type text at 82,
// those of FAT12/16 after theirs at 54.
constexpr uint32_t FAT32_FIELDS_END = BS32_FS_TYPE + 8;
constexpr uint32_t FAT16_FIELDS_END = BS16_FS_TYPE + 8;

}  // namespace

uint32_t fat_boot_fields_end(uint8_t fat_type)
{
    return fat_type == FS_FAT32 ? FAT32_FIELDS_END : FAT16_FIELDS_END;
}

uint8_t fat_boot_code_check(const uint8_t *code, uint32_t bytes, uint32_t sector_size, uint8_t fat_type,
                            uint32_t *jump_target)
{
    if (jump_target)
        *jump_target = 0;
    if (fat_type == FS_EXFAT)
        return BOOT_CODE_EXFAT;
    if (!code || (bytes != MIN_SECTOR_SIZE && bytes != sector_size))
        return BOOT_CODE_SIZE;
    if (ld16(code + BS_SIGNATURE) != BOOT_SIGNATURE)
        return BOOT_CODE_SIGNATURE;
    // The jump is relative to the instruction after it: two bytes for the
    // short one (which the NOP pads to three), three for the near one.
    uint32_t target;
    if (code[BS_JUMP] == SHORT_JUMP && code[BS_JUMP + 2] == NOP)
        target = static_cast<uint32_t>(2 + static_cast<int8_t>(code[BS_JUMP + 1]));
    else if (code[BS_JUMP] == NEAR_JUMP)
        target = static_cast<uint32_t>(3 + static_cast<int16_t>(ld16(code + BS_JUMP + 1))) & 0xFFFF;
    else
        return BOOT_CODE_JUMP;
    if (jump_target)
        *jump_target = target;
    // Code that starts among the fields would run the volume's description
    // as instructions: the sector was made for the other kind of FAT (a
    // FAT12/16 sector's code starts at 62, inside FAT32's fields). A jump
    // past the code to the signature or beyond the sector runs nothing of
    // it.
    // Before the type is chosen, the fields of FAT12/16 (the shorter ones)
    // are the engine's on any FAT volume.
    if (target < fat_boot_fields_end(fat_type) || target >= BS_SIGNATURE)
        return BOOT_CODE_LANDING;
    return BOOT_CODE_OK;
}

void fat_merge_boot_code(uint8_t *boot_sector, const uint8_t *code, uint32_t code_bytes, uint8_t fat_type)
{
    for (uint32_t i = BS_JUMP; i < BS_OEM_NAME; ++i)
        boot_sector[i] = code[i];
    for (uint32_t i = fat_boot_fields_end(fat_type); i < code_bytes; ++i)
        boot_sector[i] = code[i];
}
