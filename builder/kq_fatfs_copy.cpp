// One build attempt after mounting: the volume label, then every item copied
// into the image with its parent directories and a progress line.
#include "kq_fatfs_copy.h"

#include <QDateTime>
#include <QFileInfo>
#include <QVarLengthArray>
#include <cstring>

#include "blockdev.h"
#include "kq_archivesource.h"
#include "kq_fatfs_collect.h"
#include "kq_fatnames.h"

namespace {

// A name that equals the numbered short name the engine gave an earlier item
// ("ab long name.txt" became ABLONG~1.TXT): the engine finds that item under
// it, and creating it would reopen or merge into that item. The names of the
// items are reserved before any tail is chosen, so only items that the
// listing did not foresee can meet this.
const char SHORT_NAME_TAKEN[] = "another item of the image already has this name as its short name.";

// The time a directory keeps, in milliseconds since 1970: a described one
// its own, where it has one; false: it keeps the build's.
bool directoryTime(const KQ_Items &items, int i32Directory, qint64 *pi64Ms)
{
    const KQ_Item &directory = items.record(i32Directory);
    if (directory.bDescribed) {
        *pi64Ms = directory.i64Modified * 1000 + directory.i32Nanoseconds / 1000000;
        return directory.bExamined;
    }
    *pi64Ms = QFileInfo(items.sourcePath(i32Directory)).lastModified().toMSecsSinceEpoch();
    return true;
}

// Whether the file's bytes are read whole at collection, or are an
// archive member's.
bool inMemory(const KQ_Items &items, int i32Record)
{
    const KQ_ItemSource *pSource = items.ownSource(i32Record);
    return pSource && pSource->bInMemory;
}

bool isMember(const KQ_Items &items, int i32Record)
{
    const KQ_ItemSource *pSource = items.ownSource(i32Record);
    return pSource && pSource->isMember();
}

}  // namespace


namespace {

// Copy attempts of every builder are numbered, so that a directory made by
// another attempt, on the same tree or through another builder, is never
// taken for one this attempt made.
quint32 g_u32Attempts = 0;

bool g_bRanges = true;
// What the disk layer answered the last copy of the builder's device.
int g_i32LastCopy = BLOCKDEV_OK;
QVector<QPair<quint64, quint64>> g_zeroRuns;
int g_i32KeptZeroRuns = 0;  // the first of g_zeroRuns, those of volumes built before

// The copy's progress dots, as kq_copyChunks gives them: its pieces are
// 1 MiB from the start, and a dot follows each piece after which the data
// still to come, rounded up to whole pieces, is a multiple of 100 of them.
constexpr quint64 DOT_PIECE_BYTES = 1048576;
constexpr quint64 PIECES_PER_DOT = 100;

}  // namespace

const QVector<QPair<quint64, quint64>> &kq_zeroRuns()
{
    return g_zeroRuns;
}

void kq_keepZeroRuns()
{
    g_i32KeptZeroRuns = g_zeroRuns.size();
}

void kq_forgetZeroRuns()
{
    g_i32KeptZeroRuns = 0;
    g_zeroRuns.clear();
}

int kq_copyVolume(const FatDevice *pDevice, intptr_t source, uint64_t u64Offset, fat_sector_t u64Sector,
                  uint64_t u64Count)
{
    if (source == FAT_SOURCE_ZEROS) {
        const quint64 u64At = (pDevice->first_sector + u64Sector) * pDevice->sector_size;
        const quint64 u64Bytes = u64Count * pDevice->sector_size;
        if (g_zeroRuns.size() > g_i32KeptZeroRuns && g_zeroRuns.last().first + g_zeroRuns.last().second == u64At)
            g_zeroRuns.last().second += u64Bytes;
        else
            g_zeroRuns.append(qMakePair(u64At, u64Bytes));
    }
    g_i32LastCopy = blockdev_copy_part(pDevice->first_sector, source, u64Offset, u64Sector, u64Count);
    return g_i32LastCopy;
}

#ifdef KQ_BUILDER_TEST_HOOKS
void KQ_Copier::setRanges(bool bOn)
{
    g_bRanges = bOn;
}
#endif

