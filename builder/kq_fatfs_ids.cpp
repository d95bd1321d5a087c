// The identifiers of an image: the volume serial number, the disk GUID, the
// partition GUID and the MBR signature. They come from what the image holds,
// so that the same sources, options and build time give the same bytes and
// two images that differ in anything get different identifiers (two disks
// attached at once must not share a PARTUUID or a by-uuid name).
//
// The records, in this order, each a line ending in "\n", the numbers in
// decimal, a text as its UTF-8 byte count, ':' and its bytes:
//   fatimage-identifiers 1
//   build-time <seconds since 1970: SOURCE_DATE_EPOCH, else the clock>
//   layout <FAT12|FAT16|FAT32|exFAT> <sector bytes> <first sector> <sectors> <sectors per cluster> <root entries, 0 on FAT32/exFAT>
//   options lfn=<0|1, - on exFAT> keep-times=<0|1> full-size=<0|1> table=<none|mbr|gpt> esp=<0|1>
//   volume-id <the given serial as 8 hex digits, or ->
//   disk-guid <the given GUID, or ->
//   partition-guid <the given GUID, or ->
//   label <text>
// then, only when they are given (so that the records of a build without
// them are as they always were):
//   hidden-sectors <the sectors before the bare volume on its disk, when not 0>
//   boot-sector <SHA-256 of the boot sector file's bytes, in hex>
// then one line for each item in the order it is copied:
//   <dir|file> <bytes, 0 for a directory> <time> <image path>
// where <time> is "-" without --keep-times, or for an item whose description
// (an archive's member, a manifest's entry) gives it no time (every such
// entry carries the build time), and otherwise the FAT date and time kept,
// as 8 hex digits, '.' and the 10-ms steps beyond them; then one line for
// each file and directory, in the order the collection met them, whose
// attributes are not those every entry of its kind gets (archive for a file,
// directory for a directory):
//   attributes <the attribute byte as 2 hex digits> <image path>
// Where the bytes of an item come from (a folder, an archive, a manifest's
// files) is not recorded: the same tree gives the same image and the same
// identifiers whatever holds it. The digest is SHA-512 of the records:
// its bytes 0-3, little-endian, are the serial (unless one is given) and
// bytes 4-39 go to disk_identifiers. File contents are not read for it: the
// identifiers are known before the first byte is copied, and how the bytes
// are read (in which order, by which thread) cannot change them.
//
// On a disk of several partitions, a built volume's records have one more
// line after "label", so that two partitions of the same contents (the A
// and B copies of a system) still get their own serials and GUIDs:
//   partition <its number, from 1> <its first sector on the disk>
// and a partition that holds an image file's bytes has records of its own:
//   fatimage-image-partition 1
//   build-time <seconds>
//   partition <number> <first sector>
//   image <bytes> <the hash of its data: 64 hex digits>
// where the data are the file's ranges that hold data (a sparse file's
// holes left out), each as "<offset> <length>\n" and its bytes, and the
// hash is DataHash's below. Each
// partition's GUID is bytes 16-31 of what disk_identifiers makes of bytes
// 4-39 of its digest. The disk GUID and the MBR signature come the same way
// from the SHA-512 of:
//   fatimage-disk-identifiers 1
//   disk <mbr|gpt> <sector bytes> <alignment bytes> <disk sectors>
// and for each partition in disk order
//   partition <number> <first sector> <sectors> <its digest as hex>
#include "kq_fatfs_disk.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFileInfo>
#include <QtEndian>

#include <algorithm>

#include "disklabel.h"
#include "kq_source_os.h"

