// The disk around the volume: with a partition table, the volume's device is
// the partition 1 MiB into the output, the volume is built there as it would be
// on its own, and the table is written around it once the build succeeded.
#include "kq_fatfs_disk.h"

#include <QDir>
#include <QFileInfo>

#include <QDateTime>
#include <algorithm>

#include "blockdev.h"
#include "disklabel.h"

namespace {

// Lent to disk_write_table for the GPT entries and one sector.
uint8_t g_diskWork[DISK_WORK_BYTES];

uint8_t diskTable(KQ_BuildSettings::PartitionTable table)
{
    switch (table) {
    case KQ_BuildSettings::TableMbr:
        return DISK_TABLE_MBR;
    case KQ_BuildSettings::TableGpt:
        return DISK_TABLE_GPT;
    default:
        return DISK_TABLE_NONE;
    }
}

}  // namespace

uint8_t KQ_DiskOutput::volumeKind(uint8_t u8FatType)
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

int KQ_DiskOutput::writeDiskSectors(void *, const uint8_t *data, uint64_t u64Sector, uint32_t u32Count)
{
    return blockdev_write_disk(data, u64Sector, u32Count);
}

namespace {

// The one-volume disk's table, with the boot code put into the MBR before
// the disk signature.
struct CodedWrite {
    const uint8_t *pCode;  // DISK_MBR_BOOT_CODE_BYTES
    uint32_t u32SectorSize;
};

int writeDiskSectorsWithCode(void *context, const uint8_t *data, uint64_t u64Sector, uint32_t u32Count)
{
    const CodedWrite &coded = *static_cast<const CodedWrite *>(context);
    if (u64Sector != 0 || u32Count != 1 || coded.u32SectorSize > MAX_SECTOR_SIZE)
        return blockdev_write_disk(data, u64Sector, u32Count);
    uint8_t mbr[MAX_SECTOR_SIZE];
    std::copy(data, data + coded.u32SectorSize, mbr);
    std::copy(coded.pCode, coded.pCode + DISK_MBR_BOOT_CODE_BYTES, mbr);
    return blockdev_write_disk(mbr, 0, 1);
}

QString mibText(quint64 u64Bytes)
{
    return QString::number((u64Bytes + 1048575) / 1048576);
}

// A progress report goes out at most this often: a card takes thousands
// of writes a second, and a terminal redraws each report.
constexpr qint64 PROGRESS_STEP_MS = 250;

}  // namespace

KQ_DiskOutput::~KQ_DiskOutput()
{
    stopProgress(false);
}

void KQ_DiskOutput::startProgress(quint64 u64Total)
{
    u64ProgressTotal = u64Total;
    if (!bDeviceOutput || !log.progress)
        return;
    // A later attempt goes on counting where the first began.
    if (!bProgress) {
        progressClock.start();
        i64ProgressShown = -1;
        u64ProgressBytes = 0;
    }
    bProgress = true;
    blockdev_set_write_progress(&KQ_DiskOutput::writtenBytes, this);
}

void KQ_DiskOutput::stopProgress(bool bShowEnd)
{
    if (!bProgress)
        return;
    blockdev_set_write_progress(nullptr, nullptr);
    bProgress = false;
    if (!bShowEnd)
        return;
    // Much of what a device was sent may still wait in the system's memory:
    // the writing ends when it is on the device. (A flush that fails is
    // said by the finish, which flushes again.)
    log.progress(KQ_PhaseWriting, u64ProgressBytes, u64ProgressBytes, progressClock.elapsed(), false);
    blockdev_flush_output();
    log.progress(KQ_PhaseWriting, u64ProgressBytes, u64ProgressBytes, progressClock.elapsed(), true);
}

