// One build attempt after mounting: the volume label, then every item copied
// into the image with its parent directories and a progress line.
#include "kq_fatfs.h"

#include <QDateTime>
#include <cstring>

#include "kq_copychunks.h"
#include "kq_fatnames.h"

namespace {

// A name that equals the numbered short name the engine gave an earlier item
// ("ab long name.txt" became ABLONG~1.TXT): the engine finds that item under
// it, and creating it would reopen or merge into that item. The names of the
// items are reserved before any tail is chosen, so only items that the
// listing did not foresee can meet this.
const char SHORT_NAME_TAKEN[] = "another item of the image already has this name as its short name.";

}  // namespace

QString kq_fatfs::labelRefusal() const
{
    const FatTextCheck check = kq_checkLabel(FS_FAT32, qsVolumeName);
    if (check.reason == FAT_TEXT_FORBIDDEN)
        return tr("The character %1 (%2) cannot stand in a FAT volume label.")
            .arg(kq_codePointText(qsVolumeName, static_cast<int>(check.at)), qsVolumeName.at(static_cast<int>(check.at)));
    if (check.reason == FAT_TEXT_TOO_LONG)
        return tr("The volume label name is too long: %1 bytes in code page 936, and a FAT volume label holds %2. "
                  "Please make the volume label name shorter.")
            .arg(check.length)
            .arg(FAT_LABEL_MAX_BYTES);
    return QString();
}

QString kq_fatfs::exfatLabelRefusal() const
{
    // An exFAT label is UTF-16 text; it refuses what names refuse.
    const FatTextCheck check = kq_checkLabel(FS_EXFAT, qsVolumeName);
    const int i = static_cast<int>(check.at);
    switch (check.reason) {
    case FAT_TEXT_CONTROL:
        return tr("The control character %1 cannot stand in an exFAT volume label.")
            .arg(kq_codePointText(qsVolumeName, i));
    case FAT_TEXT_FORBIDDEN:
        return tr("The character %1 (%2) cannot stand in an exFAT volume label.")
            .arg(kq_codePointText(qsVolumeName, i), qsVolumeName.at(i));
    case FAT_TEXT_HALF:
        return tr("%1 is half of a character.").arg(kq_codePointText(qsVolumeName, i));
    case FAT_TEXT_TOO_LONG:
        return tr("The volume label name is too long: %1 UTF-16 units, and an exFAT volume label holds %2. "
                  "Please make the volume label name shorter.")
            .arg(check.length)
            .arg(EXFAT_LABEL_MAX_UNITS);
    default:
        return QString();
    }
}

QString kq_fatfs::unstorableText(const QString &qsName, int i32Index) const
{
    const QString qsCode = kq_codePointText(qsName, i32Index);
    // The engine's reason for the character alone (a surrogate pair is one),
    // as a name and, for what a name holds, as a FAT label.
    const bool bPair = qsName.at(i32Index).isHighSurrogate() && i32Index + 1 < qsName.size() &&
                       qsName.at(i32Index + 1).isLowSurrogate();
    const QString qsUnits = qsName.mid(i32Index, bPair ? 2 : 1);
    switch (kq_checkName(qsUnits, 0, qsUnits.size()).reason) {
    case FAT_TEXT_SEPARATOR:
        return tr("the character %1 would split the name into directories").arg(qsCode);
    case FAT_TEXT_FORBIDDEN:
        return tr("the character %1 (%2) cannot stand in a FAT name").arg(qsCode, qsName.at(i32Index));
    case FAT_TEXT_CONTROL:
        return tr("the control character %1 cannot stand in a FAT name").arg(qsCode);
    case FAT_TEXT_HALF:
        return tr("%1 is half of a character").arg(qsCode);
    default:
        break;
    }
    // Labels are stored upper-cased.
    switch (kq_checkLabel(FS_FAT32, qsUnits).reason) {
    case FAT_TEXT_TRAIL_BYTE:
        return tr("the code page 936 form of the character %1 ends in the byte of \\ or |, which "
                  "checkers refuse")
            .arg(qsCode);
    case FAT_TEXT_UPPER_NO_CODE:
        return tr("the upper-case form of the character %1 has no code page 936 form").arg(qsCode);
    default:
        return tr("the character %1 has no code page 936 form").arg(qsCode);
    }
}