namespace {

constexpr int GUID_BYTES = 16;
constexpr int SERIAL_BYTES = 4;

void appendText(QByteArray *pRecords, const QString &qsText)
{
    const QByteArray baUtf8 = qsText.toUtf8();
    *pRecords += QByteArray::number(baUtf8.size()) + ':' + baUtf8;
}

QByteArray typeName(uint8_t u8Type)
{
    switch (u8Type) {
    case FS_FAT12:
        return "FAT12";
    case FS_FAT16:
        return "FAT16";
    case FS_EXFAT:
        return "exFAT";
    default:
        return "FAT32";
    }
}

// The hash of an image partition's data: four lanes of 64-bit words, each
// word multiplied in, rotated and multiplied again, the words read
// little-endian whatever the machine, the lanes then folded with the byte
// count. It costs little beside reading the file, where a cryptographic hash
// of a root file system of some GiB would take seconds of its own; the
// identifiers need the same data to give the same value and other data
// another, not a guard against forgery.
class DataHash
{
public:
    void add(const char *pData, qint64 i64Bytes)
    {
        u64Total += static_cast<quint64>(i64Bytes);
        const uchar *p = reinterpret_cast<const uchar *>(pData);
        if (i32Held > 0) {
            while (i32Held < STRIPE && i64Bytes > 0) {
                held[i32Held++] = *p++;
                --i64Bytes;
            }
            if (i32Held < STRIPE)
                return;
            stripe(held);
            i32Held = 0;
        }
        for (; i64Bytes >= STRIPE; i64Bytes -= STRIPE, p += STRIPE)
            stripe(p);
        while (i64Bytes-- > 0)
            held[i32Held++] = *p++;
    }
    QByteArray result() const
    {
        quint64 u64Folded = u64Total * PRIME_3;
        for (int i = 0; i < i32Held; ++i)
            u64Folded = mix(u64Folded ^ held[i], PRIME_5);
        QByteArray baResult;
        for (quint64 u64Lane : lanes) {
            u64Folded = mix(u64Folded ^ mix(u64Lane, PRIME_2), PRIME_1);
            u64Folded ^= u64Folded >> 29;
            baResult += QByteArray::number(static_cast<qulonglong>(u64Folded), 16).rightJustified(16, '0');
        }
        return baResult;
    }

private:
    static constexpr int STRIPE = 32;
    static constexpr quint64 PRIME_1 = 0x9E3779B185EBCA87ULL;
    static constexpr quint64 PRIME_2 = 0xC2B2AE3D27D4EB4FULL;
    static constexpr quint64 PRIME_3 = 0x165667B19E3779F9ULL;
    static constexpr quint64 PRIME_5 = 0x27D4EB2F165667C5ULL;
    static quint64 rotate(quint64 u64, int i32Bits) { return (u64 << i32Bits) | (u64 >> (64 - i32Bits)); }
    static quint64 mix(quint64 u64Acc, quint64 u64Prime) { return rotate(u64Acc * u64Prime, 31) * PRIME_1; }
    void stripe(const uchar *p)
    {
        for (int i = 0; i < 4; ++i)
            lanes[i] = rotate(lanes[i] + qFromLittleEndian<quint64>(p + 8 * i) * PRIME_2, 31) * PRIME_1;
    }

    quint64 lanes[4] = {PRIME_1 + PRIME_2, PRIME_2, 0, 0 - PRIME_1};
    uchar held[STRIPE] = {};
    int i32Held = 0;
    quint64 u64Total = 0;
};

// The GUID fields that are stored little-endian: the first three.
constexpr int GUID_ORDER[GUID_BYTES] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};

}  // namespace

QByteArray KQ_DiskOutput::guidBytes(const QString &qsText)
{
    // 8-4-4-4-12 hex digits, the way GUIDs are written and sgdisk prints them.
    constexpr int TEXT_LENGTH = 36;
    if (qsText.size() != TEXT_LENGTH)
        return QByteArray();
    QByteArray baDigits;
    for (int i = 0; i < TEXT_LENGTH; ++i) {
        const QChar c = qsText.at(i);
        const bool bDash = i == 8 || i == 13 || i == 18 || i == 23;
        if (bDash != (c == QLatin1Char('-')))
            return QByteArray();
        if (bDash)
            continue;
        if (!c.isDigit() && !(c.toLower() >= QLatin1Char('a') && c.toLower() <= QLatin1Char('f')))
            return QByteArray();
        baDigits += c.toLatin1();
    }
    const QByteArray baBig = QByteArray::fromHex(baDigits);
    QByteArray baStored(GUID_BYTES, '\0');
    for (int i = 0; i < GUID_BYTES; ++i)
        baStored[i] = baBig.at(GUID_ORDER[i]);
    return baStored;
}

