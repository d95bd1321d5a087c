// The disk and the output: the output file the image goes into, what the
// output is (a file or a disk, its sector size and room), the partition
// table around the volume, and the identifiers that come from what the image
// holds.
#ifndef KQ_FATFS_DISK_H
#define KQ_FATFS_DISK_H

#include <QCoreApplication>
#include <QHash>

#include "fat.h"
#include "kq_buildcontext.h"
#include "kq_item.h"

struct DiskLayout;  // disklabel.h

class QCryptographicHash;

class KQ_DiskOutput
{
    Q_DECLARE_TR_FUNCTIONS(kq_fatfs)

public:
    // checkOutput takes a disk's sector size into the settings.
    KQ_DiskOutput(KQ_BuildSettings &settings, KQ_BuildLog &log, FatDevice &device)
        : settings(settings), log(log), device(device)
    {
    }

    // See kq_fatfs.
    int setOutputFile(const QString &qsPath);
    QString outputOpenFailure(int i32Error) const;
    int finishOutput();
    int closeOutputFile();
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

private:
    QString outputFailure(int i32Error) const;
    // The items' part of the identity records, into the digest.
    void hashItemRecords(QCryptographicHash *pHash, const KQ_Items &items) const;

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
};

#endif