void kq_fatfs::findLiteralShortNames(const KQ_FileItems &fileItems)
{
    // Only a name with a '~' can equal a numbered short name.
    qhLiteralShortNames.clear();
    for (const KQ_FileItem &item : fileItems) {
        const QString &qsPath = item.first;
        if (!qsPath.contains(QLatin1Char('~')))
            continue;
        for (int i32Start = 1; i32Start < qsPath.size();) {
            int i32End = qsPath.indexOf(QLatin1Char('/'), i32Start);
            if (i32End < 0)
                i32End = qsPath.size();
            const QString qsSegment = qsPath.mid(i32Start, i32End - i32Start);
            uint8_t shortName[11];
            if (qsSegment.contains(QLatin1Char('~')) &&
                fat_short_name(qsSegment.toUtf8().constData(), shortName) == FAT_SHORT_EXACT) {
                QByteArray &names = qhLiteralShortNames[qsPath.left(i32Start - 1)];
                bool bKnown = false;
                for (int k = 0; k + 11 <= names.size() && !bKnown; k += 11)
                    bKnown = memcmp(names.constData() + k, shortName, 11) == 0;
                if (!bKnown)
                    names.append(reinterpret_cast<const char *>(shortName), 11);
            }
            i32Start = i32End + 1;
        }
    }
}

void kq_fatfs::reserveLiteralShortNames(const QString &qsImagePath, int i32End)
{
    if (qhLiteralShortNames.isEmpty())
        return;
    const auto it = qhLiteralShortNames.constFind(qsImagePath.left(qsImagePath.lastIndexOf(QLatin1Char('/'), i32End - 1)));
    if (it != qhLiteralShortNames.constEnd())
        fat_set_reserved_short_names(reinterpret_cast<const uint8_t *>(it->constData()),
                                     static_cast<uint32_t>(it->size() / 11));
}

FRESULT kq_fatfs::setLabel()
{
    if (qsVolumeName.isEmpty())
        return FR_OK;
    if (qsFatType == QLatin1String("EXFAT")) {
        const QString qsRefusal = exfatLabelRefusal();
        if (!qsRefusal.isEmpty()) {
            notice(tr("ERROR: Failed to set volume label name \"%1\".").arg(qsVolumeName));
            notice(qsRefusal);
            return FR_INVALID_NAME;
        }
    } else {
        // A FAT label is stored in code page 936 alone, with no long form.
        const FatTextCheck check = kq_checkLabel(FS_FAT32, qsVolumeName);
        if (kq_labelUnstorable(check)) {
            notice(tr("ERROR: The volume label name \"%1\" cannot be stored: %2.")
                       .arg(qsVolumeName, unstorableText(qsVolumeName, static_cast<int>(check.at))));
            return FR_INVALID_NAME;
        }
        // Refused here rather than by the engine, which would read "A:" as the
        // name of a drive.
        const QString qsRefusal = labelRefusal();
        if (!qsRefusal.isEmpty()) {
            notice(tr("ERROR: Failed to set volume label name \"%1\".").arg(qsVolumeName));
            notice(qsRefusal);
            return FR_INVALID_NAME;
        }
    }
    const QByteArray label = qsVolumeName.toUtf8();
    const FRESULT r = fat_set_label(label.constData());
    if (r != FR_OK) {
        notice(tr("ERROR: Failed to set volume label name \"%1\".").arg(qsVolumeName));
        return r;
    }
    emitLine(tr("Set label name: %1").arg(qsVolumeName));
    return FR_OK;
}

void kq_fatfs::startReadAhead(const KQ_FileItems &fileItems)
{
    // The items that addFiles listed are known for files or directories; a
    // list of other items is copied as it goes, each source looked at then.
    bReadAhead = bListedItems;
    if (!bReadAhead)
        return;
    QVector<KQ_SourceReader::Job> jobs;
    jobs.reserve(fileItems.size());
    for (int i = 0; i < fileItems.size(); ++i) {
        const ListedState &state = entryStates.at(i);
        if (state.i64Size >= 0 && !qhReadWhole.contains(fileItems.at(i).second))
            jobs.append(KQ_SourceReader::Job{fileItems.at(i).second, state.i64Size, state.i64Modified,
                                             state.i32Nanoseconds, state.bExamined});
    }
    if (jobs.isEmpty())
        return;
    if (!reader)
        reader.reset(new KQ_SourceReader);
    reader->start(std::move(jobs));
}

