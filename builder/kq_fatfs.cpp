// The builder's settings, the output file and one build attempt: format,
// mount, label and copy on the builder's device at the attempt's capacity.
#include "kq_fatfs.h"

#include <QDateTime>
#include <QMetaMethod>

#include "blockdev.h"
#include "disklabel.h"

namespace {

// Lent to fat_format_on, which lays out the FAT and root directory through it.
uint8_t g_formatWork[BLOCKDEV_TRANSFER_BYTES];

// The volume's device is the partition of the output (or the RAM drive)
// that starts at the device's first sector.
int readVolume(const FatDevice *pDevice, void *pBuffer, fat_sector_t u64Sector, uint32_t u32Count)
{
    return blockdev_read_part(pDevice->first_sector, pBuffer, u64Sector, u32Count);
}

int writeVolume(const FatDevice *pDevice, const void *pData, fat_sector_t u64Sector, uint32_t u32Count)
{
    return blockdev_write_part(pDevice->first_sector, pData, u64Sector, u32Count);
}

int flushVolume(const FatDevice *)
{
    return blockdev_ioctl(0, BLOCKDEV_SYNC, nullptr);
}

}  // namespace

kq_fatfs::kq_fatfs(QObject *parent) : QObject(parent), device{}, volume{}
{
    device.read = readVolume;
    device.write = writeVolume;
    device.flush = flushVolume;
    device.sector_size = MIN_SECTOR_SIZE;
    device.erase_block = 1;
    volume.device = &device;
}

kq_fatfs::~kq_fatfs()
{
    // The engine keeps only a reference to the volume; drop it before the
    // record goes away.
    if (volume_slot(0) == &volume)
        fat_unmount("/");
}

void kq_fatfs::setUseLfn(bool bUse)
{
    bUseLfn = bUse;
}

void kq_fatfs::setVolumeName(const QString &qsName)
{
    qsVolumeName = qsName;
}

void kq_fatfs::setFatType(const QString &qsType)
{
    qsFatType = qsType;
}

void kq_fatfs::setRootEntries(quint32 u32Entries)
{
    u32RootEntries = u32Entries;
}

void kq_fatfs::setSourceDateEpoch(qint64 i64Seconds)
{
    i64SourceDateEpoch = i64Seconds;
}

void kq_fatfs::setKeepTimes(bool bKeep)
{
    bKeepTimes = bKeep;
}

void kq_fatfs::setFullSize(bool bFull)
{
    bFullSize = bFull;
}

void kq_fatfs::setSectorSize(quint32 u32Bytes, bool bGiven)
{
    u32SectorSize = u32Bytes;
    bSectorSizeGiven = bGiven;
}

void kq_fatfs::setFillDevice(bool bFill)
{
    bFillDevice = bFill;
}

void kq_fatfs::setPartitionTable(PartitionTable table)
{
    partitionTable = table;
}

void kq_fatfs::setEsp(bool bIsEsp)
{
    bEsp = bIsEsp;
}

uint8_t kq_fatfs::timeZoneField() const
{
    // Under a source date epoch every time is UTC; otherwise times are local
    // and carry the zone's offset of the build, in steps of 15 minutes.
    constexpr uint8_t ZONE_VALID = 0x80;
    if (i64SourceDateEpoch >= 0)
        return ZONE_VALID;
    const int i32Steps = QDateTime::currentDateTime().offsetFromUtc() / (15 * 60);
    return static_cast<uint8_t>(ZONE_VALID | (i32Steps & 0x7F));
}

uint8_t kq_fatfs::timeZoneFieldAt(qint64 i64Seconds) const
{
    // A summer time kept in winter is the summer's wall clock, and only the
    // summer's offset makes it the right instant again.
    constexpr uint8_t ZONE_VALID = 0x80;
    if (i64SourceDateEpoch >= 0)
        return ZONE_VALID;
    const int i32Steps = QDateTime::fromSecsSinceEpoch(i64Seconds, Qt::LocalTime).offsetFromUtc() / (15 * 60);
    return static_cast<uint8_t>(ZONE_VALID | (i32Steps & 0x7F));
}