void KQ_DiskOutput::writtenBytes(void *pContext, uint64_t u64Bytes)
{
    KQ_DiskOutput *self = static_cast<KQ_DiskOutput *>(pContext);
    self->u64ProgressBytes = u64Bytes;
    const qint64 i64Now = self->progressClock.elapsed();
    if (self->i64ProgressShown >= 0 && i64Now - self->i64ProgressShown < PROGRESS_STEP_MS)
        return;
    self->i64ProgressShown = i64Now;
    self->log.progress(KQ_PhaseWriting, u64Bytes, qMax<quint64>(u64Bytes, self->u64ProgressTotal), i64Now, false);
}

void KQ_DiskOutput::verifiedBytes(void *pContext, uint64_t u64Done, uint64_t u64Total)
{
    KQ_DiskOutput *self = static_cast<KQ_DiskOutput *>(pContext);
    self->u64VerifiedBytes = u64Done;
    const qint64 i64Now = self->progressClock.elapsed();
    if (self->i64ProgressShown >= 0 && i64Now - self->i64ProgressShown < PROGRESS_STEP_MS)
        return;
    self->i64ProgressShown = i64Now;
    self->log.progress(KQ_PhaseVerifying, u64Done, u64Total, i64Now, false);
}

int KQ_DiskOutput::verifyOutput()
{
    if (!settings.bVerify)
        return 0;
    progressClock.start();
    i64ProgressShown = -1;
    u64VerifiedBytes = 0;
    BlockdevMismatch mismatch{};
    const int i32Result =
        blockdev_verify_output(&mismatch, log.progress ? &KQ_DiskOutput::verifiedBytes : nullptr, this);
    if (i32Result == 0) {
        if (log.progress)
            log.progress(KQ_PhaseVerifying, u64VerifiedBytes, u64VerifiedBytes, progressClock.elapsed(), true);
        return 0;
    }
    // What the path holds afterwards: an image file is not put in place,
    // a device keeps the bytes that were written to it.
    const QString qsAfter = bDeviceOutput ? tr("The device holds what was written, which is not the image built.")
                                          : tr("\"%1\" keeps what it held.").arg(qsOutputFile);
    if (i32Result == BLOCKDEV_OUTPUT_DIFFERS && mismatch.exact)
        qsOutputFailure = tr("ERROR: The output \"%1\" does not read back as it was written: the first bad byte is at "
                             "offset %2, which should read as zero (nothing was written there) and does not. %3")
                              .arg(qsOutputFile)
                              .arg(mismatch.offset)
                              .arg(qsAfter);
    else if (i32Result == BLOCKDEV_OUTPUT_DIFFERS)
        qsOutputFailure = tr("ERROR: The output \"%1\" does not read back as it was written: the first bad byte is at "
                             "offset %2 or among the %3 bytes written after it. %4")
                              .arg(qsOutputFile)
                              .arg(mismatch.offset)
                              .arg(mismatch.length - 1)
                              .arg(qsAfter);
    else if (i32Result == BLOCKDEV_RECORD_LOST)
        qsOutputFailure = tr("ERROR: The output \"%1\" cannot be verified: there was no memory for the record of what "
                             "was written to it. %2")
                              .arg(qsOutputFile, qsAfter);
    else
        qsOutputFailure = tr("ERROR: Failed to read back the output \"%1\" to verify it: %2. %3")
                              .arg(qsOutputFile, qt_error_string(i32Result), qsAfter);
    return i32Result;
}

void KQ_DiskOutput::startDisk()
{
    const uint8_t u8Table = diskTable(settings.partitionTable);
    if (settings.i32Partition >= 0)
        device.first_sector = settings.u64PartitionFirst;
    else
        device.first_sector = u8Table == DISK_TABLE_NONE ? 0 : DISK_PARTITION_OFFSET_BYTES / settings.u32SectorSize;
    takeBuildTime();
}

void KQ_DiskOutput::takeBuildTime()
{
    i64BuildTime = settings.i64SourceDateEpoch >= 0 ? settings.i64SourceDateEpoch : QDateTime::currentSecsSinceEpoch();
}

