// The order in which the builder collects a tree must be QDir's own order for
// QDir::DirsFirst | QDir::Time at every level: subdirectories first, newest
// first, equal times by name. The builder sorts with times it reads once, so
// this compares it with QDir's sort on times that differ by a millisecond,
// equal times, names that differ only in case, and nested directories.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "kq_fatfs.h"
#include "platform.h"
#include "scoped_temp_dir.h"
#include "tool_fixtures.h"

namespace fs = std::filesystem;

namespace {

// The pairs the builder must produce, walked with QDir's sort.
void reference(const QDir &top, const QString &qsName, const QString &qsPath, QStringList *images)
{
    const QFileInfoList list = QDir(qsPath).entryInfoList(QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot,
                                                          QDir::DirsFirst | QDir::Time);
    if (list.isEmpty())
        images->append("/" + qsName);
    for (const QFileInfo &info : list) {
        if (info.isDir())
            reference(top, qsName + "/" + info.fileName(), qsPath + "/" + info.fileName(), images);
        else
            images->append("/" + top.dirName() + "/" + top.relativeFilePath(info.absoluteFilePath()));
    }
}

void set_time(const std::string &path, fs::file_time_type when)
{
    platform::set_write_time(path, when);
}

TEST(CollectOrder, MatchesQDirTimeOrderAtEveryLevel)
{
    ScopedTempDir dir;
    const std::string top = dir.file("top");
    fixture::make_tree(dir.path(), {{"top/ba.txt", "1"},
                                    {"top/Bz.txt", "2"},
                                    {"top/a.txt", "3"},
                                    {"top/_.txt", "4"},
                                    {"top/ms-older.txt", "5"},
                                    {"top/ms-newer.txt", "6"},
                                    {"top/old.txt", "7"},
                                    {"top/Zdir/x.txt", "8"},
                                    {"top/Zdir/y.txt", "9"},
                                    {"top/adir/deep/z.txt", "10"},
                                    {"top/adir/w.txt", "11"},
                                    {"top/same-dir-time/"},
                                    {"top/later/"}});
    const auto base = fs::file_time_type::clock::now() - std::chrono::hours(48);
    // Four files on exactly one time: only their names decide, compared case
    // sensitively (Bz before ba, _ after both capitals and before a).
    for (const char *name : {"ba.txt", "Bz.txt", "a.txt", "_.txt"})
        set_time(top + "/" + name, base);
    set_time(top + "/ms-older.txt", base + std::chrono::milliseconds(5));
    set_time(top + "/ms-newer.txt", base + std::chrono::milliseconds(6));
    set_time(top + "/old.txt", base - std::chrono::hours(30));
    set_time(top + "/Zdir/x.txt", base);
    set_time(top + "/Zdir/y.txt", base);
    set_time(top + "/adir/deep/z.txt", base);
    set_time(top + "/adir/w.txt", base + std::chrono::seconds(1));
    // Directories: two on one time, the others apart.
    set_time(top + "/Zdir", base);
    set_time(top + "/same-dir-time", base);
    set_time(top + "/adir", base - std::chrono::seconds(3));
    set_time(top + "/adir/deep", base + std::chrono::seconds(9));
    set_time(top + "/later", base + std::chrono::hours(1));

    QStringList expected;
    const QString qsTop = QString::fromStdString(top);
    reference(QDir(qsTop), "top", qsTop, &expected);

    kq_fatfs builder;
    KQ_Items items;
    ASSERT_EQ(0, builder.addFiles({qsTop}, items)) << builder.lastErrorText().toStdString();
    QStringList images;
    for (int i = 0; i < items.size(); ++i)
        images << items.imagePath(items.recordAt(i));
    EXPECT_EQ(expected.join("\n").toStdString(), images.join("\n").toStdString());
    EXPECT_EQ(13, images.size());
}

}  // namespace