bool KQ_Copier::byRanges(const KQ_Items &items, int i32Record) const
{
    const KQ_Item &item = items.record(i32Record);
    return g_bRanges && kq_source_ranges_known() && !item.isDirectory() && item.i64Size >= RANGES_FROM_BYTES &&
           !inMemory(items, i32Record) && !isMember(items, i32Record);
}

KQ_Copier::~KQ_Copier() = default;

void KQ_Copier::findLiteralShortNames(const KQ_Items &items)
{
    // Only a name with a '~' can equal a numbered short name. The records
    // come in the order the collection met them, which keeps each
    // directory's names in the order of its items.
    literalShortNames.clear();
    for (int i = 1; i < items.recordCount(); ++i) {
        const QString qsName = items.name(i);
        uint8_t shortName[11];
        if (!qsName.contains(QLatin1Char('~')) ||
            fat_short_name(qsName.toUtf8().constData(), shortName) != FAT_SHORT_EXACT)
            continue;
        QByteArray &names = literalShortNames[items.record(i).i32Parent];
        bool bKnown = false;
        for (int k = 0; k + 11 <= names.size() && !bKnown; k += 11)
            bKnown = memcmp(names.constData() + k, shortName, 11) == 0;
        if (!bKnown)
            names.append(reinterpret_cast<const char *>(shortName), 11);
    }
}

void KQ_Copier::reserveLiteralShortNames(const KQ_Item &item) const
{
    // A directory without such names leaves the engine those it has.
    const auto found = literalShortNames.constFind(item.i32Parent);
    if (item.i32Parent >= 0 && found != literalShortNames.constEnd())
        fat_set_reserved_short_names(reinterpret_cast<const uint8_t *>(found->constData()),
                                     static_cast<uint32_t>(found->size() / 11));
}

void KQ_Copier::startAttempt()
{
    u32Attempt = ++g_u32Attempts;
    g_zeroRuns.resize(g_i32KeptZeroRuns);
    i32LastMadeParent = -1;
    bSpaceMayHelp = false;
}

void KQ_Copier::endAttempt()
{
    sourceFile.close();
    sourceFile.closeDirectory();
}

void KQ_Copier::stopReadAhead()
{
    if (reader)
        reader->stop();
}

void KQ_Copier::startReadAhead(const KQ_Items &items)
{
    // Every file of the tree is known from its collection: the reader takes
    // them in order; a directory item is looked at again when it is copied.
    // An archive's members are read from its spool, already in memory or
    // in the page cache, at the speed of a copy of memory: the reader would
    // only add a second copy. The time a manifest gives its file is no walk's
    // look at it, so the reader examines those files itself.
    bReadAhead = true;
    QVector<int> files;
    for (int i = 0; i < items.size(); ++i) {
        const int i32Record = items.recordAt(i);
        const KQ_Item &item = items.record(i32Record);
        if (!item.isDirectory() && !inMemory(items, i32Record) && !isMember(items, i32Record) &&
            !byRanges(items, i32Record))
            files.append(i32Record);
    }
    if (files.isEmpty())
        return;
    if (!reader)
        reader.reset(new KQ_SourceReader);
    // The reading thread asks for each file's job as it comes to it: the
    // tree does not change while the copy runs, and the paths are built one
    // at a time rather than all at once.
    const int i32Files = files.size();
    reader->start(i32Files, [&items, files](int i) {
        const int i32Record = files.at(i);
        const KQ_Item &item = items.record(i32Record);
        return KQ_SourceReader::Job{items.sourcePath(i32Record), item.i64Size, item.i64Modified,
                                    item.i32Nanoseconds, item.bExamined && !item.bDescribed};
    });
}

