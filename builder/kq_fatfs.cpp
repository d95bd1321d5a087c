// The builder's settings and the build itself: the attempts of a generate,
// each formatting, mounting, labelling and filling the volume on the
// builder's device at the attempt's capacity.
#include "kq_fatfs.h"

#include <QMetaMethod>

#include "blockdev.h"
#include "disklabel.h"
#include "kq_bootcode.h"
#include "kq_fatfs_collect.h"
#include "kq_fatfs_copy.h"
#include "kq_fatfs_disk.h"
#include "kq_fatfs_sizing.h"

namespace {

// Lent to fat_format_boot, which lays out the FAT and root directory through it.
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
    device.copy = kq_copyVolume;
    device.sector_size = MIN_SECTOR_SIZE;
    device.erase_block = 1;
    volume.device = &device;
    log.emitText = [this](const QString &qsText) { emit message(qsText); };
    log.listening = [this] {
        static const QMetaMethod signal = QMetaMethod::fromSignal(&kq_fatfs::message);
        return isSignalConnected(signal);
    };
    collector.reset(new KQ_Collector(settings, log));
    sizer.reset(new KQ_Sizer(settings, log, device));
    copier.reset(new KQ_Copier(settings, log));
    disk.reset(new KQ_DiskOutput(settings, log, device));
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
    settings.bUseLfn = bUse;
}

void kq_fatfs::setVolumeName(const QString &qsName)
{
    settings.qsVolumeName = qsName;
}

void kq_fatfs::setFatType(KQ_FatType type)
{
    settings.fatType = type;
}

void kq_fatfs::setRootEntries(quint32 u32Entries)
{
    settings.u32RootEntries = u32Entries;
}

void kq_fatfs::setSourceDateEpoch(qint64 i64Seconds)
{
    settings.i64SourceDateEpoch = i64Seconds;
}

void kq_fatfs::setKeepTimes(bool bKeep)
{
    settings.bKeepTimes = bKeep;
}

void kq_fatfs::setFullSize(bool bFull)
{
    settings.bFullSize = bFull;
}

void kq_fatfs::setAlign(quint32 u32Bytes)
{
    settings.u32AlignBytes = u32Bytes;
}

void kq_fatfs::setSectorSize(quint32 u32Bytes, bool bGiven)
{
    settings.u32SectorSize = u32Bytes;
    settings.bSectorSizeGiven = bGiven;
}

void kq_fatfs::setFillDevice(bool bFill)
{
    settings.bFillDevice = bFill;
}

void kq_fatfs::setPartitionTable(PartitionTable table)
{
    settings.partitionTable = table;
}

void kq_fatfs::setEsp(bool bIsEsp)
{
    settings.bEsp = bIsEsp;
}

void kq_fatfs::setIncludeHidden(bool bInclude)
{
    settings.bIncludeHidden = bInclude;
}

void kq_fatfs::setAttributeRules(const QVector<KQ_AttributeRule> &rules)
{
    settings.attributeRules = rules;
}

void kq_fatfs::setReserve(quint64 u64Bytes, quint32 u32Percent, quint32 u32Files)
{
    settings.u64ReserveBytes = u64Bytes;
    settings.u32ReservePercent = u32Percent;
    settings.u32ReserveFiles = u32Files;
}

void kq_fatfs::setVolumeId(bool bGiven, quint32 u32Serial)
{
    settings.bVolumeIdGiven = bGiven;
    settings.u32VolumeId = u32Serial;
}

void kq_fatfs::setVerify(bool bVerify)
{
    settings.bVerify = bVerify;
}

void kq_fatfs::bindProgress()
{
    static const QMetaMethod signal = QMetaMethod::fromSignal(&kq_fatfs::progress);
    if (!isSignalConnected(signal)) {
        log.progress = nullptr;
        return;
    }
    log.progress = [this](int i32Phase, quint64 u64Done, quint64 u64Total, qint64 i64Elapsed, bool bDone) {
        emit progress(i32Phase, u64Done, u64Total, i64Elapsed, bDone);
    };
}

