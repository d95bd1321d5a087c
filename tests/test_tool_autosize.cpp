// Automatic capacity passes over the sizes that cannot hold the tree without
// building them. The image must be the one that building every size from the
// estimate up gives: the same capacity, boot region, FATs, directories and
// data. Only the sectors that a failed attempt alone wrote may differ.
#include <gtest/gtest.h>

#include <QString>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "blockdev.h"
#include "kq_fatfs.h"
#include "oracles.h"
#include "tool_fixtures.h"

namespace fs = std::filesystem;

namespace {

std::vector<fixture::Node> longNames(int count)
{
    std::vector<fixture::Node> nodes;
    for (int i = 0; i < count; ++i)
        nodes.push_back({"src/long names/A rather long file name, number " + std::to_string(i) + ".txt",
                         fixture::pattern(static_cast<size_t>(50 + 13 * i), static_cast<unsigned>(i)), i + 1});
    return nodes;
}

std::vector<fixture::Node> smallFiles(int count)
{
    std::vector<fixture::Node> nodes;
    for (int i = 0; i < count; ++i)
        nodes.push_back({"src/d" + std::to_string(i % 7) + "/e" + std::to_string(i % 3) + "/f" + std::to_string(i) +
                             ".bin",
                         fixture::pattern(static_cast<size_t>(1 + (i * 977) % 4000), static_cast<unsigned>(i)), i + 1});
    nodes.push_back({"src/empty/", "", 1000});
    return nodes;
}

// count files of the given size each, beside a few small ones.
std::vector<fixture::Node> bulk(int count, size_t bytes)
{
    std::vector<fixture::Node> nodes = smallFiles(30);
    for (int i = 0; i < count; ++i)
        nodes.push_back({"src/bulk/part" + std::to_string(i) + ".bin", fixture::pattern(bytes, static_cast<unsigned>(90 + i)), 2000 + i});
    return nodes;
}

// Items given one by one land in the root directory.
std::vector<fixture::Node> rootFiles(int count)
{
    std::vector<fixture::Node> nodes;
    for (int i = 0; i < count; ++i)
        nodes.push_back({"src/r" + std::to_string(i) + ".txt", fixture::pattern(700, static_cast<unsigned>(i)), i + 1});
    return nodes;
}

struct SizingCase {
    const char *name;
    std::function<std::vector<fixture::Node>()> tree;
    bool filesInRoot;  // the tree's files are given one by one, not its folder
    const char *type;
    uint32_t sectorsPerCluster;
    bool lfn;
    uint32_t rootEntries;
    const char *label;
    FRESULT result;
    bool fullLoopRetries;  // building every size takes more than one attempt
};

struct Build {
    FRESULT result;
    uint64_t capacity;
    int attempts;
    std::vector<uint8_t> volume;
    QString log;
};

class SkippedSizes : public ::testing::TestWithParam<SizingCase>
{
protected:
    void SetUp() override
    {
        root = oracle::make_temp_dir();
        ASSERT_FALSE(root.empty());
    }
    void TearDown() override
    {
        fat_set_use_lfn(0);
        fat_set_root_entries(512);
        fs::remove_all(root);
    }

    Build build(const SizingCase &c, const QStringList &given, bool skip)
    {
        kq_fatfs builder;
        Build b{};
        QObject::connect(&builder, &kq_fatfs::message, [&b](const QString &text) { b.log += text; });
        builder.setUseLfn(c.lfn);
        KQ_FatType type = KQ_FatType::Auto;
        EXPECT_TRUE(kq_fatTypeFromText(QString::fromUtf8(c.type), &type));
        builder.setFatType(type);
        builder.setRootEntries(c.rootEntries);
        builder.setVolumeName(QString::fromUtf8(c.label));
        builder.setSkipHopelessCapacities(skip);
        // Read back, the image holds what every attempt wrote into the one
        // output, the last attempt's over the earlier ones'.
        builder.setVerify(true);
        const std::string image = root + (skip ? "/skipped.img" : "/every.img");
        EXPECT_EQ(builder.setOutputFile(QString::fromStdString(image)), 0);
        KQ_Items items;
        EXPECT_EQ(builder.addFiles(given, items), 0);
        b.result = builder.generate(items, 0, c.sectorsPerCluster);
        b.capacity = builder.capacity();
        b.attempts = builder.attemptCount();
        kq_fatfs::setSkipHopelessCapacities(true);
        if (b.result == FR_OK) {
            EXPECT_EQ(builder.finishOutput(), 0);
        }
        builder.closeOutputFile();
        // Time stamps and the serial number come from the clock.
        b.volume = oracle::volume_content(image, true);
        fs::remove(image);
        return b;
    }

