// The block map of a finished image, as bmaptool reads it: the image's size,
// its blocks of 4 KiB and the ranges of them that hold data, each with the
// SHA-256 of its bytes, so that a copy writes those ranges alone and checks
// them. The ranges are the image file's own: what the build left unwritten
// (free clusters, the holes of sparse sources) is a hole of the file.
#include "kq_fatfs.h"

#include <QCryptographicHash>
#include <QFile>
#include <QSaveFile>

#include <algorithm>

#include "kq_fatfs_copy.h"
#include "kq_source_os.h"

namespace {

constexpr qint64 BMAP_BLOCK_BYTES = 4096;
constexpr qint64 HASH_PIECE_BYTES = 1048576;
// Where the map's own checksum goes: the map is hashed with zeros in its
// place, then the zeros are replaced by that hash.
const char ZERO_CHECKSUM[] = "0000000000000000000000000000000000000000000000000000000000000000";

struct MappedRange {
    qint64 i64First;  // blocks
    qint64 i64Last;
    QByteArray hash;  // hex SHA-256 of the range's bytes
};

}  // namespace

bool kq_fatfs::writeBmap(const QString &qsImage, const QString &qsMap, QString *pqsError) const
{
    KQ_SourceOpener opener;
    const kq_source_file image = opener.open(qsImage, pqsError);
    if (image == KQ_SOURCE_NONE)
        return false;
    KQ_SourceStatus status;
    if (!kq_source_examine(image, false, &status) || status.kind != KQ_SourceKind::File) {
        kq_source_close(image);
        *pqsError = tr("it maps an image file, not a device");
        return false;
    }
    const qint64 i64Size = status.i64Size;
    const qint64 i64Blocks = (i64Size + BMAP_BLOCK_BYTES - 1) / BMAP_BLOCK_BYTES;
    // The file's data, and the zeros the build gave files without writing
    // them, in whole blocks: a block with any of either in it is mapped.
    QVector<QPair<qint64, qint64>> spans;
    for (qint64 i64At = 0; i64At < i64Size;) {
        qint64 i64Start = i64At;
        qint64 i64End = i64Size;
        kq_source_next_data(image, i64At, i64Size, &i64Start, &i64End);
        if (i64Start >= i64Size)
            break;
        i64End = qMax(i64End, i64Start + 1);
        spans.append(qMakePair(i64Start, i64End));
        i64At = i64End;
    }
    for (const QPair<quint64, quint64> &zeros : kq_zeroRuns())
        spans.append(qMakePair(static_cast<qint64>(zeros.first), static_cast<qint64>(zeros.first + zeros.second)));
    std::sort(spans.begin(), spans.end());
    QVector<MappedRange> ranges;
    for (const QPair<qint64, qint64> &span : spans) {
        const qint64 i64First = span.first / BMAP_BLOCK_BYTES;
        const qint64 i64Last = (qMin(span.second, i64Size) - 1) / BMAP_BLOCK_BYTES;
        if (span.first >= i64Size || i64Last < i64First)
            continue;
        if (!ranges.isEmpty() && ranges.last().i64Last >= i64First - 1)
            ranges.last().i64Last = qMax(ranges.last().i64Last, i64Last);
        else
            ranges.append(MappedRange{i64First, i64Last, QByteArray()});
    }
    QByteArray piece(static_cast<int>(HASH_PIECE_BYTES), '\0');
    qint64 i64Mapped = 0;
    bool bRead = true;
    for (MappedRange &range : ranges) {
        QCryptographicHash hash(QCryptographicHash::Sha256);
        const qint64 i64From = range.i64First * BMAP_BLOCK_BYTES;
        const qint64 i64To = qMin(i64Size, (range.i64Last + 1) * BMAP_BLOCK_BYTES);
        for (qint64 i = i64From; bRead && i < i64To; i += HASH_PIECE_BYTES) {
            const qint64 n = qMin(HASH_PIECE_BYTES, i64To - i);
            bRead = kq_source_read_at(image, piece.data(), n, i);
            hash.addData(piece.constData(), static_cast<int>(n));
        }
        range.hash = hash.result().toHex();
        i64Mapped += range.i64Last - range.i64First + 1;
    }
    kq_source_close(image);
    if (!bRead) {
        *pqsError = tr("the image could not be read back");
        return false;
    }
    QByteArray text;
    text += "<?xml version=\"1.0\" ?>\n<bmap version=\"2.0\">\n";
    text += "    <ImageSize> " + QByteArray::number(i64Size) + " </ImageSize>\n";
    text += "    <BlockSize> " + QByteArray::number(BMAP_BLOCK_BYTES) + " </BlockSize>\n";
    text += "    <BlocksCount> " + QByteArray::number(i64Blocks) + " </BlocksCount>\n";
    text += "    <MappedBlocksCount> " + QByteArray::number(i64Mapped) + " </MappedBlocksCount>\n";
    text += "    <ChecksumType> sha256 </ChecksumType>\n";
    text += "    <BmapFileChecksum> " + QByteArray(ZERO_CHECKSUM) + " </BmapFileChecksum>\n";
    text += "    <BlockMap>\n";
    for (const MappedRange &range : ranges) {
        const QByteArray blocks = range.i64First == range.i64Last
                                      ? QByteArray::number(range.i64First)
                                      : QByteArray::number(range.i64First) + "-" + QByteArray::number(range.i64Last);
        text += "        <Range chksum=\"" + range.hash + "\"> " + blocks + " </Range>\n";
    }
    text += "    </BlockMap>\n</bmap>\n";
    const QByteArray own = QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex();
    text.replace(QByteArray(ZERO_CHECKSUM), own);
    QSaveFile map(qsMap);
    if (!map.open(QIODevice::WriteOnly) || map.write(text) != text.size() || !map.commit()) {
        *pqsError = map.errorString();
        return false;
    }
    return true;
}