QString KQ_DiskOutput::guidText(const QByteArray &baGuid)
{
    if (baGuid.size() != GUID_BYTES)
        return QStringLiteral("-");
    QByteArray baBig(GUID_BYTES, '\0');
    for (int i = 0; i < GUID_BYTES; ++i)
        baBig[GUID_ORDER[i]] = baGuid.at(i);
    const QString qsHex = QString::fromLatin1(baBig.toHex().toUpper());
    return qsHex.mid(0, 8) + QLatin1Char('-') + qsHex.mid(8, 4) + QLatin1Char('-') + qsHex.mid(12, 4) +
           QLatin1Char('-') + qsHex.mid(16, 4) + QLatin1Char('-') + qsHex.mid(20);
}

void KQ_DiskOutput::describeItems(const KQ_Items &items)
{
    lookedUpTimes.clear();
    if (!settings.bKeepTimes)
        return;
    for (int i32Item = 0; i32Item < items.size(); ++i32Item) {
        const KQ_Item &item = items.at(i32Item);
        if (!item.bExamined && !item.bDescribed)
            lookedUpTimes.insert(
                i32Item, QFileInfo(items.sourcePath(items.recordAt(i32Item))).lastModified().toMSecsSinceEpoch());
    }
}

void KQ_DiskOutput::hashItemRecords(QCryptographicHash *pHash, const KQ_Items &items) const
{
    // In pieces of about this size: the records of a million items would
    // take more memory than their tree.
    constexpr int PIECE_BYTES = 65536;
    QByteArray baRecords;
    baRecords.reserve(PIECE_BYTES + 4096);
    const auto flush = [&](bool bLast) {
        if (baRecords.size() >= PIECE_BYTES || bLast) {
            pHash->addData(baRecords);
            baRecords.resize(0);
        }
    };
    for (int i32Item = 0; i32Item < items.size(); ++i32Item) {
        const KQ_Item &item = items.at(i32Item);
        const bool bDirectory = item.isDirectory();
        const qint64 i64Size = bDirectory ? 0 : item.i64Size;
        const qint64 i64ModifiedMs = lookedUpTimes.value(i32Item, item.i64Modified * 1000 + item.i32Nanoseconds / 1000000);
        baRecords += bDirectory ? "dir " : "file ";
        baRecords += QByteArray::number(i64Size) + ' ';
        if (settings.bKeepTimes && (item.bExamined || !item.bDescribed)) {
            const qint64 i64Seconds = i64ModifiedMs / 1000 - (i64ModifiedMs % 1000 < 0 ? 1 : 0);
            const int i32Milliseconds = static_cast<int>(i64ModifiedMs - i64Seconds * 1000);
            baRecords += QByteArray::number(settings.keptStamp(i64Seconds), 16).rightJustified(8, '0') + '.' +
                         QByteArray::number(settings.keptTenMs(i64Seconds, i32Milliseconds));
        } else {
            baRecords += '-';
        }
        baRecords += ' ';
        appendText(&baRecords, items.imagePath(items.recordAt(i32Item)));
        baRecords += '\n';
        flush(false);
    }
    for (int i = KQ_Items::ROOT + 1; i < items.recordCount(); ++i) {
        const KQ_Item &record = items.record(i);
        const uint8_t u8Default = record.isDirectory() ? ATTR_DIRECTORY : ATTR_ARCHIVE;
        if (record.u8Attributes == u8Default)
            continue;
        baRecords += "attributes " + QByteArray::number(record.u8Attributes, 16).rightJustified(2, '0') + ' ';
        appendText(&baRecords, items.imagePath(i));
        baRecords += '\n';
        flush(false);
    }
    flush(true);
}