bool KQ_DiskOutput::checkOutput()
{
    bOutputChecked = true;
    bOutputRefused = true;
    qsOutputNote.clear();
    bDeviceOutput = false;
    u64DeviceBytes = 0;
    u32DeviceBlock = 0;
    uint8_t u8Kind = BLOCKDEV_OUTPUT_FILE;
    const int i32Error = blockdev_output_kind(&u8Kind, &u64DeviceBytes, &u32DeviceBlock);
    if (i32Error != 0) {
        log.qsLastError = tr("ERROR: The output \"%1\" cannot be examined: %2. Nothing was written.")
                          .arg(qsOutputFile, qt_error_string(i32Error));
        return false;
    }
    // The engine reads back the sectors it wrote (the FAT, directories): an
    // output that forgets them would end in a failure half way, or in a
    // success that saved nothing.
    if (u8Kind == BLOCKDEV_OUTPUT_STREAM) {
        log.qsLastError = tr("ERROR: The output \"%1\" is neither a file nor a disk (a pipe or a character device "
                         "such as /dev/null): an image is read back while it is built, which it cannot be there. "
                         "Write to a file and copy that. Nothing was written.")
                          .arg(qsOutputFile);
        return false;
    }
    bDeviceOutput = u8Kind == BLOCKDEV_OUTPUT_DISK;
    if (!bDeviceOutput) {
        if (settings.bFillDevice) {
            log.qsLastError = tr("ERROR: \"%1 %2\" makes the volume fill the device it is written to, and the output "
                             "\"%3\" is not a device: give the size (\"%1 64M\") or leave \"%1\" out.")
                              .arg(QStringLiteral("--size"), QStringLiteral("device"), qsOutputFile);
            return false;
        }
        bOutputRefused = false;
        return true;
    }
    // A table or a volume of other sectors than the disk's is not read where
    // it was meant to be.
    if (u32DeviceBlock != settings.u32SectorSize) {
        if (settings.bSectorSizeGiven) {
            log.qsLastError = tr("ERROR: The device \"%1\" has sectors of %2 bytes, and \"%3 %4\" asks for %4: a "
                             "disk of other sectors than the device's cannot be read on it. Give \"%3 %2\" or "
                             "leave it out. Nothing was written.")
                              .arg(qsOutputFile)
                              .arg(u32DeviceBlock)
                              .arg(QStringLiteral("--sector-size"))
                              .arg(settings.u32SectorSize);
            return false;
        }
        if (u32DeviceBlock < MIN_SECTOR_SIZE || u32DeviceBlock > MAX_SECTOR_SIZE ||
            (u32DeviceBlock & (u32DeviceBlock - 1)) != 0) {
            log.qsLastError = tr("ERROR: The device \"%1\" has sectors of %2 bytes; images are made of sectors of "
                             "512, 1024, 2048 or 4096 bytes. Nothing was written.")
                              .arg(qsOutputFile)
                              .arg(u32DeviceBlock);
            return false;
        }
        settings.u32SectorSize = u32DeviceBlock;
        // The fixed root takes whole sectors of the new size.
        const quint32 u32PerSector = settings.u32SectorSize / DIR_ENTRY_SIZE;
        settings.u32RootEntries = (settings.u32RootEntries + u32PerSector - 1) / u32PerSector * u32PerSector;
        qsOutputNote = tr("The device \"%1\" has sectors of %2 bytes: the image is made with them (\"%3 %2\").")
                           .arg(qsOutputFile)
                           .arg(settings.u32SectorSize)
                           .arg(QStringLiteral("--sector-size"));
    }
    bOutputRefused = false;
    return true;
}

