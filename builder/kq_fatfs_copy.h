// The copy of one build attempt, on the mounted volume: the volume label,
// then every item with its parent directories, the files' bytes read ahead
// of the copy and the source times kept where asked.
#ifndef KQ_FATFS_COPY_H
#define KQ_FATFS_COPY_H

#include <QCoreApplication>
#include <memory>

#include "fat.h"
#include "kq_buildcontext.h"
#include "kq_copychunks.h"
#include "kq_item.h"
#include "kq_sourcefile.h"
#include "kq_sourcereader.h"

// The builder's device's copy (FatDevice::copy): the disk layer's, whose
// result the copier reads back to tell a source that failed from an output
// that did.
int kq_copyVolume(const FatDevice *pDevice, intptr_t source, uint64_t u64Offset, fat_sector_t u64Sector,
                  uint64_t u64Count);

// The ranges of the disk (first byte, bytes) that the last build attempt
// gave files as zeros without writing them (the holes of their sources), in
// the order given: a map of the image's data must take them in, as a
// device that the image is copied onto holds other bytes there.
const QVector<QPair<quint64, quint64>> &kq_zeroRuns();
// On a disk of several partitions each volume is built by attempts of its
// own: those of the volume just built are kept among kq_zeroRuns when the
// next volume's attempts start (kq_keepZeroRuns), until a disk starts anew
// (kq_forgetZeroRuns).
void kq_keepZeroRuns();
void kq_forgetZeroRuns();

class KQ_Copier
{
    Q_DECLARE_TR_FUNCTIONS(kq_fatfs)

public:
    KQ_Copier(const KQ_BuildSettings &settings, KQ_BuildLog &log) : settings(settings), log(log) {}
    ~KQ_Copier();

    // Once per generate: the literal short names of every directory of the
    // tree (see literalShortNames).
    void findLiteralShortNames(const KQ_Items &items);
    // An attempt begins: no directory of the tree is made yet.
    void startAttempt();
    FRESULT setLabel();
    // Starts the reader on the files of the items, in copy order.
    void startReadAhead(const KQ_Items &items);
    FRESULT copyItem(KQ_Items &items, int i32Item, int i32Percent);
    // Nothing is read ahead once the copy has stopped; a failed copy may
    // leave its source open, and the next attempt opens every directory
    // afresh.
    void stopReadAhead();
    void endAttempt();
    // The attempt failed for lack of room.
    bool spaceMayHelp() const { return bSpaceMayHelp; }
    // Files at least this large are copied by range (copyRanges) where the
    // system tells holes and shares blocks.
    static constexpr qint64 RANGES_FROM_BYTES = 4 * 1048576;
#ifdef KQ_BUILDER_TEST_HOOKS
    // Whether copies by range are made (on at first); off, every file goes
    // through the reader, as on systems without them.
    static void setRanges(bool bOn);
#endif

private:
    // The item being copied: its record, and its image path, which messages
    // name it by.
    struct Copying {
        const KQ_Items &items;
        int i32Record;
        const KQ_Item &item;
        QString qsImagePath;
        QString source() const { return items.sourcePath(i32Record); }
    };

    QString labelRefusal() const;
    QString exfatLabelRefusal() const;
    FRESULT makeParents(KQ_Items &items, const Copying &copying);
    // bFromReader: the file is the reader's next.
    FRESULT copyFile(const QByteArray &path, const Copying &copying, int i32Percent, bool bFromReader);
    // Why a source file did not open, looked at again; empty when it opens now.
    QString openFailureReason(const QString &qsSource);
    FRESULT copyData(FatFile &file, const KQ_PieceReader &source, quint64 u64Size, const Copying &copying);
    // Whether the record's file is copied by range rather than through the
    // reader.
    bool byRanges(const KQ_Items &items, int i32Record) const;
    // The open sourceFile into the file, range by range: whole clusters of
    // data and of holes go to the disk layer as runs (shared or left
    // unwritten where it can), the rest is read and written.
    FRESULT copyRanges(FatFile &file, quint64 u64Size, quint32 u32ClusterBytes, const Copying &copying);
    // A failed write or copy as the copy reports it.
    FRESULT writeFailure(FRESULT r, const Copying &copying);
    // Gives the engine the literal short names of the directory a new entry
    // goes into (the record's parent).
    void reserveLiteralShortNames(const KQ_Item &item) const;
    // The directory just made gets the read-only, hidden, system and archive
    // bits its item asks for.
    FRESULT giveDirectoryAttributes(const QByteArray &path, const KQ_Item &directory, const QString &qsImagePath);
    // i64ModifiedMs: milliseconds since 1970.
    FRESULT keepTime(const QByteArray &path, const QString &qsImagePath, qint64 i64ModifiedMs);

    const KQ_BuildSettings &settings;
    KQ_BuildLog &log;
    // Reads the listed files ahead of their copy, on a thread of its own.
    std::unique_ptr<KQ_SourceReader> reader;
    // Of each directory that has them: its children's names that are valid
    // 8.3 names with a '~', as the engine stores them, 11 bytes each. A
    // numbered tail given to another name must not take one of them.
    QHash<int, QByteArray> literalShortNames;
    bool bReadAhead = false;         // the current attempt copies the files through reader
    KQ_SourceFile sourceFile;        // a source copied without the reader
    QByteArray copyBuffer;           // its data on the way into the image
    quint32 u32Attempt = 0;          // the attempt being made (KQ_Item::u32MadeBy)
    // The record whose parents the current attempt has made or found last.
    int i32LastMadeParent = -1;
    bool bSpaceMayHelp = false;
};

#endif