void KQ_DiskOutput::deriveIdentifiers(const FatLayout &layout, const KQ_Items &items)
{
    static const char *const TABLES[] = {"none", "mbr", "gpt"};
    const bool bFixedRoot = layout.type == FS_FAT12 || layout.type == FS_FAT16;
    QByteArray baRecords = "fatimage-identifiers 1\n";
    baRecords += "build-time " + QByteArray::number(i64BuildTime) + '\n';
    baRecords += "layout " + typeName(layout.type) + ' ' + QByteArray::number(layout.sector_size) + ' ' +
                 QByteArray::number(static_cast<qulonglong>(layout.volume_start)) + ' ' + QByteArray::number(static_cast<qulonglong>(layout.volume_size)) + ' ' +
                 QByteArray::number(layout.cluster) + ' ' + QByteArray::number(bFixedRoot ? settings.u32RootEntries : 0) +
                 '\n';
    // exFAT names are long names already: the option changes nothing there.
    const char cLfn = layout.type == FS_EXFAT ? '-' : settings.bUseLfn ? '1' : '0';
    baRecords += QByteArray("options lfn=") + cLfn + " keep-times=" + (settings.bKeepTimes ? '1' : '0') +
                 " full-size=" + (settings.bFullSize ? '1' : '0') + " table=" + TABLES[settings.partitionTable] +
                 " esp=" + (settings.bEsp ? '1' : '0') + '\n';
    baRecords += "volume-id " +
                 (settings.bVolumeIdGiven ? QByteArray::number(settings.u32VolumeId, 16).toUpper().rightJustified(8, '0')
                                 : QByteArray("-")) +
                 '\n';
    baRecords += "disk-guid " + guidText(settings.baDiskGuid).toLatin1() + '\n';
    baRecords += "partition-guid " + guidText(settings.baPartitionGuid).toLatin1() + '\n';
    baRecords += "label ";
    appendText(&baRecords, settings.qsVolumeName);
    baRecords += '\n';
    if (settings.i32Partition >= 0)
        baRecords += "partition " + QByteArray::number(settings.i32Partition + 1) + ' ' +
                     QByteArray::number(settings.u64PartitionFirst) + '\n';
    // Hidden sectors of 0 are what a bare volume records anyway.
    if (settings.bHiddenSectorsGiven && settings.u64HiddenSectors != 0)
        baRecords += "hidden-sectors " + QByteArray::number(settings.u64HiddenSectors) + '\n';
    if (!settings.baBootSector.isEmpty())
        baRecords += "boot-sector " +
                     QCryptographicHash::hash(settings.baBootSector, QCryptographicHash::Sha256).toHex() + '\n';
    QCryptographicHash hash(QCryptographicHash::Sha512);
    hash.addData(baRecords);
    hashItemRecords(&hash, items);
    baIdentity = hash.result();
    static_assert(SERIAL_BYTES + DISK_ID_DIGEST_BYTES <= 64, "SHA-512 gives 64 bytes");
    const uint8_t *pDigest = reinterpret_cast<const uint8_t *>(baIdentity.constData());
    const uint32_t u32Derived = static_cast<uint32_t>(pDigest[0]) | static_cast<uint32_t>(pDigest[1]) << 8 |
                                static_cast<uint32_t>(pDigest[2]) << 16 | static_cast<uint32_t>(pDigest[3]) << 24;
    fat_set_volume_serial(1, settings.bVolumeIdGiven ? settings.u32VolumeId : u32Derived);
}

