// An archive stands for a folder: the same small tree must list alike from
// every format and compression, with its data readable in any order, from
// memory or the spool file alike; and what an archive could use against the
// host or the build (names and links out of the tree, devices, damage, sizes
// it does not keep to, names that are not text) is refused, naming the
// member. Fixtures are written with libarchive's own writer.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>
#include <archive.h>
#include <archive_entry.h>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <locale.h>
#include <unistd.h>
#endif

#include "kq_archivesource.h"
#include "oracles.h"
#include "scoped_temp_dir.h"

namespace {

constexpr time_t kTime = 1600000000;  // even: zip's DOS time keeps two seconds

struct Entry {
    std::string path;  // raw bytes
    char type;         // 'f' file, 'd' dir, 's' symbolic link, 'h' hard link, 'c' device, 'p' fifo
    std::string data;  // a file's data
    std::string target;  // a link's target
    std::string flags;   // file flags text
    long nanoseconds = 0;
};

// Writes entries in the format and with the filter named as libarchive
// names them; false (with the reason) when this libarchive cannot. Names
// are written as UTF-8 (the writer converts from the thread's locale).
bool writeArchive(const std::string &file, const char *format, const char *filter, const std::vector<Entry> &entries,
                  std::string *why)
{
#ifndef _WIN32
    const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    const locale_t previous = uselocale(utf8);
    struct Restore {
        locale_t utf8, previous;
        ~Restore()
        {
            uselocale(previous);
            freelocale(utf8);
        }
    } restore{utf8, previous};
#endif
    struct archive *a = archive_write_new();
    bool ok = archive_write_set_format_by_name(a, format) == ARCHIVE_OK &&
              (!filter || archive_write_add_filter_by_name(a, filter) == ARCHIVE_OK);
#ifdef _WIN32
    // Names go into the headers as UTF-8, as the reader takes them, not in
    // the ANSI code page (formats without the option keep theirs); a name
    // that is no UTF-8 is to reach the header as the bytes it is.
    bool bUtf8Names = true;
    for (const Entry &e : entries) {
        const QByteArray name = QByteArray::fromStdString(e.path);
        bUtf8Names = bUtf8Names && QString::fromUtf8(name).toUtf8() == name;
    }
    if (bUtf8Names)
        archive_write_set_options(a, "hdrcharset=UTF-8");
#endif
    ok = ok && archive_write_open_filename(a, file.c_str()) == ARCHIVE_OK;
    // cpio knows a hard link only by its inode and link count: a link
    // shares its target's.
    std::vector<int> inodes(entries.size()), links(entries.size(), 1);
    for (size_t i = 0; i < entries.size(); ++i) {
        inodes[i] = static_cast<int>(100 + i);
        for (size_t t = 0; t < i && entries[i].type == 'h'; ++t) {
            if (entries[t].path == entries[i].target) {
                inodes[i] = inodes[t];
                links[i] = ++links[t];
            }
        }
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        for (size_t t = 0; t < entries.size(); ++t) {
            if (inodes[t] == inodes[i])
                links[i] = std::max(links[i], links[t]);
        }
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry &e = entries[i];
        if (!ok)
            break;
        struct archive_entry *entry = archive_entry_new();
#ifdef _WIN32
        // The Windows writer reads a plain name in the ANSI code page; these
        // names are UTF-8 (bytes that are not stay bytes).
        if (!archive_entry_update_pathname_utf8(entry, e.path.c_str()))
            archive_entry_set_pathname(entry, e.path.c_str());
#else
        archive_entry_set_pathname(entry, e.path.c_str());
#endif
        archive_entry_set_mtime(entry, kTime, e.nanoseconds);
        archive_entry_set_ino(entry, inodes[i]);
        archive_entry_set_dev(entry, 1);
        archive_entry_set_nlink(entry, static_cast<unsigned>(links[i]));
        archive_entry_set_size(entry, 0);
        switch (e.type) {
        case 'f':
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_perm(entry, 0644);
            archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
            break;
        case 'd':
            archive_entry_set_filetype(entry, AE_IFDIR);
            archive_entry_set_perm(entry, 0755);
            break;
        case 's':
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_perm(entry, 0777);
            archive_entry_set_symlink(entry, e.target.c_str());
            break;
        case 'h':
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_perm(entry, 0644);
            archive_entry_set_hardlink(entry, e.target.c_str());
            archive_entry_set_size(entry, 0);
            break;
        case 'c':
            archive_entry_set_filetype(entry, AE_IFCHR);
            archive_entry_set_perm(entry, 0600);
            archive_entry_set_rdev(entry, 0x0101);
            break;
        case 'p':
            archive_entry_set_filetype(entry, AE_IFIFO);
            archive_entry_set_perm(entry, 0600);
            break;
        }
        if (!e.flags.empty())
            archive_entry_copy_fflags_text(entry, e.flags.c_str());
        // A name that is no text is written as its bytes, with a warning.
        ok = archive_write_header(a, entry) >= ARCHIVE_WARN;
        if (ok && e.type == 'f' && !e.data.empty())
            ok = archive_write_data(a, e.data.data(), e.data.size()) == static_cast<la_ssize_t>(e.data.size());
        archive_entry_free(entry);
    }
    if (!ok && why)
        *why = archive_error_string(a) ? archive_error_string(a) : "unknown";
    ok = archive_write_close(a) == ARCHIVE_OK && ok;
    archive_write_free(a);
    return ok;
}

std::string readWhole(const KQ_ArchiveSource &source, int member, qint64 size)
{
    // The second half first: the copy reads members in its own order.
    std::string data(static_cast<size_t>(size), '?');
    const qint64 half = size / 2;
    EXPECT_EQ(source.read(member, half, &data[static_cast<size_t>(half)], size - half), size - half);
    if (half > 0) {
        EXPECT_EQ(source.read(member, 0, &data[0], half), half);
    }
    char past = 0;
    EXPECT_EQ(source.read(member, size, &past, 1), 0);
    return data;
}

// One line per member: its path, then "/" for a directory or the file's
// data (its size and first bytes when long).
std::vector<std::string> describe(const KQ_ArchiveSource &source)
{
    std::vector<std::string> lines;
    const QVector<KQ_ArchiveMember> &members = source.members();
    for (int i = 0; i < members.size(); ++i) {
        const KQ_ArchiveMember &m = members[i];
        std::string line = m.imagePath().toStdString();
        if (m.kind == KQ_ItemKind::Directory) {
            line += "/";
        } else {
            const std::string data = readWhole(source, i, m.i64Size);
            line += " " + (data.size() > 32 ? std::to_string(data.size()) + ":" + data.substr(0, 8) : data);
        }
        lines.push_back(line);
    }
    return lines;
}

std::string big(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    return s;
}

std::vector<Entry> tree(bool hardLinks = true)
{
    std::vector<Entry> entries = {
        {"docs/", 'd', "", "", ""},
        {"docs/readme.txt", 'f', "read me", "", ""},
        {"docs/empty", 'f', "", "", ""},
        {"bin/tool", 'f', big(300 * 1024), "", ""},  // implies bin/, and goes to the spool file
        {"docs/latest", 's', "", "readme.txt", ""},
        {"alias", 's', "", "docs", ""},
        {"copy.txt", 'h', "", "docs/readme.txt", ""},
        {"caf\xc3\xa9.txt", 'f', "accent", "", ""},
    };
    if (!hardLinks)
        entries.erase(entries.begin() + 6);
    return entries;
}

std::vector<std::string> treeListing(bool hardLinks = true)
{
    std::vector<std::string> l = {"/alias/",
                                      "/alias/empty ",
                                      "/alias/latest read me",
                                      "/alias/readme.txt read me",
                                      "/bin/",
                                      "/bin/tool 307200:" + big(8),
                                      "/caf\xc3\xa9.txt accent",
                                      "/copy.txt read me",
                                      "/docs/",
                                      "/docs/empty ",
                                      "/docs/latest read me",
                                      "/docs/readme.txt read me"};
    if (!hardLinks)
        l.erase(l.begin() + 7);
    return l;
}

struct FormatCase {
    const char *name;
    const char *format;
    const char *filter;  // nullptr: none
    bool hardLinks = true;  // zip has none: its writer stores an empty file
};

class ArchiveFormats : public ::testing::TestWithParam<FormatCase>
{
};

TEST_P(ArchiveFormats, SameTreeListsAlike)
{
    const FormatCase &c = GetParam();
    ScopedTempDir dir;
    const std::string file = dir.file("tree");
    std::string why;
    if (!writeArchive(file, c.format, c.filter, tree(c.hardLinks), &why)) {
        if (c.filter)
            GTEST_SKIP() << "this libarchive cannot write " << c.name << ": " << why;
        FAIL() << "writing " << c.name << ": " << why;
    }
    EXPECT_TRUE(kq_isArchive(QString::fromStdString(file)));
    KQ_ArchiveSource source;
    ASSERT_TRUE(source.open(QString::fromStdString(file))) << source.errorText().toStdString();
    std::vector<std::string> lines = describe(source);
    // Formats order their members their own way (ISO 9660 by name).
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, treeListing(c.hardLinks));
    // Directories may carry the time the image was made (ISO 9660 does).
    for (const KQ_ArchiveMember &m : source.members()) {
        if (m.kind == KQ_ItemKind::Directory)
            continue;
        EXPECT_TRUE(m.bTimeGiven) << m.imagePath().toStdString();
        EXPECT_EQ(m.i64Modified, kTime) << m.imagePath().toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(, ArchiveFormats,
                         ::testing::Values(FormatCase{"pax", "pax", nullptr}, FormatCase{"ustar", "ustar", nullptr},
                                           FormatCase{"gnutar_gzip", "gnutar", "gzip"},
                                           FormatCase{"pax_bzip2", "pax", "bzip2"}, FormatCase{"pax_xz", "pax", "xz"},
                                           FormatCase{"pax_zstd", "pax", "zstd"},
                                           FormatCase{"cpio_newc", "newc", nullptr},
                                           FormatCase{"cpio_odc", "cpio", nullptr}, FormatCase{"zip", "zip", nullptr, false},
                                           FormatCase{"iso9660", "iso9660", nullptr}),
                         [](const ::testing::TestParamInfo<FormatCase> &info) { return std::string(info.param.name); });

TEST(ArchiveSource, KeepsArchiveOrderNamesTimesAndFlags)
{
    ScopedTempDir dir;
    const std::string file = dir.file("order.tar");
    const std::vector<Entry> entries = {
        {"./z/deep/file", 'f', "one", "", "uhidden,usystem", 123456789},
        {"/abs//path/./x", 'f', "abs", "", "rdonly,uarch"},
        {"z/deep/../other", 'f', "other", "", "nodump"},
        {"z/", 'd', "", "", "hidden"},
        {"./z/deep/file", 'f', "two", "", ""},  // appended anew: its place stays, its data is the last
        {"./", 'd', "", "", ""},
    };
    ASSERT_TRUE(writeArchive(file, "pax", nullptr, entries, nullptr));
    KQ_ArchiveSource source;
    ASSERT_TRUE(source.open(QString::fromStdString(file))) << source.errorText().toStdString();
    EXPECT_EQ(describe(source), (std::vector<std::string>{"/z/", "/z/deep/", "/z/deep/file two", "/abs/",
                                                          "/abs/path/", "/abs/path/x abs", "/z/other other"}));
    const QVector<KQ_ArchiveMember> &m = source.members();
    ASSERT_EQ(m.size(), 7);
    EXPECT_FALSE(m[0].bImplied);  // listed after the member that implied it
    EXPECT_TRUE(m[0].bAttributesGiven);
    EXPECT_EQ(m[0].u8Attributes, 0x02);
    EXPECT_TRUE(m[1].bImplied);
    EXPECT_FALSE(m[1].bTimeGiven);
    EXPECT_FALSE(m[2].bAttributesGiven);
    EXPECT_EQ(m[2].i32Nanoseconds, 0);
    EXPECT_EQ(m[5].u8Attributes, 0x21);
    EXPECT_TRUE(m[6].bAttributesGiven);
    EXPECT_EQ(m[6].u8Attributes, 0);

    // Nanoseconds survive where the format keeps them.
    const std::vector<Entry> timed = {{"t", 'f', "x", "", "", 123456789}};
    ASSERT_TRUE(writeArchive(file, "pax", nullptr, timed, nullptr));
    ASSERT_TRUE(source.open(QString::fromStdString(file)));
    ASSERT_EQ(source.members().size(), 1);
    EXPECT_EQ(source.members()[0].i64Modified, kTime);
    EXPECT_EQ(source.members()[0].i32Nanoseconds, 123456789);
}

TEST(ArchiveSource, FlagsBecomeFatAttributes)
{
    const struct {
        const char *flags;
        quint8 attributes;
    } cases[] = {
        {"", 0},
        {"uhidden", 0x02},
        {"hidden,system,rdonly,arch", 0x27},
        {"usystem urdonly", 0x05},
        {"uarchive,readonly,archived", 0x21},
        {"uhidden,nouhidden", 0},
        {"nodump,uchg,schg,opaque", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(kq_attributesFromFlags(QString::fromLatin1(c.flags)), c.attributes) << c.flags;
}

TEST(ArchiveSource, PathSegments)
{
    const struct {
        const char *path;
        bool inside;
        const char *joined;
    } cases[] = {
        {"a/b", true, "a/b"},   {"./a//b/", true, "a/b"},  {"/a/./b", true, "a/b"}, {"a/../b", true, "b"},
        {".", true, ""},        {"a/..", true, ""},       {"..", false, ""},       {"a/../../etc", false, ""},
        {"/../etc", false, ""},
    };
    for (const auto &c : cases) {
        QStringList segments;
        EXPECT_EQ(kq_imagePathSegments(QString::fromLatin1(c.path), &segments), c.inside) << c.path;
        if (c.inside) {
            EXPECT_EQ(segments.join(QLatin1Char('/')).toStdString(), c.joined) << c.path;
        }
    }
}

struct HostileCase {
    const char *name;
    std::vector<Entry> entries;
    std::vector<const char *> says;  // in the error line
    // ustar keeps a name's bytes as they are, where pax would make them UTF-8
    // on a system whose writer converts names.
    const char *format = "pax";
};

class HostileArchives : public ::testing::TestWithParam<HostileCase>
{
};

TEST_P(HostileArchives, AreRefusedByName)
{
    const HostileCase &c = GetParam();
    ScopedTempDir dir;
    const std::string file = dir.file("hostile.tar");
    ASSERT_TRUE(writeArchive(file, c.format, nullptr, c.entries, nullptr));
    KQ_ArchiveSource source;
    EXPECT_FALSE(source.open(QString::fromStdString(file)));
    const std::string error = source.errorText().toStdString();
    EXPECT_EQ(error.rfind("ERROR: ", 0), 0u) << error;
    for (const char *part : c.says)
        EXPECT_NE(error.find(part), std::string::npos) << "\"" << part << "\" not in: " << error;
    EXPECT_TRUE(source.members().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    , HostileArchives,
    ::testing::Values(
        HostileCase{"dotdot", {{"ok", 'f', "x", "", ""}, {"../../etc/x", 'f', "x", "", ""}}, {"\"../../etc/x\"", "above"}},
        HostileCase{"dotdot_inside_name", {{"a/../../x", 'f', "x", "", ""}}, {"\"a/../../x\"", "above"}},
        HostileCase{"absolute_link_then_file_through_it",
                    {{"shadow", 's', "", "/etc/shadow", ""}, {"shadow/x", 'f', "x", "", ""}},
                    {"\"shadow\"", "/etc/shadow", "outside the archive"}},
        HostileCase{"relative_link_out", {{"d/up", 's', "", "../../etc", ""}}, {"\"d/up\"", "leads out"}},
        // Through a link, ".." goes to the parent of where the link led:
        // a/x/../.. is the root's parent, though its letters say the root.
        HostileCase{"link_out_through_a_link",
                    {{"b/", 'd', "", "", ""}, {"a/x", 's', "", "../b", ""}, {"y", 's', "", "a/x/../..", ""}},
                    {"\"y\"", "leads out"}},
        HostileCase{"file_below_a_link",
                    {{"real/", 'd', "", "", ""}, {"l", 's', "", "real", ""}, {"l/x", 'f', "x", "", ""}},
                    {"\"l/x\"", "symbolic link"}},
        HostileCase{"device", {{"dev/sda", 'c', "", "", ""}}, {"\"dev/sda\"", "device"}},
        HostileCase{"fifo", {{"pipe", 'p', "", "", ""}}, {"\"pipe\"", "fifo"}},
#ifdef _WIN32
        // Windows keeps no bytes of a name it cannot convert: the line gives
        // the reason alone.
        HostileCase{"invalid_utf8", {{"bad\xff\xfe.txt", 'f', "x", "", ""}}, {"UTF-8"}, "ustar"},
#else
        HostileCase{"invalid_utf8", {{"bad\xff\xfe.txt", 'f', "x", "", ""}}, {"bad\\xff\\xfe.txt", "UTF-8"}, "ustar"},
#endif
        HostileCase{"file_then_directory", {{"x", 'f', "x", "", ""}, {"x/", 'd', "", "", ""}},
                    {"\"x\"", "directory", "file"}},
        HostileCase{"directory_then_file", {{"x/y", 'f', "x", "", ""}, {"x", 'f', "x", "", ""}}, {"\"x\"", "directory"}},
        HostileCase{"file_then_below_it", {{"x", 'f', "x", "", ""}, {"x/y", 'f', "x", "", ""}}, {"\"x/y\"", "file"}},
        HostileCase{"directory_link_to_its_parent", {{"d/loop", 's', "", "..", ""}}, {"\"d/loop\"", "\"/\"", "contains it"}},
        HostileCase{"directory_link_to_itself_through_another",
                    {{"a/b/", 'd', "", "", ""}, {"a/b/up", 's', "", "../../a", ""}},
                    {"\"a/b/up\"", "\"/a\"", "contains it"}},
        HostileCase{"hard_link_to_nothing", {{"h", 'h', "", "missing", ""}}, {"\"h\"", "missing"}},
        HostileCase{"hard_link_to_a_directory", {{"d/", 'd', "", "", ""}, {"h", 'h', "", "d", ""}},
                    {"\"h\"", "directory"}}),
    [](const ::testing::TestParamInfo<HostileCase> &info) { return std::string(info.param.name); });

TEST(ArchiveSource, LinksThatLeadNowhereAreLeftOutWithAWarning)
{
    ScopedTempDir dir;
    const std::string file = dir.file("links.tar");
    const std::vector<Entry> entries = {{"a", 's', "", "b", ""},
                                        {"b", 's', "", "a", ""},
                                        {"gone", 's', "", "missing/file", ""},
                                        {"f", 'f', "data", "", ""},
                                        {"through_file", 's', "", "f/x", ""},
                                        {"chain", 's', "", "./a/../f", ""}};
    ASSERT_TRUE(writeArchive(file, "pax", nullptr, entries, nullptr));
    KQ_ArchiveSource source;
    ASSERT_TRUE(source.open(QString::fromStdString(file))) << source.errorText().toStdString();
    EXPECT_EQ(describe(source), (std::vector<std::string>{"/f data"}));
    const QStringList warnings = source.warningTexts();
    ASSERT_EQ(warnings.size(), 5);
    for (const char *name : {"\"a\"", "\"b\"", "\"gone\"", "\"through_file\"", "\"chain\""})
        EXPECT_TRUE(warnings.join('\n').contains(QString::fromLatin1(name))) << name;
}

// Damage done to the bytes of a good archive, and what the error must say.
struct DamageCase {
    const char *name;
    const char *format;
    const char *filter;
    std::function<void(std::vector<uint8_t> &)> damage;
    std::vector<const char *> says;
    qint64 cap = 0;  // the data cap (0: the default)
};

class DamagedArchives : public ::testing::TestWithParam<DamageCase>
{
};

// Sets a ustar header's size field (12 bytes of octal at 124) and its
// checksum (at 148).
void setTarSize(std::vector<uint8_t> &bytes, size_t header, const char *octal)
{
    char field[12] = {};
    snprintf(field, sizeof field, "%s", octal);
    memcpy(&bytes[header + 124], field, 12);
    memset(&bytes[header + 148], ' ', 8);
    unsigned sum = 0;
    for (size_t i = 0; i < 512; ++i)
        sum += bytes[header + i];
    char checksum[8];
    snprintf(checksum, sizeof checksum, "%06o", sum);
    memcpy(&bytes[header + 148], checksum, 7);
}

// The offset of the first occurrence of text in bytes.
size_t find(const std::vector<uint8_t> &bytes, const std::string &text, size_t from = 0)
{
    auto it = std::search(bytes.begin() + static_cast<long>(from), bytes.end(), text.begin(), text.end());
    return it == bytes.end() ? std::string::npos : static_cast<size_t>(it - bytes.begin());
}

TEST_P(DamagedArchives, AreRefused)
{
    const DamageCase &c = GetParam();
    ScopedTempDir dir;
    const std::string file = dir.file("damaged");
    const std::vector<Entry> entries = {{"first.txt", 'f', "first", "", ""},
                                        {"second.bin", 'f', std::string(64 * 1024, 'z'), "", ""},
                                        {"third.txt", 'f', "third", "", ""}};
    std::string why;
    if (!writeArchive(file, c.format, c.filter, entries, &why)) {
        if (c.filter)
            GTEST_SKIP() << "this libarchive cannot write " << c.filter << ": " << why;
        FAIL() << why;
    }
    std::vector<uint8_t> bytes = oracle::read_file(file);
    c.damage(bytes);
    ASSERT_TRUE(oracle::write_file(file, bytes));
    KQ_ArchiveSource source;
    if (c.cap) {
        KQ_ArchiveSource::Limits limits;
        limits.i64DataCap = c.cap;
        source.setLimits(limits);
    }
    EXPECT_FALSE(source.open(QString::fromStdString(file)));
    const std::string error = source.errorText().toStdString();
    for (const char *part : c.says)
        EXPECT_NE(error.find(part), std::string::npos) << "\"" << part << "\" not in: " << error;
}

INSTANTIATE_TEST_SUITE_P(
    , DamagedArchives,
    ::testing::Values(
        DamageCase{"tar_cut_in_data", "ustar", nullptr, [](std::vector<uint8_t> &b) { b.resize(1024 + 512 + 1000); },
                   {"\"second.bin\""}},
        DamageCase{"tar_cut_in_header", "ustar", nullptr, [](std::vector<uint8_t> &b) { b.resize(1024 + 100); },
                   {"\"first.txt\"", "cut short"}},
        DamageCase{"gzip_cut", "ustar", "gzip", [](std::vector<uint8_t> &b) { b.resize(b.size() / 2); },
                   {"ERROR: The archive \"", "gzip"}},
        DamageCase{"tar_header_checksum", "ustar", nullptr,
                   [](std::vector<uint8_t> &b) { b[1024 + 148] ^= 0x01; b[1024 + 149] ^= 0x02; },
                   {"\"first.txt\""}},
        DamageCase{"tar_declares_too_much", "ustar", nullptr,
                   [](std::vector<uint8_t> &b) { setTarSize(b, 1024, "77777777777"); },
                   {"\"second.bin\"", "declares 8589934591 bytes"}, 1024 * 1024},
        DamageCase{"tar_over_the_cap", "ustar", nullptr, [](std::vector<uint8_t> &) {},
                   {"\"second.bin\"", "declares 65536 bytes"}, 32 * 1024},
        DamageCase{"zip_more_than_declared", "zip", nullptr,
                   [](std::vector<uint8_t> &b) {
                       // The uncompressed size of second.bin, in its local
                       // header and the central directory, says 1000.
                       for (size_t at = find(b, "second.bin"); at != std::string::npos;
                            at = find(b, "second.bin", at + 1)) {
                           const size_t header = find(b, "PK\x03\x04", at - 30) == at - 30 ? at - 30 : at - 46;
                           const size_t field = b[header + 2] == 3 ? header + 22 : header + 24;
                           b[field] = 0xe8, b[field + 1] = 0x03, b[field + 2] = 0, b[field + 3] = 0;
                       }
                   },
                   {"\"second.bin\""}},
        DamageCase{"zip_damaged_data", "zip", nullptr,
                   [](std::vector<uint8_t> &b) {
                       // The first byte of third.txt's data, after its
                       // local header, name and extra field.
                       const size_t header = find(b, "third.txt") - 30;
                       b[header + 30 + 9 + b[header + 28] + 256 * b[header + 29]] ^= 0x55;
                   },
                   {"\"third.txt\""}}),
    [](const ::testing::TestParamInfo<DamageCase> &info) { return std::string(info.param.name); });

TEST(ArchiveSource, SpooledDataKeepsHolesAndReadsInAnyOrder)
{
    ScopedTempDir dir;
    const std::string file = dir.file("sparse.tar");
    // A sparse member (pax, GNU sparse 1.0): 1 MiB with data at 0 and at
    // 768 KiB, the rest holes, then an ordinary one.
    struct archive *a = archive_write_new();
    ASSERT_EQ(archive_write_set_format_pax(a), ARCHIVE_OK);
    ASSERT_EQ(archive_write_open_filename(a, file.c_str()), ARCHIVE_OK);
    struct archive_entry *entry = archive_entry_new();
    archive_entry_set_pathname(entry, "sparse");
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_entry_set_size(entry, 1024 * 1024);
    archive_entry_sparse_add_entry(entry, 0, 4096);
    archive_entry_sparse_add_entry(entry, 768 * 1024, 4096);
    ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK);
    // The writer takes the whole file and leaves the holes out.
    const std::string head(4096, 'H'), tail(4096, 'T');
    std::string whole(1024 * 1024, '\0');
    whole.replace(0, 4096, head);
    whole.replace(768 * 1024, 4096, tail);
    ASSERT_EQ(archive_write_data(a, whole.data(), whole.size()), static_cast<la_ssize_t>(whole.size()));
    archive_entry_free(entry);
    entry = archive_entry_new();
    archive_entry_set_pathname(entry, "plain");
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    const std::string plain = big(100000);
    archive_entry_set_size(entry, static_cast<la_int64_t>(plain.size()));
    ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK);
    ASSERT_EQ(archive_write_data(a, plain.data(), plain.size()), static_cast<la_ssize_t>(plain.size()));
    archive_entry_free(entry);
    ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
    archive_write_free(a);

    for (const bool inMemory : {false, true}) {
        KQ_ArchiveSource source;
        KQ_ArchiveSource::Limits limits;
        limits.i64MemoryMember = inMemory ? 2 * 1024 * 1024 : 0;
        limits.qsSpoolFolder = QString::fromStdString(dir.path());
        source.setLimits(limits);
        ASSERT_TRUE(source.open(QString::fromStdString(file))) << source.errorText().toStdString();
        ASSERT_EQ(source.members().size(), 2);
        EXPECT_EQ(source.members()[0].i64Size, 1024 * 1024);
        EXPECT_EQ(readWhole(source, 1, static_cast<qint64>(plain.size())), plain);
        std::string sparse = readWhole(source, 0, 1024 * 1024);
        EXPECT_TRUE(sparse == whole) << (inMemory ? "in memory" : "spooled");
#ifndef _WIN32
        // The spool file has no name in its folder (on Windows it keeps one
        // until it is closed, and goes then).
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
#endif
        // A directory holds no data to read; nor does a member out of range.
        char byte;
        EXPECT_EQ(source.read(2, 0, &byte, 1), -1);
    }
}

#ifndef _WIN32
TEST(ArchiveSource, ReadsStandardInputThroughTheSameSpool)
{
    ScopedTempDir dir;
    const std::string file = dir.file("in.zip");
    ASSERT_TRUE(writeArchive(file, "zip", nullptr, tree(false), nullptr));
    const int saved = dup(0);
    const int fd = open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(dup2(fd, 0), 0);
    close(fd);
    KQ_ArchiveSource source;
    const bool opened = source.open(QStringLiteral("-"));
    dup2(saved, 0);
    close(saved);
    ASSERT_TRUE(opened) << source.errorText().toStdString();
    std::vector<std::string> lines = describe(source);
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, treeListing(false));
}
#endif

TEST(ArchiveSource, ArchivesAreToldByContent)
{
    ScopedTempDir dir;
    const std::vector<Entry> one = {{"x", 'f', "x", "", ""}};
    struct {
        const char *name;
        std::function<bool(const std::string &)> make;
        bool archive;
    } cases[] = {
        {"tar", [&](const std::string &f) { return writeArchive(f, "pax", nullptr, one, nullptr); }, true},
        {"zip", [&](const std::string &f) { return writeArchive(f, "zip", nullptr, one, nullptr); }, true},
        {"iso", [&](const std::string &f) { return writeArchive(f, "iso9660", nullptr, one, nullptr); }, true},
        {"cpio", [&](const std::string &f) { return writeArchive(f, "newc", nullptr, one, nullptr); }, true},
        {"text", [](const std::string &f) { return oracle::write_file(f, std::string("just some text\n")); }, false},
        {"empty", [](const std::string &f) { return oracle::write_file(f, std::string()); }, false},
        {"zeros", [](const std::string &f) { return oracle::write_file(f, std::string(10240, '\0')); }, false},
        {"empty_tar", [&](const std::string &f) { return writeArchive(f, "pax", nullptr, {}, nullptr); }, false},
        {"mtree", [](const std::string &f) {
             return oracle::write_file(f, std::string("#mtree\n./x type=file contents=/etc/passwd\n"));
         }, false},
        {"gzip_of_text", [&](const std::string &f) {
             struct archive *a = archive_write_new();
             archive_write_set_format_raw(a);
             archive_write_add_filter_gzip(a);
             archive_write_open_filename(a, f.c_str());
             struct archive_entry *e = archive_entry_new();
             archive_entry_set_filetype(e, AE_IFREG);
             archive_entry_set_size(e, 5);
             archive_write_header(a, e);
             archive_write_data(a, "hello", 5);
             archive_entry_free(e);
             const bool ok = archive_write_close(a) == ARCHIVE_OK;
             archive_write_free(a);
             return ok;
         }, false},
        {"folder", [](const std::string &f) { return std::filesystem::create_directory(f); }, false},
    };
    for (const auto &c : cases) {
        const std::string path = dir.file(c.name);
        ASSERT_TRUE(c.make(path)) << c.name;
        EXPECT_EQ(kq_isArchive(QString::fromStdString(path)), c.archive) << c.name;
    }
    EXPECT_FALSE(kq_isArchive(QString::fromStdString(dir.file("missing"))));
    EXPECT_FALSE(kq_isArchive(QStringLiteral("-")));
}

}  // namespace