FRESULT kq_fatfs::copyItem(int i32Item, const KQ_FileItem &item, int i32Percent)
{
    QByteArray path;
    const int i32Bad = kq_toEngineText(item.first, &path);
    if (i32Bad >= 0) {
        notice(tr("ERROR: The name of \"%1\" cannot be stored in the image: %2.")
                   .arg(item.second, unstorableText(item.first, i32Bad)));
        return FR_INVALID_NAME;
    }
    FRESULT r = makeParents(path, item);
    if (r != FR_OK)
        return r;
    // A file of the listing is copied as a file (should a directory have
    // taken its place since, opening it fails). Directory items are few and
    // looked at again, like items that did not come from addFiles.
    const bool bListedFile = bReadAhead && entryStates.at(i32Item).i64Size >= 0;
    const bool bWhole = qhReadWhole.contains(item.second);
    const bool bDirectory = !bListedFile && !bWhole && QFileInfo(item.second).isDir();
    if (!bDirectory)
        return copyFile(path, item, i32Percent, bListedFile && !bWhole);
    reserveLiteralShortNames(item.first, item.first.size());
    r = fat_mkdir(path.constData());
    if (r != FR_OK) {
        notice(tr("ERROR: Failed to create directory %1").arg(item.first));
        return r;
    }
    qsMadeDirectoryKeys.insert(kq_fatNameKey(item.first));
    if (bKeepTimes) {
        r = keepTime(path, item.first, QFileInfo(item.second).lastModified().toMSecsSinceEpoch());
        if (r != FR_OK)
            return r;
    }
    emitLine(tr("Create dir [%0%] %1 ... OK").arg(i32Percent, 3).arg(item.first));
    return FR_OK;
}

FRESULT kq_fatfs::makeParents(const QByteArray &path, const KQ_FileItem &item)
{
    const QString &qsImagePath = item.first;
    // A '/' byte is always a separator: UTF-8 uses bytes below 0x80 for
    // nothing but ASCII. Items come in tree order, so most parents exist
    // already: the item before in the same directory had them made or found,
    // and for the rest the engine answers from what it knows of the volume,
    // without a walk.
    const int i32ParentEnd = path.lastIndexOf('/');
    if (i32ParentEnd > 0 && i32ParentEnd == baLastMadeParents.size() && path.startsWith(baLastMadeParents))
        return FR_OK;
    int i32Slash = 0;  // the same separator in the text
    for (int i = 1; i < path.size(); ++i) {
        if (path.at(i) != '/')
            continue;
        i32Slash = qsImagePath.indexOf(QLatin1Char('/'), i32Slash + 1);
        const QByteArray parent = path.left(i);
        reserveLiteralShortNames(qsImagePath, i32Slash);
        const FRESULT r = fat_mkdir(parent.constData());
        if (r != FR_OK && r != FR_EXIST) {
            notice(tr("ERROR: Failed to create directory %1").arg(qsImagePath));
            return r;
        }
        // An existing directory that this attempt did not make under the same
        // name key is another item, which the engine finds under a numbered
        // short name.
        if (r == FR_EXIST && !fat_mkdir_made(parent.constData()) &&
            !qsMadeDirectoryKeys.contains(kq_fatNameKey(qsImagePath.left(i32Slash)))) {
            notice(tr("ERROR: Failed to create directory %1: %2").arg(qsImagePath, tr(SHORT_NAME_TAKEN)));
            return r;
        }
        if (r == FR_OK)
            qsMadeDirectoryKeys.insert(kq_fatNameKey(qsImagePath.left(i32Slash)));
        if (r == FR_OK && bKeepTimes) {
            // The item's source path ends in the same segments as its image
            // path, so the directory's source is as many segments up.
            QString qsSource = item.second;
            const int i32Up = qsImagePath.count(QLatin1Char('/')) - qsImagePath.leftRef(i32Slash).count('/');
            for (int j = 0; j < i32Up; ++j)
                qsSource.truncate(qsSource.lastIndexOf(QLatin1Char('/')));
            const FRESULT rTime =
                keepTime(parent, qsImagePath, QFileInfo(qsSource).lastModified().toMSecsSinceEpoch());
            if (rTime != FR_OK)
                return rTime;
        }
    }
    baLastMadeParents = path.left(qMax(0, i32ParentEnd));
    return FR_OK;
}