void kq_fatfs::setHiddenSectors(bool bGiven, quint64 u64Sectors)
{
    settings.bHiddenSectorsGiven = bGiven;
    settings.u64HiddenSectors = u64Sectors;
}

void kq_fatfs::setBootSector(const QByteArray &baSector, const QString &qsFile)
{
    settings.baBootSector = baSector;
    qsBootSectorFile = qsFile;
}

QString kq_fatfs::bootSectorRefusal(const QByteArray &baSector, const QString &qsFile, KQ_FatType type,
                                    quint32 u32SectorSize)
{
    return KQ_BootCode::refusal(baSector, qsFile, type, u32SectorSize);
}

bool kq_fatfs::readBootSector(const QString &qsFile, QByteArray *pbaSector, QString *pqsError)
{
    return KQ_BootCode::read(qsFile, pbaSector, pqsError);
}

void kq_fatfs::setDiskGuid(const QByteArray &baGuid)
{
    settings.baDiskGuid = baGuid;
}

void kq_fatfs::setPartitionGuid(const QByteArray &baGuid)
{
    settings.baPartitionGuid = baGuid;
}

QByteArray kq_fatfs::guidBytes(const QString &qsText)
{
    return KQ_DiskOutput::guidBytes(qsText);
}

QString kq_fatfs::guidText(const QByteArray &baGuid)
{
    return KQ_DiskOutput::guidText(baGuid);
}

bool kq_fatfs::checkOutput()
{
    return disk->checkOutput();
}

bool kq_fatfs::outputIsDevice() const
{
    return disk->outputIsDevice();
}

QString kq_fatfs::outputNote() const
{
    return disk->outputNote();
}

int kq_fatfs::setOutputFile(const QString &qsPath)
{
    return disk->setOutputFile(qsPath);
}

QString kq_fatfs::outputOpenFailure(int i32Error) const
{
    return disk->outputOpenFailure(i32Error);
}

int kq_fatfs::finishOutput()
{
    bindProgress();
    return disk->finishOutput();
}

int kq_fatfs::closeOutputFile()
{
    return disk->closeOutputFile();
}

QString kq_fatfs::lastErrorText() const
{
    return log.qsLastError;
}

QStringList kq_fatfs::warningTexts() const
{
    return collector->warnings();
}

QStringList kq_fatfs::unmatchedRules() const
{
    return collector->unmatchedRules();
}

QStringList kq_fatfs::noticeTexts() const
{
    return log.qslNotices;
}