bool KQ_DiskOutput::imageIdentity(int i, quint64 u64First, intptr_t image, quint64 u64Bytes, QByteArray *pbaDigest) const
{
    const kq_source_file file = static_cast<kq_source_file>(image);
    constexpr qint64 PIECE_BYTES = 1048576;
    DataHash content;
    QByteArray baPiece(static_cast<int>(PIECE_BYTES), '\0');
    const qint64 i64Size = static_cast<qint64>(u64Bytes);
    for (qint64 i64At = 0; i64At < i64Size;) {
        qint64 i64Start = i64At;
        qint64 i64End = i64Size;
        kq_source_next_data(file, i64At, i64Size, &i64Start, &i64End);
        if (i64Start >= i64Size)
            break;
        i64End = qBound(i64Start + 1, i64End, i64Size);
        const QByteArray baRange = QByteArray::number(i64Start) + ' ' + QByteArray::number(i64End - i64Start) + '\n';
        content.add(baRange.constData(), baRange.size());
        for (qint64 i64Read = i64Start; i64Read < i64End;) {
            const qint64 i64Count = qMin(PIECE_BYTES, i64End - i64Read);
            if (!kq_source_read_at(file, baPiece.data(), i64Count, i64Read))
                return false;
            content.add(baPiece.constData(), i64Count);
            i64Read += i64Count;
        }
        i64At = i64End;
    }
    QByteArray baRecords = "fatimage-image-partition 1\n";
    baRecords += "build-time " + QByteArray::number(i64BuildTime) + '\n';
    baRecords += "partition " + QByteArray::number(i + 1) + ' ' + QByteArray::number(u64First) + '\n';
    baRecords += "image " + QByteArray::number(u64Bytes) + ' ' + content.result() + '\n';
    *pbaDigest = QCryptographicHash::hash(baRecords, QCryptographicHash::Sha512);
    return true;
}

void KQ_DiskOutput::deriveDiskIdentifiers()
{
    DiskPlan &p = *plan;
    QByteArray baRecords = "fatimage-disk-identifiers 1\n";
    baRecords += QByteArray("disk ") + (p.table == DISK_TABLE_MBR ? "mbr" : "gpt") + ' ' +
                 QByteArray::number(p.sector_size) + ' ' + QByteArray::number(static_cast<qulonglong>(p.align_bytes)) +
                 ' ' + QByteArray::number(static_cast<qulonglong>(p.disk_sectors)) + '\n';
    for (uint32_t i = 0; i < p.count; ++i) {
        DiskPartition &part = p.partitions[i];
        const QByteArray &baDigest = qvDigests.at(static_cast<int>(i));
        baRecords += "partition " + QByteArray::number(i + 1) + ' ' +
                     QByteArray::number(static_cast<qulonglong>(part.first_sector)) + ' ' +
                     QByteArray::number(static_cast<qulonglong>(part.sectors)) + ' ' + baDigest.toHex() + '\n';
        if (std::all_of(part.unique_guid, part.unique_guid + GUID_BYTES, [](uint8_t u8) { return u8 == 0; }) &&
            baDigest.size() >= SERIAL_BYTES + static_cast<int>(DISK_ID_DIGEST_BYTES)) {
            DiskIdentifiers ids;
            disk_identifiers(reinterpret_cast<const uint8_t *>(baDigest.constData()) + SERIAL_BYTES, &ids);
            std::copy(ids.partition_guid, ids.partition_guid + GUID_BYTES, part.unique_guid);
        }
    }
    const QByteArray baDisk = QCryptographicHash::hash(baRecords, QCryptographicHash::Sha512);
    DiskIdentifiers ids;
    disk_identifiers(reinterpret_cast<const uint8_t *>(baDisk.constData()) + SERIAL_BYTES, &ids);
    if (settings.baDiskGuid.size() == GUID_BYTES)
        std::copy(settings.baDiskGuid.begin(), settings.baDiskGuid.end(), p.disk_guid);
    else
        std::copy(ids.disk_guid, ids.disk_guid + GUID_BYTES, p.disk_guid);
    p.mbr_signature = ids.mbr_signature;
}