FRESULT KQ_Copier::copyItem(KQ_Items &items, int i32Item, int i32Percent)
{
    const int i32Record = items.recordAt(i32Item);
    const KQ_Item &item = items.record(i32Record);
    const Copying copying{items, i32Record, item, items.imagePath(i32Record)};
    const QString &qsImagePath = copying.qsImagePath;
    QByteArray path;
    const int i32Bad = kq_toEngineText(qsImagePath, &path);
    if (i32Bad >= 0) {
        log.notice(tr("ERROR: The name of \"%1\" cannot be stored in the image: %2.")
                       .arg(copying.source(), KQ_Collector::unstorableText(qsImagePath, i32Bad)));
        return FR_INVALID_NAME;
    }
    FRESULT r = makeParents(items, copying);
    if (r != FR_OK)
        return r;
    // A file of the collection is copied as a file (should a directory have
    // taken its place since, opening it fails). Directory items are few and
    // looked at again: one that became a file is copied as that file.
    const bool bMember = isMember(items, i32Record);
    const bool bListedFile = bReadAhead && !item.isDirectory() && !bMember;
    const bool bWhole = inMemory(items, i32Record);
    const bool bDirectory = item.bDescribed ? item.isDirectory()
                                            : !bListedFile && !bWhole && QFileInfo(copying.source()).isDir();
    if (!bDirectory)
        return copyFile(path, copying, i32Percent, bListedFile && !bWhole && !byRanges(items, i32Record));
    reserveLiteralShortNames(item);
    r = fat_mkdir(path.constData());
    // A named directory whose place items copied before it implied (a
    // folder of the same name given after a full one) was made then, as
    // this very record, with its attributes and time.
    if (r == FR_EXIST && item.u32MadeBy == u32Attempt) {
        log.line(tr("Create dir [%0%] %1 ... OK").arg(i32Percent, 3).arg(qsImagePath));
        return FR_OK;
    }
    if (r != FR_OK) {
        log.notice(tr("ERROR: Failed to create directory %1").arg(qsImagePath));
        return r;
    }
    items.record(i32Record).u32MadeBy = u32Attempt;
    r = giveDirectoryAttributes(path, item, qsImagePath);
    if (r != FR_OK)
        return r;
    qint64 i64KeptMs = 0;
    if (settings.bKeepTimes && directoryTime(items, i32Record, &i64KeptMs)) {
        r = keepTime(path, qsImagePath, i64KeptMs);
        if (r != FR_OK)
            return r;
    }
    log.line(tr("Create dir [%0%] %1 ... OK").arg(i32Percent, 3).arg(qsImagePath));
    return FR_OK;
}

FRESULT KQ_Copier::makeParents(KQ_Items &items, const Copying &copying)
{
    // Items come in tree order, so most parents exist already: the item
    // before in the same directory had them made or found, and for the rest
    // the engine answers from what it knows of the volume, without a walk.
    const KQ_Item &item = copying.item;
    if (item.i32Parent == i32LastMadeParent)
        return FR_OK;
    // The parents from the root down: each is made, or found made.
    QVarLengthArray<int, 16> chain;
    for (int i = item.i32Parent; i != KQ_Items::ROOT; i = items.record(i).i32Parent)
        chain.append(i);
    QString qsParent;
    for (int k = chain.size() - 1; k >= 0; --k) {
        KQ_Item &directory = items.record(chain[k]);
        qsParent += QLatin1Char('/') + items.name(chain[k]);
        const QByteArray parent = qsParent.toUtf8();
        reserveLiteralShortNames(directory);
        const FRESULT r = fat_mkdir(parent.constData());
        if (r != FR_OK && r != FR_EXIST) {
            log.notice(tr("ERROR: Failed to create directory %1").arg(copying.qsImagePath));
            return r;
        }
        // An existing directory that this attempt did not make is another
        // item, which the engine finds under a numbered short name.
        if (r == FR_EXIST && !fat_mkdir_made(parent.constData()) && directory.u32MadeBy != u32Attempt) {
            log.notice(
                tr("ERROR: Failed to create directory %1: %2").arg(copying.qsImagePath, tr(SHORT_NAME_TAKEN)));
            return r;
        }
        if (r == FR_OK)
            directory.u32MadeBy = u32Attempt;
        if (r == FR_OK) {
            const FRESULT rAttributes = giveDirectoryAttributes(parent, directory, qsParent);
            if (rAttributes != FR_OK)
                return rAttributes;
        }
        qint64 i64KeptMs = 0;
        if (r == FR_OK && settings.bKeepTimes && directoryTime(items, chain[k], &i64KeptMs)) {
            const FRESULT rTime = keepTime(parent, copying.qsImagePath, i64KeptMs);
            if (rTime != FR_OK)
                return rTime;
        }
    }
    i32LastMadeParent = item.i32Parent;
    return FR_OK;
}

