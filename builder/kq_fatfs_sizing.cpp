// Choosing the capacity. A given capacity gets one build attempt. Automatic
// capacity walks a fixed sequence of sizes, from an estimate upwards in
// 4 KiB steps (1 MiB steps above 32 MiB) up to the largest volume of the
// type (FAT: 2^32 sectors; exFAT: its most clusters of 32 MiB), and the image
// is the first size whose build succeeds. What the tree needs (data and directory
// clusters at the real cluster size) and what each size offers (the layout
// formatting would choose) are known before anything is built, so the sizes
// that cannot hold the tree are passed over without a build: the image is
// the same, and a build is mostly made once.
#include "kq_fatfs_sizing.h"

#include "kq_fatnames.h"

namespace {

constexpr quint64 KIB = 1024;
constexpr quint64 MIB = 1024 * KIB;
constexpr quint64 AUTO_FINE_LIMIT = 32 * MIB;  // above this, grow in whole MiB
constexpr quint64 AUTO_STEP = 4096;
constexpr quint64 ESTIMATE_BYTES_PER_ITEM = 96;
constexpr quint64 ESTIMATE_BASE = 32 * KIB;
constexpr quint32 DOT_ENTRIES = 2;
constexpr int CLUSTER_SHIFTS = 17;                    // 1 to 65536 sectors
constexpr quint64 SMALLEST_PROBE = 32 * KIB;
// Sectors: a forced FAT32 or FAT16 volume of at most the first count is
// raised to the second.
constexpr quint64 FAT32_RAISE_BELOW = 65536;
constexpr quint64 FAT32_RAISED = 131072;
constexpr quint64 FAT16_RAISE_BELOW = 4096;
constexpr quint64 FAT16_RAISED = 8192;

quint64 roundUp(quint64 u64Value, quint64 u64Unit)
{
    return (u64Value + u64Unit - 1) / u64Unit * u64Unit;
}

// A byte count the way --size takes it: in G, M or K where it is a whole
// number of them.
QString sizeText(quint64 u64Bytes)
{
    static const struct {
        quint64 u64Unit;
        char cSuffix;
    } units[] = {{1024 * MIB, 'G'}, {MIB, 'M'}, {KIB, 'K'}};
    for (const auto &unit : units) {
        if (u64Bytes >= unit.u64Unit && u64Bytes % unit.u64Unit == 0)
            return QString::number(u64Bytes / unit.u64Unit) + QLatin1Char(unit.cSuffix);
    }
    return QString::number(u64Bytes);
}

// A bound for the user to pick a size by, in the unit that keeps it short:
// rounded up when it is a smallest size, down when it is a largest.
QString boundText(quint64 u64Bytes, bool bRoundUp)
{
    const quint64 u64Unit = u64Bytes >= 16 * 1024 * MIB ? 1024 * MIB : u64Bytes >= 16 * MIB ? MIB : KIB;
    return sizeText(bRoundUp ? roundUp(u64Bytes, u64Unit) : u64Bytes / u64Unit * u64Unit);
}

// The cluster size as a message names it; sectors other than the usual
// 512 bytes are named too.
QString clusterText(quint32 u32SectorsPerCluster, quint32 u32SectorSize)
{
    const QString qsSectors = u32SectorSize == MIN_SECTOR_SIZE
                                  ? QString()
                                  : QStringLiteral(" of %1-byte sectors").arg(u32SectorSize);
    if (u32SectorsPerCluster == 0)
        return QStringLiteral("clusters of the size formatting chooses") + qsSectors;
    return (u32SectorsPerCluster == 1 ? QStringLiteral("1-sector clusters")
                                      : QStringLiteral("%1-sector clusters").arg(u32SectorsPerCluster)) +
           qsSectors;
}

// Directory entries one name takes in its directory: the short entry and
// the long-name entries the engine gives it under the current settings, or
// on exFAT its entry set.
quint32 entriesForName(const QString &qsName, bool bExfat)
{
    if (bExfat)
        return exfat_name_entries(reinterpret_cast<const uint16_t *>(qsName.utf16()),
                                  static_cast<uint32_t>(qsName.size()));
    QByteArray name;
    if (kq_toEngineText(qsName, &name) >= 0)
        return 1;  // refused when it is copied; the short entry is a safe floor
    const uint32_t u32Entries = fat_name_entries(name.constData());
    return u32Entries == 0 ? 1 : u32Entries;
}

// The request that lays out a volume of the given type: the automatic type
// asks for FAT12/16 (the caller falls back to FAT32), FAT12 and FAT16 force
// theirs, FAT32 and exFAT ask for theirs alone.
FatFormatRequest formatRequest(KQ_FatType type, quint64 u64Capacity, quint32 u32SectorsPerCluster,
                               uint32_t u32EraseBlock, quint32 u32SectorSize)
{
    FatFormatRequest request = {FORMAT_FAT | FORMAT_NO_PARTITION, 0, u32SectorsPerCluster * u32SectorSize,
                                u64Capacity / u32SectorSize, u64Capacity, u32EraseBlock, u32SectorSize};
    switch (type) {
    case KQ_FatType::Fat32:
        request.options = FORMAT_FAT32 | FORMAT_NO_PARTITION;
        break;
    case KQ_FatType::ExFat:
        request.options = FORMAT_EXFAT | FORMAT_NO_PARTITION;
        break;
    case KQ_FatType::Fat16:
        request.forced_type = FS_FAT16;
        break;
    case KQ_FatType::Fat12:
        request.forced_type = FS_FAT12;
        break;
    case KQ_FatType::Auto:
        break;
    }
    return request;
}

// Automatic sizing passes over the sizes that cannot hold the items; the
// tests' build can have it build every size instead.
bool g_bSkipHopeless = true;

}  // namespace

