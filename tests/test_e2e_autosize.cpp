// The program's default, automatic size on trees of real size: tens and
// hundreds of MiB (FAT32 with the default one-sector clusters), a single file
// above 1 GiB, and files FAT cannot hold. Large sources are sparse, with
// marked blocks where the read-back is checked; the images are removed as
// soon as they are checked.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "oracles.h"
#include "platform.h"
#include "scoped_temp_dir.h"
#include "tool_fixtures.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t MIB = 1024 * 1024;

class AutoSize : public ::testing::Test
{
protected:
    int run(const std::string &args, std::string *output) const
    {
        platform::RunOptions options;
        options.directory = root;
        options.environment = {"LC_ALL=C.UTF-8"};
        const platform::ProgramRun run = platform::run_program(FATIMAGE_BINARY, platform::words(args), options);
        *output = platform::from_console(run.output);
        return run.status;
    }

    // A sparse file of the given size with a marked 4 KiB block every
    // `every` bytes, so that a read-back that shifts or drops clusters shows.
    void sparseFile(const std::string &relative, uint64_t bytes, uint64_t every) const
    {
        const std::string path = root + "/" + relative;
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(fs::u8path(path), std::ios::binary).close();
        platform::resize_sparse(path, bytes);
        std::fstream out(fs::u8path(path), std::ios::binary | std::ios::in | std::ios::out);
        for (uint64_t at = 0; at + 4096 <= bytes; at += every) {
            const std::string block = fixture::pattern(4096, static_cast<unsigned>(at / every + 1));
            out.seekp(static_cast<std::streamoff>(at));
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }

    // Pads the image in place to its volume size (a hole, no copy), then
    // fsck.fat must accept it.
    void expectConsistent(const std::string &image) const
    {
        const uint64_t volume = oracle::volume_bytes(image);
        ASSERT_GT(volume, 0u);
        if (fs::file_size(image) < volume)
            platform::resize_sparse(image, volume);
        std::string report;
        EXPECT_EQ(0, oracle::run_command("fsck.fat -n " + oracle::shell_quote(image), &report)) << report;
    }

    // mcopy reads the whole tree back equal to the source.
    void expectReadBack(const std::string &image, const std::string &source) const
    {
        const std::string out = root + "/extracted";
        std::string report;
        EXPECT_EQ(0, oracle::run_command("mkdir -p " + oracle::shell_quote(out) + " && MTOOLS_SKIP_CHECK=1 mcopy -s -n -i " +
                                             oracle::shell_quote(image) + " '::*' " + oracle::shell_quote(out) +
                                             " && diff -r " + oracle::shell_quote(source) + " " +
                                             oracle::shell_quote(out),
                                         &report))
            << report;
        fs::remove_all(out);
    }

    ScopedTempDir dir;
    const std::string root = dir.path();
};

struct TreeCase {
    const char *name;
    int files;
    uint64_t fileBytes;
};

class DefaultOptions : public AutoSize, public ::testing::WithParamInterface<TreeCase>
{
};

TEST_P(DefaultOptions, BuildTreesPastWhatFat16Reaches)
{
    NEEDS_LINUX_ORACLES();
    const TreeCase &c = GetParam();
    fixture::make_tree(root + "/tree", {{"notes/readme.txt", "read me\n"}, {"notes/empty/"}});
    for (int i = 0; i < c.files; ++i)
        sparseFile("tree/data/part" + std::to_string(i) + ".bin", c.fileBytes, 3 * MIB + 512);
    std::string output;
    ASSERT_EQ(0, run("--fat-dir tree --output disk.img", &output)) << output;
    EXPECT_EQ(std::string::npos, output.find("ERROR")) << output;
    const std::string image = root + "/disk.img";
    expectConsistent(image);
    expectReadBack(image, root + "/tree");
    fs::remove(image);
}

INSTANTIATE_TEST_SUITE_P(E2E, DefaultOptions,
                         ::testing::Values(TreeCase{"FortyMiB", 4, 10 * MIB}, TreeCase{"ThreeHundredMiB", 3, 100 * MIB}),
                         [](const ::testing::TestParamInfo<TreeCase> &info) { return std::string(info.param.name); });

TEST_F(AutoSize, FileAboveOneGiBBuildsAtTheEstimate)
{
    NEEDS_LINUX_ORACLES();
    sparseFile("g/a.bin", 1100 * MIB, 97 * MIB);
    std::string output;
    ASSERT_EQ(0, run("--sectors-per-cluster 128 --files g/a.bin --output a.img", &output)) << output;
    const std::string image = root + "/a.img";
    expectConsistent(image);
    std::string listing;
    ASSERT_EQ(0, oracle::run_command("MTOOLS_SKIP_CHECK=1 mdir -i " + oracle::shell_quote(image) + " ::/a.bin",
                                     &listing));
    EXPECT_NE(std::string::npos, listing.find(" 1153433600 ")) << listing;
    // The first 300 MiB hold four marked blocks; fsck.fat has checked that
    // the chain is as long as the size.
    std::string report;
    EXPECT_EQ(0, oracle::run_command("MTOOLS_SKIP_CHECK=1 mcopy -n -i " + oracle::shell_quote(image) +
                                         " ::a.bin - 2>/dev/null | head -c 300M | cmp -n 300M - " +
                                         oracle::shell_quote(root + "/g/a.bin"),
                                     &report))
        << report;
    fs::remove(image);
}

// The automatic size grows past 1 GiB on FAT too, as far as FAT32 reaches:
// a tree of 1.5 GiB builds as FAT32 without a size. (Each byte of it is
// written into the image: the tree stays small enough for every machine.)
TEST_F(AutoSize, TreeOfOneAndAHalfGiBBuildsAsFat32)
{
    NEEDS_LINUX_ORACLES();
    sparseFile("g/a.bin", 768 * MIB, 509 * MIB);
    sparseFile("g/b.bin", 768 * MIB, 701 * MIB);
    std::string output;
    ASSERT_EQ(0, run("--fat-dir g --output a.img", &output)) << output;
    const std::string image = root + "/a.img";
    EXPECT_GT(oracle::volume_bytes(image), 1536 * MIB);
    std::string type;
    ASSERT_EQ(0, oracle::run_command("head -c 90 " + oracle::shell_quote(image) + " | tail -c 8", &type));
    EXPECT_EQ("FAT32   ", type);
    expectConsistent(image);
    // The marked blocks of the second file, the last of the copy, come back.
    std::string report;
    EXPECT_EQ(0, oracle::run_command("MTOOLS_SKIP_CHECK=1 mcopy -n -i " + oracle::shell_quote(image) +
                                         " ::b.bin - 2>/dev/null | cmp - " + oracle::shell_quote(root + "/g/b.bin"),
                                     &report))
        << report;
    fs::remove(image);
}

// No FAT volume holds more than 2^32 - 1 sectors: a tree beyond that is
// refused before anything is written.
TEST_F(AutoSize, TreeBeyondTheLargestFatVolumeEndsTooBig)
{
    NEEDS_LINUX_ORACLES();
    fs::create_directories(root + "/g");
    ASSERT_EQ(0, oracle::run_command("cd " + oracle::shell_quote(root + "/g") +
                                     " && seq -f 'f%g.bin' 513 | xargs truncate -s 4294967295"));
    std::string output;
    EXPECT_EQ(20, run("--fat-dir g --output a.img", &output)) << output;
    EXPECT_NE(std::string::npos, output.find("ERROR: The files need more room than the largest FAT volume offers "
                                             "(2047G: 2^32 sectors of 512 bytes)."))
        << output;
    EXPECT_NE(std::string::npos, output.find("error code = FR_TOO_BIG")) << output;
    EXPECT_FALSE(fs::exists(root + "/a.img"));
}

TEST_F(AutoSize, FileOfFourGiBIsRefusedBeforeAnythingIsBuilt)
{
    sparseFile("src/in/huge.bin", 4ull << 30, 4ull << 30);
    fixture::make_tree(root + "/src", {{"small.txt", "small\n"}});
    std::string output;
    EXPECT_EQ(platform::exit_status(-1), run("--fat-dir src --output disk.img", &output)) << output;
    EXPECT_NE(std::string::npos, output.find("ERROR: The file \"" + root +
                                             "/src/in/huge.bin\" is 4294967296 bytes; a file in a FAT image holds "
                                             "at most 4294967295 bytes (4 GiB - 1).\n\"--type exFAT\" makes an "
                                             "exFAT image, which holds files of any size.\nret = 20\n"))
        << output;
    EXPECT_EQ(std::string::npos, output.find("Save file")) << output;
}

}  // namespace
