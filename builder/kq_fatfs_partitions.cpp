// A disk of several partitions: each built volume is made in turn, by the
// same attempts as a volume of its own, in the window of the output where
// its partition starts; an image file's bytes are copied as they are; the
// table that describes them all comes last, once every size is known.
#include "kq_fatfs.h"

#include <cstring>

#include "blockdev.h"
#include "kq_fatfs_copy.h"
#include "kq_fatfs_disk.h"

namespace {

// An image's bytes on their way to the disk where the disk layer cannot take
// them from the file itself.
constexpr quint64 IMAGE_PIECE_BYTES = BLOCKDEV_TRANSFER_BYTES;
// The least alignment of a disk's partitions (DISK_DEFAULT_ALIGN_BYTES).
constexpr quint64 DISK_ALIGN_BYTES = 1048576;

QString mibText(quint64 u64Bytes)
{
    return QString::number((u64Bytes + 1048575) / 1048576);
}

}  // namespace

void kq_fatfs::setPartitions(const QVector<KQ_PartitionOptions> &asked)
{
    partitions = asked;
}

void kq_fatfs::setDiskSize(quint64 u64Bytes)
{
    u64DiskBytes = u64Bytes;
}

void kq_fatfs::setMbrBootCode(const QByteArray &baCode)
{
    disk->setBootCode(baCode);
}

bool kq_fatfs::checkPartitions()
{
    log.qslNotices.clear();
    if (!disk->checked())
        disk->checkOutput();
    if (disk->refused())
        return false;
    // Its refusal is the caller's error line, not a progress line too.
    log.hold();
    const bool bPlaced = disk->startPartitions(partitions, u64DiskBytes);
    log.drop();
    if (!bPlaced)
        log.qsLastError = log.qslNotices.value(0);
    log.qslNotices.clear();
    return bPlaced;
}

void kq_fatfs::selectPartition(int i)
{
    if (i32Selected < 0)
        ownSettings = settings;
    i32Selected = i;
    settings = ownSettings;
    if (i < 0)
        return;
    const KQ_PartitionOptions &wanted = partitions.at(i);
    settings.fatType = wanted.fatType;
    settings.qsVolumeName = wanted.qsLabel;
    settings.u64ReserveBytes = wanted.u64ReserveBytes;
    settings.u32ReservePercent = wanted.u32ReservePercent;
    settings.u32ReserveFiles = wanted.u32ReserveFiles;
    settings.bVolumeIdGiven = wanted.bVolumeIdGiven;
    settings.u32VolumeId = wanted.u32VolumeId;
    settings.bEsp = wanted.type.bEsp;
    settings.baPartitionGuid = wanted.baGuid;
    settings.i32Partition = i;
}