quint64 KQ_Sizer::Needs::clusters(quint32 u32ClusterBytes, bool bRootInClusters) const
{
    quint64 u64Clusters = 0;
    for (const quint64 u64Bytes : qvFileBytes)
        u64Clusters += (u64Bytes + u32ClusterBytes - 1) / u32ClusterBytes;
    for (const quint32 u32Entries : qvDirEntries)
        u64Clusters += directoryClusters(u32Entries, u32ClusterBytes);
    if (bRootInClusters)
        u64Clusters += directoryClusters(u32RootEntries, u32ClusterBytes) - 1;
    return u64Clusters;
}

quint64 KQ_Sizer::Needs::directoryClusters(quint32 u32Entries, quint32 u32ClusterBytes)
{
    const quint64 u64Bytes = static_cast<quint64>(u32Entries) * DIR_ENTRY_SIZE;
    return qMax<quint64>(1, (u64Bytes + u32ClusterBytes - 1) / u32ClusterBytes);
}

#ifdef KQ_BUILDER_TEST_HOOKS
void KQ_Sizer::setSkipHopeless(bool bSkip)
{
    g_bSkipHopeless = bSkip;
}
#endif

bool KQ_Sizer::clusterSizeFits(quint32 u32SectorsPerCluster) const
{
    // 0 lets formatting choose; beyond 128 sectors (exFAT: 32 MiB) the byte
    // count would also wrap to that 0.
    const bool bExfat = settings.exfat();
    const quint32 u32MaxExfatSectors = EXFAT_MAX_CLUSTER_BYTES / settings.u32SectorSize;
    if (u32SectorsPerCluster <= (bExfat ? u32MaxExfatSectors : FAT_MAX_CLUSTER_SECTORS) &&
        (u32SectorsPerCluster & (u32SectorsPerCluster - 1)) == 0)
        return true;
    if (bExfat)
        log.notice(tr("ERROR: Invalid number of sectors per cluster %1: exFAT clusters are a power of two from 1 "
                      "to %2 sectors of %3 bytes (32 MiB).")
                       .arg(u32SectorsPerCluster)
                       .arg(u32MaxExfatSectors)
                       .arg(settings.u32SectorSize));
    else
        log.notice(tr("ERROR: Invalid number of sectors per cluster %1: clusters are 1, 2, 4, 8, 16, 32, 64 or "
                      "128 sectors of %2 bytes.")
                       .arg(u32SectorsPerCluster)
                       .arg(settings.u32SectorSize));
    return false;
}

quint64 KQ_Sizer::givenCapacity(quint64 u64Capacity, quint32 u32SectorsPerCluster) const
{
    // A size between whole sectors takes the next one (messages name the
    // size as given).
    const quint64 u64Whole =
        u64Capacity > largestVolume() ? u64Capacity : roundUp(u64Capacity, settings.u32SectorSize);
    FormatChoice choice;
    quint64 u64Used = u64Whole;
    if (chooseFormat(&u64Used, u32SectorsPerCluster, &choice) == FR_OK && u64Used != u64Whole)
        log.notice(raisedCapacityWarning(u64Capacity, u64Used, u32SectorsPerCluster));
    return u64Whole;
}

