#include "kq_item.h"

KQ_Items::KQ_Items()
{
    records.emplace_back();
}

int KQ_Items::add(int i32Parent, const QString &qsKey, KQ_Item item)
{
    const int i32Index = static_cast<int>(records.size());
    item.i32Parent = i32Parent;
    records.push_back(std::move(item));
    KQ_Item &parent = records[static_cast<size_t>(i32Parent)];
    if (parent.i32LastChild < 0)
        parent.i32FirstChild = i32Index;
    else
        records[static_cast<size_t>(parent.i32LastChild)].i32NextSibling = i32Index;
    parent.i32LastChild = i32Index;
    index.insert(qMakePair(i32Parent, qsKey), i32Index);
    return i32Index;
}

QString KQ_Description::imagePath() const
{
    return QLatin1Char('/') + qslPath.join(QLatin1Char('/'));
}
