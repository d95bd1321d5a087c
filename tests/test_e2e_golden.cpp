// Whole images under a frozen clock, compared with SHA-256 values recorded from
// an earlier, known-good build. Time stamps and the volume serial (a digest
// of the tree, the options and the build time) come from the clock, so
// `faketime` holds it still (and SOURCE_DATE_EPOCH, which would stand
// in for it, is cleared); then every byte of the volume and every byte the
// tool prints must stay the same. Speed work on the engine, the disk layer and
// the builder must not change either. The volume is what the image holds with
// sectors outside the file system read as zeros: an image written in one pass
// has no others, so its value is that of the whole file.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <string>
#include <vector>

#include "oracles.h"
#include "scoped_temp_dir.h"
#include "tool_fixtures.h"

namespace {

// Every node has an age of its own: the tool lists newest first, and equal
// times would leave the order to the clock's resolution.
std::vector<fixture::Node> goldenTree()
{
    std::vector<fixture::Node> nodes = {
        {"src/", "", 900},
        {"src/readme.txt", "read me\n", 10},
        {"src/Mixed Case Name.Data", fixture::pattern(1500, 2), 11},
        {"src/中文名.txt", "chinese\n", 12},
        {"src/zero.bin", "", 13},
        {"src/odd.bin", fixture::pattern(1000, 3), 14},
        {"src/big.bin", fixture::pattern(1300 * 1024 + 77, 4), 15},
        {"src/deep/", "", 800},
        {"src/deep/er/", "", 801},
        {"src/deep/er/still/", "", 802},
        {"src/deep/er/still/bottom.txt", fixture::pattern(5000, 5), 16},
        {"src/deep/side.bin", fixture::pattern(600, 6), 17},
        {"src/empty/", "", 803},
        {"src/many/", "", 804},
    };
    // Long names sharing one 8.3 stem: numbered tails ~1 to ~5, then hashed
    // ones, and a directory stretched over many clusters.
    for (int i = 0; i < 60; ++i)
        nodes.push_back({"src/many/Long file name number " + std::to_string(i) + " of the set.txt",
                         fixture::pattern(static_cast<size_t>(100 + 37 * i), static_cast<unsigned>(10 + i)), 100 + i});
    return nodes;
}

std::string sha256(const std::vector<uint8_t> &bytes)
{
    QByteArray data(reinterpret_cast<const char *>(bytes.data()), static_cast<int>(bytes.size()));
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex().toStdString();
}

struct GoldenCase {
    const char *name;
    const char *options;
    const char *image_sha256;
    const char *output_sha256;
};

class Golden : public ::testing::TestWithParam<GoldenCase>
{
};

TEST_P(Golden, ImageAndOutputMatchTheRecordedBuild)
{
    const GoldenCase &c = GetParam();
    ScopedTempDir dir;
    fixture::make_tree(dir.path(), goldenTree());
    const std::string image = dir.file("golden.img");
    // The monotonic clock keeps running so that the event loop's timers
    // behave; AddressSanitizer builds accept the preloaded clock library.
    const std::string command =
        "cd " + oracle::shell_quote(dir.path()) +
        " && unset SOURCE_DATE_EPOCH && LC_ALL=C.UTF-8 FAKETIME_DONT_FAKE_MONOTONIC=1"
        " ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0\""
        " faketime -f '2024-01-02 03:04:05' " FATIMAGE_BINARY " --fat-dir src --output golden.img " +
        std::string(c.options) + " </dev/null 2>&1";
    std::string output;
    ASSERT_EQ(0, oracle::run_command(command, &output)) << command << "\n" << output;
    const std::vector<uint8_t> printed(output.begin(), output.end());
    EXPECT_EQ(c.image_sha256, sha256(oracle::volume_content(image))) << command;
    EXPECT_EQ(c.output_sha256, sha256(printed)) << command << "\n" << output;
}

INSTANTIATE_TEST_SUITE_P(
    Builds, Golden,
    ::testing::Values(
        GoldenCase{"Fat12AutoSize", "--type FAT12",
                   "e72f8c17db995072b1cd6a1255e99d356bde72eb38b66e37c44712c4a7c015c4",
                   "a24eea00c1b7e18e104b1698490eb45e50c4534b254288009cfbc8342c56091b"},
        GoldenCase{"Fat16LongNamesLabel", "--type FAT16 --lfn --volume-name GOLDEN",
                   "bd64668cd9df0b612045d51b6631e0f2b1651d5d308e5ca6c115e3578e1cf855",
                   "8dd0c2dcd9398eff5c548637b388a2a84df3a663878e12f9b569239b4e8c34d5"},
        // The estimate leaves no room for a 1024-entry root: the sizes that
        // cannot lay it out are passed over, and only the build made is shown.
        GoldenCase{"Fat12AutoAttempts", "--type FAT12 --lfn --n-root 1024",
                   "f02686d4b98027735c867e0a48f8d788a19480318ba83f81fe89ac0519402c5f",
                   "a24eea00c1b7e18e104b1698490eb45e50c4534b254288009cfbc8342c56091b"},
        GoldenCase{"Fat32SingleSectorClusters", "--type FAT32 --lfn --size 70M",
                   "fc05619bfc713c6b5e3dd0ce1fbab6b863e250d92d3e1c4df723e3c33e382634",
                   "a24eea00c1b7e18e104b1698490eb45e50c4534b254288009cfbc8342c56091b"},
        GoldenCase{"Fat32FourKiBClusters", "--type FAT32 --sectors-per-cluster 8 --volume-name DATA",
                   "a81a779925d7e013a120bb0c5d6719879a2f33eba240ce69358a6f16d714631c",
                   "72bcd100c2d1b335390f420a7b221854571bab5420e93244bc4785f4a78f1483"}),
    [](const ::testing::TestParamInfo<GoldenCase> &info) { return std::string(info.param.name); });

}  // namespace
