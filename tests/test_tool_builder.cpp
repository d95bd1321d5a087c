// The image builder in process: how source trees become image paths, which
// pairs of items are refused, and how automatic sizing retries.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QTemporaryFile>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "blockdev.h"
#include "kq_copychunks.h"
#include "kq_fatfs.h"
#include "oracles.h"
#include "platform.h"
#include "tool_fixtures.h"

namespace fs = std::filesystem;

namespace {

// Paths and image names are handled as std::string for the fixtures and oracles and turned into
// QString here for the builder. The text is read as UTF-8, which the Chinese, Cyrillic and emoji
// names below rely on.
QString q(const std::string &text)
{
    return QString::fromStdString(text);
}

// The items as (image path, source path), in copy order.
using Pairs = QList<QPair<QString, QString>>;
Pairs pairs(const KQ_Items &items)
{
    Pairs list;
    for (int i = 0; i < items.size(); ++i)
        list.append(qMakePair(items.imagePath(items.recordAt(i)), items.sourcePath(items.recordAt(i))));
    return list;
}

class Builder : public ::testing::Test
{
protected:
    void SetUp() override
    {
        root = oracle::make_temp_dir();
        ASSERT_FALSE(root.empty());
        QObject::connect(&builder, &kq_fatfs::message, [this](const QString &text) { log += text; });
    }
    void TearDown() override
    {
        kq_fatfs::setSkipHopelessCapacities(true);
        builder.closeOutputFile();
        fs::remove_all(root);
    }
    QString path(const std::string &relative) const
    {
        return q(root + "/" + relative);
    }
    QStringList paths(const std::vector<std::string> &relative) const
    {
        QStringList list;
        for (const std::string &item : relative)
            list << path(item);
        return list;
    }
    void useOutput()
    {
        ASSERT_EQ(builder.setOutputFile(path("image.img")), 0);
    }

