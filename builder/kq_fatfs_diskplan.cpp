// The table of a disk of several partitions: each partition is placed once
// those before it hold what they hold (a volume's size is known only once it
// is built), and the table that describes them all is written last.
#include "kq_fatfs_disk.h"

#include <algorithm>

#include "blockdev.h"
#include "disklabel.h"
#include "kq_partitions.h"

namespace {

uint8_t g_planWork[DISK_WORK_BYTES];

QString mib(quint64 u64Bytes)
{
    return QString::number((u64Bytes + 1048575) / 1048576);
}

}  // namespace

KQ_DiskOutput::KQ_DiskOutput(KQ_BuildSettings &settings, KQ_BuildLog &log, FatDevice &device)
    : settings(settings), log(log), device(device)
{
}

bool KQ_DiskOutput::startPartitions(const QVector<KQ_PartitionOptions> &asked, quint64 u64DiskBytes)
{
    plan.reset(new DiskPlan{});
    DiskPlan &p = *plan;
    // An image partition's identifiers come from it too, also when no
    // volume is built before it.
    takeBuildTime();
    const bool bMbr = settings.partitionTable == KQ_BuildSettings::TableMbr;
    p.table = bMbr ? DISK_TABLE_MBR : DISK_TABLE_GPT;
    p.sector_size = settings.u32SectorSize;
    // Partitions keep the 1 MiB boundaries disks have had since 4 KiB sectors
    // came, and a larger alignment where one is asked for: a boundary of
    // the disk is then one of every volume on it.
    p.align_bytes = qMax<quint64>(settings.u32AlignBytes, DISK_DEFAULT_ALIGN_BYTES);
    p.device_sectors = bDeviceOutput ? qMax<quint64>(1, u64DeviceBytes / settings.u32SectorSize)
                                     : u64DiskBytes / settings.u32SectorSize;
    if (baBootCode.size() == static_cast<int>(DISK_MBR_BOOT_CODE_BYTES))
        std::copy(baBootCode.begin(), baBootCode.end(), p.boot_code);
    const int i32Count = asked.size();
    if (i32Count > static_cast<int>(bMbr ? DISK_MBR_PARTITIONS : DISK_MAX_PARTITIONS)) {
        log.notice(bMbr ? tr("ERROR: An MBR holds at most %1 partitions (extended partitions are not made), and %2 "
                             "are given: use \"%3 gpt\", which holds up to %4.")
                              .arg(DISK_MBR_PARTITIONS)
                              .arg(i32Count)
                              .arg(QStringLiteral("--partition-table"))
                              .arg(DISK_MAX_PARTITIONS)
                        : tr("ERROR: A GPT holds at most %1 partitions, and %2 are given.")
                              .arg(DISK_MAX_PARTITIONS)
                              .arg(i32Count));
        return false;
    }
    p.count = static_cast<uint32_t>(i32Count);
    qvVolumeTypes.fill(0, i32Count);
    qvDigests.fill(QByteArray(), i32Count);
    qvTypedByVolume.fill(false, i32Count);
    qvEsp.fill(false, i32Count);
    int i32Active = -1;
    for (int i = 0; i < i32Count; ++i) {
        const KQ_PartitionOptions &wanted = asked.at(i);
        DiskPartition &part = p.partitions[i];
        // Until its contents are known a partition is given the least it
        // takes, so that the checks below see every partition.
        part.size_sectors = 1;
        part.fill = wanted.bFill;
        qvTypedByVolume[i] = wanted.type.bTypedByVolume;
        qvEsp[i] = wanted.type.bEsp;
        if (bMbr && wanted.type.u8Mbr == 0) {
            log.notice(tr("ERROR: Partition %1 (\"%2\") has a GPT type, and an MBR disk takes a type by name "
                          "or in hex (0x83).")
                           .arg(i + 1)
                           .arg(wanted.qsText));
            return false;
        }
        if (!bMbr && wanted.type.baGuid.size() != 16) {
            log.notice(tr("ERROR: Partition %1 (\"%2\") has an MBR type, and a GPT disk takes a type by name or "
                          "as a GUID.")
                           .arg(i + 1)
                           .arg(wanted.qsText));
            return false;
        }
        if (!bMbr)
            std::copy(wanted.type.baGuid.begin(), wanted.type.baGuid.end(), part.type_guid);
        part.mbr_type = wanted.type.u8Mbr;
        part.legacy_boot = wanted.bLegacyBoot;
        if (wanted.bLegacyBoot && bMbr && i32Active >= 0) {
            log.notice(tr("ERROR: Partitions %1 and %2 are both marked \"%3\": an MBR marks one partition active "
                          "for legacy BIOS boot.")
                           .arg(i32Active + 1)
                           .arg(i + 1)
                           .arg(QStringLiteral("legacy-boot")));
            return false;
        }
        if (wanted.bLegacyBoot)
            i32Active = i;
        if (wanted.baGuid.size() == 16)
            std::copy(wanted.baGuid.begin(), wanted.baGuid.end(), part.unique_guid);
        // A volume label (at most 11 characters) always fits the name's 36
        // units; a name given was checked against them.
        const QString qsName = wanted.bNameGiven ? wanted.qsName
                               : wanted.type.bEsp && wanted.built() ? QStringLiteral("EFI System Partition")
                                                                : wanted.qsLabel;
        for (int u = 0; u < qsName.size() && u < static_cast<int>(DISK_GPT_NAME_UNITS); ++u)
            part.name[u] = qsName.at(u).unicode();
        if (wanted.bFill && i + 1 != i32Count) {
            log.notice(tr("ERROR: Partition %1 has \"%2\", which only the last partition can have: it runs to "
                          "the end of the disk.")
                           .arg(i + 1)
                           .arg(QStringLiteral("size=fill")));
            return false;
        }
        if (wanted.bFill && p.device_sectors == 0) {
            log.notice(tr("ERROR: Partition %1 has \"%2\", and the end of the disk is not known: give the disk's "
                          "size (\"%3 8G\") or write to a device.")
                           .arg(i + 1)
                           .arg(QStringLiteral("size=fill"), QStringLiteral("--size")));
            return false;
        }
    }
    const int i32Result = disk_plan_partitions(&p);
    if (i32Result == DISK_OK)
        return true;
    switch (i32Result) {
    case DISK_DEVICE_TOO_SMALL:
        log.notice(tr("ERROR: The disk (%1 bytes) has no room for %2 partitions on %3 MiB boundaries with their "
                      "table. Nothing was written.")
                       .arg(p.device_sectors * p.sector_size)
                       .arg(i32Count)
                       .arg(mib(p.align_bytes)));
        break;
    case DISK_TOO_LARGE:
        log.notice(tr("ERROR: The disk would be larger than 2^63 bytes."));
        break;
    default:
        log.notice(tr("ERROR: The partitions cannot be placed on the disk (%1).").arg(i32Result));
        break;
    }
    return false;
}