quint64 KQ_DiskOutput::deviceVolumeRoom() const
{
    const quint64 u64Sectors = u64DeviceBytes / settings.u32SectorSize;
    if (settings.partitionTable == KQ_BuildSettings::TableNone)
        return u64Sectors * settings.u32SectorSize;
    // The partition starts 1 MiB in; a GPT keeps its backup in the last
    // sectors. An MBR partition ends within 2^32 sectors.
    quint64 u64Reserved = DISK_PARTITION_OFFSET_BYTES / settings.u32SectorSize;
    if (settings.partitionTable == KQ_BuildSettings::TableGpt)
        u64Reserved += 1 + DISK_GPT_ENTRIES_BYTES / settings.u32SectorSize;
    quint64 u64Room = u64Sectors > u64Reserved ? u64Sectors - u64Reserved : 0;
    if (settings.partitionTable == KQ_BuildSettings::TableMbr)
        u64Room = qMin<quint64>(u64Room, 0x100000000ULL - DISK_PARTITION_OFFSET_BYTES / settings.u32SectorSize);
    return u64Room * settings.u32SectorSize;
}

bool KQ_DiskOutput::fitsDevice(quint64 u64Capacity)
{
    if (!bDeviceOutput || u64Capacity <= u64DeviceBytes)
        return true;
    log.notice(tr("ERROR: The device \"%1\" (%2 bytes) is too small for a volume of %3 bytes. Nothing was "
              "written.")
               .arg(qsOutputFile)
               .arg(u64DeviceBytes)
               .arg(u64Capacity));
    return false;
}

bool KQ_DiskOutput::fitsPartition(quint64 u64Capacity)
{
    const quint64 u64Room = settings.u64PartitionRoom;
    if (u64Room == 0 || u64Capacity / settings.u32SectorSize <= u64Room)
        return true;
    log.notice(tr("ERROR: Partition %1 needs %2 MiB for its volume, and the disk has %3 MiB left from the partition's "
                  "start at %4 MiB.")
                   .arg(settings.i32Partition + 1)
                   .arg(mibText(u64Capacity), mibText(u64Room * settings.u32SectorSize),
                        mibText(settings.u64PartitionFirst * settings.u32SectorSize)));
    return false;
}

bool KQ_DiskOutput::planDisk(quint64 u64Capacity, DiskLayout *pLayout)
{
    // A device holds the disk it has room for; a device with no room at all
    // is one sector short of any.
    quint64 u64DeviceSectors = 0;
    if (bDeviceOutput)
        u64DeviceSectors = qMax<quint64>(1, u64DeviceBytes / settings.u32SectorSize);
    const int i32Result = disk_plan(diskTable(settings.partitionTable), settings.u32SectorSize, u64Capacity / settings.u32SectorSize,
                                    u64DeviceSectors, pLayout);
    switch (i32Result) {
    case DISK_OK:
        return true;
    case DISK_BEYOND_MBR:
        // 2^32 sectors are 2 TiB of 512-byte sectors, and as many times more
        // as the sectors are larger.
        log.notice(tr("ERROR: A volume of %1 MiB does not fit an MBR partition table, which ends at 2^32 sectors "
                      "(%4 TiB with %5-byte sectors) and starts the partition at 1 MiB; use \"%2 gpt\" or a "
                      "smaller \"%3\".")
                       .arg(mibText(u64Capacity), QStringLiteral("--partition-table"), QStringLiteral("--size"))
                       .arg(settings.u32SectorSize / 256)
                       .arg(settings.u32SectorSize));
        return false;
    case DISK_DEVICE_TOO_SMALL:
        log.notice(tr("ERROR: The device \"%1\" (%2 bytes) is too small for a volume of %3 bytes that starts "
                  "1 MiB into it, with its partition table. Nothing was written.")
                   .arg(qsOutputFile)
                   .arg(u64DeviceBytes)
                   .arg(u64Capacity));
        return false;
    default:
        log.notice(tr("ERROR: Sectors of %1 bytes cannot carry a partition table.").arg(settings.u32SectorSize));
        return false;
    }
}