FRESULT KQ_Sizer::automaticStart(const Needs &needs, int i32Items, quint32 u32SectorsPerCluster,
                                 quint64 *pu64Start, bool *pbOnlyOne) const
{
    quint64 u64Start = estimateCapacity(needs, i32Items);
    *pu64Start = u64Start;
    *pbOnlyOne = false;
    if (!g_bSkipHopeless)
        return FR_OK;
    // When no size up to the limit can hold the items, the estimate still
    // gets its attempt (it may be above the limit and enough, or show why
    // the items do not fit), and no size after it is tried.
    const quint64 u64Hopeful = firstHopefulCapacity(needs, u64Start, u32SectorsPerCluster);
    const bool bOnlyOne = u64Hopeful == 0;
    if (!bOnlyOne)
        u64Start = u64Hopeful;
    *pu64Start = u64Start;
    *pbOnlyOne = bOnlyOne;
    if (!bOnlyOne)
        return FR_OK;
    // Sizes grow to the largest volume of the type: a tree that none of
    // them holds cannot be built at all (a FAT tree whose estimate still
    // fits gets that attempt, which shows what it lacks).
    if (settings.exfat()) {
        log.notice(tr("ERROR: The files need more room than the largest exFAT volume offers (%1: %2 clusters of "
                      "32 MiB).")
                       .arg(boundText(largestVolume(), false))
                       .arg(EXFAT_CLUSTER_LIMIT));
        return FR_TOO_BIG;
    }
    if (u64Start > largestVolume()) {
        log.notice(tr("ERROR: The files need more room than the largest FAT volume offers (%1: 2^32 sectors of "
                      "%2 bytes).")
                       .arg(boundText(largestVolume(), false))
                       .arg(settings.u32SectorSize));
        return FR_TOO_BIG;
    }
    // A forced FAT12/16 that no automatic size lays out for this tree
    // would end in the bare refusal of formatting.
    if (settings.fatType == KQ_FatType::Fat12 || settings.fatType == KQ_FatType::Fat16) {
        FormatChoice choice;
        quint64 u64Probe = u64Start;
        if (chooseFormat(&u64Probe, u32SectorsPerCluster, &choice) == FR_MKFS_ABORTED) {
            log.notice(forcedTypeRefusal(needs, u64Start, u32SectorsPerCluster));
            return FR_MKFS_ABORTED;
        }
    }
    return FR_OK;
}

KQ_Sizer::Needs KQ_Sizer::needs(KQ_Items &items) const
{
    Needs needs;
    const bool bExfat = settings.exfat();
    const quint32 u32DotEntries = bExfat ? 0 : DOT_ENTRIES;
    if (bExfat)
        needs.u32RootEntries = EXFAT_ROOT_RESERVED_ENTRIES;
    else if (!settings.qsVolumeName.isEmpty())
        needs.u32RootEntries = 1;
    // Every name in the image once, into its directory: a directory's record
    // comes before its children's.
    for (int i = 1; i < items.recordCount(); ++i) {
        KQ_Item &record = items.record(i);
        if (record.isDirectory())
            record.u32Entries = u32DotEntries;
        else
            needs.qvFileBytes.append(static_cast<quint64>(record.i64Size));
        const quint32 u32Entries = entriesForName(items.name(i), bExfat);
        if (record.i32Parent == KQ_Items::ROOT)
            needs.u32RootEntries += u32Entries;
        else
            items.record(record.i32Parent).u32Entries += u32Entries;
    }
    for (int i = 1; i < items.recordCount(); ++i) {
        if (items.record(i).isDirectory())
            needs.qvDirEntries.append(items.record(i).u32Entries);
    }
    return needs;
}