FRESULT kq_fatfs::generateDisk(std::vector<KQ_Items> &items)
{
    disk->clearFailure();
    log.qslNotices.clear();
    i32FailedPartition = -1;
    if (!disk->checked())
        disk->checkOutput();
    if (disk->refused()) {
        log.notice(log.qsLastError);
        return FR_INVALID_PARAMETER;
    }
    if (!disk->startPartitions(partitions, u64DiskBytes))
        return FR_INVALID_PARAMETER;
    kq_forgetZeroRuns();
    // Each volume's generate starts its lines afresh; the disk's are all of
    // them.
    QStringList qslNotices;
    QStringList qslHeld;  // what each partition holds, for its line
    FRESULT r = FR_OK;
    for (int i = 0; r == FR_OK && i < partitions.size(); ++i) {
        i32FailedPartition = i;
        const KQ_PartitionOptions &wanted = partitions.at(i);
        quint64 u64First = 0;
        quint64 u64Room = 0;
        if (!disk->placePartition(i, &u64First, &u64Room)) {
            qslNotices += log.qslNotices;
            log.qslNotices.clear();
            r = FR_INVALID_PARAMETER;
            break;
        }
        if (!wanted.built()) {
            quint64 u64Sectors = 0;
            r = copyImagePartition(i, u64First, u64Room, &u64Sectors);
            qslHeld << tr("the image %1").arg(wanted.qsImage);
            qslNotices += log.qslNotices;
            log.qslNotices.clear();
            continue;
        }
        selectPartition(i);
        settings.u64PartitionFirst = u64First;
        settings.u64PartitionRoom = u64Room;
        const quint64 u64Capacity = wanted.bFill ? u64Room * settings.u32SectorSize : wanted.u64Size;
        r = generate(items[static_cast<size_t>(i)], u64Capacity, wanted.u32SectorsPerCluster);
        qslNotices += log.qslNotices;
        log.qslNotices.clear();
        // A failure leaves the partition's settings in place for its report.
        if (r != FR_OK)
            break;
        disk->setPartitionContents(i, u64VolumeBytes / settings.u32SectorSize, builtVolume.type, disk->identity());
        qslHeld << tr("a volume of %1").arg(builtVolume.type == FS_EXFAT   ? QStringLiteral("exFAT")
                                            : builtVolume.type == FS_FAT12 ? QStringLiteral("FAT12")
                                            : builtVolume.type == FS_FAT16 ? QStringLiteral("FAT16")
                                                                           : QStringLiteral("FAT32"));
        kq_keepZeroRuns();
        selectPartition(-1);
    }
    if (r == FR_OK) {
        i32FailedPartition = -1;
        r = disk->writePartitions();
        if (disk->outputRefused())
            r = FR_DISK_ERR;
    }
    if (r == FR_OK) {
        const quint64 u64Sector = settings.u32SectorSize;
        for (int i = 0; i < partitions.size(); ++i)
            log.line(tr("Partition %1: %2, %3 MiB from %4 MiB on.")
                         .arg(i + 1)
                         .arg(qslHeld.value(i))
                         .arg(mibText(disk->partitionSectors(i) * u64Sector))
                         .arg(disk->partitionFirst(i) * u64Sector / 1048576));
    }
    qslNotices += log.qslNotices;
    log.qslNotices = qslNotices;
    return r;
}