    std::string root;
};

TEST_P(SkippedSizes, GiveTheImageThatBuildingEverySizeGives)
{
    const SizingCase &c = GetParam();
    fixture::make_tree(root, c.tree());
    QStringList given;
    if (c.filesInRoot) {
        for (const auto &entry : fs::directory_iterator(root + "/src"))
            given << QString::fromStdString(entry.path().string());
        given.sort();
    } else {
        given << QString::fromStdString(root + "/src");
    }
    const Build every = build(c, given, false);
    const Build skipped = build(c, given, true);
    EXPECT_EQ(every.result, c.result) << every.log.toStdString();
    EXPECT_EQ(skipped.result, c.result) << skipped.log.toStdString();
    if (c.fullLoopRetries) {
        EXPECT_GT(every.attempts, 1);
    }
    if (c.result != FR_OK)
        return;
    EXPECT_EQ(skipped.attempts, 1);
    EXPECT_EQ(skipped.capacity, every.capacity);
    ASSERT_FALSE(every.volume.empty());
    EXPECT_TRUE(skipped.volume == every.volume);
    // Retried attempts leave no lines behind: the log is that of one build.
    EXPECT_EQ(every.log, skipped.log);
    EXPECT_FALSE(every.log.contains("ERROR"));
}

INSTANTIATE_TEST_SUITE_P(
    Builder, SkippedSizes,
    ::testing::Values(
        SizingCase{"LongNamesEightSectorClusters", [] { return longNames(90); }, false, "AUTO", 8, true, 512, "",
                   FR_OK, true},
        SizingCase{"LongNamesFat32", [] { return longNames(150); }, false, "FAT32", 16, true, 512, "LONG",
                   FR_OK, false},
        SizingCase{"ManySmallFiles", [] { return smallFiles(400); }, false, "AUTO", 1, false, 512, "SMALL", FR_OK,
                   false},
        SizingCase{"ManySmallFilesFourSectorClusters", [] { return smallFiles(150); }, false, "AUTO", 4, true, 512,
                   "", FR_OK, true},
        SizingCase{"ClusterSizeChosenPerCapacity", [] { return smallFiles(300); }, false, "AUTO", 0, true, 512, "",
                   FR_OK, false},
        // About 2 MiB with one-sector clusters: the FAT12 sizes give way to FAT16.
        SizingCase{"Fat12ToFat16", [] { return bulk(3, 690 * 1024); }, false, "AUTO", 1, true, 512, "", FR_OK,
                   true},
        // About 32 MiB with one-sector clusters: FAT16 gives way to FAT32.
        SizingCase{"Fat16ToFat32", [] { return bulk(4, 8347000); }, false, "AUTO", 1, true, 512, "", FR_OK,
                   true},
        SizingCase{"ForcedFat12", [] { return longNames(60); }, false, "FAT12", 2, true, 1024, "", FR_OK, true},
        SizingCase{"ForcedFat16", [] { return smallFiles(200); }, false, "FAT16", 2, true, 512, "", FR_OK, false},
        SizingCase{"RootFilesFitTheFixedRoot", [] { return rootFiles(40); }, true, "AUTO", 8, true, 96, "", FR_OK,
                   true},
        // A root with more names than the fixed root holds fails the same way.
        SizingCase{"FixedRootOverflows", [] { return rootFiles(40); }, true, "AUTO", 8, true, 32, "", FR_DENIED,
                   false}),
    [](const ::testing::TestParamInfo<SizingCase> &info) { return std::string(info.param.name); });

}  // namespace
