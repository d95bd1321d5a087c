#include "kq_item.h"

#include <QVarLengthArray>
#include <cstring>

namespace {

// A directory's listing gives an entry's path as the directory's, a '/'
// unless it ends in one already, and the entry's name.
bool endsInSeparator(const QString &qsDirectory)
{
    return qsDirectory.endsWith(QLatin1Char('/'));
}

}  // namespace

KQ_Items::KQ_Items()
{
    records.emplace_back();
}

const char *KQ_Items::nameBytes(const KQ_Item &record) const
{
    return nameBlocks[record.u32NameAt / NAME_BLOCK_BYTES].get() + record.u32NameAt % NAME_BLOCK_BYTES;
}

void KQ_Items::storeName(KQ_Item *pRecord, const QString &qsName)
{
    const int i32Units = qsName.size();
    const QChar *pUnits = qsName.constData();
    bool bWide = false;
    for (int i = 0; i < i32Units && !bWide; ++i)
        bWide = pUnits[i].unicode() > 0xFF;
    const quint64 u64Bytes = static_cast<quint64>(i32Units) * (bWide ? 2 : 1);
    // A name does not straddle two blocks: one that does not fit in what is
    // left of the block goes to the next, and a name longer than a block has
    // a block of its own size, standing for as many blocks as it covers.
    quint64 u64At = u64NameEnd;
    if (u64At % NAME_BLOCK_BYTES + u64Bytes > NAME_BLOCK_BYTES || nameBlocks.empty())
        u64At = static_cast<quint64>(nameBlocks.size()) * NAME_BLOCK_BYTES;
    if (u64At / NAME_BLOCK_BYTES == nameBlocks.size()) {
        const quint64 u64Blocks = qMax<quint64>(1, (u64Bytes + NAME_BLOCK_BYTES - 1) / NAME_BLOCK_BYTES);
        nameBlocks.emplace_back(new char[qMax<quint64>(u64Bytes, NAME_BLOCK_BYTES)]);
        for (quint64 k = 1; k < u64Blocks; ++k)
            nameBlocks.emplace_back();
    }
    char *pAt = nameBlocks[u64At / NAME_BLOCK_BYTES].get() + u64At % NAME_BLOCK_BYTES;
    if (bWide) {
        std::memcpy(pAt, pUnits, u64Bytes);
    } else {
        for (int i = 0; i < i32Units; ++i)
            pAt[i] = static_cast<char>(pUnits[i].unicode());
    }
    u64NameEnd = u64At + u64Bytes;
    pRecord->u32NameAt = static_cast<quint32>(u64At);
    pRecord->u32NameLength = static_cast<quint32>(i32Units);
    pRecord->bWideName = bWide;
}

QString KQ_Items::name(int i32Record) const
{
    const KQ_Item &record = records[static_cast<size_t>(i32Record)];
    if (record.u32NameLength == 0)
        return QString();
    const char *pBytes = nameBytes(record);
    const int i32Units = static_cast<int>(record.u32NameLength);
    if (!record.bWideName)
        return QString::fromLatin1(pBytes, i32Units);
    QString qsName(i32Units, Qt::Uninitialized);
    std::memcpy(qsName.data(), pBytes, static_cast<size_t>(i32Units) * 2);
    return qsName;
}

QString KQ_Items::imagePath(int i32Record) const
{
    QVarLengthArray<int, 16> chain;
    int i32Units = 0;
    for (int i = i32Record; i != ROOT && i >= 0; i = records[static_cast<size_t>(i)].i32Parent) {
        chain.append(i);
        i32Units += 1 + static_cast<int>(records[static_cast<size_t>(i)].u32NameLength);
    }
    QString qsPath;
    qsPath.reserve(i32Units);
    for (int k = chain.size() - 1; k >= 0; --k)
        qsPath += QLatin1Char('/') + name(chain[k]);
    return qsPath;
}

QString KQ_Items::listedPath(int i32Record) const
{
    // Up to the nearest record with a source of its own (the root stands for
    // none: "" with the names below it), then each name as a directory's
    // listing appends it.
    QVarLengthArray<int, 16> chain;
    int i = i32Record;
    for (; i != ROOT && i >= 0 && !records[static_cast<size_t>(i)].bOwnSource;
         i = records[static_cast<size_t>(i)].i32Parent)
        chain.append(i);
    QString qsPath;
    if (i > ROOT) {
        const KQ_ItemSource &own = sources.constFind(i).value();
        qsPath = own.qsListed.isNull() ? own.qsPath : own.qsListed;
    }
    for (int k = chain.size() - 1; k >= 0; --k) {
        if (!endsInSeparator(qsPath))
            qsPath += QLatin1Char('/');
        qsPath += name(chain[k]);
    }
    return qsPath;
}

QString KQ_Items::sourcePath(int i32Record) const
{
    const KQ_ItemSource *pSource = ownSource(i32Record);
    return pSource ? pSource->qsPath : listedPath(i32Record);
}

QString KQ_Items::shownSource(int i32Record) const
{
    const KQ_ItemSource *pSource = ownSource(i32Record);
    return pSource ? pSource->shown() : sourcePath(i32Record);
}

const KQ_ItemSource *KQ_Items::ownSource(int i32Record) const
{
    if (!records[static_cast<size_t>(i32Record)].bOwnSource)
        return nullptr;
    const auto found = sources.constFind(i32Record);
    return found == sources.constEnd() ? nullptr : &found.value();
}

bool KQ_Items::follows(int i32Parent, const QString &qsName, const QString &qsPath)
{
    if (i32Parent != i32PathParent) {
        qsParentPath = listedPath(i32Parent);
        i32PathParent = i32Parent;
    }
    const bool bSeparator = !endsInSeparator(qsParentPath);
    return qsPath.size() == qsParentPath.size() + (bSeparator ? 1 : 0) + qsName.size() &&
           qsPath.startsWith(qsParentPath) && (!bSeparator || qsPath.at(qsParentPath.size()) == QLatin1Char('/')) &&
           qsPath.endsWith(qsName);
}

bool KQ_Items::plain(const KQ_Item &record, const KQ_ItemSource &source)
{
    return !record.bDescribed && !source.bInMemory && source.baContent.isEmpty() && !source.archive &&
           source.qsShown.isEmpty();
}

int KQ_Items::add(int i32Parent, const QString &qsName, KQ_Item item, KQ_ItemSource source)
{
    const int i32Index = static_cast<int>(records.size());
    item.i32Parent = i32Parent;
    item.bOwnSource = false;
    storeName(&item, qsName);
    // A source of a kind of its own, or a path the parent's does not give
    // (an item named to be copied, a directory below one that two named
    // directories fill), is kept; any other follows from the tree.
    if (!plain(item, source) || !follows(i32Parent, qsName, source.qsPath)) {
        item.bOwnSource = true;
        sources.insert(i32Index, std::move(source));
    }
    records.push_back(item);
    return i32Index;
}

void KQ_Items::setSource(int i32Record, KQ_ItemSource source)
{
    KQ_Item &record = records[static_cast<size_t>(i32Record)];
    // The records below it that follow from its path keep following from
    // that one.
    const QString qsListed = listedPath(i32Record);
    if (!record.bOwnSource && plain(record, source) && source.qsPath == qsListed)
        return;
    source.qsListed = source.qsPath == qsListed ? QString() : qsListed;
    sources.insert(i32Record, std::move(source));
    record.bOwnSource = true;
}

QString KQ_Description::imagePath() const
{
    return QLatin1Char('/') + qslPath.join(QLatin1Char('/'));
}