KQ_Sizer::ReserveNeeds KQ_Sizer::reserveNeeds(const Needs &needs, const FatLayout &layout) const
{
    ReserveNeeds reserve;
    if (!settings.reserves())
        return reserve;
    const quint64 u64ClusterBytes = static_cast<quint64>(layout.cluster) * layout.sector_size;
    quint64 u64Bytes = settings.u64ReserveBytes;
    if (settings.u32ReservePercent != 0) {
        quint64 u64FileBytes = 0;
        for (const quint64 u64File : needs.qvFileBytes)
            u64FileBytes += roundUp(u64File, u64ClusterBytes);
        u64Bytes += (u64FileBytes / 100 * settings.u32ReservePercent) +
                    ((u64FileBytes % 100) * settings.u32ReservePercent + 99) / 100;
    }
    reserve.u64Clusters = (u64Bytes + u64ClusterBytes - 1) / u64ClusterBytes;
    // Room for bytes is room for a file that holds them: its entry in the
    // root comes with it.
    const quint32 u32Files = qMax<quint32>(settings.u32ReserveFiles, u64Bytes != 0 ? 1 : 0);
    const bool bExfat = layout.type == FS_EXFAT;
    const quint32 u32Entries = u32Files * (bExfat ? EXFAT_RESERVED_FILE_ENTRIES : FAT_RESERVED_FILE_ENTRIES);
    if (layout.type == FS_FAT12 || layout.type == FS_FAT16) {
        reserve.u32RootEntries = u32Entries;
    } else if (u32Entries != 0) {
        const quint32 u32ClusterBytes = static_cast<quint32>(u64ClusterBytes);
        reserve.u64Clusters += Needs::directoryClusters(needs.u32RootEntries + u32Entries, u32ClusterBytes) -
                               Needs::directoryClusters(needs.u32RootEntries, u32ClusterBytes);
    }
    return reserve;
}

QString KQ_Sizer::reserveText() const
{
    QStringList qslParts;
    if (settings.u64ReserveBytes != 0)
        qslParts << sizeText(settings.u64ReserveBytes);
    if (settings.u32ReservePercent != 0)
        qslParts << QString::number(settings.u32ReservePercent) + QLatin1Char('%');
    if (settings.u32ReserveFiles != 0)
        qslParts << QStringLiteral("files=") + QString::number(settings.u32ReserveFiles);
    return qslParts.join(QLatin1Char(','));
}

FRESULT KQ_Sizer::checkReserve(const FatLayout &layout, quint32 u32FreeClusters) const
{
    const Needs &needs = reserveBase;
    const ReserveNeeds reserve = reserveNeeds(needs, layout);
    if (reserve.u32RootEntries != 0) {
        const quint32 u32RootCapacity = layout.root_size * (layout.sector_size / DIR_ENTRY_SIZE);
        const quint32 u32Left = u32RootCapacity > needs.u32RootEntries ? u32RootCapacity - needs.u32RootEntries : 0;
        if (u32Left < reserve.u32RootEntries) {
            log.notice(tr("ERROR: The root directory has room for %1 more entries once the files are in, and "
                          "\"--reserve %2\" asks for %3 (%4 for each file).")
                           .arg(u32Left)
                           .arg(reserveText())
                           .arg(reserve.u32RootEntries)
                           .arg(FAT_RESERVED_FILE_ENTRIES));
            return FR_ROOT_FULL;
        }
    }
    if (reserve.u64Clusters <= u32FreeClusters)
        return FR_OK;
    const quint64 u64ClusterBytes = static_cast<quint64>(layout.cluster) * layout.sector_size;
    log.notice(tr("ERROR: The volume has %1 bytes free once the files are in (%2 clusters of %3 bytes), and "
                  "\"--reserve %4\" asks for %5 bytes (%6 clusters): %7 bytes are missing.")
                   .arg(u64ClusterBytes * u32FreeClusters)
                   .arg(u32FreeClusters)
                   .arg(u64ClusterBytes)
                   .arg(reserveText())
                   .arg(u64ClusterBytes * reserve.u64Clusters)
                   .arg(reserve.u64Clusters)
                   .arg(u64ClusterBytes * (reserve.u64Clusters - u32FreeClusters)));
    return FR_VOLUME_FULL;
}

quint64 KQ_Sizer::nextCapacity(quint64 u64Capacity)
{
    u64Capacity += AUTO_STEP;
    return u64Capacity > AUTO_FINE_LIMIT ? roundUp(u64Capacity, MIB) : u64Capacity;
}