    std::string root;
    kq_fatfs builder;
    QString log;
};

TEST_F(Builder, CollectsItemsInListingOrderUnderTheTopDirectoryName)
{
    fixture::make_tree(root, {{"top/sub/inner.txt", "i"},
                              {"top/empty/"},
                              {"top/b.txt", "b", 300},
                              {"top/a.txt", "a", 200},
                              {"top/.hidden", "h"},
                              {"loose.bin", "l"}});
    fixture::set_age(root + "/top/sub", 500);
    fixture::set_age(root + "/top/empty", 400);

    KQ_Items items;
    ASSERT_EQ(builder.addFiles(paths({"top", "loose.bin"}), items), 0) << builder.lastErrorText().toStdString();

    const Pairs expected = {
        {"/top/empty", path("top/empty")},  // an empty directory is an item of its own
        {"/top/sub/inner.txt", path("top/sub/inner.txt")},
        {"/top/a.txt", path("top/a.txt")},
        {"/top/b.txt", path("top/b.txt")},
        {"/loose.bin", path("loose.bin")},
    };
    EXPECT_EQ(pairs(items), expected);
    EXPECT_EQ(log, "add /top/empty\nadd /top/sub/inner.txt\nadd /top/a.txt\nadd /top/b.txt\nadd /loose.bin\n");
}

TEST_F(Builder, MissingPathFailsAndLeavesTheCallersList)
{
    fixture::make_tree(root, {{"f.txt", "f"}, {"g.txt", "g"}});
    KQ_Items items;
    ASSERT_EQ(builder.addFiles({path("g.txt")}, items), 0);
    EXPECT_EQ(builder.addFiles({path("f.txt"), "no/such/file"}, items), 2);
    EXPECT_EQ(builder.lastErrorText(), "ERROR: The file \"no/such/file\" does not exist.");
    EXPECT_EQ(pairs(items), (Pairs{{"/g.txt", path("g.txt")}}));
}

// Items that the engine would store under one name: the second would replace
// or merge into the first in the image.
struct ClashCase {
    const char *name;
    std::vector<fixture::Node> tree;
    std::vector<std::string> given;
    int result;
    const char *error;
    const char *why = "";  // the line naming both sources, "$R" standing for the tree
    int siblings = 0;      // files "p/d/n0" on beside the tree, so that the names index grows
};

// WithParamInterface only adds the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one that Builder already has.
class Clashes : public Builder, public ::testing::WithParamInterface<ClashCase>
{
};

TEST_P(Clashes, AreRefusedTheWayTheEngineComparesNames)
{
    const ClashCase &c = GetParam();
    if (!platform::CASE_SENSITIVE_NAMES && std::string(c.name) == "DirectoriesDifferingInCase")
        POSIX_ONLY(REASON_CASE);
    std::vector<fixture::Node> tree = c.tree;
    for (int i = 0; i < c.siblings; ++i)
        tree.push_back({"p/d/n" + std::to_string(i), "n"});
    fixture::make_tree(root, tree);
    KQ_Items items;
    EXPECT_EQ(builder.addFiles(paths(c.given), items), c.result);
    QString qsExpected = QString::fromUtf8(c.error);
    if (*c.why)
        qsExpected += "\n" + QString::fromUtf8(c.why).replace("$R", QString::fromStdString(root));
    EXPECT_EQ(builder.lastErrorText(), qsExpected);
}

INSTANTIATE_TEST_SUITE_P(
    Builder, Clashes,
    ::testing::Values(
        ClashCase{"SameNameFromTwoDirectories", {{"p/x.txt", "1"}, {"q/x.txt", "2"}}, {"p/x.txt", "q/x.txt"}, 8,
                  "ERROR: The file \"/x.txt\" has been added, please check all added files.",
                  "\"$R/p/x.txt\" and \"$R/q/x.txt\" cannot both be copied: both would be \"/x.txt\" in the image."},
        ClashCase{"LetterCase", {{"p/Read.txt", "1"}, {"q/READ.TXT", "2"}}, {"p/Read.txt", "q/READ.TXT"}, 8,
                  "ERROR: The file \"/READ.TXT\" has been added, please check all added files.",
                  "\"$R/p/Read.txt\" and \"$R/q/READ.TXT\" cannot both be copied: FAT names do not tell letter "
                  "case apart."},
        ClashCase{"LetterCaseBeyondAscii", {{"p/д.txt", "1"}, {"q/Д.txt", "2"}}, {"p/д.txt", "q/Д.txt"}, 8,
                  "ERROR: The file \"/Д.txt\" has been added, please check all added files.",
                  "\"$R/p/д.txt\" and \"$R/q/Д.txt\" cannot both be copied: FAT names do not tell letter case "
                  "apart."},
        ClashCase{"TrailingDotsAndSpaces", {{"p/abc", "1"}, {"q/abc. .", "2"}}, {"p/abc", "q/abc. ."}, 8,
                  "ERROR: The file \"/abc. .\" has been added, please check all added files.",
                  "\"$R/p/abc\" and \"$R/q/abc. .\" cannot both be copied: FAT names do not tell letter case apart "
                  "and drop trailing dots and spaces."},
        ClashCase{"DirectoriesDifferingInCase",
                  {{"top/Sub/a", "1", 10}, {"top/sub/b", "2", 10}, {"top/Sub/", "", 10}, {"top/sub/", "", 10}},
                  {"top"}, 8, "ERROR: The dir \"/top/sub\" has been added, please check all added files.",
                  "\"$R/top/Sub\" and \"$R/top/sub\" cannot both be copied: FAT names do not tell letter case "
                  "apart."},
        ClashCase{"FileWhereADirectoryIsImplied", {{"p/d/x", "1"}, {"q/d", "2"}}, {"p/d", "q/d"}, 8,
                  "ERROR: The file \"/d\" has been added, please check all added files.",
                  "\"$R/p/d\" and \"$R/q/d\" cannot both be copied: both would be \"/d\" in the image."},
        ClashCase{"SameDirectoryTwice", {{"p/d/x", "1"}}, {"p/d", "p/d"}, 8,
                  "ERROR: The file \"/d/x\" has been added, please check all added files.",
                  "\"$R/p/d/x\" and \"$R/p/d/x\" cannot both be copied: both would be \"/d/x\" in the image."},
        ClashCase{"SameNamedDirectoriesWithDistinctFilesMerge", {{"p/d/x", "1"}, {"q/d/y", "2"}}, {"p/d", "q/d"}, 0,
                  ""},
        ClashCase{"LetterCaseAmongThousandsOfNames", {{"p/d/x", "1"}, {"q/d/X", "2"}}, {"p/d", "q/d"}, 8,
                  "ERROR: The file \"/d/X\" has been added, please check all added files.",
                  "\"$R/p/d/x\" and \"$R/q/d/X\" cannot both be copied: FAT names do not tell letter case apart.",
                  3000},
        ClashCase{"ManyDistinctNamesMerge", {{"p/d/x", "1"}, {"q/d/n10000", "2"}}, {"p/d", "q/d"}, 0, "", "",
                  3000}),
    [](const ::testing::TestParamInfo<ClashCase> &info) { return std::string(info.param.name); });

// Where each item's bytes come from: a walked item's path follows from its
// directory's, and an item whose directory was filled from another path
// (two named directories of one name, a directory met after the items
// that implied it) keeps its own.
struct SourcesCase {
    const char *name;
    std::vector<fixture::Node> tree;
    std::vector<std::string> given;
    std::vector<std::pair<const char *, const char *>> expected;  // image path, source below the tree
};

class Sources : public Builder, public ::testing::WithParamInterface<SourcesCase>
{
};

TEST_P(Sources, AreThePathsTheItemsWereFoundUnder)
{
    const SourcesCase &c = GetParam();
    fixture::make_tree(root, c.tree);
    KQ_Items items;
    ASSERT_EQ(builder.addFiles(paths(c.given), items), 0) << builder.lastErrorText().toStdString();
    // Where each item's bytes come from, whatever order the folders were
    // listed in (that differs between systems).
    Pairs expected;
    for (const auto &item : c.expected)
        expected.append(qMakePair(QString::fromUtf8(item.first), path(item.second)));
    Pairs found = pairs(items);
    std::sort(expected.begin(), expected.end());
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Builder, Sources,
    ::testing::Values(
        SourcesCase{"NamedDirectoryAndItsTree",
                    {{"p/d/e/x", "1"}, {"p/d/ü/ф", "2", 100}},
                    {"p/d"},
                    {{"/d/e/x", "p/d/e/x"}, {"/d/ü/ф", "p/d/ü/ф"}}},
        SourcesCase{"TwoNamedDirectoriesFillOne",
                    {{"p/d/x", "1"}, {"q/d/e/y", "2"}},
                    {"p/d", "q/d"},
                    {{"/d/x", "p/d/x"}, {"/d/e/y", "q/d/e/y"}}},
        SourcesCase{"EmptyDirectoryMetAfterTheItemsThatImpliedIt",
                    {{"p/d/e/x", "1"}, {"q/d/"}},
                    {"p/d", "q/d"},
                    {{"/d/e/x", "p/d/e/x"}, {"/d", "q/d"}}},
        SourcesCase{"EmptyDirectoryBelowAFilledOne",
                    {{"p/d/x", "1"}, {"q/d/e/"}},
                    {"p/d", "q/d"},
                    {{"/d/x", "p/d/x"}, {"/d/e", "q/d/e"}}},
        SourcesCase{"NamedFilesBesideATree",
                    {{"p/d/x", "1"}, {"q/f", "2"}, {"r/s/g", "3"}},
                    {"p/d", "q/f", "r/s/g"},
                    {{"/d/x", "p/d/x"}, {"/f", "q/f"}, {"/g", "r/s/g"}}}),
    [](const ::testing::TestParamInfo<SourcesCase> &info) { return std::string(info.param.name); });

// The tree keeps every name once, one byte a unit where each unit fits in
// one and two otherwise, in blocks that a long name may outgrow: a name
// comes back as it went in, wherever it landed, and so does the one before.
struct StoredNameCase {
    const char *name;
    QString stored;
};

class StoredNames : public ::testing::TestWithParam<std::tuple<StoredNameCase, int>>
{
};

TEST_P(StoredNames, ComeBackAsTheyWereGiven)
{
    const StoredNameCase &c = std::get<0>(GetParam());
    const int before = std::get<1>(GetParam());  // units of the name stored before it
    KQ_Items items;
    KQ_Item directory;
    KQ_Item file;
    file.kind = KQ_ItemKind::File;
    const QString filler(before, QLatin1Char('f'));
    KQ_ItemSource source;
    source.qsPath = QStringLiteral("/elsewhere/") + filler;
    const int fillerRecord = items.add(KQ_Items::ROOT, filler, file, source);
    source.qsPath = QStringLiteral("/src/d");
    const int d = items.add(KQ_Items::ROOT, QStringLiteral("d"), directory, source);
    source.qsPath = QStringLiteral("/src/d/") + c.stored;
    const int named = items.add(d, c.stored, file, source);
    EXPECT_TRUE(items.name(named) == c.stored);
    EXPECT_TRUE(items.imagePath(named) == QStringLiteral("/d/") + c.stored);
    EXPECT_TRUE(items.sourcePath(named) == QStringLiteral("/src/d/") + c.stored);
    EXPECT_EQ(items.ownSource(named), nullptr);
    EXPECT_TRUE(items.name(fillerRecord) == filler);
}

INSTANTIATE_TEST_SUITE_P(
    Builder, StoredNames,
    ::testing::Combine(
        ::testing::Values(StoredNameCase{"Ascii", QStringLiteral("readme.txt")},
                          StoredNameCase{"Latin1", QString::fromUtf8("caf\xc3\xa9 \xc3\xbf")},
                          StoredNameCase{"AboveLatin1", QString::fromUtf8("\xc5\xb8 \xd1\x84\xd0\xb0\xd0\xb9\xd0\xbb")},
                          StoredNameCase{"SurrogatePair", QString::fromUtf8("smile\xf0\x9f\x98\x80")},
                          StoredNameCase{"LoneSurrogate", QStringLiteral("half") + QChar(0xD800)},
                          StoredNameCase{"LongerThanABlock", QString(70000, QLatin1Char('x'))},
                          StoredNameCase{"WideLongerThanABlock", QString(40000, QChar(0x4E2D))}),
        // At the start of a block, and where the block has no room left for it.
        ::testing::Values(1, 65530)),
    [](const ::testing::TestParamInfo<std::tuple<StoredNameCase, int>> &info) {
        return std::string(std::get<0>(info.param).name) + "After" + std::to_string(std::get<1>(info.param));
    });

// A record's source path follows from its parent's only where a listing of
// the parent gives exactly it; any other is kept as given.
struct SourcePathCase {
    const char *name;
    const char *parent;  // the parent directory's source
    const char *child;   // the child's name
    const char *source;  // the child's source
    bool follows;
};

class SourcePaths : public ::testing::TestWithParam<SourcePathCase>
{
};

TEST_P(SourcePaths, FollowTheParentOnlyWhereItGivesThem)
{
    const SourcePathCase &c = GetParam();
    KQ_Items items;
    KQ_Item directory;
    KQ_ItemSource source;
    source.qsPath = QString::fromUtf8(c.parent);
    const int parent = items.add(KQ_Items::ROOT, QStringLiteral("p"), directory, source);
    source.qsPath = QString::fromUtf8(c.source);
    const int child = items.add(parent, QString::fromUtf8(c.child), directory, source);
    source.qsPath = QString::fromUtf8(c.source) + QStringLiteral("/g");
    const int grandchild = items.add(child, QStringLiteral("g"), directory, source);
    EXPECT_EQ(items.sourcePath(parent), QString::fromUtf8(c.parent));
    EXPECT_EQ(items.sourcePath(child), QString::fromUtf8(c.source));
    EXPECT_EQ(items.sourcePath(grandchild), QString::fromUtf8(c.source) + QStringLiteral("/g"));
    EXPECT_EQ(items.ownSource(child) == nullptr, c.follows);
    EXPECT_EQ(items.ownSource(grandchild), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Builder, SourcePaths,
    ::testing::Values(SourcePathCase{"BelowTheParent", "/src/p", "c", "/src/p/c", true},
                      SourcePathCase{"BelowTheSystemRoot", "/", "c", "/c", true},
                      SourcePathCase{"WideName", "/src/p", "\xd1\x84", "/src/p/\xd1\x84", true},
                      SourcePathCase{"Elsewhere", "/src/p", "c", "/other/c", false},
                      SourcePathCase{"NameRunOnWithoutSeparator", "/src/p", "c", "/src/pc", false},
                      SourcePathCase{"OtherSeparator", "/src/p", "c", "/src/p\\c", false},
                      SourcePathCase{"SiblingOfTheParent", "/src/p", "c", "/src/q/c", false},
                      SourcePathCase{"OtherName", "/src/p", "c", "/src/p/d", false},
                      SourcePathCase{"NameInOtherCase", "/src/p", "c", "/src/p/C", false}),
    [](const ::testing::TestParamInfo<SourcePathCase> &info) { return std::string(info.param.name); });

// Any Unicode name is taken; what the engine would read as something else is
// refused with the file named.
struct NameCase {
    const char *name;
    const char *file;
    int result;
    // Used only when result is not 0; it is the end of the error sentence, without the full stop.
    const char *reason;
};

class Names : public Builder, public ::testing::WithParamInterface<NameCase>
{
};

TEST_P(Names, AreTakenUnlessTheEngineWouldReadThemAsSomethingElse)
{
    const NameCase &c = GetParam();
    if (!platform::host_allows_name(c.file))
        POSIX_ONLY(REASON_HOST_NAME);
    fixture::make_tree(root, {{c.file, "x"}});
    KQ_Items items;
    EXPECT_EQ(builder.addFiles({path(c.file)}, items), c.result);
    const QString expected =
        c.result == 0 ? QString()
                      : QString("ERROR: The name of \"%1\" cannot be stored in the image: %2.")
                            .arg(path(c.file), QString::fromUtf8(c.reason));
    EXPECT_EQ(builder.lastErrorText(), expected);
}

// The refused names return 6, and the reason gives the character by its code point, as a line
// break could not be shown in a one-line message. The Hangul name is accepted as a file name,
// while the same character is refused as a volume label in the Retries cases.
INSTANTIATE_TEST_SUITE_P(
    Builder, Names,
    ::testing::Values(NameCase{"Chinese", "中文名.txt", 0, ""},
                      NameCase{"Emoji", "smile😀.txt", 0, ""},
                      NameCase{"Hangul", "한.txt", 0, ""},
                      NameCase{"Backslash", "a\\b.txt", 6, "the character U+005C would split the name into directories"},
                      NameCase{"ControlCharacter", "line\nbreak", 6,
                               "the control character U+000A cannot stand in a FAT name"}),
    [](const ::testing::TestParamInfo<NameCase> &info) { return std::string(info.param.name); });

TEST_F(Builder, DirectoryLinkBackToAnAncestorFails)
{
    POSIX_ONLY(REASON_SYMLINKS);
    fixture::make_tree(root, {{"top/sub/f", "f"}, {"top/other/g", "g"}});
    fs::create_directory_symlink(root + "/top", root + "/top/sub/loop");
    KQ_Items items;
    EXPECT_EQ(builder.addFiles({path("top")}, items), 7);
    EXPECT_EQ(builder.lastErrorText(),
              QString("ERROR: The directory \"%1\" links back to \"%2\", which contains it; the tree would never end.")
                  .arg(path("top/sub/loop"), QFileInfo(path("top")).canonicalFilePath()));
}

TEST_F(Builder, DirectoryLinkToASiblingIsCopied)
{
    POSIX_ONLY(REASON_SYMLINKS);
    fixture::make_tree(root, {{"top/a/f", "f"}});
    fs::create_directory_symlink(root + "/top/a", root + "/top/link");
    KQ_Items items;
    ASSERT_EQ(builder.addFiles({path("top")}, items), 0);
    QStringList images;
    for (int i = 0; i < items.size(); ++i)
        images << items.imagePath(items.recordAt(i));
    images.sort();
    EXPECT_EQ(images, QStringList({"/top/a/f", "/top/link/f"}));
}

TEST_F(Builder, OutputFileInsideTheTreeIsLeftOut)
{
    // The image of an earlier build into the same place.
    fixture::make_tree(root, {{"top/f.txt", "f", 100}, {"top/out/disk.img", "old image"}});
    ASSERT_EQ(builder.setOutputFile(path("top/out/disk.img")), 0);
    KQ_Items items;
    ASSERT_EQ(builder.addFiles({path("top")}, items), 0);
    // The directory that held only the image stays, as an empty directory.
    EXPECT_EQ(pairs(items), (Pairs{{"/top/out", path("top/out")}, {"/top/f.txt", path("top/f.txt")}}));
    EXPECT_EQ(builder.warningTexts(),
              QStringList(QString("WARNING: The output file \"%1\" is inside the source files; it is left out of "
                                  "the image.")
                              .arg(path("top/out/disk.img"))));
}

// The capacity that automatic sizing starts from.
struct EstimateCase {
    const char *name;
    // File sizes in bytes; an empty list builds a volume without files.
    std::vector<size_t> files;
    uint64_t capacity;
};

class Estimates : public Builder, public ::testing::WithParamInterface<EstimateCase>
{
};

TEST_P(Estimates, FirstAttemptUsesTheEstimate)
{
    const EstimateCase &c = GetParam();
    QStringList given;
    for (size_t i = 0; i < c.files.size(); ++i) {
        const std::string name = "f" + std::to_string(i);
        fixture::make_tree(root, {{name, std::string(c.files[i], 'x')}});
        given << path(name);
    }
    useOutput();
    KQ_Items items;
    ASSERT_EQ(builder.addFiles(given, items), 0);
    ASSERT_EQ(builder.generate(items, 0, 1), FR_OK) << log.toStdString();
    EXPECT_EQ(builder.attemptCount(), 1);
    EXPECT_EQ(builder.capacity(), c.capacity);
    ASSERT_EQ(builder.finishOutput(), 0);
    EXPECT_EQ(oracle::volume_bytes(root + "/image.img"), c.capacity);
}

// The expected capacities are 8, 9 and 10 times 4096 bytes, so the contents add to the size of an
// empty volume in whole steps. The sizes 512 and 513 lie on both sides of a 512-byte boundary.
INSTANTIATE_TEST_SUITE_P(Builder, Estimates,
                         ::testing::Values(EstimateCase{"NoFiles", {}, 32768},
                                           EstimateCase{"One1000ByteFile", {1000}, 36864},
                                           EstimateCase{"SeveralFiles", {1, 512, 513, 4000}, 40960}),
                         [](const ::testing::TestParamInfo<EstimateCase> &info) {
                             return std::string(info.param.name);
                         });

// A forced type raises a given capacity to what that type needs.
struct TypeCase {
    const char *name;
    KQ_FatType type;
    // Capacity asked for, in bytes. It is not 0, so automatic sizing plays no part.
    uint64_t given;
    uint64_t built;
};

class Types : public Builder, public ::testing::WithParamInterface<TypeCase>
{
};

TEST_P(Types, RaiseTheCapacityTheyNeed)
{
    NEEDS_LINUX_ORACLES();
    const TypeCase &c = GetParam();
    fixture::make_tree(root, {{"f.txt", "data"}});
    useOutput();
    builder.setFatType(c.type);
    KQ_Items items;
    ASSERT_EQ(builder.addFiles({path("f.txt")}, items), 0);
    ASSERT_EQ(builder.generate(items, c.given, 1), FR_OK) << log.toStdString();
    ASSERT_EQ(builder.finishOutput(), 0);
    EXPECT_EQ(oracle::volume_bytes(root + "/image.img"), c.built);
    std::string report;
    EXPECT_TRUE(oracle::fsck_fat(root + "/image.img", &report)) << report;
}

INSTANTIATE_TEST_SUITE_P(Builder, Types,
                         ::testing::Values(TypeCase{"Fat32Small", KQ_FatType::Fat32, 8u << 20, 33040u << 10},
                                           TypeCase{"Fat32Larger", KQ_FatType::Fat32, 48u << 20, 48u << 20},
                                           TypeCase{"Fat16Small", KQ_FatType::Fat16, 1u << 20, 4u << 20},
                                           TypeCase{"Fat12", KQ_FatType::Fat12, 1u << 20, 1u << 20},
                                           TypeCase{"AutoKeepsTheSize", KQ_FatType::Auto, 1u << 20, 1u << 20}),
                         [](const ::testing::TestParamInfo<TypeCase> &info) { return std::string(info.param.name); });

// Automatic sizing: a failure that more room cannot cure ends at once with its
// own code; a lack of room is retried with a larger volume.
struct RetryCase {
    const char *name;
    const char *label;
    uint32_t rootEntries;
    uint32_t sectorsPerCluster;
    std::vector<std::string> files;
    // Deletes the first file after it has been listed and before it is read.
    bool removeSource;
    FRESULT result;
    // Whether more than one attempt is expected.
    bool retried;
};

class Retries : public Builder, public ::testing::WithParamInterface<RetryCase>
{
};

TEST_P(Retries, StopWhenMoreSpaceCannotHelp)
{
    const RetryCase &c = GetParam();
    for (const std::string &name : c.files) {
        if (!platform::host_allows_name(name))
            POSIX_ONLY(REASON_HOST_NAME);
    }
    QStringList given;
    for (const std::string &name : c.files) {
        fixture::make_tree(root, {{"src/" + name, "x"}});  // a name ending in "/" is an empty directory
        given << path("src/" + name);
    }
    useOutput();
    builder.setVolumeName(QString::fromUtf8(c.label));
    builder.setRootEntries(c.rootEntries);
    // Every size is built, so that the retries themselves are seen.
    builder.setSkipHopelessCapacities(false);
    KQ_Items items;
    ASSERT_EQ(builder.addFiles(given, items), 0);
    if (c.removeSource)
        fs::remove(root + "/src/" + c.files.front());
    EXPECT_EQ(builder.generate(items, 0, c.sectorsPerCluster), c.result) << log.toStdString();
    if (c.retried) {
        EXPECT_GT(builder.attemptCount(), 1);
    } else {
        // A cluster size that no volume has is refused before any attempt.
        EXPECT_LE(builder.attemptCount(), 1);
    }
}

// Gives F0, F1 and so on with the suffix. With ".TXT" these are upper-case 8.3 names, which take
// one directory entry each; with "/" they become empty directories.
std::vector<std::string> numberedFiles(int count, const std::string &suffix)
{
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i)
        names.push_back("F" + std::to_string(i) + suffix);
    return names;
}

// A FAT label holds 11 characters, so the 12 of TWELVE_CHARS fail at any capacity. Likewise 17
// names never fit a root of 16 entries, however large the volume. The last two cases do lack room:
// each of the 40 one-byte files takes a whole cluster of 8 sectors, 320 sectors in all, and each
// empty directory takes a cluster too, for its own entries. Both start too small and succeed after
// retries.
INSTANTIATE_TEST_SUITE_P(
    Builder, Retries,
    ::testing::Values(RetryCase{"LabelTooLong", "TWELVE_CHARS", 512, 1, {"a"}, false, FR_INVALID_NAME, false},
                      RetryCase{"LabelOutsideCodePage936", "한", 512, 1, {"a"}, false, FR_INVALID_NAME, false},
                      RetryCase{"UnreadableSource", "", 512, 1, {"a"}, true, FR_RAM_FILE, false},
                      RetryCase{"InvalidClusterSize", "", 512, 3, {"a"}, false, FR_INVALID_PARAMETER, false},
                      RetryCase{"RootEntriesNotAMultipleOf16", "", 100, 1, {"a"}, false, FR_NO_FILESYSTEM, false},
                      RetryCase{"FullRootDirectoryEndsAtOnce", "", 16, 1, numberedFiles(17, ".TXT"), false,
                                FR_DENIED, false},
                      RetryCase{"LargeClustersNeedMoreRoom", "", 512, 8, numberedFiles(40, ".TXT"), false, FR_OK,
                                true},
                      RetryCase{"DirectoriesWithoutClustersNeedMoreRoom", "", 512, 8, numberedFiles(40, "/"), false,
                                FR_OK, true}),
    [](const ::testing::TestParamInfo<RetryCase> &info) { return std::string(info.param.name); });

// A file system that refuses a write (here: the process may not make files
// larger than 64 KiB, as on a full disk) ends the run with the system's
// reason; a character device such as /dev/full is refused before a write.
TEST_F(Builder, RefusedOutputWritesEndTheRunWithTheSystemReason)
{
    POSIX_ONLY(REASON_FILE_SIZE_LIMIT);
    fixture::make_tree(root, {{"f.txt", fixture::pattern(200000)}});
    const std::string image = root + "/o.img";
    ASSERT_EQ(builder.setOutputFile(path("o.img")), 0);
    KQ_Items items;
    ASSERT_EQ(builder.addFiles({path("f.txt")}, items), 0);
    FRESULT result;
    {
        platform::FileSizeLimit limit(65536);
        result = builder.generate(items, 1048576, 1);
    }
    EXPECT_EQ(result, FR_DISK_ERR);
    EXPECT_EQ(builder.attemptCount(), 1);
    EXPECT_EQ(builder.outputFailureText(), QStringLiteral("ERROR: Failed to write the output file \"%1\": File too large")
                                               .arg(path("o.img")));

    ASSERT_EQ(builder.setOutputFile("/dev/full"), 0);
    EXPECT_FALSE(builder.checkOutput());
    EXPECT_TRUE(builder.lastErrorText().startsWith("ERROR: The output \"/dev/full\" is neither a file nor a disk"))
        << builder.lastErrorText().toStdString();
    EXPECT_EQ(builder.generate(items, 0, 1), FR_INVALID_PARAMETER);
    EXPECT_EQ(builder.attemptCount(), 0);
}

// The engine keeps its settings for the whole process; each build gives it
// all of its own, so that a build with default settings makes the same image
// after a build with other settings (set while the second builder already
// existed) as it makes alone. Only the source date epoch is set in both, for
// repeatable bytes, and it differs between them.
TEST_F(Builder, SettingsOfOneBuildDoNotReachTheNext)
{
    fixture::make_tree(root, {{"src/A long file name.txt", "long"}, {"src/b.txt", "b"}});
    constexpr qint64 EPOCH = 1600000000;
    const auto build = [this](kq_fatfs &maker, const std::string &image) {
        KQ_Items items;
        ASSERT_EQ(maker.addFiles({path("src")}, items), 0) << maker.lastErrorText().toStdString();
        ASSERT_EQ(maker.setOutputFile(path(image)), 0);
        EXPECT_EQ(maker.generate(items, 0, 1), FR_OK);
        EXPECT_EQ(maker.finishOutput(), 0);
        maker.closeOutputFile();
    };
    {
        kq_fatfs alone;
        alone.setSourceDateEpoch(EPOCH);
        build(alone, "alone.img");
    }
    kq_fatfs second;
    second.setSourceDateEpoch(EPOCH);
    {
        kq_fatfs first;
        first.setUseLfn(false);
        first.setRootEntries(64);
        first.setSourceDateEpoch(EPOCH - 86400);
        first.setVolumeName("FIRST");
        build(first, "first.img");
    }
    build(second, "second.img");

    const std::vector<uint8_t> aloneImage = oracle::read_file(root + "/alone.img");
    ASSERT_FALSE(aloneImage.empty());
    EXPECT_NE(oracle::read_file(root + "/first.img"), aloneImage);
    EXPECT_TRUE(oracle::read_file(root + "/second.img") == aloneImage);
}

// The items carry what their collection found of them (sizes, times, what
// is a directory): a builder that has collected other items since, or has
// built these once already, still copies each tree as it was collected.
TEST_F(Builder, ItemsKeepTheirStateThroughOtherCollectionsAndBuilds)
{
    NEEDS_LINUX_ORACLES();
    fixture::make_tree(root, {{"a/src/d/one.txt", "the first tree"},
                              {"a/src/two.bin", fixture::pattern(70000)},
                              {"b/src/d/one.txt", "x"},
                              {"b/src/e/"},
                              {"b/src/two.bin/inner.txt", "a directory where the first tree has a file"}});
    KQ_Items first;
    KQ_Items second;
    ASSERT_EQ(builder.addFiles({path("a/src")}, first), 0);
    ASSERT_EQ(builder.addFiles({path("b/src")}, second), 0);
    const struct {
        KQ_Items *items;
        const char *image;
        const char *tree;
    } builds[] = {{&first, "first.img", "a"}, {&second, "second.img", "b"}, {&first, "again.img", "a"}};
    for (const auto &build : builds) {
        SCOPED_TRACE(build.image);
        ASSERT_EQ(builder.setOutputFile(path(build.image)), 0);
        ASSERT_EQ(builder.generate(*build.items, 0, 1), FR_OK) << log.toStdString();
        ASSERT_EQ(builder.finishOutput(), 0);
        builder.closeOutputFile();
        std::string report;
        EXPECT_TRUE(oracle::fsck_fat(root + "/" + build.image, &report)) << report;
        const std::string extracted = root + "/x-" + build.image;
        ASSERT_TRUE(oracle::mtools_extract(root + "/" + build.image, extracted, &report)) << report;
        EXPECT_TRUE(oracle::trees_equal(root + "/" + build.tree, extracted, &report)) << report;
    }
}

// The volume serial comes from a record of every item: a tree whose records
// take several pieces of the digest still gets another serial when one item
// changes, at the start, in the middle or at the end of the copy order.
class Identity : public Builder, public ::testing::WithParamInterface<int>
{
protected:
    static constexpr int FILES = 3000;
    static std::string fileName(int i)
    {
        char name[64];
        std::snprintf(name, sizeof name, "src/d/a file with a name long enough to fill records %04d.txt", i);
        return name;
    }
    uint32_t serialOf(const std::string &image)
    {
        KQ_Items items;
        EXPECT_EQ(builder.addFiles({path("src")}, items), 0) << builder.lastErrorText().toStdString();
        EXPECT_EQ(builder.setOutputFile(path(image)), 0);
        EXPECT_EQ(builder.generate(items, 0, 1), FR_OK) << log.toStdString();
        EXPECT_EQ(builder.finishOutput(), 0);
        builder.closeOutputFile();
        const std::vector<uint8_t> boot = oracle::read_file(root + "/" + image);
        if (boot.size() < 512)
            return 0;
        const bool fat32 = std::string(boot.begin() + 82, boot.begin() + 87) == "FAT32";
        const size_t at = fat32 ? 67 : 39;
        return static_cast<uint32_t>(boot[at] | boot[at + 1] << 8 | boot[at + 2] << 16 | boot[at + 3] << 24);
    }
};

TEST_P(Identity, SerialTakesInEveryItemOfABigTree)
{
    std::vector<fixture::Node> tree;
    for (int i = 0; i < FILES; ++i)
        tree.push_back({fileName(i), "x"});
    fixture::make_tree(root, tree);
    // Files newer than the epoch sort by name: the copy order is the numbers'.
    builder.setSourceDateEpoch(1600000000);
    const uint32_t before = serialOf("before.img");
    ASSERT_TRUE(oracle::write_file(root + "/" + fileName(GetParam()), "xy"));
    const uint32_t after = serialOf("after.img");
    EXPECT_NE(before, 0u);
    EXPECT_NE(before, after);
    ASSERT_TRUE(oracle::write_file(root + "/" + fileName(GetParam()), "x"));
    EXPECT_EQ(serialOf("again.img"), before);
}

INSTANTIATE_TEST_SUITE_P(Builder, Identity, ::testing::Values(0, 1500, 2999));

// A manifest's items carry the attributes its flags= give on top of their
// kind's, in the manifest's order; a file the manifest named that is no
// longer a regular file when it is copied is refused, as a walked one is.
TEST_F(Builder, ManifestItemsCarryTheirAttributesAndAreLookedAtWhenCopied)
{
    fixture::make_tree(root, {{"src/IO.SYS", "io"}, {"src/data.txt", "data"}});
    ASSERT_TRUE(oracle::write_file(root + "/src/m.mtree",
                                   std::string("#mtree\n"
                                               "./IO.SYS type=file flags=uhidden,usystem,urdonly\n"
                                               "./data.txt type=file\n"
                                               "./boot type=dir flags=uhidden\n")));
    KQ_Items items;
    ASSERT_EQ(builder.addManifest(path("src/m.mtree"), QString(), items), 0) << builder.lastErrorText().toStdString();
    ASSERT_EQ(items.size(), 3);
    EXPECT_EQ(items.imagePath(items.recordAt(0)), QStringLiteral("/IO.SYS"));
    EXPECT_EQ(items.at(0).u8Attributes, ATTR_ARCHIVE | ATTR_HIDDEN | ATTR_SYSTEM | ATTR_READ_ONLY);
    EXPECT_EQ(items.at(1).u8Attributes, ATTR_ARCHIVE);
    EXPECT_EQ(items.imagePath(items.recordAt(2)), QStringLiteral("/boot"));
    EXPECT_EQ(items.at(2).u8Attributes, ATTR_DIRECTORY | ATTR_HIDDEN);

    fs::remove(root + "/src/data.txt");
    fs::create_directory(root + "/src/data.txt");
    useOutput();
    EXPECT_NE(builder.generate(items, 0, 1), FR_OK);
    EXPECT_TRUE(log.contains(QStringLiteral("ERROR: Failed to open source file %1").arg(path("src/data.txt"))))
        << log.toStdString();
}

// The data copy of one file, with a writer that stands in for the engine.
struct ChunkCase {
    const char *name;
    uint64_t size;       // bytes the copy is asked for
    uint64_t available;  // bytes the source really has
    uint32_t shortBy;    // the writer leaves this many bytes of the first piece
    FRESULT writeResult;
    // Why the copy ended: all bytes written, a failed or short write, or a source that ran out.
    KQ_CopyResult::Stop stop;
    int dots;
};

class Chunks : public ::testing::TestWithParam<ChunkCase>
{
};

// The copy as the builder drives it from a source it reads itself: every
// piece read into a buffer kept between files, which grows to the largest
// piece with room for its last sector.
KQ_CopyResult copyFrom(QIODevice &source, uint64_t size, QByteArray &buffer, const KQ_ChunkWriter &write,
                       const std::function<void()> &progressDot)
{
    const int needed = static_cast<int>(round_up_u64(std::min<uint64_t>(size, 1048576), MAX_SECTOR_SIZE));
    if (buffer.size() < needed)
        buffer.resize(needed);
    return kq_copyChunks(
        size,
        [&source, &buffer](uint32_t count) -> char * {
            return source.read(buffer.data(), count) == static_cast<qint64>(count) ? buffer.data() : nullptr;
        },
        write, progressDot);
}

TEST_P(Chunks, CopyInPiecesAndCatchShortWrites)
{
    const ChunkCase &c = GetParam();
    QTemporaryFile source;
    ASSERT_TRUE(source.open());
    ASSERT_TRUE(source.resize(static_cast<qint64>(c.available)));  // sparse, reads as zeros
    ASSERT_TRUE(source.seek(0));
    uint64_t taken = 0;
    int dots = 0;
    // A buffer kept from an earlier copy still holds that copy's bytes.
    QByteArray buffer(2 << 20, '\xA5');
    const KQ_CopyResult result = copyFrom(
        source, c.size, buffer,
        [&](const char *data, uint32_t count, bool last, uint32_t *written) {
            EXPECT_LE(count, 1048576u);
            EXPECT_EQ(last, taken + count == c.size);
            // The last piece is followed by zeros up to a whole sector of any size.
            for (uint32_t at = count; last && at % MAX_SECTOR_SIZE != 0; ++at)
                EXPECT_EQ(0, data[at]) << at;
            *written = count - (taken == 0 ? c.shortBy : 0);
            taken += *written;
            return c.writeResult;
        },
        [&] { ++dots; });
    EXPECT_EQ(result.stop, c.stop);
    EXPECT_EQ(dots, c.dots);
    if (c.stop == KQ_CopyResult::Done) {
        EXPECT_EQ(taken, c.size);
    }
}

// A dot stands for each 100 MiB begun: 1000 bytes and exactly 100 MiB give one, 150 MiB gives two,
// and an empty file gives none. The failing copies of 3000 bytes end without a dot. A write that
// returns FR_OK but takes 2999 of 3000 bytes counts as failed, since the result code alone does
// not show it.
INSTANTIATE_TEST_SUITE_P(
    Builder, Chunks,
    ::testing::Values(ChunkCase{"Empty", 0, 0, 0, FR_OK, KQ_CopyResult::Done, 0},
                      ChunkCase{"Small", 1000, 1000, 0, FR_OK, KQ_CopyResult::Done, 1},
                      ChunkCase{"Exactly100MiB", 100u << 20, 100u << 20, 0, FR_OK, KQ_CopyResult::Done, 1},
                      ChunkCase{"150MiB", 150u << 20, 150u << 20, 0, FR_OK, KQ_CopyResult::Done, 2},
                      ChunkCase{"WriteCutShortAtTheSizeLimit", 3000, 3000, 1, FR_OK, KQ_CopyResult::WriteFailed, 0},
                      ChunkCase{"WriteFails", 3000, 3000, 3000, FR_DISK_ERR, KQ_CopyResult::WriteFailed, 0},
                      ChunkCase{"SourceShorterThanItsSize", 3000, 2000, 0, FR_OK, KQ_CopyResult::ReadFailed, 0}),
    [](const ::testing::TestParamInfo<ChunkCase> &info) { return std::string(info.param.name); });

}  // namespace