QString KQ_Copier::labelRefusal() const
{
    const QString &qsLabel = settings.qsVolumeName;
    const FatTextCheck check = kq_checkLabel(FS_FAT32, qsLabel);
    if (check.reason == FAT_TEXT_FORBIDDEN)
        return tr("The character %1 (%2) cannot stand in a FAT volume label.")
            .arg(kq_codePointText(qsLabel, static_cast<int>(check.at)), qsLabel.at(static_cast<int>(check.at)));
    if (check.reason == FAT_TEXT_TOO_LONG)
        return tr("The volume label name is too long: %1 bytes in code page 936, and a FAT volume label holds %2. "
                  "Please make the volume label name shorter.")
            .arg(check.length)
            .arg(FAT_LABEL_MAX_BYTES);
    return QString();
}

QString KQ_Copier::exfatLabelRefusal() const
{
    // An exFAT label is UTF-16 text; it refuses what names refuse.
    const QString &qsLabel = settings.qsVolumeName;
    const FatTextCheck check = kq_checkLabel(FS_EXFAT, qsLabel);
    const int i = static_cast<int>(check.at);
    switch (check.reason) {
    case FAT_TEXT_CONTROL:
        return tr("The control character %1 cannot stand in an exFAT volume label.")
            .arg(kq_codePointText(qsLabel, i));
    case FAT_TEXT_FORBIDDEN:
        return tr("The character %1 (%2) cannot stand in an exFAT volume label.")
            .arg(kq_codePointText(qsLabel, i), qsLabel.at(i));
    case FAT_TEXT_HALF:
        return tr("%1 is half of a character.").arg(kq_codePointText(qsLabel, i));
    case FAT_TEXT_TOO_LONG:
        return tr("The volume label name is too long: %1 UTF-16 units, and an exFAT volume label holds %2. "
                  "Please make the volume label name shorter.")
            .arg(check.length)
            .arg(EXFAT_LABEL_MAX_UNITS);
    default:
        return QString();
    }
}

FRESULT KQ_Copier::setLabel()
{
    if (settings.qsVolumeName.isEmpty())
        return FR_OK;
    if (settings.exfat()) {
        const QString qsRefusal = exfatLabelRefusal();
        if (!qsRefusal.isEmpty()) {
            log.notice(tr("ERROR: Failed to set volume label name \"%1\".").arg(settings.qsVolumeName));
            log.notice(qsRefusal);
            return FR_INVALID_NAME;
        }
    } else {
        // A FAT label is stored in code page 936 alone, with no long form.
        const FatTextCheck check = kq_checkLabel(FS_FAT32, settings.qsVolumeName);
        if (kq_labelUnstorable(check)) {
            log.notice(tr("ERROR: The volume label name \"%1\" cannot be stored: %2.")
                       .arg(settings.qsVolumeName,
                            KQ_Collector::unstorableText(settings.qsVolumeName, static_cast<int>(check.at))));
            return FR_INVALID_NAME;
        }
        // Refused here rather than by the engine, which would read "A:" as the
        // name of a drive.
        const QString qsRefusal = labelRefusal();
        if (!qsRefusal.isEmpty()) {
            log.notice(tr("ERROR: Failed to set volume label name \"%1\".").arg(settings.qsVolumeName));
            log.notice(qsRefusal);
            return FR_INVALID_NAME;
        }
    }
    const QByteArray label = settings.qsVolumeName.toUtf8();
    const FRESULT r = fat_set_label(label.constData());
    if (r != FR_OK) {
        log.notice(tr("ERROR: Failed to set volume label name \"%1\".").arg(settings.qsVolumeName));
        return r;
    }
    log.line(tr("Set label name: %1").arg(settings.qsVolumeName));
    return FR_OK;
}