quint64 KQ_Sizer::estimateCapacity(const Needs &needs, int i32Items) const
{
    quint64 u64Bytes = roundUp(static_cast<quint64>(i32Items) * ESTIMATE_BYTES_PER_ITEM, 512) + ESTIMATE_BASE;
    quint64 u64FileBytes = 0;
    for (const quint64 u64File : needs.qvFileBytes)
        u64FileBytes += roundUp(u64File, 512);
    // The reserve's bytes are room the volume needs as much as the files'.
    u64Bytes += u64FileBytes + settings.u64ReserveBytes + u64FileBytes / 100 * settings.u32ReservePercent;
    u64Bytes = roundUp(roundUp(u64Bytes, KIB), 4 * KIB);
    if (u64Bytes > AUTO_FINE_LIMIT)
        u64Bytes = roundUp(u64Bytes, MIB);
    return u64Bytes;
}

quint64 KQ_Sizer::firstHopefulCapacity(const Needs &needs, quint64 u64Capacity,
                                       quint32 u32SectorsPerCluster) const
{
    // Clusters needed, by cluster size: with a chosen cluster size it may
    // differ from one capacity to the next.
    quint64 u64Needed[CLUSTER_SHIFTS] = {};
    bool bKnown[CLUSTER_SHIFTS] = {};
    do {
        FormatChoice choice;
        const FRESULT r = chooseFormat(&u64Capacity, u32SectorsPerCluster, &choice);
        // A refused layout is retried with more room, like any failed attempt;
        // any other refusal is the attempt's to report.
        if (r != FR_OK && r != FR_MKFS_ABORTED)
            return u64Capacity;
        if (r == FR_OK) {
            const FatLayout &layout = choice.layout;
            const bool bFat32 = layout.type == FS_FAT32;
            const bool bExfatLayout = layout.type == FS_EXFAT;
            // A fixed root that cannot take the root's entries ends the build
            // early, whatever the room; only a build can tell how early.
            if (!bFat32 && !bExfatLayout &&
                needs.u32RootEntries > layout.root_size * (settings.u32SectorSize / DIR_ENTRY_SIZE))
                return u64Capacity;
            int i32Shift = 0;
            while (i32Shift < CLUSTER_SHIFTS - 1 && (1u << i32Shift) < layout.cluster)
                ++i32Shift;
            // The reserve's clusters count as the items' (its files: as the
            // root's growth where the root is a chain).
            if (!bKnown[i32Shift]) {
                u64Needed[i32Shift] = needs.clusters(layout.cluster * settings.u32SectorSize, bFat32 || bExfatLayout) +
                                      reserveNeeds(needs, layout).u64Clusters;
                bKnown[i32Shift] = true;
            }
            // exFAT's root cluster is among the clusters formatting fills.
            const quint64 u64Free = layout.clusters - (bExfatLayout ? layout.system_clusters : bFat32 ? 1 : 0);
            if (u64Needed[i32Shift] <= u64Free)
                return u64Capacity;
        }
        u64Capacity = nextCapacity(u64Capacity);
    } while (u64Capacity <= largestVolume());
    return 0;
}

FRESULT KQ_Sizer::chooseFormat(quint64 *pu64Capacity, quint32 u32SectorsPerCluster, FormatChoice *pChoice) const
{
    FormatChoice &choice = *pChoice;
    // A forced type raises a size too small for its cluster counts (in
    // sectors: 32 MiB and 2 MiB with 512-byte sectors). FAT32 is raised to
    // the smallest volume that holds its smallest cluster count at this
    // cluster size, which is the same for every size raised.
    const quint64 u64Sector = settings.u32SectorSize;
    const uint32_t u32EraseBlock = device.erase_block;
    if (settings.fatType == KQ_FatType::Fat32 && *pu64Capacity <= FAT32_RAISE_BELOW * u64Sector) {
        if (raisedFat32.u32SectorsPerCluster != u32SectorsPerCluster || raisedFat32.u32EraseBlock != u32EraseBlock ||
            raisedFat32.u32SectorSize != settings.u32SectorSize) {
            raisedFat32 = RaisedFat32{u32SectorsPerCluster, u32EraseBlock, settings.u32SectorSize,
                                      smallestFat32(FAT32_RAISE_BELOW * u64Sector, u32SectorsPerCluster,
                                                    u32EraseBlock)};
        }
        // Nothing lays out (a cluster size FAT32 cannot have): formatting
        // says so at the old raise.
        *pu64Capacity = raisedFat32.u64Capacity != 0 ? raisedFat32.u64Capacity : FAT32_RAISED * u64Sector;
    } else if (settings.fatType == KQ_FatType::Fat16 && *pu64Capacity <= FAT16_RAISE_BELOW * u64Sector) {
        *pu64Capacity = FAT16_RAISED * u64Sector;
    }
    FatFormatRequest request =
        formatRequest(settings.fatType, *pu64Capacity, u32SectorsPerCluster, device.erase_block, settings.u32SectorSize);
    choice.u8Options = request.options;
    choice.u8Forced = request.forced_type;
    FRESULT r = fat_format_layout(&request, &choice.layout);
    // The automatic type takes FAT32 where FAT12/16 cannot lay out a volume
    // this large at the requested cluster size.
    if (r == FR_MKFS_ABORTED && choice.u8Options == (FORMAT_FAT | FORMAT_NO_PARTITION) &&
        choice.u8Forced == 0) {
        request.options = FORMAT_FAT32 | FORMAT_NO_PARTITION;
        if (fat_format_layout(&request, &choice.layout) == FR_OK) {
            choice.u8Options = request.options;
            r = FR_OK;
        }
    }
    return r;
}