FRESULT KQ_DiskOutput::writeDisk(const FatVolumeInfo &builtVolume)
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
    label.esp = settings.bEsp;
    disk_identifiers(reinterpret_cast<const uint8_t *>(baIdentity.constData()) + 4, &label.ids);
    if (settings.baDiskGuid.size() == 16)
        std::copy(settings.baDiskGuid.begin(), settings.baDiskGuid.end(), label.ids.disk_guid);
    if (settings.baPartitionGuid.size() == 16)
        std::copy(settings.baPartitionGuid.begin(), settings.baPartitionGuid.end(), label.ids.partition_guid);
    // A volume label (at most 11 characters) always fits the name's 36 units.
    const QString qsName = settings.bEsp ? QStringLiteral("EFI System Partition") : settings.qsVolumeName;
    for (int i = 0; i < qsName.size() && i < static_cast<int>(DISK_GPT_NAME_UNITS); ++i)
        label.name[i] = qsName.at(i).unicode();
    CodedWrite coded{reinterpret_cast<const uint8_t *>(baBootCode.constData()), layout.sector_size};
    const bool bCode = baBootCode.size() == static_cast<int>(DISK_MBR_BOOT_CODE_BYTES);
    const int i32Written = bCode ? disk_write_table(layout, label, g_diskWork, writeDiskSectorsWithCode, &coded)
                                 : disk_write_table(layout, label, g_diskWork, writeDiskSectors, nullptr);
    return i32Written == BLOCKDEV_OK ? FR_OK : FR_DISK_ERR;
}

int KQ_DiskOutput::setOutputFile(const QString &qsPath)
{
    qsOutputFile = qsPath;
    qsOutputCanonical.clear();
    bOutputChecked = false;
    blockdev_keep_record(settings.bVerify);
    const int i32Error = blockdev_begin_output(qsPath.toUtf8().constData());
    // The image is made beside the output path: a file that is already there
    // is the one a listing may meet.
    if (i32Error == 0)
        qsOutputCanonical = QFileInfo(qsPath).canonicalFilePath();
    return i32Error;
}

QString KQ_DiskOutput::outputOpenFailure(int i32Error) const
{
    const QFileInfo output(qsOutputFile);
    const QFileInfo folder(QFileInfo(output.exists() ? output.canonicalFilePath() : output.absoluteFilePath())
                               .absolutePath());
    // A missing folder is said as the system says it.
    if (!blockdev_output_temp_failed() || !folder.isDir())
        return tr("ERROR: Failed to create the output file \"%1\": %2").arg(qsOutputFile, qt_error_string(i32Error));
    // The output itself may well be writable: it is its folder that refused.
    const QString qsFolder = QDir::toNativeSeparators(folder.absoluteFilePath());
    return tr("ERROR: Failed to create the output file \"%1\": the image is made in a temporary file in the "
              "folder \"%2\" and takes the output's place once it is whole, and that temporary file cannot be "
              "made there: %3")
        .arg(qsOutputFile, qsFolder, qt_error_string(i32Error));
}

int KQ_DiskOutput::finishOutput()
{
    stopProgress(true);
    const int i32Verified = verifyOutput();
    if (i32Verified != 0) {
        blockdev_close_output();
        return i32Verified;
    }
    const int i32Error = blockdev_finish_output();
    if (i32Error != 0)
        qsOutputFailure = outputFailure(i32Error);
    return i32Error;
}

int KQ_DiskOutput::closeOutputFile()
{
    stopProgress(false);
    return blockdev_close_output();
}

QString KQ_DiskOutput::outputFailure(int i32Error) const
{
    return tr("ERROR: Failed to write the output file \"%1\": %2").arg(qsOutputFile, qt_error_string(i32Error));
}

// The image file ends at the last sector written; checkers and loop devices
// want the whole volume that the boot sector describes.
bool KQ_DiskOutput::extendOutput(quint64 u64VolumeBytes)
{
    const int i32Error = blockdev_extend_output(u64VolumeBytes);
    if (i32Error == 0)
        return true;
    qsOutputFailure = outputFailure(i32Error);
    return false;
}

bool KQ_DiskOutput::outputRefused()
{
    if (!qsOutputFailure.isEmpty())
        return true;
    const int i32Error = blockdev_last_os_error();
    if (i32Error == 0)
        return false;
    qsOutputFailure = outputFailure(i32Error);
    return true;
}