FRESULT kq_fatfs::copyFile(const QByteArray &path, const KQ_FileItem &item, int i32Percent, bool bReadAhead)
{
    FatFile file{};
    // Every attempt starts on an empty volume and no two items share a name
    // key, so a file that already exists can only be a short-name clash.
    reserveLiteralShortNames(item.first, item.first.size());
    FRESULT r = fat_open(&file, path.constData(), OPEN_READ | OPEN_WRITE | OPEN_CREATE_NEW);
    if (r == FR_EXIST) {
        notice(tr("ERROR: Failed to create file %1: %2").arg(item.first, tr(SHORT_NAME_TAKEN)));
        return r;
    }
    if (r != FR_OK) {
        notice(tr("ERROR: Failed to create file %1").arg(item.first));
        return r;
    }
    // A listed file was opened and read by the reader, which went on with the
    // next ones; anything else is opened here and read in large pieces
    // straight into the copy buffer.
    KQ_SourceFile &source = sourceFile;
    const auto whole = qhReadWhole.constFind(item.second);
    const bool bWhole = whole != qhReadWhole.constEnd();
    if (!bWhole && (bReadAhead ? !reader->openNext() : !source.openSource(item.second))) {
        const QString qsReason = bReadAhead ? openFailureReason(item.second) : source.openError();
        notice(qsReason.isEmpty() ? tr("ERROR: Failed to open source file %1").arg(item.second)
                                  : tr("ERROR: Failed to open source file %1: %2").arg(item.second, qsReason));
        return FR_RAM_FILE;
    }
    const quint64 u64Size =
        static_cast<quint64>(bWhole ? whole->size() : bReadAhead ? reader->size() : source.size());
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
        notice(tr("ERROR: FAT FS does not have enough space to save the file %1, file size = 0x%2, "
                  "free space = 0x%3")
                   .arg(item.first, QString::number(u64Size, 16), QString::number(u64Free, 16)));
        bSpaceMayHelp = true;
        return FR_DISK_ERR;
    }
    if (reporting())
        say(tr("Save file  [%0%] %1 ...").arg(i32Percent, 3).arg(item.first));
    qint64 i64Modified = 0;
    int i32ModifiedMs = 0;
    bool bChanged = false;
    if (bWhole) {
        // Through the copy buffer, which has room for a whole last sector.
        const int i32Needed = static_cast<int>(round_up_u64(qMin<quint64>(u64Size, KQ_SourceReader::PIECE_BYTES),
                                                            MAX_SECTOR_SIZE));
        if (copyBuffer.size() < i32Needed)
            copyBuffer.resize(i32Needed);
        const char *pContent = whole->constData();
        quint64 u64Done = 0;
        r = copyData(
            file,
            [this, pContent, &u64Done](uint32_t u32Count) -> char * {
                memcpy(copyBuffer.data(), pContent + u64Done, u32Count);
                u64Done += u32Count;
                return copyBuffer.data();
            },
            u64Size, item);
        const qint64 i64Ms = QFileInfo(item.second).lastModified().toMSecsSinceEpoch();
        i64Modified = i64Ms / 1000 - (i64Ms % 1000 < 0 ? 1 : 0);
        i32ModifiedMs = static_cast<int>(i64Ms - i64Modified * 1000);
    } else if (bReadAhead) {
        KQ_SourceReader &ahead = *reader;
        r = copyData(file, [&ahead](uint32_t u32Count) { return ahead.nextPiece(u32Count); }, u64Size, item);
        i64Modified = ahead.modifiedTime();
        i32ModifiedMs = ahead.modifiedMilliseconds();
        bChanged = r == FR_OK && ahead.changedSinceOpened();
        ahead.closeFile();
    } else {
        const int i32Needed = static_cast<int>(round_up_u64(qMin<quint64>(u64Size, KQ_SourceReader::PIECE_BYTES),
                                                            MAX_SECTOR_SIZE));
        if (copyBuffer.size() < i32Needed)
            copyBuffer.resize(i32Needed);
        r = copyData(
            file,
            [this, &source](uint32_t u32Count) -> char * {
                return source.read(copyBuffer.data(), u32Count) == static_cast<qint64>(u32Count) ? copyBuffer.data()
                                                                                                 : nullptr;
            },
            u64Size, item);
        i64Modified = source.modifiedTime();
        i32ModifiedMs = source.modifiedMilliseconds();
        bChanged = r == FR_OK && source.changedSinceOpened();
        source.close();
    }
    if (r != FR_OK)
        return r;
    if (reporting())
        emitLine(tr(" OK"));
    // A file still being written (a log) is copied as it was when it was
    // opened; the build goes on, as archivers do, but says so.
    if (bChanged)
        notice(tr("WARNING: The file \"%1\" changed while it was copied; the image holds its first %2 bytes.")
                   .arg(item.second)
                   .arg(u64Size));
    if (bKeepTimes) {
        const uint32_t u32Stamp = keptStamp(i64Modified);
        fat_set_file_times(&file, static_cast<uint16_t>(u32Stamp >> 16), static_cast<uint16_t>(u32Stamp & 0xFFFF),
                           keptTenMs(i64Modified, i32ModifiedMs));
        // The sync records the kept times, with the offset of their instant.
        fat_set_time_zone(timeZoneFieldAt(i64Modified));
    }
    r = fat_sync(&file);
    if (bKeepTimes)
        fat_set_time_zone(timeZoneField());
    if (r != FR_OK) {
        notice(tr("ERROR: Failed to sync file %1").arg(item.first));
        return r;
    }
    r = fat_close(&file);
    if (r != FR_OK) {
        notice(tr("ERROR: Failed to close file %1").arg(item.first));
        return r;
    }
    return FR_OK;
}