FRESULT KQ_Copier::copyFile(const QByteArray &path, const Copying &copying, int i32Percent, bool bFromReader)
{
    const KQ_Item &item = copying.item;
    const QString &qsImagePath = copying.qsImagePath;
    const KQ_ItemSource *pOwn = copying.items.ownSource(copying.i32Record);
    FatFile file{};
    // Every attempt starts on an empty volume and no two items share a name
    // key, so a file that already exists can only be a short-name clash.
    reserveLiteralShortNames(item);
    FRESULT r = fat_open(&file, path.constData(), OPEN_READ | OPEN_WRITE | OPEN_CREATE_NEW);
    if (r == FR_EXIST) {
        log.notice(tr("ERROR: Failed to create file %1: %2").arg(qsImagePath, tr(SHORT_NAME_TAKEN)));
        return r;
    }
    if (r != FR_OK) {
        log.notice(tr("ERROR: Failed to create file %1").arg(qsImagePath));
        return r;
    }
    // A listed file was opened and read by the reader, which went on with the
    // next ones; anything else is opened here and read in large pieces
    // straight into the copy buffer.
    KQ_SourceFile &source = sourceFile;
    const bool bWhole = pOwn && pOwn->bInMemory;
    const bool bMember = pOwn && pOwn->isMember();
    const QByteArray whole = pOwn ? pOwn->baContent : QByteArray();
    if (!bWhole && !bMember && (bFromReader ? !reader->openNext() : !source.openSource(copying.source()))) {
        const QString qsSource = copying.source();
        const QString qsReason = bFromReader ? openFailureReason(qsSource) : source.openError();
        log.notice(qsReason.isEmpty() ? tr("ERROR: Failed to open source file %1").arg(qsSource)
                                      : tr("ERROR: Failed to open source file %1: %2").arg(qsSource, qsReason));
        return FR_RAM_FILE;
    }
    const quint64 u64Size = static_cast<quint64>(bWhole    ? whole.size()
                                                 : bMember ? item.i64Size
                                                 : bFromReader ? reader->size()
                                                              : source.size());
    FatVolumeInfo info{};
    uint32_t u32Free = 0;
    // Checked up front where the volume records its free clusters (FAT32);
    // elsewhere a file too large for the room left is reported by the write
    // that runs out of it, which ends the attempt with the volume-full
    // result, and counting would read the whole FAT for every attempt.
    const bool bKnown = fat_volume_info("/", &info) == FR_OK && fat_free_clusters_known("/", &u32Free);
    const quint64 u64ClusterBytes = info.cluster_bytes;
    if (bKnown && (u64Size + u64ClusterBytes - 1) / u64ClusterBytes > u32Free) {
        const quint64 u64Free = u64ClusterBytes * u32Free;
        log.notice(tr("ERROR: FAT FS does not have enough space to save the file %1, file size = 0x%2, "
                  "free space = 0x%3")
                   .arg(qsImagePath, QString::number(u64Size, 16), QString::number(u64Free, 16)));
        bSpaceMayHelp = true;
        return FR_DISK_ERR;
    }
    if (log.reporting())
        log.say(tr("Save file  [%0%] %1 ...").arg(i32Percent, 3).arg(qsImagePath));
    qint64 i64Modified = 0;
    int i32ModifiedMs = 0;
    bool bChanged = false;
    if (bWhole) {
        // Through the copy buffer, which has room for a whole last sector.
        const int i32Needed = static_cast<int>(round_up_u64(qMin<quint64>(u64Size, KQ_SourceReader::PIECE_BYTES),
                                                            MAX_SECTOR_SIZE));
        if (copyBuffer.size() < i32Needed)
            copyBuffer.resize(i32Needed);
        const char *pContent = whole.constData();
        quint64 u64Done = 0;
        r = copyData(
            file,
            [this, pContent, &u64Done](uint32_t u32Count) -> char * {
                memcpy(copyBuffer.data(), pContent + u64Done, u32Count);
                u64Done += u32Count;
                return copyBuffer.data();
            },
            u64Size, copying);
        const qint64 i64Ms = QFileInfo(copying.source()).lastModified().toMSecsSinceEpoch();
        i64Modified = i64Ms / 1000 - (i64Ms % 1000 < 0 ? 1 : 0);
        i32ModifiedMs = static_cast<int>(i64Ms - i64Modified * 1000);
    } else if (bMember) {
        const int i32Needed = static_cast<int>(round_up_u64(qMin<quint64>(u64Size, KQ_SourceReader::PIECE_BYTES),
                                                            MAX_SECTOR_SIZE));
        if (copyBuffer.size() < i32Needed)
            copyBuffer.resize(i32Needed);
        const KQ_ArchiveSource &archive = *pOwn->archive;
        const int i32Member = pOwn->i32Member;
        qint64 i64Done = 0;
        r = copyData(
            file,
            [this, &archive, i32Member, &i64Done](uint32_t u32Count) -> char * {
                if (archive.read(i32Member, i64Done, copyBuffer.data(), u32Count) != static_cast<qint64>(u32Count))
                    return nullptr;
                i64Done += u32Count;
                return copyBuffer.data();
            },
            u64Size, copying);
    } else if (bFromReader) {
        KQ_SourceReader &ahead = *reader;
        r = copyData(file, [&ahead](uint32_t u32Count) { return ahead.nextPiece(u32Count); }, u64Size, copying);
        i64Modified = ahead.modifiedTime();
        i32ModifiedMs = ahead.modifiedMilliseconds();
        bChanged = r == FR_OK && ahead.changedSinceOpened();
        ahead.closeFile();
    } else {
        const int i32Needed = static_cast<int>(round_up_u64(qMin<quint64>(u64Size, KQ_SourceReader::PIECE_BYTES),
                                                            MAX_SECTOR_SIZE));
        if (copyBuffer.size() < i32Needed)
            copyBuffer.resize(i32Needed);
        if (byRanges(copying.items, copying.i32Record))
            r = copyRanges(file, u64Size, info.cluster_bytes, copying);
        else
            r = copyData(
                file,
                [this, &source](uint32_t u32Count) -> char * {
                    return source.read(copyBuffer.data(), u32Count) == static_cast<qint64>(u32Count)
                               ? copyBuffer.data()
                               : nullptr;
                },
                u64Size, copying);
        i64Modified = source.modifiedTime();
        i32ModifiedMs = source.modifiedMilliseconds();
        bChanged = r == FR_OK && source.changedSinceOpened();
        source.close();
    }
    if (r != FR_OK)
        return r;
    if (log.reporting())
        log.line(tr(" OK"));
    // A file still being written (a log) is copied as it was when it was
    // opened; the build goes on, as archivers do, but says so.
    if (bChanged)
        log.notice(tr("WARNING: The file \"%1\" changed while it was copied; the image holds its first %2 bytes.")
                   .arg(copying.source())
                   .arg(u64Size));
    // A directory item that became a file is a file as the engine makes one,
    // with the bits asked of the directory.
    const uint8_t u8Given = item.isDirectory() ? static_cast<uint8_t>(ATTR_ARCHIVE | (item.u8Attributes & ATTR_SETTABLE))
                                               : static_cast<uint8_t>(item.u8Attributes & ATTR_SETTABLE);
    if (u8Given != ATTR_ARCHIVE && fat_set_file_attributes(&file, u8Given) != FR_OK) {
        log.notice(tr("ERROR: Failed to set the attributes of %1").arg(qsImagePath));
        return FR_INT_ERR;
    }
    // A described file keeps the time its description gives, and the
    // build's where it gives none.
    const bool bKeepTime = settings.bKeepTimes && (!item.bDescribed || item.bExamined);
    if (item.bDescribed) {
        i64Modified = item.i64Modified;
        i32ModifiedMs = item.i32Nanoseconds / 1000000;
    }
    if (bKeepTime) {
        const uint32_t u32Stamp = settings.keptStamp(i64Modified);
        fat_set_file_times(&file, static_cast<uint16_t>(u32Stamp >> 16), static_cast<uint16_t>(u32Stamp & 0xFFFF),
                           settings.keptTenMs(i64Modified, i32ModifiedMs));
        // The sync records the kept times, with the offset of their instant.
        fat_set_time_zone(settings.timeZoneFieldAt(i64Modified));
    }
    r = fat_sync(&file);
    if (bKeepTime)
        fat_set_time_zone(settings.timeZoneField());
    if (r != FR_OK) {
        log.notice(tr("ERROR: Failed to sync file %1").arg(qsImagePath));
        return r;
    }
    r = fat_close(&file);
    if (r != FR_OK) {
        log.notice(tr("ERROR: Failed to close file %1").arg(qsImagePath));
        return r;
    }
    return FR_OK;
}