bool KQ_Sizer::layoutFits(quint64 u64Capacity, quint32 u32SectorsPerCluster) const
{
    // As chooseFormat lays it out, without raising the capacity.
    FatFormatRequest request = formatRequest(settings.fatType, u64Capacity, u32SectorsPerCluster, 1, settings.u32SectorSize);
    FatLayout layout;
    if (fat_format_layout(&request, &layout) == FR_OK)
        return true;
    if (settings.fatType != KQ_FatType::Auto)
        return false;
    request.options = FORMAT_FAT32 | FORMAT_NO_PARTITION;
    return fat_format_layout(&request, &layout) == FR_OK;
}

quint64 KQ_Sizer::layoutBound(quint64 u64Capacity, quint32 u32SectorsPerCluster, bool *pbTooSmall) const
{
    // The capacities that can be laid out form one range; find a point in it,
    // then its ends, to the sector.
    quint64 u64Inside = 0;
    const quint64 u64Largest = largestVolume();
    for (quint64 u64Probe = SMALLEST_PROBE; u64Probe <= u64Largest && u64Inside == 0; u64Probe *= 2) {
        if (layoutFits(u64Probe, u32SectorsPerCluster))
            u64Inside = u64Probe;
    }
    if (u64Inside == 0)
        return 0;
    *pbTooSmall = u64Capacity < u64Inside;
    // Sectors on the fitting side of the boundary, and on the other.
    quint64 u64Fits = u64Inside / settings.u32SectorSize;
    quint64 u64Fails = qMin(u64Capacity / settings.u32SectorSize, u64Largest / settings.u32SectorSize + 1);
    while (u64Fits + 1 < u64Fails || u64Fails + 1 < u64Fits) {
        const quint64 u64Middle = (u64Fits + u64Fails) / 2;
        if (layoutFits(u64Middle * settings.u32SectorSize, u32SectorsPerCluster))
            u64Fits = u64Middle;
        else
            u64Fails = u64Middle;
    }
    return u64Fits * settings.u32SectorSize;
}

QString KQ_Sizer::capacityRefusal(quint64 u64Capacity, quint32 u32SectorsPerCluster) const
{
    const QString qsType = kq_fatTypeText(settings.fatType);
    const QString qsClusters = clusterText(u32SectorsPerCluster, settings.u32SectorSize);
    bool bTooSmall = false;
    const quint64 u64Bound = layoutBound(u64Capacity, u32SectorsPerCluster, &bTooSmall);
    if (u64Bound == 0)
        return tr("ERROR: No volume size can be laid out as %1 with %2.").arg(qsType, qsClusters);
    const quint64 u64Largest = largestVolume();
    if (bTooSmall)
        return tr("ERROR: The size %1 is too small for %2 with %3: the smallest is %4.")
            .arg(sizeText(u64Capacity), qsType, qsClusters, boundText(u64Bound, true));
    return tr("ERROR: The size %1 is too large for %2 with %3: the largest is %4.")
        .arg(u64Capacity >= u64Largest * 2 ? tr("given") : sizeText(u64Capacity), qsType, qsClusters,
             boundText(u64Bound, false));
}

