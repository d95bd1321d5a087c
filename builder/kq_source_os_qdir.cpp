// What QDir and QFileInfo tell of source entries: the examination by path
// that every system's listing falls back on, and the whole listing where the
// system offers no faster way that the source layer uses (every system but
// Linux).
#include "kq_source_os.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

void kq_examineByPath(const QFileInfo &info, bool bUtc, qint64 *pi64Time, qint64 *pi64Size)
{
    QDateTime modified = info.lastModified();
    if (!bUtc)
        modified.setTimeSpec(Qt::UTC);
    *pi64Time = modified.toMSecsSinceEpoch();
    *pi64Size = info.size();
}

#if !defined(__linux__)

bool kq_listSourceDirectory(const QString &qsPath, bool bUtcTimes, QVector<KQ_SourceEntry> *pEntries,
                            QString *pqsUndecodable, bool bIncludeHidden)
{
    pEntries->clear();
    pqsUndecodable->clear();
    const QDir dir(qsPath);
    if (!dir.exists())
        return false;
    // Hidden and system files are left out unless asked for; asked for,
    // each is examined for the attributes its entry in the image gets.
    const QDir::Filters filters = QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot;
    const QFileInfoList list =
        dir.entryInfoList(bIncludeHidden ? filters | QDir::Hidden | QDir::System : filters, QDir::Unsorted);
    pEntries->reserve(list.size());
    for (const QFileInfo &info : list) {
        KQ_SourceEntry item;
        item.qsName = info.fileName();
        if (bIncludeHidden)
            kq_sourceHiddenFlags(info.filePath(), &item.bHidden, &item.bSystem);
        item.bDirectory = info.isDir();
        item.bFile = info.isFile();
        item.bSymLink = info.isSymLink() || info.isJunction();
        if (item.bSymLink && !item.bDirectory && !item.bFile) {
            item.bBrokenLink = true;
            pEntries->append(item);
            continue;
        }
        kq_examineByPath(info, bUtcTimes, &item.i64SortTime, &item.i64Size);
        if (!item.bFile)
            item.i64Size = 0;
        pEntries->append(item);
    }
    return true;
}

#endif
