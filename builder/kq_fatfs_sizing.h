// The sizing: what the items need from a volume, the capacity automatic
// sizing starts from and the sizes it passes over, and how a capacity is
// formatted (the type and the layout formatting would choose).
#ifndef KQ_FATFS_SIZING_H
#define KQ_FATFS_SIZING_H

#include <QCoreApplication>
#include <QVector>

#include "fat.h"
#include "kq_buildcontext.h"
#include "kq_item.h"

class KQ_Sizer
{
    Q_DECLARE_TR_FUNCTIONS(kq_fatfs)

public:
    KQ_Sizer(const KQ_BuildSettings &settings, KQ_BuildLog &log, const FatDevice &device)
        : settings(settings), log(log), device(device)
    {
    }

    // What the items need from a volume, whatever its size.
    struct Needs {
        QVector<quint64> qvFileBytes;   // every file item
        QVector<quint32> qvDirEntries;  // every directory below the root, dot entries included
        quint32 u32RootEntries = 0;     // the root's entries, the label included

        // Clusters the items take on a volume with clusters of u32ClusterBytes:
        // every non-empty file's data and every directory below the root. On
        // FAT32 and exFAT the root is a cluster chain too, of which formatting
        // has already given it the first cluster.
        quint64 clusters(quint32 u32ClusterBytes, bool bRootInClusters) const;
        static quint64 directoryClusters(quint32 u32Entries, quint32 u32ClusterBytes);
    };
    // How a capacity is formatted: the options and forced type for fat_format
    // and the layout they give. The type may raise the capacity.
    struct FormatChoice {
        uint8_t u8Options;
        uint8_t u8Forced;
        FatLayout layout;
    };

    // What the reserve (KQ_BuildSettings) asks of a volume of this layout
    // beyond the items: clusters for its bytes and, where the root directory
    // is a cluster chain, for the root to grow by its files; entries of a
    // fixed FAT12/16 root for those files.
    struct ReserveNeeds {
        quint64 u64Clusters = 0;
        quint32 u32RootEntries = 0;
    };
    // Directory entries one reserved file takes: a short entry and one
    // long-name entry on FAT (names of up to 13 characters), a file, stream
    // and name entry on exFAT (up to 15).
    static constexpr quint32 FAT_RESERVED_FILE_ENTRIES = 2;
    static constexpr quint32 EXFAT_RESERVED_FILE_ENTRIES = 3;

    // Counts every directory's entries into its record as it goes.
    Needs needs(KQ_Items &items) const;
    ReserveNeeds reserveNeeds(const Needs &needs, const FatLayout &layout) const;
    // The same for the items the reserve is checked against (once per
    // generate, takeReserveBase).
    void takeReserveBase(KQ_Items &items) { reserveBase = needs(items); }
    ReserveNeeds reserveNeeds(const FatLayout &layout) const { return reserveNeeds(reserveBase, layout); }
    // The reserve as "--reserve" takes it.
    QString reserveText() const;
    // Whether the built volume, with u32FreeClusters free, keeps the
    // reserve: FR_OK, or FR_VOLUME_FULL (too few free clusters) or
    // FR_ROOT_FULL (too few entries left in the fixed root) with its error
    // line a notice.
    FRESULT checkReserve(const FatLayout &layout, quint32 u32FreeClusters) const;
    // The cluster size is one the type has; otherwise its error line is a
    // notice.
    bool clusterSizeFits(quint32 u32SectorsPerCluster) const;
    // The first capacity of the automatic sequence for the items and whether
    // it is the only one tried (no size up to the limit can hold them); FR_OK,
    // or the refusal of a tree that no size can hold, its line a notice.
    FRESULT automaticStart(const Needs &needs, int i32Items, quint32 u32SectorsPerCluster, quint64 *pu64Start,
                           bool *pbOnlyOne) const;
    // The next size of the automatic sequence.
    static quint64 nextCapacity(quint64 u64Capacity);
    // A given capacity in whole sectors (messages name the size as given);
    // a warning notice when its type raises it.
    quint64 givenCapacity(quint64 u64Capacity, quint32 u32SectorsPerCluster) const;
    FRESULT chooseFormat(quint64 *pu64Capacity, quint32 u32SectorsPerCluster, FormatChoice *pChoice) const;
    // What a capacity refused by formatting lacks, as an error line: too
    // small or too large for the type at this cluster size.
    QString capacityRefusal(quint64 u64Capacity, quint32 u32SectorsPerCluster) const;
    // The largest volume of the type: 2^32 - 1 sectors of the set size for
    // FAT (its 32-bit sector count), the most clusters of 32 MiB for exFAT.
    quint64 largestVolume() const;

#ifdef KQ_BUILDER_TEST_HOOKS
    // Whether automatic sizing passes over the sizes that cannot hold the
    // items (it does always outside the tests' build); off, every size from
    // the estimate up is built, which the tests compare with.
    static void setSkipHopeless(bool bSkip);
#endif

private:
    quint64 estimateCapacity(const Needs &needs, int i32Items) const;
    // The first capacity of the automatic sequence from u64Capacity on that
    // may hold the items; 0 when none up to the limit can.
    quint64 firstHopefulCapacity(const Needs &needs, quint64 u64Capacity, quint32 u32SectorsPerCluster) const;
    // A forced FAT12/16 whose automatic sizes cannot hold the tree: what it
    // can make and what would hold the tree, as an error line.
    QString forcedTypeRefusal(const Needs &needs, quint64 u64Start, quint32 u32SectorsPerCluster) const;
    // The smallest capacity from u64Capacity on that lays out as FAT32 at
    // this cluster size; 0 when there is none.
    quint64 smallestFat32(quint64 u64Capacity, quint32 u32SectorsPerCluster, uint32_t u32EraseBlock) const;
    // The far end of the range of capacities that lay out, seen from
    // u64Capacity outside it (the smallest when it is below the range, the
    // largest when above); 0 when nothing lays out. *pbTooSmall tells which.
    quint64 layoutBound(quint64 u64Capacity, quint32 u32SectorsPerCluster, bool *pbTooSmall) const;
    // As chooseFormat lays it out, without raising the capacity.
    bool layoutFits(quint64 u64Capacity, quint32 u32SectorsPerCluster) const;
    QString raisedCapacityWarning(quint64 u64Given, quint64 u64Used, quint32 u32SectorsPerCluster) const;

    const KQ_BuildSettings &settings;
    KQ_BuildLog &log;
    const FatDevice &device;  // whose erase block the layouts align to
    // The capacity a forced FAT32 too small is raised to, for the cluster
    // size, erase block and sector size it was found for.
    struct RaisedFat32 {
        quint32 u32SectorsPerCluster = ~0u;
        uint32_t u32EraseBlock = 0;
        quint32 u32SectorSize = 0;
        quint64 u64Capacity = 0;
    };
    mutable RaisedFat32 raisedFat32;
    Needs reserveBase;
};

#endif