void kq_fatfs::applyEngineSettings()
{
    // The engine keeps these for the whole process: a build that did not set
    // them all would inherit those of the build before it.
    fat_set_use_lfn(bUseLfn ? 1 : 0);
    fat_set_root_entries(u32RootEntries);
    fat_set_fixed_time(i64SourceDateEpoch >= 0 ? fat_time_from_unix(i64SourceDateEpoch, 1) : 0);
    fat_set_time_zone(timeZoneField());
    fat_set_reserved_short_names(nullptr, 0);
    fat_set_volume_serial(bVolumeIdGiven ? 1 : 0, u32VolumeId);
}

int kq_fatfs::setOutputFile(const QString &qsPath)
{
    qsOutputFile = qsPath;
    qsOutputCanonical.clear();
    bOutputChecked = false;
    const int i32Error = blockdev_begin_output(qsPath.toUtf8().constData());
    // The image is made beside the output path: a file that is already there
    // is the one a listing may meet.
    if (i32Error == 0)
        qsOutputCanonical = QFileInfo(qsPath).canonicalFilePath();
    return i32Error;
}

QString kq_fatfs::outputOpenFailure(int i32Error) const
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

int kq_fatfs::finishOutput()
{
    const int i32Error = blockdev_finish_output();
    if (i32Error != 0)
        qsOutputFailure = outputFailure(i32Error);
    return i32Error;
}

int kq_fatfs::closeOutputFile()
{
    return blockdev_close_output();
}

QString kq_fatfs::outputFailure(int i32Error) const
{
    return tr("ERROR: Failed to write the output file \"%1\": %2").arg(qsOutputFile, qt_error_string(i32Error));
}

QString kq_fatfs::lastErrorText() const
{
    return qsLastError;
}

QStringList kq_fatfs::warningTexts() const
{
    return qslWarnings;
}

QStringList kq_fatfs::noticeTexts() const
{
    return qslNotices;
}

QString kq_fatfs::outputFailureText() const
{
    return qsOutputFailure;
}

int kq_fatfs::attemptCount() const
{
    return i32Attempts;
}

quint64 kq_fatfs::capacity() const
{
    return u64AttemptCapacity;
}

kq_fatfs::Denial kq_fatfs::denial() const
{
    return lastDenial;
}

QString kq_fatfs::deniedFolder() const
{
    return qsDeniedFolder;
}

void kq_fatfs::emitLine(const QString &qsText)
{
    say(qsText + QLatin1Char('\n'));
}

void kq_fatfs::notice(const QString &qsLine)
{
    qslNotices.append(qsLine);
    emitLine(qsLine);
}

void kq_fatfs::say(const QString &qsText)
{
    if (!bHoldMessages)
        emit message(qsText);
    else if (reporting())
        qsHeldMessages += qsText;
}

bool kq_fatfs::reporting() const
{
    static const QMetaMethod signal = QMetaMethod::fromSignal(&kq_fatfs::message);
    return isSignalConnected(signal);
}

FRESULT kq_fatfs::attempt(const KQ_FileItems &fileItems, quint32 u32SectorsPerCluster)
{
    bSpaceMayHelp = false;
    lastDenial = DeniedOther;
    qsDeniedFolder.clear();
    ++i32Attempts;
    FRESULT r = buildImage(fileItems, u32SectorsPerCluster);
    if (r == FR_OK && partitionTable != TableNone)
        r = writeDisk();
    // A failed copy may leave its source open; the next attempt opens every
    // directory afresh.
    sourceFile.close();
    sourceFile.closeDirectory();
    // Also after a build that looked fine: the engine does not check every
    // write (the FSInfo and backup boot sectors), but an image with a refused
    // write is not the image we meant to make.
    if (outputRefused()) {
        // No volume size cures a file system that refuses our writes.
        bSpaceMayHelp = false;
        return FR_DISK_ERR;
    }
    // A partitioned disk is already whole.
    if (r == FR_OK && bFullSize && partitionTable == TableNone && !extendOutput())
        return FR_DISK_ERR;
    return r;
}

