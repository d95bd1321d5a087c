// Disk faults during a whole run of the tool: each read or write of the output
// file fails in turn, the way a failing disk refuses it. Every such run must end
// at once with FR_DISK_ERR and an error line that names the output file and the
// system's reason; none may report an image it did not write, and each leaves
// the image of the run before exactly as it was.
#include <gtest/gtest.h>

#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "blockdev.h"
#include "fat.h"
#include "platform.h"
#include "oracles.h"
#include "scoped_temp_dir.h"
#include "tool_fixtures.h"
#include "tool_in_process.h"

namespace {

const QString SUCCESS = QStringLiteral("Successfully generated FAT file system data.");

struct ToolRun {
    int exit = 0;
    QString output;
    uint32_t transfers = 0;
    uint32_t attempts = 0;
};

// One run of the tool in this process, with the n-th transfer failing (0: none).
ToolRun run_tool(const std::vector<std::string> &arguments, uint32_t fail_at)
{
    const fixture::InProcessRun run =
        fixture::run_tool_in_process(arguments, [fail_at]() { blockdev_fail_transfer(fail_at); });
    ToolRun result;
    result.exit = run.exit;
    result.output = run.output;
    result.transfers = blockdev_transfer_count();
    result.attempts = blockdev_init_count();
    blockdev_fail_transfer(0);
    return result;
}

std::set<std::string> entries_of(const std::string &directory)
{
    std::set<std::string> names;
    for (const std::filesystem::directory_entry &entry : std::filesystem::directory_iterator(directory))
        names.insert(entry.path().filename().string());
    return names;
}

QString last_line(const QString &output)
{
    QStringList lines = output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    return lines.isEmpty() ? QString() : lines.last();
}

struct SweepCase {
    const char *name;
    std::vector<std::string> options;
};

class FaultSweep : public ::testing::TestWithParam<SweepCase>
{
};

// The tool lists each folder newest first, and files made in one burst may or
// may not share a millisecond: with a source date epoch before them all, the
// order is by name, so every faulty run repeats the clean run up to its
// failing transfer and the sweep fails each transfer of one and the same build.
struct FixedBuildTime {
    FixedBuildTime() { qputenv("SOURCE_DATE_EPOCH", "1700000000"); }
    ~FixedBuildTime() { qunsetenv("SOURCE_DATE_EPOCH"); }
};

TEST_P(FaultSweep, EveryFailedTransferEndsTheRunWithTheSystemReason)
{
    const FixedBuildTime fixed;
    ScopedTempDir dir;
    // Small, but it stretches a directory over several clusters and, on
    // FAT12, has FAT entries that straddle a sector boundary.
    std::vector<fixture::Node> tree = {{"src/a.txt", "first file\n"},
                                       {"src/sub/Long File Name.bin", fixture::pattern(3000, 7)},
                                       {"src/sub/deep/er/x.txt", "x"},
                                       {"src/empty/"},
                                       {"src/zero.bin", ""},
                                       {"src/big.bin", fixture::pattern(180 * 1024, 8)}};
    for (int i = 0; i < 24; i++)
        tree.push_back({"src/many/entry number " + std::to_string(i) + ".txt", std::to_string(i)});
    fixture::make_tree(dir.path(), tree);
    const std::string image = dir.file("faults.img");
    std::vector<std::string> arguments{"--fat-dir", dir.file("src"), "--output", image};
    arguments.insert(arguments.end(), GetParam().options.begin(), GetParam().options.end());

    const ToolRun clean = run_tool(arguments, 0);
    ASSERT_EQ(0, clean.exit) << clean.output.toStdString();
    ASSERT_GT(clean.transfers, 0u);
    ASSERT_EQ(1u, clean.attempts);
    const std::vector<uint8_t> previous = oracle::read_file(image);
    const std::set<std::string> files = entries_of(dir.path());

    const QString reason = platform::io_error_text();
    std::string misreported;
    std::string first;
    for (uint32_t n = 1; n <= clean.transfers; n++) {
        const ToolRun faulty = run_tool(arguments, n);
        const QString line = last_line(faulty.output);
        const bool reported = faulty.exit == FR_DISK_ERR && !faulty.output.contains(SUCCESS) &&
                              line.startsWith(QLatin1String("ERROR: ")) &&
                              line.contains(QString::fromStdString(image)) && line.endsWith(reason);
        // No further attempt at the volume. (Counting transfers would not
        // tell: the sectors kept at a failure may go out in more pieces than
        // at the clean end.)
        const bool stopped = faulty.attempts == 1;
        const bool kept = oracle::read_file(image) == previous && entries_of(dir.path()) == files;
        if (reported && stopped && kept)
            continue;
        if (first.empty())
            first = "transfer " + std::to_string(n) + ": exit " + std::to_string(faulty.exit) + ", " +
                    std::to_string(faulty.transfers) + " transfers, " + std::to_string(faulty.attempts) + " attempts" + (kept ? "" : ", previous image changed") +
                    ", output:\n" + faulty.output.toStdString();
        misreported += " " + std::to_string(n);
    }
    EXPECT_TRUE(misreported.empty()) << "of " << clean.transfers << " transfers, failing these was misreported:"
                                     << misreported << "\nThe first: " << first;
    std::cout << "[ swept    ] " << GetParam().name << ": " << clean.transfers << " transfers\n";
}

INSTANTIATE_TEST_SUITE_P(
    Tool, FaultSweep,
    ::testing::Values(SweepCase{"GivenSize", {"--size", "1M", "--lfn", "--volume-name", "FAULTS"}},
                      SweepCase{"AutomaticSize", {"--lfn"}},
                      SweepCase{"Fat16", {"--type", "FAT16", "--sectors-per-cluster", "4"}},
                      SweepCase{"Fat32", {"--type", "FAT32", "--sectors-per-cluster", "2", "--volume-name", "F32"}}),
    [](const ::testing::TestParamInfo<SweepCase> &info) { return std::string(info.param.name); });

}  // namespace
