// The disk and the output: the output file the image goes into, what the
// output is (a file or a disk, its sector size and room), the partition
// table around the volume, and the identifiers that come from what the image
// holds.
#ifndef KQ_FATFS_DISK_H
#define KQ_FATFS_DISK_H

#include <QCoreApplication>
#include <QVector>
#include <memory>
#include <QElapsedTimer>
#include <QHash>

#include "fat.h"
#include "kq_buildcontext.h"
#include "kq_item.h"

struct DiskLayout;  // disklabel.h
struct DiskPlan;
struct KQ_PartitionOptions;  // kq_partitions.h

class QCryptographicHash;

class KQ_DiskOutput
{
    Q_DECLARE_TR_FUNCTIONS(kq_fatfs)

public:
    // checkOutput takes a disk's sector size into the settings.
    KQ_DiskOutput(KQ_BuildSettings &settings, KQ_BuildLog &log, FatDevice &device);
    ~KQ_DiskOutput();

    // See kq_fatfs.
    int setOutputFile(const QString &qsPath);
    QString outputOpenFailure(int i32Error) const;
    // With bVerify set, the output is read back first, and one that does
    // not hold what was written fails (failure() says where) and is not
    // put in place.
    int finishOutput();
    int closeOutputFile();
    // The progress of an attempt written onto a device, of about
    // u64Total bytes, goes to the log from now on (when it has a listener).
    void startProgress(quint64 u64Total);
    bool checkOutput();
    const QString &outputNote() const { return qsOutputNote; }
    bool outputIsDevice() const { return bDeviceOutput; }
    static QByteArray guidBytes(const QString &qsText);
    static QString guidText(const QByteArray &baGuid);

    // The output file's canonical path; empty while none exists.
    const QString &canonicalPath() const { return qsOutputCanonical; }
    bool checked() const { return bOutputChecked; }
    bool refused() const { return bOutputRefused; }
    // The system's refusal of an output write, as an error line.
    const QString &failure() const { return qsOutputFailure; }
    void clearFailure() { qsOutputFailure.clear(); }
    // Whether the output refused a write; its line is failure().
    bool outputRefused();
    // The bytes of the output disk that the volume may take: all of it, or
    // with a partition table what the table leaves.
    quint64 deviceVolumeRoom() const;
    // The volume of capacity u64Capacity does not fit the output disk: the
    // error line, a notice; true when it fits (or the output is a file).
    bool fitsDevice(quint64 u64Capacity);
    // The same for the volume of a disk's partition and the room it has.
    bool fitsPartition(quint64 u64Capacity);
    // The disk around a volume of u64Capacity bytes, or its refusal as an
    // error line (a notice) and false.
    bool planDisk(quint64 u64Capacity, DiskLayout *pLayout);
    // Places the volume's device where it goes on the disk and takes the
    // build time the identifiers come from.
    void startDisk();
    // Writes the partition table around the volume just built, the output
    // file being made the whole disk first.
    FRESULT writeDisk(const FatVolumeInfo &built);
    // Makes the output u64Bytes long (the sectors never written read as
    // zeros).
    bool extendOutput(quint64 u64Bytes);
    // The records of what the image holds that the identifiers come from
    // (see kq_fatfs_ids.cpp): what the items' part looks up on the system
    // once per generate, then the digest for the layout of one attempt,
    // which sets the engine's serial. The items' records are made again for
    // each digest rather than kept: for a big tree they take more memory
    // than the tree.
    void describeItems(const KQ_Items &items);
    void deriveIdentifiers(const FatLayout &layout, const KQ_Items &items);
    // The SHA-512 digest the last attempt's identifiers came from.
    const QByteArray &identity() const { return baIdentity; }
    // The code legacy BIOS runs from the MBR (or a GPT's protective MBR): 440
    // bytes, or empty for none (zeros).
    void setBootCode(const QByteArray &baCode) { baBootCode = baCode; }