FRESULT kq_fatfs::buildImage(const KQ_FileItems &fileItems, quint32 u32SectorsPerCluster)
{
    // The layout is chosen once, and formatting lays down that one; a refused
    // layout is reported once the drive is started, as a failed format.
    FormatChoice choice;
    const FRESULT rLayout = chooseFormat(&u64AttemptCapacity, u32SectorsPerCluster, &choice);
    // A disk that cannot hold the volume is refused before it is written to.
    DiskLayout layout;
    if (partitionTable != TableNone && !planDisk(u64AttemptCapacity, &layout))
        return FR_INVALID_PARAMETER;
    if (partitionTable == TableNone && !fitsDevice(u64AttemptCapacity))
        return FR_INVALID_PARAMETER;
    if (rLayout == FR_OK)
        deriveIdentifiers(choice.layout);
    if (blockdev_init(u64AttemptCapacity, u32SectorSize) == 0)
        return FR_INT_ERR;
    device.sector_size = u32SectorSize;
    device.sector_count = u64AttemptCapacity / u32SectorSize;
    FRESULT r = rLayout;
    if (r == FR_OK)
        r = fat_format_on(&device, choice.u8Options, &choice.layout, g_formatWork, sizeof g_formatWork);
    if (r != FR_OK) {
        bSpaceMayHelp = r == FR_MKFS_ABORTED;
        return r;
    }
    qsMadeDirectoryKeys.clear();
    baLastMadeParents.clear();
    u64VolumeBytes = 0;
    r = fat_mount(&volume, "/", 1);
    FatVolumeInfo info{};
    if (r == FR_OK)
        r = fat_volume_info("/", &info);
    if (r == FR_OK) {
        builtVolume = info;
        u64VolumeBytes = (info.volume_start + info.total_sectors) * info.sector_size;
        r = setLabel();
    }
    if (r == FR_OK)
        startReadAhead(fileItems);
    int i32Item = 0;
    for (; r == FR_OK && i32Item < fileItems.size(); ++i32Item)
        r = copyItem(i32Item, fileItems.at(i32Item), static_cast<int>(100LL * (i32Item + 1) / fileItems.size()));
    // Nothing is read ahead once the copy has stopped.
    if (reader)
        reader->stop();
    // A directory entry or directory that found no room: a larger volume
    // helps when the clusters ran out, not when a directory is full (the
    // fixed root of FAT12/16, or any directory at its 65,536 entries).
    if (r == FR_DENIED || r == FR_VOLUME_FULL || r == FR_DIRECTORY_FULL || r == FR_ROOT_FULL) {
        // A write that found no free cluster has said so already.
        bSpaceMayHelp = bSpaceMayHelp || r == FR_VOLUME_FULL;
        // The item that failed, or the label before any item, which goes into the root.
        const QString qsPath = i32Item > 0 ? fileItems.at(i32Item - 1).first : QString();
        const QString qsFolder = qsPath.left(qMax(0, qsPath.lastIndexOf(QLatin1Char('/'))));
        qsDeniedFolder = qsFolder.isEmpty() ? QStringLiteral("/") : qsFolder;
        if (bSpaceMayHelp)
            lastDenial = DeniedVolumeFull;
        else
            lastDenial = r == FR_ROOT_FULL ? DeniedRootFull : DeniedDirectoryFull;
        // Whatever ran out, the attempt reports it as denied.
        r = FR_DENIED;
    }
    // The engine writes the FAT and directory sectors it keeps at the end of
    // the attempt, also after a failure, so that the image on the drive is
    // what the attempt made of it.
    if (r != FR_OK) {
        fat_unmount("/");
        return r;
    }
    return fat_unmount("/");
}

// The image file ends at the last sector written; checkers and loop devices
// want the whole volume that the boot sector describes.
bool kq_fatfs::extendOutput()
{
    const int i32Error = blockdev_extend_output(u64VolumeBytes);
    if (i32Error == 0)
        return true;
    qsOutputFailure = outputFailure(i32Error);
    return false;
}

bool kq_fatfs::outputRefused()
{
    if (!qsOutputFailure.isEmpty())
        return true;
    const int i32Error = blockdev_last_os_error();
    if (i32Error == 0)
        return false;
    qsOutputFailure = outputFailure(i32Error);
    return true;
}