QString kq_fatfs::openFailureReason(const QString &qsSource)
{
    // The reading thread only says that the open failed; opening once more
    // here gives the system's reason.
    KQ_SourceFile probe;
    if (probe.openSource(qsSource))
        return QString();
    return probe.openError();
}

uint32_t kq_fatfs::keptStamp(qint64 i64Modified) const
{
    // With a source date epoch nothing in the image may be newer than it,
    // and its times are UTC so that the image does not depend on the zone.
    const bool bEpoch = i64SourceDateEpoch >= 0;
    return fat_time_from_unix(bEpoch ? qMin(i64Modified, i64SourceDateEpoch) : i64Modified, bEpoch ? 1 : 0);
}

uint8_t kq_fatfs::keptTenMs(qint64 i64Modified, int i32Milliseconds) const
{
    // A time clamped to the epoch, or to the first or last time a FAT stamp
    // holds, keeps no fraction: there the stamp no longer moves with the time.
    if (i64SourceDateEpoch >= 0 && i64Modified >= i64SourceDateEpoch)
        return 0;
    const uint32_t u32Stamp = keptStamp(i64Modified);
    if (u32Stamp == keptStamp(i64Modified - 2) || u32Stamp == keptStamp(i64Modified + 2))
        return 0;
    // The stamp holds even seconds (zone offsets are whole quarter hours).
    return static_cast<uint8_t>((i64Modified & 1) * 100 + i32Milliseconds / 10);
}

FRESULT kq_fatfs::keepTime(const QByteArray &path, const QString &qsImagePath, qint64 i64ModifiedMs)
{
    // Whole seconds rounded down, also before 1970.
    const qint64 i64Modified = i64ModifiedMs / 1000 - (i64ModifiedMs % 1000 < 0 ? 1 : 0);
    const int i32Milliseconds = static_cast<int>(i64ModifiedMs - i64Modified * 1000);
    const uint32_t u32Stamp = keptStamp(i64Modified);
    fat_set_time_zone(timeZoneFieldAt(i64Modified));
    const FRESULT r = fat_set_times(path.constData(), static_cast<uint16_t>(u32Stamp >> 16),
                                    static_cast<uint16_t>(u32Stamp & 0xFFFF), keptTenMs(i64Modified, i32Milliseconds));
    fat_set_time_zone(timeZoneField());
    if (r != FR_OK)
        notice(tr("ERROR: Failed to set the time of %1").arg(qsImagePath));
    return r;
}

FRESULT kq_fatfs::copyData(FatFile &file, const KQ_PieceReader &source, quint64 u64Size, const KQ_FileItem &item)
{
    const KQ_CopyResult result = kq_copyChunks(
        u64Size, source,
        [&file](const char *data, uint32_t u32Count, bool bLast, uint32_t *pu32Written) {
            return bLast ? fat_write_last(&file, data, u32Count, pu32Written)
                         : fat_write(&file, data, u32Count, pu32Written);
        },
        [this] { say(QStringLiteral(".")); });
    if (result.stop == KQ_CopyResult::ReadFailed) {
        say(QStringLiteral("\n"));
        notice(tr("ERROR: Failed to read data from file %1").arg(item.second));
        return FR_RAM_FILE;
    }
    if (result.stop == KQ_CopyResult::WriteFailed) {
        say(QStringLiteral("\n"));
        // The engine found no free cluster: the volume is full, which a
        // larger one cures. A cut or refused write is not.
        if (result.writeResult == FR_VOLUME_FULL) {
            bSpaceMayHelp = true;
            notice(tr("ERROR: The volume has no room left for the file %1.").arg(item.first));
            return FR_DENIED;
        }
        notice(tr("ERROR: Failed to write data to file %1").arg(item.first));
        return FR_RAM_FILE;
    }
    return FR_OK;
}