    // --- A disk of several partitions, each built or copied in turn ---
    // Starts the disk's table: the disk is the output device, or u64DiskBytes
    // long (0: as long as its partitions need), and the partitions are
    // checked against it as far as they are known before any is built (their
    // number, types, legacy-boot marks, a fill that is not the last or has
    // no disk end to run to). False with the refusal a notice.
    bool startPartitions(const QVector<KQ_PartitionOptions> &asked, quint64 u64DiskBytes);
    // Where partition i starts once those before it hold what they hold, and
    // the sectors it may take: to the disk's last aligned sector (a GPT's
    // backup kept), within 2^32 sectors on an MBR disk, and 0 on a disk that
    // grows with its partitions. False with the refusal a notice.
    bool placePartition(int i, quint64 *pu64First, quint64 *pu64Room);
    // What partition i holds: u64Sectors (its entry rounds them up to the
    // alignment), a volume of u8FatType (0: an image's bytes), and the
    // digest its identifiers come from.
    void setPartitionContents(int i, quint64 u64Sectors, uint8_t u8FatType, const QByteArray &baDigest);
    // The digest of partition i that holds the u64Bytes of the open file
    // image (a kq_source_file), starting at the disk's sector u64First;
    // false when the file cannot be read.
    bool imageIdentity(int i, quint64 u64First, intptr_t image, quint64 u64Bytes, QByteArray *pbaDigest) const;
    // Writes the table of the partitions, the output file first made the
    // whole disk.
    FRESULT writePartitions();
    // After writePartitions: partition i's entry.
    quint64 partitionFirst(int i) const;
    quint64 partitionSectors(int i) const;

private:
    QString outputFailure(int i32Error) const;
    // The items' part of the identity records, into the digest.
    void hashItemRecords(QCryptographicHash *pHash, const KQ_Items &items) const;
    // The disk GUID, the MBR signature and every partition's GUID not given,
    // from the digests of the partitions (see kq_fatfs_ids.cpp).
    void deriveDiskIdentifiers();
    // The disk layer's kind of a volume of the engine's FAT type.
    static uint8_t volumeKind(uint8_t u8FatType);
    // Sectors of the table, as disk_write_table and disk_write_plan hand them over.
    static int writeDiskSectors(void *, const uint8_t *data, uint64_t u64Sector, uint32_t u32Count);
    // The output read back against what was written: 0, or non-zero with
    // the failure's line in qsOutputFailure.
    int verifyOutput();
    void stopProgress(bool bShowEnd);
    static void writtenBytes(void *pContext, uint64_t u64Bytes);
    static void verifiedBytes(void *pContext, uint64_t u64Done, uint64_t u64Total);
    // The time the identifiers come from: SOURCE_DATE_EPOCH, or the clock.
    void takeBuildTime();

    KQ_BuildSettings &settings;
    KQ_BuildLog &log;
    FatDevice &device;
    QString qsOutputFile;            // as given
    QString qsOutputCanonical;       // empty while no output file exists
    QString qsOutputFailure;
    QString qsOutputNote;
    bool bDeviceOutput = false;      // the output is a disk, not a file
    uint64_t u64DeviceBytes = 0;     // its size
    uint32_t u32DeviceBlock = 0;     // its logical block size
    bool bOutputChecked = false;     // checkOutput ran for the current output
    bool bOutputRefused = false;     // and refused it
    // The times of the items whose walk did not look at them (by copy
    // order), as describeItems found them, in milliseconds since 1970.
    QHash<int, qint64> lookedUpTimes;
    QByteArray baIdentity;           // the digest of the last attempt's records
    qint64 i64BuildTime = 0;         // seconds since 1970 the disk's identifiers come from
    QByteArray baBootCode;
    // The disk of several partitions, what each holds and the digests of
    // their identifiers.
    std::unique_ptr<DiskPlan> plan;
    QVector<uint8_t> qvVolumeTypes;
    QVector<QByteArray> qvDigests;
    QVector<bool> qvTypedByVolume;
    QVector<bool> qvEsp;
    // The progress shown: since when, the last time and bytes told, and
    // the estimate of the bytes an attempt writes.
    QElapsedTimer progressClock;
    qint64 i64ProgressShown = -1;
    quint64 u64ProgressBytes = 0;
    quint64 u64ProgressTotal = 0;
    quint64 u64VerifiedBytes = 0;  // compared so far by the read-back
    bool bProgress = false;
};

#endif
