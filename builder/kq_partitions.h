// The partitions of a disk of several, as "--partition" describes each: its
// type, what it holds (a volume built here from a folder, an archive or a
// manifest, or the bytes of an image file made by another tool), the
// options of a built volume, and its entry in the table.
#ifndef KQ_PARTITIONS_H
#define KQ_PARTITIONS_H

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdint>

#include "kq_fattype.h"

// A partition type as "type=" names it: a name (esp, msdata or data, linux,
// root-x86-64, root-arm64), a GPT type GUID, or an MBR type byte in hex.
struct KQ_PartitionType {
    QByteArray baGuid;     // GPT type, on-disk byte order; empty for an MBR byte
    uint8_t u8Mbr = 0;     // MBR type; 0 for a GUID, which has none
    // Named esp or msdata: on an MBR disk a FAT or exFAT volume built here
    // takes the type of its file system (and of its place on the disk).
    bool bTypedByVolume = false;
    bool bEsp = false;
};

// The type a "type=" text names, in any letter case ("0x0c" and "0C" alike
// for an MBR byte); false with *pqsReason (for an error line) otherwise.
bool kq_partitionType(const QString &qsText, KQ_PartitionType *pType, QString *pqsReason);
// The names "type=" takes, for messages.
QStringList kq_partitionTypeNames();

struct KQ_PartitionOptions {
    QString qsText;  // as given, for messages
    KQ_PartitionType type;
    // What it holds: a folder or an archive, a manifest (its files found in
    // qsSourceDir, empty: the manifest's folder), or an image file's bytes.
    QString qsFatDir;
    QString qsManifest;
    QString qsSourceDir;
    QString qsImage;
    // A built volume, as the one-volume options give it.
    KQ_FatType fatType = KQ_FatType::Auto;
    quint64 u64Size = 0;  // bytes; 0: what the contents need
    // The last partition only: it runs to the end of the disk (what "--size"
    // gives it, or the device).
    bool bFill = false;
    QString qsLabel;
    quint32 u32SectorsPerCluster = 1;  // 0: exFAT's by volume size
    quint64 u64ReserveBytes = 0;
    quint32 u32ReservePercent = 0;
    quint32 u32ReserveFiles = 0;
    bool bVolumeIdGiven = false;
    quint32 u32VolumeId = 0;
    QString qsBootSector;
    // The table's entry: its GPT name (bNameGiven false: the volume's label,
    // or "EFI System Partition" for one), its unique GUID (empty: derived)
    // and whether legacy BIOS boot code starts it.
    QString qsName;
    bool bNameGiven = false;
    QByteArray baGuid;
    bool bLegacyBoot = false;

    bool built() const { return qsImage.isEmpty(); }
};

#endif