FRESULT kq_fatfs::copyImagePartition(int i, quint64 u64First, quint64 u64Room, quint64 *pu64Sectors)
{
    const KQ_PartitionOptions &wanted = partitions.at(i);
    const quint64 u64Sector = settings.u32SectorSize;
    KQ_SourceOpener opener;
    QString qsError;
    const kq_source_file image = opener.open(wanted.qsImage, &qsError);
    if (image == KQ_SOURCE_NONE) {
        log.notice(tr("ERROR: The image \"%1\" of partition %2 cannot be opened: %3").arg(wanted.qsImage).arg(i + 1).arg(qsError));
        return FR_NO_FILE;
    }
    struct Closer {
        kq_source_file file;
        ~Closer() { kq_source_close(file); }
    } closer{image};
    KQ_SourceStatus status;
    if (!kq_source_examine(image, false, &status) || status.kind != KQ_SourceKind::File || status.i64Size <= 0) {
        log.notice(tr("ERROR: \"%1\" (partition %2, \"%3\") is no image file: a partition takes the bytes of a "
                      "file that holds some.")
                       .arg(wanted.qsImage)
                       .arg(i + 1)
                       .arg(QStringLiteral("image=")));
        return FR_NO_FILE;
    }
    const quint64 u64Bytes = static_cast<quint64>(status.i64Size);
    if (wanted.u64Size != 0 && wanted.u64Size < u64Bytes) {
        log.notice(tr("ERROR: Partition %1 has \"size=%2\", and its image \"%3\" holds %4 bytes.")
                       .arg(i + 1)
                       .arg(wanted.u64Size)
                       .arg(wanted.qsImage)
                       .arg(u64Bytes));
        return FR_INVALID_PARAMETER;
    }
    const quint64 u64Held = (u64Bytes + u64Sector - 1) / u64Sector;
    quint64 u64Sectors = qMax(u64Held, (wanted.u64Size + u64Sector - 1) / u64Sector);
    if (wanted.bFill)
        u64Sectors = qMax(u64Sectors, u64Room);
    if (u64Room != 0 && u64Sectors > u64Room) {
        log.notice(tr("ERROR: Partition %1 needs %2 MiB for its image, and the disk has %3 MiB left from the "
                      "partition's start at %4 MiB.")
                       .arg(i + 1)
                       .arg(mibText(u64Sectors * u64Sector), mibText(u64Room * u64Sector),
                            mibText(u64First * u64Sector)));
        return FR_INVALID_PARAMETER;
    }
    QByteArray baDigest;
    if (!disk->imageIdentity(i, u64First, image, u64Bytes, &baDigest)) {
        log.notice(tr("ERROR: Failed to read data from file %1").arg(wanted.qsImage));
        return FR_DISK_ERR;
    }
    if (blockdev_init(u64Sectors * u64Sector, settings.u32SectorSize) == 0)
        return FR_INT_ERR;
    // Whole sectors go by range where the disk layer reads the file itself
    // (its holes left unwritten, its blocks shared where the output can);
    // elsewhere, and for the last sector the file fills in part, the bytes
    // are read and written.
    const quint64 u64Whole = u64Bytes / u64Sector;
    int i32Result = BLOCKDEV_OK;
    quint64 u64Done = 0;
    if (kq_source_ranges_known()) {
        while (i32Result == BLOCKDEV_OK && u64Done < u64Whole) {
            qint64 i64Start = 0;
            qint64 i64End = 0;
            kq_source_next_data(image, static_cast<qint64>(u64Done * u64Sector), static_cast<qint64>(u64Bytes),
                                &i64Start, &i64End);
            const quint64 u64DataFrom = qMin<quint64>(static_cast<quint64>(i64Start) / u64Sector, u64Whole);
            if (u64DataFrom > u64Done) {
                i32Result = blockdev_copy_part(u64First, -1, 0, u64Done, u64DataFrom - u64Done);
                u64Done = u64DataFrom;
                continue;
            }
            const quint64 u64DataTo = qBound<quint64>(u64Done + 1, (static_cast<quint64>(i64End) + u64Sector - 1) / u64Sector, u64Whole);
            i32Result = blockdev_copy_part(u64First, image, u64Done * u64Sector, u64Done, u64DataTo - u64Done);
            u64Done = u64DataTo;
        }
    }
    QByteArray baPiece(static_cast<int>(IMAGE_PIECE_BYTES), '\0');
    while (i32Result == BLOCKDEV_OK && u64Done < u64Held) {
        const quint64 u64Count = qMin<quint64>(IMAGE_PIECE_BYTES / u64Sector, u64Held - u64Done);
        const quint64 u64From = u64Done * u64Sector;
        const quint64 u64Read = qMin(u64Count * u64Sector, u64Bytes - u64From);
        std::memset(baPiece.data(), 0, static_cast<size_t>(u64Count * u64Sector));
        if (!kq_source_read_at(image, baPiece.data(), static_cast<qint64>(u64Read), static_cast<qint64>(u64From))) {
            i32Result = BLOCKDEV_SOURCE_ERROR;
            break;
        }
        i32Result = blockdev_write_part(u64First, baPiece.constData(), u64Done, static_cast<uint32_t>(u64Count));
        u64Done += u64Count;
    }
    // The rest of the partition, to its aligned end, reads as zeros, on a
    // device too; a partition that fills the disk is zeroed to the aligned
    // end of the image alone, as writing the rest of a large card would
    // take as long as the card is large.
    const quint64 u64Align = qMax<quint64>(settings.u32AlignBytes, DISK_ALIGN_BYTES) / u64Sector;
    const quint64 u64Zeroed = wanted.bFill ? u64Held : u64Sectors;
    const quint64 u64End = (u64Zeroed + u64Align - 1) / u64Align * u64Align;
    if (i32Result == BLOCKDEV_OK && u64End > u64Held)
        i32Result = blockdev_copy_part(u64First, -1, 0, u64Held, u64End - u64Held);
    if (i32Result == BLOCKDEV_SOURCE_ERROR) {
        log.notice(tr("ERROR: Failed to read data from file %1").arg(wanted.qsImage));
        return FR_DISK_ERR;
    }
    if (i32Result != BLOCKDEV_OK || disk->outputRefused())
        return FR_DISK_ERR;
    disk->setPartitionContents(i, u64Sectors, 0, baDigest);
    *pu64Sectors = u64Sectors;
    return FR_OK;
}
