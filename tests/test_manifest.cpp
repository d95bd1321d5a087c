// An mtree manifest lists the image's entries: each file's source (contents=,
// or the entry's own path) is found in the source folder, and the types,
// times and flags libarchive reads become kinds, times and attributes. A
// source that is missing, not a regular file, or outside the folder (by ".."
// or by a symbolic link on its path) is refused by the entry's name before
// anything is built, and the host files named are looked at only after that
// check.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QFileInfo>
#include <QString>
#include <filesystem>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "kq_manifest.h"
#include "oracles.h"
#include "platform.h"
#include "scoped_temp_dir.h"

namespace {

// The folder the cases find their sources in: root/ holds the sources;
// outside/ lies next to it.
void makeSources(const std::string &top)
{
    namespace fs = std::filesystem;
    // create_directory makes one level at a time, so /root stands before the folders inside it. A
    // failed ASSERT in this void helper returns from the helper alone; the calling test carries
    // on.
    for (const char *d : {"/root", "/root/sub", "/root/folder", "/outside"})
        ASSERT_TRUE(fs::create_directory(top + d));
    // Each file holds "data of " and its own path, so the sizes are known beforehand:
    // /root/sub/b.txt gets 8 + 15 = 23 bytes, which SourcesAreTakenFromTheGivenFolder compares
    // with the entry's size.
    for (const char *f : {"/root/a.txt", "/root/sub/b.txt", "/root/with space", "/outside/secret"})
        ASSERT_TRUE(oracle::write_file(top + f, std::string("data of ") + f));
#ifndef _WIN32
    // Link targets are relative to the folder that holds the link, so this one leads from root/ up
    // to the neighbouring outside/. A link can be created without its target existing, which is
    // what the dangling one relies on.
    fs::create_symlink("../outside/secret", top + "/root/escape");
    fs::create_symlink("../outside", top + "/root/outdir");
    fs::create_symlink("sub/b.txt", top + "/root/inside");
    fs::create_symlink("missing", top + "/root/dangling");
    ASSERT_TRUE(platform::make_fifo(top + "/root/pipe"));
#endif
}

// One line per entry: "D path" or "F path <- source" relative to root/,
// with the time and attributes where given.
std::vector<std::string> describe(const KQ_Manifest &manifest)
{
    // The lines keep the order of entries(), so a case that compares them checks the order of the
    // entries as well as their content.
    std::vector<std::string> lines;
    for (const KQ_ManifestEntry &e : manifest.entries()) {
        std::string line = (e.kind == KQ_ItemKind::Directory ? "D " : "F ") + e.imagePath().toStdString();
        // The source is cut down to the part below the source root; the + 1 drops the separating
        // slash. With the root /t/root, a source /t/root/sub/b.txt is shown as sub/b.txt, so the
        // expected lines do not depend on where the temporary folder lies.
        if (e.kind == KQ_ItemKind::File)
            line += " <- " + e.qsSource.mid(manifest.sourceRoot().size() + 1).toStdString();
        if (e.bImplied)
            line += " implied";
        // The nanoseconds are printed as a plain number without leading zeros. The expected
        // "t=1600000000.5" therefore means 5 nanoseconds, not half a second: the digits after the
        // point in time= are taken as a count.
        if (e.bTimeGiven)
            line += " t=" + std::to_string(e.i64Modified) + "." + std::to_string(e.i32Nanoseconds);
        // The attribute byte is printed in decimal: uhidden and usystem together give 2 + 4 = 6,
        // rdonly gives 1 and uarch gives 32.
        if (e.bAttributesGiven)
            line += " a=" + std::to_string(e.u8Attributes);
        lines.push_back(line);
    }
    return lines;
}

// A case fills either lines or says. An empty says marks a manifest that must be read, so a
// refusal case has to name at least one expected part of the message, or it would be tested as a
// success.
struct ManifestCase {
    const char *name;
    const char *text;
    std::vector<std::string> lines;   // entries, when it reads
    std::vector<const char *> says;   // in the error line, when it is refused
    bool posixOnly = false;           // uses links or a fifo
};

class Manifests : public ::testing::TestWithParam<ManifestCase>
{
};

TEST_P(Manifests, ReadOrRefuseByName)
{
    const ManifestCase &c = GetParam();
#ifdef _WIN32
    if (c.posixOnly)
        GTEST_SKIP() << "needs symbolic links or a fifo";
#endif
    ScopedTempDir dir;
    makeSources(dir.path());
    // The manifest is put inside root/ because read() is called below without a source folder and
    // then looks in the manifest's own folder.
    const std::string file = dir.file("root/manifest");
    ASSERT_TRUE(oracle::write_file(file, std::string(c.text)));
    KQ_Manifest manifest;
    const bool read = manifest.read(QString::fromStdString(file));
    const std::string error = manifest.errorText().toStdString();
    // The success branch returns early, so everything after it applies to refusals alone. The
    // ASSERT on read shows the error text before the entries are compared.
    if (c.says.empty()) {
        ASSERT_TRUE(read) << error;
        EXPECT_EQ(describe(manifest), c.lines);
        return;
    }
    EXPECT_FALSE(read);
    // A refusal leaves no partial result. In file_then_dir the first line is good by itself, yet
    // no entry may remain after the second one is refused.
    EXPECT_TRUE(manifest.entries().isEmpty());
    // rfind with start position 0 can match at the very beginning only, so this tests that the
    // message starts with the prefix.
    EXPECT_EQ(error.rfind("ERROR: ", 0), 0u) << error;
    for (const char *part : c.says)
        EXPECT_NE(error.find(part), std::string::npos) << "\"" << part << "\" not in: " << error;
}

// The names become test names, so they must be unique and made of letters, digits and underscores.
// The expected lines also fix some rules: parents that are not listed appear as implied
// directories before their child, as /deep and /deep/er do; an entry listed twice keeps its first
// place but takes the later values, so /b stays before /c and gets sub/b.txt; the root entry "."
// yields no line.
INSTANTIATE_TEST_SUITE_P(
    , Manifests,
    ::testing::Values(
        ManifestCase{"contents_time_flags_and_order",
                     "#mtree\n"
                     "./z.txt type=file contents=a.txt time=1600000000.5 flags=uhidden,usystem\n"
                     "./docs type=dir time=1500000000.0\n"
                     "./docs/b.txt type=file contents=./sub/b.txt flags=rdonly\n"
                     "./deep/er/a.txt type=file contents=a.txt\n"
                     "./x\\040y type=file contents=with\\040space\n",
                     {"F /z.txt <- a.txt t=1600000000.5 a=6", "D /docs t=1500000000.0",
                      "F /docs/b.txt <- sub/b.txt a=1", "D /deep implied", "D /deep/er implied",
                      "F /deep/er/a.txt <- a.txt", "F /x y <- with space"},
                     {}},
        ManifestCase{"default_source_is_the_entry_path",
                     "#mtree\n/set type=file flags=uarch\n. type=dir\nsub type=dir\n    b.txt\n..\na.txt\n",
                     {"D /sub a=32", "F /sub/b.txt <- sub/b.txt a=32", "F /a.txt <- a.txt a=32"}, {}},
        ManifestCase{"listed_twice",
                     "#mtree\n./b type=file contents=a.txt\n./c type=file contents=a.txt\n./b type=file "
                     "contents=sub/b.txt time=7\n",
                     {"F /b <- sub/b.txt t=7.0", "F /c <- a.txt"}, {}},
        ManifestCase{"continued_line_and_keyword_names",
                     "#mtree\n./n \\\n type=file \\\n contents=a.txt\n./contents=x type=file contents=a.txt\n",
                     {"F /n <- a.txt", "F /contents=x <- a.txt"}, {}},
        ManifestCase{"link_inside_the_folder", "#mtree\n./l type=file contents=inside\n",
                     {"F /l <- sub/b.txt"}, {}, true},
        ManifestCase{"missing_source", "#mtree\n./x type=file contents=nothere\n", {}, {"\"./x\"", "nothere", "does not exist"}},
        ManifestCase{"missing_default_source", "#mtree\n./ghost type=file\n", {}, {"\"./ghost\"", "does not exist"}},
        ManifestCase{"dotdot_out", "#mtree\n./x type=file contents=../outside/secret\n", {},
                     {"\"./x\"", "../outside/secret", "outside the source folder"}},
        ManifestCase{"absolute_out", "#mtree\n./x type=file contents=/etc/passwd\n", {},
                     {"\"./x\"", "/etc/passwd", "outside the source folder"}},
        ManifestCase{"symlink_out", "#mtree\n./x type=file contents=escape\n", {},
                     {"\"./x\"", "escape", "symbolic link"}, true},
        ManifestCase{"symlinked_folder_out", "#mtree\n./x type=file contents=outdir/secret\n", {},
                     {"\"./x\"", "outdir/secret", "symbolic link"}, true},
        ManifestCase{"dangling_link", "#mtree\n./x type=file contents=dangling\n", {}, {"\"./x\"", "leads nowhere"},
                     true},
        ManifestCase{"source_is_a_folder", "#mtree\n./x type=file contents=folder\n", {},
                     {"\"./x\"", "not a regular file"}},
        ManifestCase{"source_is_a_fifo", "#mtree\n./x type=file contents=pipe\n", {}, {"\"./x\"", "not a regular file"},
                     true},
        ManifestCase{"link_entry", "#mtree\n./x type=link link=a.txt\n", {}, {"\"./x\"", "link"}},
        ManifestCase{"fifo_entry", "#mtree\n./x type=fifo\n", {}, {"\"./x\"", "fifo"}},
        ManifestCase{"name_above_root", "#mtree\n../x type=file contents=a.txt\n", {}, {"\"../x\"", "above the root"}},
        ManifestCase{"file_then_dir", "#mtree\nx type=file contents=a.txt\nx type=dir\n", {}, {"\"x\"", "directory"}},
        ManifestCase{"below_a_file", "#mtree\n./x type=file contents=a.txt\n./x/y type=file contents=a.txt\n", {},
                     {"\"./x/y\"", "file"}},
        ManifestCase{"unknown_keyword", "#mtree\n./x type=file contents=a.txt colour=blue\n", {}, {"colour"}},
        ManifestCase{"not_mtree", "just some words\n", {}, {"mtree"}}),
    [](const ::testing::TestParamInfo<ManifestCase> &info) { return std::string(info.param.name); });

TEST(Manifest, SourcesAreTakenFromTheGivenFolder)
{
    ScopedTempDir dir;
    makeSources(dir.path());
    const std::string file = dir.file("manifest");  // beside root/, not in it
    ASSERT_TRUE(oracle::write_file(file, std::string("#mtree\n./a type=file contents=sub/b.txt\n")));
    KQ_Manifest manifest;
    // The same object is read three times in this test: refused, accepted, refused. Each read must
    // start afresh, with nothing of the entries or the error text left from the one before.
    ASSERT_FALSE(manifest.read(QString::fromStdString(file)));  // the manifest's folder has no sub/
    ASSERT_TRUE(manifest.read(QString::fromStdString(file), QString::fromStdString(dir.file("root"))))
        << manifest.errorText().toStdString();
    EXPECT_EQ(describe(manifest), (std::vector<std::string>{"F /a <- sub/b.txt"}));
    // Without time= a file takes its source's.
    const KQ_ManifestEntry &e = manifest.entries().at(0);
    // bTimeGiven tells whether the manifest set the time; i64Modified is filled in either way, so
    // it cannot be used to tell the two apart.
    EXPECT_FALSE(e.bTimeGiven);
    EXPECT_EQ(e.i64Modified, QFileInfo(QString::fromStdString(dir.file("root/sub/b.txt"))).lastModified().toSecsSinceEpoch());
    EXPECT_EQ(e.i64Size, static_cast<qint64>(std::string("data of /root/sub/b.txt").size()));
    EXPECT_FALSE(manifest.read(QString::fromStdString(file), QString::fromStdString(dir.file("nothere"))));
    EXPECT_NE(manifest.errorText().indexOf(QStringLiteral("not a folder")), -1);
}

#ifndef _WIN32
TEST(Manifest, UnreadableSourceIsRefused)
{
    // Permission bits do not stop root from reading, so the refusal could not be provoked there.
    if (geteuid() == 0)
        GTEST_SKIP() << "root reads every file";
    ScopedTempDir dir;
    makeSources(dir.path());
    // Without permission bits the file still exists and is still a regular file inside the folder,
    // so the earlier reasons for refusal do not apply and the check for readability is reached.
    chmod(dir.file("root/a.txt").c_str(), 0);
    const std::string file = dir.file("root/manifest");
    ASSERT_TRUE(oracle::write_file(file, std::string("#mtree\n./x type=file contents=a.txt\n")));
    KQ_Manifest manifest;
    EXPECT_FALSE(manifest.read(QString::fromStdString(file)));
    EXPECT_NE(manifest.errorText().indexOf(QStringLiteral("cannot be read")), -1) << manifest.errorText().toStdString();
}
#endif

}  // namespace