QString KQ_Copier::openFailureReason(const QString &qsSource)
{
    // The reading thread only says that the open failed; opening once more
    // here gives the system's reason.
    KQ_SourceFile probe;
    if (probe.openSource(qsSource))
        return QString();
    return probe.openError();
}

FRESULT KQ_Copier::giveDirectoryAttributes(const QByteArray &path, const KQ_Item &directory,
                                           const QString &qsImagePath)
{
    // The engine makes a directory with no bits but the directory's own.
    const uint8_t u8Given = static_cast<uint8_t>(directory.u8Attributes & ATTR_SETTABLE);
    if (u8Given == 0)
        return FR_OK;
    const FRESULT r = fat_set_attributes(path.constData(), u8Given);
    if (r != FR_OK)
        log.notice(tr("ERROR: Failed to set the attributes of %1").arg(qsImagePath));
    return r;
}

FRESULT KQ_Copier::keepTime(const QByteArray &path, const QString &qsImagePath, qint64 i64ModifiedMs)
{
    // Whole seconds rounded down, also before 1970.
    const qint64 i64Modified = i64ModifiedMs / 1000 - (i64ModifiedMs % 1000 < 0 ? 1 : 0);
    const int i32Milliseconds = static_cast<int>(i64ModifiedMs - i64Modified * 1000);
    const uint32_t u32Stamp = settings.keptStamp(i64Modified);
    fat_set_time_zone(settings.timeZoneFieldAt(i64Modified));
    const FRESULT r = fat_set_times(path.constData(), static_cast<uint16_t>(u32Stamp >> 16),
                                    static_cast<uint16_t>(u32Stamp & 0xFFFF), settings.keptTenMs(i64Modified, i32Milliseconds));
    fat_set_time_zone(settings.timeZoneField());
    if (r != FR_OK)
        log.notice(tr("ERROR: Failed to set the time of %1").arg(qsImagePath));
    return r;
}