QString KQ_Sizer::forcedTypeRefusal(const Needs &needs, quint64 u64Start, quint32 u32SectorsPerCluster) const
{
    bool bTooSmall = false;
    const quint64 u64Largest = layoutBound(largestVolume(), u32SectorsPerCluster, &bTooSmall);
    const QString qsWhat = settings.reserves()
                               ? tr("the files and the room \"--reserve %1\" keeps").arg(reserveText())
                               : tr("the files");
    QString qsLine = tr("ERROR: %1 cannot hold %4: with %2 its largest volume is %3.")
                         .arg(kq_fatTypeText(settings.fatType), clusterText(u32SectorsPerCluster, settings.u32SectorSize),
                              boundText(u64Largest, false), qsWhat);
    // Larger clusters make a larger volume of the same type.
    for (quint32 u32Larger = qMax<quint32>(1, u32SectorsPerCluster) * 2; u32Larger <= FAT_MAX_CLUSTER_SECTORS;
         u32Larger *= 2) {
        if (firstHopefulCapacity(needs, u64Start, u32Larger) != 0)
            return qsLine + tr(" \"%1 %2\" makes one that holds them, or \"%3\" another type.")
                                .arg(QStringLiteral("--sectors-per-cluster"))
                                .arg(u32Larger)
                                .arg(QStringLiteral("--type FAT32"));
    }
    return qsLine + tr(" No cluster size makes one that holds them: \"%1\" makes another type.")
                        .arg(QStringLiteral("--type FAT32"));
}

quint64 KQ_Sizer::smallestFat32(quint64 u64Capacity, quint32 u32SectorsPerCluster, uint32_t u32EraseBlock) const
{
    const auto fits = [&](quint64 u64Bytes) {
        FatFormatRequest request =
            formatRequest(KQ_FatType::Fat32, u64Bytes, u32SectorsPerCluster, u32EraseBlock, settings.u32SectorSize);
        FatLayout layout;
        return fat_format_layout(&request, &layout) == FR_OK;
    };
    // Grow to a size that lays out, then narrow down to the sector.
    const quint64 u64Sector = settings.u32SectorSize;
    quint64 u64Fails = u64Capacity / u64Sector;
    quint64 u64Fits = qMax<quint64>(u64Fails, 1);
    while (!fits(u64Fits * u64Sector)) {
        u64Fails = u64Fits;
        u64Fits *= 2;
        if (u64Fits * u64Sector > largestVolume())
            return 0;
    }
    while (u64Fails + 1 < u64Fits) {
        const quint64 u64Middle = (u64Fails + u64Fits) / 2;
        if (fits(u64Middle * u64Sector))
            u64Fits = u64Middle;
        else
            u64Fails = u64Middle;
    }
    // In whole 4 KiB, a size that --size can name short; more room still
    // lays out as FAT32.
    const quint64 u64Rounded = roundUp(u64Fits * u64Sector, 4 * KIB);
    return fits(u64Rounded) ? u64Rounded : u64Fits * u64Sector;
}

quint64 KQ_Sizer::largestVolume() const
{
    if (settings.exfat())
        return static_cast<quint64>(EXFAT_CLUSTER_LIMIT) * EXFAT_MAX_CLUSTER_BYTES;
    return static_cast<quint64>(UINT32_MAX) * settings.u32SectorSize;
}

QString KQ_Sizer::raisedCapacityWarning(quint64 u64Given, quint64 u64Used, quint32 u32SectorsPerCluster) const
{
    const quint32 u32MinClusters = settings.fatType == KQ_FatType::Fat32 ? FAT32_MIN_CLUSTERS : FAT12_MAX_CLUSTERS + 1;
    QString qsLine = tr("WARNING: The size %1 is too small for %2 with %3 (at least %4 clusters); the volume is %5.")
                         .arg(sizeText(u64Given), kq_fatTypeText(settings.fatType), clusterText(u32SectorsPerCluster, settings.u32SectorSize))
                         .arg(u32MinClusters)
                         .arg(sizeText(u64Used));
    // What the given size can be instead.
    FatFormatRequest request =
        formatRequest(KQ_FatType::Auto, u64Given, u32SectorsPerCluster, 1, settings.u32SectorSize);
    FatLayout layout;
    if (fat_format_layout(&request, &layout) == FR_OK)
        qsLine += tr(" A volume of %1 can be %2 (\"%3 %2\" or %4).")
                      .arg(sizeText(u64Given), layout.type == FS_FAT12 ? QStringLiteral("FAT12") : QStringLiteral("FAT16"),
                           QStringLiteral("--type"), QStringLiteral("AUTO"));
    return qsLine;
}