bool KQ_DiskOutput::placePartition(int i, quint64 *pu64First, quint64 *pu64Room)
{
    DiskPlan &p = *plan;
    // The partitions before it hold what they hold; this one is asked to
    // fill the disk, which gives it all the room there is (or its least on
    // a disk that grows with its partitions).
    const uint32_t u32Count = p.count;
    DiskPartition &part = p.partitions[i];
    const DiskPartition asked = part;
    p.count = static_cast<uint32_t>(i + 1);
    part.size_sectors = 1;
    part.fill = true;
    const int i32Result = disk_plan_partitions(&p);
    const quint64 u64First = part.first_sector;
    const quint64 u64Filled = part.sectors;
    part = asked;
    p.count = u32Count;
    if (i32Result == DISK_OK) {
        // On an MBR disk that grows, the table's 32-bit sector numbers are
        // its end.
        const quint64 u64Align = p.align_bytes / p.sector_size;
        const quint64 u64MbrEnd = 0x100000000ULL / u64Align * u64Align;
        *pu64First = u64First;
        *pu64Room = p.device_sectors != 0            ? u64Filled
                    : p.table == DISK_TABLE_MBR ? u64MbrEnd - u64First
                                                      : 0;
        return true;
    }
    if (i32Result == DISK_BEYOND_MBR)
        log.notice(tr("ERROR: Partition %1 would start where the sector numbers of an MBR end (2^32 sectors): "
                      "use \"%2 gpt\".")
                       .arg(i + 1)
                       .arg(QStringLiteral("--partition-table")));
    else if (i32Result == DISK_DEVICE_TOO_SMALL)
        log.notice(tr("ERROR: The disk (%1 bytes) has no room left for partition %2.")
                       .arg(p.device_sectors * p.sector_size)
                       .arg(i + 1));
    else
        log.notice(tr("ERROR: The partitions cannot be placed on the disk (%1).").arg(i32Result));
    return false;
}

void KQ_DiskOutput::setPartitionContents(int i, quint64 u64Sectors, uint8_t u8FatType, const QByteArray &baDigest)
{
    plan->partitions[i].size_sectors = u64Sectors;
    qvVolumeTypes[i] = u8FatType;
    qvDigests[i] = baDigest;
}

FRESULT KQ_DiskOutput::writePartitions()
{
    DiskPlan &p = *plan;
    const int i32Result = disk_plan_partitions(&p);
    if (i32Result != DISK_OK) {
        if (i32Result == DISK_BEYOND_MBR)
            log.notice(tr("ERROR: The partitions end beyond 2^32 sectors, where the sector numbers of an MBR end: "
                          "use \"%1 gpt\" or smaller partitions.")
                           .arg(QStringLiteral("--partition-table")));
        else if (i32Result == DISK_DEVICE_TOO_SMALL)
            log.notice(tr("ERROR: The disk (%1 bytes) is too small for its partitions.")
                           .arg(p.device_sectors * p.sector_size));
        else
            log.notice(tr("ERROR: The partitions cannot be placed on the disk (%1).").arg(i32Result));
        return FR_INVALID_PARAMETER;
    }
    for (uint32_t i = 0; i < p.count; ++i) {
        DiskPartition &part = p.partitions[i];
        // A volume built here on an MBR disk is typed by its file system
        // and by where it ends (LBA types past the CHS limit).
        if (p.table == DISK_TABLE_MBR && qvTypedByVolume.at(static_cast<int>(i)) && qvVolumeTypes.at(static_cast<int>(i)) != 0)
            part.mbr_type = disk_mbr_volume_type(volumeKind(qvVolumeTypes.at(static_cast<int>(i))), qvEsp.at(static_cast<int>(i)),
                                                 part.first_sector + part.sectors);
    }
    deriveDiskIdentifiers();
    const int i32Error = blockdev_extend_output(p.disk_sectors * p.sector_size);
    if (i32Error != 0) {
        qsOutputFailure = outputFailure(i32Error);
        return FR_DISK_ERR;
    }
    return disk_write_plan(p, g_planWork, writeDiskSectors, nullptr) == BLOCKDEV_OK ? FR_OK : FR_DISK_ERR;
}

quint64 KQ_DiskOutput::partitionFirst(int i) const
{
    return plan->partitions[i].first_sector;
}

quint64 KQ_DiskOutput::partitionSectors(int i) const
{
    return plan->partitions[i].sectors;
}