FRESULT KQ_Copier::copyData(FatFile &file, const KQ_PieceReader &source, quint64 u64Size, const Copying &copying)
{
    const KQ_CopyResult result = kq_copyChunks(
        u64Size, source,
        [&file](const char *data, uint32_t u32Count, bool bLast, uint32_t *pu32Written) {
            return bLast ? fat_write_last(&file, data, u32Count, pu32Written)
                         : fat_write(&file, data, u32Count, pu32Written);
        },
        [this] { log.say(QStringLiteral(".")); });
    if (result.stop == KQ_CopyResult::ReadFailed) {
        log.say(QStringLiteral("\n"));
        log.notice(tr("ERROR: Failed to read data from file %1").arg(copying.source()));
        return FR_RAM_FILE;
    }
    if (result.stop == KQ_CopyResult::WriteFailed)
        return writeFailure(result.writeResult, copying);
    return FR_OK;
}

FRESULT KQ_Copier::writeFailure(FRESULT r, const Copying &copying)
{
    log.say(QStringLiteral("\n"));
    // The engine found no free cluster: the volume is full, which a
    // larger one cures. A cut or refused write is not.
    if (r == FR_VOLUME_FULL) {
        bSpaceMayHelp = true;
        log.notice(tr("ERROR: The volume has no room left for the file %1.").arg(copying.qsImagePath));
        return FR_DENIED;
    }
    log.notice(tr("ERROR: Failed to write data to file %1").arg(copying.qsImagePath));
    return FR_RAM_FILE;
}

