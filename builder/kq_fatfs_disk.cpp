// The disk around the volume: with a partition table, the volume's device is
// the partition 1 MiB into the output, the volume is built there as it would be
// on its own, and the table is written around it once the build succeeded.
#include "kq_fatfs.h"

#include <QDateTime>

#include "blockdev.h"
#include "disklabel.h"

namespace {

// Lent to disk_write_table for the GPT entries and one sector.
uint8_t g_diskWork[DISK_WORK_BYTES];

uint8_t diskTable(kq_fatfs::PartitionTable table)
{
    switch (table) {
    case kq_fatfs::TableMbr:
        return DISK_TABLE_MBR;
    case kq_fatfs::TableGpt:
        return DISK_TABLE_GPT;
    default:
        return DISK_TABLE_NONE;
    }
}

uint8_t volumeKind(uint8_t u8FatType)
{
    switch (u8FatType) {
    case FS_FAT12:
        return DISK_VOLUME_FAT12;
    case FS_FAT16:
        return DISK_VOLUME_FAT16;
    case FS_EXFAT:
        return DISK_VOLUME_EXFAT;
    default:
        return DISK_VOLUME_FAT32;
    }
}

int writeDiskSectors(void *, const uint8_t *data, uint64_t u64Sector, uint32_t u32Count)
{
    return blockdev_write_disk(data, u64Sector, u32Count);
}

QString mibText(quint64 u64Bytes)
{
    return QString::number((u64Bytes + 1048575) / 1048576);
}

}  // namespace

bool kq_fatfs::startDisk()
{
    const uint8_t u8Table = diskTable(partitionTable);
    device.first_sector = u8Table == DISK_TABLE_NONE ? 0 : DISK_PARTITION_OFFSET_BYTES / u32SectorSize;
    i64BuildTime = i64SourceDateEpoch >= 0 ? i64SourceDateEpoch : QDateTime::currentSecsSinceEpoch();
    bDeviceOutput = false;
    u64DeviceBytes = 0;
    if (u8Table == DISK_TABLE_NONE)
        return true;
    const int i32Error = blockdev_output_device(&bDeviceOutput, &u64DeviceBytes);
    if (i32Error == 0)
        return true;
    notice(tr("ERROR: The size of the output \"%1\" cannot be told (%2); a disk with a partition table needs "
              "a file or a device.")
               .arg(qsOutputFile, qt_error_string(i32Error)));
    return false;
}

bool kq_fatfs::planDisk(quint64 u64Capacity, DiskLayout *pLayout)
{
    // A device holds the disk it has room for; a device with no room at all
    // is one sector short of any.
    quint64 u64DeviceSectors = 0;
    if (bDeviceOutput)
        u64DeviceSectors = qMax<quint64>(1, u64DeviceBytes / u32SectorSize);
    const int i32Result = disk_plan(diskTable(partitionTable), u32SectorSize, u64Capacity / u32SectorSize,
                                    u64DeviceSectors, pLayout);
    switch (i32Result) {
    case DISK_OK:
        return true;
    case DISK_BEYOND_MBR:
        notice(tr("ERROR: A volume of %1 MiB does not fit an MBR partition table, which ends at 2^32 sectors "
                  "(2 TiB with 512-byte sectors) and starts the partition at 1 MiB; use \"%2 gpt\" or a "
                  "smaller \"%3\".")
                   .arg(mibText(u64Capacity), QStringLiteral("--partition-table"), QStringLiteral("--size")));
        return false;
    case DISK_DEVICE_TOO_SMALL:
        notice(tr("ERROR: The device \"%1\" (%2 bytes) is too small for a volume of %3 bytes that starts "
                  "1 MiB into it, with its partition table. Nothing was written.")
                   .arg(qsOutputFile)
                   .arg(u64DeviceBytes)
                   .arg(u64Capacity));
        return false;
    default:
        notice(tr("ERROR: Sectors of %1 bytes cannot carry a partition table.").arg(u32SectorSize));
        return false;
    }
}

FRESULT kq_fatfs::writeDisk()
{
    DiskLayout layout;
    if (!planDisk(builtVolume.total_sectors * builtVolume.sector_size, &layout))
        return FR_INVALID_PARAMETER;
    // The file is made the whole disk before the backup table goes to its
    // end, so that systems which keep unwritten ranges unstored (sparse
    // files) do so for the gap before it too.
    const int i32Error = blockdev_extend_output(layout.disk_sectors * layout.sector_size);
    if (i32Error != 0) {
        qsOutputFailure = outputFailure(i32Error);
        return FR_DISK_ERR;
    }
    DiskLabel label{};
    label.volume_kind = volumeKind(builtVolume.type);
    label.esp = bEsp;
    disk_identifiers(builtVolume.serial, i64BuildTime, &label.ids);
    // A volume label (at most 11 characters) always fits the name's 36 units.
    const QString qsName = bEsp ? QStringLiteral("EFI System Partition") : qsVolumeName;
    for (int i = 0; i < qsName.size() && i < static_cast<int>(DISK_GPT_NAME_UNITS); ++i)
        label.name[i] = qsName.at(i).unicode();
    return disk_write_table(layout, label, g_diskWork, writeDiskSectors, nullptr) == BLOCKDEV_OK ? FR_OK
                                                                                                : FR_DISK_ERR;
}