QString kq_fatfs::outputFailureText() const
{
    return disk->failure();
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

QString kq_fatfs::undecodableText(const QString &qsDirectory, const QString &qsEscapedName)
{
    return KQ_Collector::undecodableText(qsDirectory, qsEscapedName);
}

QString kq_fatfs::brokenLinkText(const QString &qsPath)
{
    return KQ_Collector::brokenLinkText(qsPath);
}

void kq_fatfs::setArchivesAsFiles(bool bAsFiles)
{
    settings.bArchivesAsFiles = bAsFiles;
}

bool kq_fatfs::takesAsArchive(const QString &qsPath, bool bArchivesAsFiles)
{
    return KQ_Collector::takesAsArchive(qsPath, bArchivesAsFiles);
}

int kq_fatfs::addManifest(const QString &qsManifest, const QString &qsSourceFolder, KQ_Items &items)
{
    return collector->addManifest(qsManifest, qsSourceFolder, disk->canonicalPath(), &items);
}

int kq_fatfs::addFiles(const QStringList &qslPaths, KQ_Items &items)
{
    return collector->addFiles(qslPaths, disk->canonicalPath(), &items);
}

int kq_fatfs::addListedFiles(const QString &qsDirectory, const QVector<KQ_SourceEntry> &listed, KQ_Items &items)
{
    return collector->addListedFiles(qsDirectory, listed, disk->canonicalPath(), &items);
}

QVector<KQ_SourceEntry> kq_fatfs::listing(const QString &qsPath, qint64 i64SourceDateEpoch, QString *pqsUndecodable,
                                          bool bIncludeHidden)
{
    QString qsUndecodable;
    const QVector<KQ_SourceEntry> entries =
        KQ_Collector::sortedListing(qsPath, i64SourceDateEpoch, &qsUndecodable, nullptr, bIncludeHidden);
    if (pqsUndecodable)
        *pqsUndecodable = qsUndecodable;
    return entries;
}

#ifdef KQ_BUILDER_TEST_HOOKS
void kq_fatfs::setSkipHopelessCapacities(bool bSkip)
{
    KQ_Sizer::setSkipHopeless(bSkip);
}

void kq_fatfs::setShortcuts(bool bOn)
{
    KQ_Copier::setRanges(bOn);
}
#endif

void kq_fatfs::applyEngineSettings()
{
    // The engine keeps these for the whole process: a build that did not set
    // them all would inherit those of the build before it.
    fat_set_use_lfn(settings.bUseLfn ? 1 : 0);
    fat_set_root_entries(settings.u32RootEntries);
    fat_set_fixed_time(settings.i64SourceDateEpoch >= 0 ? fat_time_from_unix(settings.i64SourceDateEpoch, 1) : 0);
    fat_set_time_zone(settings.timeZoneField());
    fat_set_reserved_short_names(nullptr, 0);
    fat_set_volume_serial(settings.bVolumeIdGiven ? 1 : 0, settings.u32VolumeId);
}

FRESULT kq_fatfs::generate(KQ_Items &items, quint64 u64Capacity, quint32 u32SectorsPerCluster)
{
    u32RootEntriesNeeded = 0;
    const FRESULT r = generateImage(items, u64Capacity, u32SectorsPerCluster);
    if (r == FR_DENIED && lastDenial == DeniedRootFull)
        u32RootEntriesNeeded = sizer->needs(items).u32RootEntries + u32ReservedRootEntries;
    return r;
}

FRESULT kq_fatfs::generateImage(KQ_Items &items, quint64 u64Capacity, quint32 u32SectorsPerCluster)
{
    disk->clearFailure();
    log.qslNotices.clear();
    i32Attempts = 0;
    bindProgress();
    // What the output is decides the sector size, so it is learnt first.
    if (!disk->checked())
        disk->checkOutput();
    if (disk->refused()) {
        log.notice(log.qsLastError);
        return FR_INVALID_PARAMETER;
    }
    applyEngineSettings();
    if (settings.i32Partition < 0)
        kq_forgetZeroRuns();
    // The layout pads its system area to the boundary as it does for a
    // device's erase block; the sizing counts the same padding.
    device.erase_block = settings.u32AlignBytes > settings.u32SectorSize ? settings.u32AlignBytes / settings.u32SectorSize : 1;
    if (!sizer->clusterSizeFits(u32SectorsPerCluster))
        return FR_INVALID_PARAMETER;
    disk->startDisk();
    u32ReservedRootEntries = 0;
    if (settings.reserves())
        sizer->takeReserveBase(items);
    copier->findLiteralShortNames(items);
    disk->describeItems(items);
    // A device with no room at all still gets its refusal from the layout.
    // (A partition of a disk fills its room through its own size.)
    if (settings.bFillDevice && settings.i32Partition < 0)
        u64Capacity = qMax<quint64>(disk->deviceVolumeRoom(), settings.u32SectorSize);
    if (u64Capacity != 0) {
        u64AttemptCapacity = sizer->givenCapacity(u64Capacity, u32SectorsPerCluster);
        const FRESULT r = attempt(items, u32SectorsPerCluster);
        if (r == FR_MKFS_ABORTED)
            log.notice(sizer->capacityRefusal(u64Capacity, u32SectorsPerCluster));
        return r;
    }
    bool bOnlyOne = false;
    FRESULT r = sizer->automaticStart(sizer->needs(items), items.size(), u32SectorsPerCluster, &u64AttemptCapacity,
                                      &bOnlyOne);
    if (r != FR_OK)
        return r;
    // Only the last attempt's lines are shown: those of an attempt that is
    // retried at a larger size would read as a failure of the run.
    log.hold();
    for (;;) {
        log.startAttempt();
        r = attempt(items, u32SectorsPerCluster);
        if (r == FR_OK || !bSpaceMayHelp || bOnlyOne)
            break;
        u64AttemptCapacity = KQ_Sizer::nextCapacity(u64AttemptCapacity);
        if (u64AttemptCapacity > sizer->largestVolume())
            break;
    }
    log.release();
    if (r == FR_OK || !bSpaceMayHelp)
        return r;
    return r == FR_DISK_ERR || r == FR_DENIED ? FR_TOO_BIG : r;
}

FRESULT kq_fatfs::attempt(KQ_Items &items, quint32 u32SectorsPerCluster)
{
    bSpaceMayHelp = false;
    lastDenial = DeniedOther;
    qsDeniedFolder.clear();
    ++i32Attempts;
    FRESULT r = buildImage(items, u32SectorsPerCluster);
    // A disk of several partitions gets its table once all are built.
    if (r == FR_OK && settings.partitionTable != TableNone && settings.i32Partition < 0)
        r = disk->writeDisk(builtVolume);
    copier->endAttempt();
    // Also after a build that looked fine: the engine does not check every
    // write (the FSInfo and backup boot sectors), but an image with a refused
    // write is not the image we meant to make.
    if (disk->outputRefused()) {
        // No volume size cures a file system that refuses our writes.
        bSpaceMayHelp = false;
        return FR_DISK_ERR;
    }
    // A partitioned disk is already whole.
    if (r == FR_OK && settings.bFullSize && settings.partitionTable == TableNone && !disk->extendOutput(u64VolumeBytes))
        return FR_DISK_ERR;
    return r;
}

quint64 kq_fatfs::writeEstimate(KQ_Items &items, const FatLayout &layout)
{
    // What formatting writes (the boot sectors, every FAT sector, the root
    // or the system objects of exFAT), every cluster the items take, and
    // the FAT sectors their chains change, written again at the end.
    const quint64 u64Sector = layout.sector_size;
    const quint64 u64Cluster = static_cast<quint64>(layout.cluster) * u64Sector;
    const bool bExfat = layout.type == FS_EXFAT;
    const bool bRootInClusters = bExfat || layout.type == FS_FAT32;
    const quint64 u64Clusters = sizer->needs(items).clusters(static_cast<quint32>(u64Cluster), bRootInClusters);
    quint64 u64Bytes = layout.fat_size * u64Sector + qMin<quint64>(u64Clusters * 4, layout.fat_size * u64Sector);
    if (bExfat)
        u64Bytes += 24 * u64Sector + static_cast<quint64>(layout.system_clusters) * u64Cluster;
    else if (layout.type == FS_FAT32)
        u64Bytes += 4 * u64Sector + u64Cluster;
    else
        u64Bytes += (1 + static_cast<quint64>(layout.root_size)) * u64Sector;
    return u64Bytes + u64Clusters * u64Cluster;
}

FRESULT kq_fatfs::buildImage(KQ_Items &items, quint32 u32SectorsPerCluster)
{
    // The layout is chosen once, and formatting lays down that one; a refused
    // layout is reported once the drive is started, as a failed format.
    KQ_Sizer::FormatChoice choice;
    const FRESULT rLayout = sizer->chooseFormat(&u64AttemptCapacity, u32SectorsPerCluster, &choice);
    // A disk that cannot hold the volume is refused before it is written to.
    DiskLayout layout;
    if (settings.i32Partition >= 0) {
        if (!disk->fitsPartition(u64AttemptCapacity))
            return FR_INVALID_PARAMETER;
    } else if (settings.partitionTable != TableNone && !disk->planDisk(u64AttemptCapacity, &layout)) {
        return FR_INVALID_PARAMETER;
    } else if (settings.partitionTable == TableNone && !disk->fitsDevice(u64AttemptCapacity)) {
        return FR_INVALID_PARAMETER;
    }
    // The type the size chose decides which bytes of a given boot sector
    // are its fields; one made for the other kind of FAT is refused before
    // anything is written.
    if (rLayout == FR_OK && !settings.baBootSector.isEmpty()) {
        const QString qsRefusal = KQ_BootCode::refusalFor(settings.baBootSector, qsBootSectorFile,
                                                          choice.layout.type, settings.u32SectorSize);
        if (!qsRefusal.isEmpty()) {
            log.notice(qsRefusal);
            return FR_INVALID_PARAMETER;
        }
    }
    if (rLayout == FR_OK)
        disk->deriveIdentifiers(choice.layout, items);
    if (blockdev_init(u64AttemptCapacity, settings.u32SectorSize) == 0)
        return FR_INT_ERR;
    device.sector_size = settings.u32SectorSize;
    device.sector_count = u64AttemptCapacity / settings.u32SectorSize;
    if (rLayout == FR_OK && log.progress && disk->outputIsDevice())
        disk->startProgress(writeEstimate(items, choice.layout));
    FRESULT r = rLayout;
    FatBootRecord boot{};
    boot.hidden_given = settings.bHiddenSectorsGiven ? 1 : 0;
    boot.hidden_sectors = settings.u64HiddenSectors;
    if (!settings.baBootSector.isEmpty()) {
        boot.boot_code = reinterpret_cast<const uint8_t *>(settings.baBootSector.constData());
        boot.boot_code_bytes = static_cast<uint32_t>(settings.baBootSector.size());
    }
    if (r == FR_OK)
        r = fat_format_boot(&device, &choice.layout, &boot, g_formatWork, sizeof g_formatWork);
    if (r != FR_OK) {
        bSpaceMayHelp = r == FR_MKFS_ABORTED;
        return r;
    }
    copier->startAttempt();
    u64VolumeBytes = 0;
    r = fat_mount(&volume, "/", 1);
    FatVolumeInfo info{};
    if (r == FR_OK)
        r = fat_volume_info("/", &info);
    if (r == FR_OK) {
        builtVolume = info;
        u64VolumeBytes = (info.volume_start + info.total_sectors) * info.sector_size;
        r = copier->setLabel();
    }
    if (r == FR_OK)
        copier->startReadAhead(items);
    int i32Item = 0;
    for (; r == FR_OK && i32Item < items.size(); ++i32Item)
        r = copier->copyItem(items, i32Item, static_cast<int>(100LL * (i32Item + 1) / items.size()));
    copier->stopReadAhead();
    bSpaceMayHelp = copier->spaceMayHelp();
    // A directory entry or directory that found no room: a larger volume
    // helps when the clusters ran out, not when a directory is full (the
    // fixed root of FAT12/16, or any directory at its 65,536 entries).
    if (r == FR_DENIED || r == FR_VOLUME_FULL || r == FR_DIRECTORY_FULL || r == FR_ROOT_FULL) {
        // A write that found no free cluster has said so already.
        bSpaceMayHelp = bSpaceMayHelp || r == FR_VOLUME_FULL;
        // The item that failed, or the label before any item, which goes into the root.
        const QString qsPath = i32Item > 0 ? items.imagePath(items.recordAt(i32Item - 1)) : QString();
        const QString qsFolder = qsPath.left(qMax(0, qsPath.lastIndexOf(QLatin1Char('/'))));
        qsDeniedFolder = qsFolder.isEmpty() ? QStringLiteral("/") : qsFolder;
        if (bSpaceMayHelp)
            lastDenial = DeniedVolumeFull;
        else
            lastDenial = r == FR_ROOT_FULL ? DeniedRootFull : DeniedDirectoryFull;
        // Whatever ran out, the attempt reports it as denied.
        r = FR_DENIED;
    }
    // The volume holds the items; it must also keep the room asked for.
    if (r == FR_OK && settings.reserves()) {
        uint32_t u32Free = 0;
        r = fat_free_clusters("/", &u32Free);
        if (r == FR_OK)
            r = sizer->checkReserve(choice.layout, u32Free);
        if (r == FR_VOLUME_FULL || r == FR_ROOT_FULL) {
            // More clusters come with a larger volume, root entries do not.
            bSpaceMayHelp = r == FR_VOLUME_FULL;
            lastDenial = bSpaceMayHelp ? DeniedVolumeFull : DeniedRootFull;
            u32ReservedRootEntries = bSpaceMayHelp ? 0 : sizer->reserveNeeds(choice.layout).u32RootEntries;
            qsDeniedFolder = QStringLiteral("/");
            r = FR_DENIED;
        }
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
