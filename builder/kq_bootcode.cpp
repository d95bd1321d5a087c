// Boot sector files: what the engine's check finds, said for the user.
#include "kq_bootcode.h"

#include <QFile>

namespace {

// Types without a FAT constant here become 0, which typeText() words as "FAT12/16/32".
uint8_t engineType(KQ_FatType type)
{
    switch (type) {
    case KQ_FatType::Fat12:
        return FS_FAT12;
    case KQ_FatType::Fat16:
        return FS_FAT16;
    case KQ_FatType::Fat32:
        return FS_FAT32;
    case KQ_FatType::ExFat:
        return FS_EXFAT;
    default:
        return 0;
    }
}

QString typeText(uint8_t u8FatType)
{
    switch (u8FatType) {
    case FS_FAT12:
        return QStringLiteral("FAT12");
    case FS_FAT16:
        return QStringLiteral("FAT16");
    case FS_FAT32:
        return QStringLiteral("FAT32");
    default:
        return QStringLiteral("FAT12/16/32");
    }
}

}  // namespace

// Only translates the type; refusalFor() does the check and the wording.
QString KQ_BootCode::refusal(const QByteArray &baSector, const QString &qsFile, KQ_FatType type,
                             quint32 u32SectorSize)
{
    return refusalFor(baSector, qsFile, engineType(type), u32SectorSize);
}

// Turns the result of fat_boot_code_check() into an error line for the user. An empty string means
// the sector is accepted, so callers have to test for that before printing.
QString KQ_BootCode::refusalFor(const QByteArray &baSector, const QString &qsFile, uint8_t u8FatType,
                                quint32 u32SectorSize)
{
    const QString qsOption = QStringLiteral("--boot-sector");
    uint32_t u32Target = 0;
    // The size goes along with the pointer because a boot sector may hold zero bytes anywhere.
    // u32Target is used by the jump message of the default case alone.
    const uint8_t u8Found =
        fat_boot_code_check(reinterpret_cast<const uint8_t *>(baSector.constData()),
                            static_cast<uint32_t>(baSector.size()), u32SectorSize, u8FatType, &u32Target);
    switch (u8Found) {
    case BOOT_CODE_OK:
        return QString();
    case BOOT_CODE_EXFAT:
        return tr("ERROR: \"%1\" takes the boot sector of a FAT12, FAT16 or FAT32 volume: exFAT boot code is not "
                  "supported that way (exFAT keeps its boot code in a checksummed boot region of 12 sectors). "
                  "Nothing was built.")
            .arg(qsOption);
    case BOOT_CODE_SIZE:
        // read() stops at MOST_READ_BYTES, so an array that long may come from a longer file; its
        // size is then not given as the file's.
        return tr("ERROR: The boot sector \"%1\" has %2 bytes: \"%3\" takes a boot sector of 512 bytes (or of "
                  "the sector size, %4). Nothing was built.")
            .arg(qsFile)
            .arg(baSector.size() >= MOST_READ_BYTES ? tr("more than %1").arg(MAX_SECTOR_SIZE)
                                                     : QString::number(baSector.size()))
            .arg(qsOption)
            .arg(u32SectorSize);
    case BOOT_CODE_SIGNATURE:
        return tr("ERROR: \"%1\" is not a boot sector: it does not end with the boot signature 0x55 0xAA (bytes "
                  "510 and 511). Nothing was built.")
            .arg(qsFile);
    case BOOT_CODE_JUMP:
        return tr("ERROR: \"%1\" is not a boot sector: it does not start with a jump to its boot code (EB xx 90 "
                  "or E9 xx xx). Nothing was built.")
            .arg(qsFile);
    default:
        // fat_boot_fields_end() is taken as the first byte after the fields, hence the minus one
        // for the last: an end of 62 would be told as "bytes 3 to 61".
        return tr("ERROR: The boot sector \"%1\" jumps to byte %2, and on %3 bytes 3 to %4 are the fields that "
                  "describe the volume, which fatimage fills, and the code ends at byte 509: it was made for "
                  "another kind of FAT volume. Nothing was built.")
            .arg(qsFile)
            .arg(u32Target)
            .arg(typeText(u8FatType))
            .arg(fat_boot_fields_end(u8FatType) - 1);
    }
}

// Judges only whether the file can be read. A short or empty file still gives true, and its size
// is left to refusal(), so a caller needs both. When the file cannot be opened, *pbaSector keeps
// its old content.
bool KQ_BootCode::read(const QString &qsFile, QByteArray *pbaSector, QString *pqsError)
{
    QFile file(qsFile);
    if (!file.open(QIODevice::ReadOnly)) {
        *pqsError = tr("ERROR: Cannot read the boot sector \"%1\": %2. Nothing was built.")
                        .arg(qsFile, file.errorString());
        return false;
    }
    *pbaSector = file.read(MOST_READ_BYTES);
    // The returned array cannot tell a failed read from an empty file, so the file's error state
    // is asked.
    if (file.error() != QFileDevice::NoError) {
        *pqsError = tr("ERROR: Cannot read the boot sector \"%1\": %2. Nothing was built.")
                        .arg(qsFile, file.errorString());
        return false;
    }
    return true;
}