FRESULT KQ_Copier::copyRanges(FatFile &file, quint64 u64Size, quint32 u32ClusterBytes, const Copying &copying)
{
    const kq_source_file handle = sourceFile.handle();
    const quint64 u64Cluster = u32ClusterBytes;
    const quint64 u64Pieces = (u64Size + DOT_PIECE_BYTES - 1) / DOT_PIECE_BYTES;
    quint64 u64Dotted = 0;
    const auto dots = [&](quint64 u64At) {
        const quint64 u64Upto = u64At == u64Size ? u64Pieces : u64At / DOT_PIECE_BYTES;
        for (quint64 i = u64Dotted + 1; i <= u64Upto; ++i)
            if ((u64Pieces - i) % PIECES_PER_DOT == 0)
                log.say(QStringLiteral("."));
        u64Dotted = qMax(u64Dotted, u64Upto);
    };
    const auto readFailure = [&] {
        log.say(QStringLiteral("\n"));
        log.notice(tr("ERROR: Failed to read data from file %1").arg(copying.source()));
        return FR_RAM_FILE;
    };
    const int i32Needed = static_cast<int>(KQ_SourceReader::PIECE_BYTES + MAX_SECTOR_SIZE);
    if (copyBuffer.size() < i32Needed)
        copyBuffer.resize(i32Needed);
    quint64 u64At = 0;
    while (u64At < u64Size) {
        qint64 i64Start = 0;
        qint64 i64End = 0;
        kq_source_next_data(handle, static_cast<qint64>(u64At), static_cast<qint64>(u64Size), &i64Start, &i64End);
        const bool bHole = static_cast<quint64>(i64Start) > u64At;
        quint64 u64RangeEnd = bHole ? static_cast<quint64>(i64Start) : static_cast<quint64>(i64End);
        if (u64RangeEnd <= u64At)
            u64RangeEnd = u64Size;
        // Whole clusters of the range go as runs: a hole's are left to read
        // as zeros, data is shared with the source where the image allows.
        const quint64 u64Whole = u64At % u64Cluster == 0 ? (u64RangeEnd - u64At) / u64Cluster * u64Cluster : 0;
        if (u64Whole != 0) {
            uint64_t u64Written = 0;
            const FRESULT r = fat_append_clusters(&file, u64Whole, bHole ? FAT_SOURCE_ZEROS : handle, u64At,
                                                  &u64Written);
            if (r != FR_OK)
                return r == FR_DISK_ERR && g_i32LastCopy == BLOCKDEV_SOURCE_ERROR ? readFailure()
                                                                                : writeFailure(r, copying);
            u64At += u64Whole;
            dots(u64At);
            continue;
        }
        // The rest of the cluster, data and holes alike, is read (a hole
        // reads as zeros) and written.
        const quint64 u64Stop = qMin<quint64>(round_up_u64(u64At + 1, u64Cluster), u64Size);
        while (u64At < u64Stop) {
            const uint32_t u32Count = static_cast<uint32_t>(qMin<quint64>(u64Stop - u64At, KQ_SourceReader::PIECE_BYTES));
            char *pData = copyBuffer.data();
            if (!kq_source_read_at(handle, pData, u32Count, static_cast<qint64>(u64At)))
                return readFailure();
            const bool bLast = u64At + u32Count == u64Size;
            uint32_t u32Written = 0;
            FRESULT r;
            if (bLast) {
                std::memset(pData + u32Count, 0, round_up_u64(u32Count, MAX_SECTOR_SIZE) - u32Count);
                r = fat_write_last(&file, pData, u32Count, &u32Written);
            } else {
                r = fat_write(&file, pData, u32Count, &u32Written);
            }
            if (r != FR_OK || u32Written != u32Count)
                return writeFailure(r, copying);
            u64At += u32Count;
            dots(u64At);
        }
    }
    return FR_OK;
}
