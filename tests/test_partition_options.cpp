// The reading of "--partition" values and of partition types, case by case:
// what each key sets, the defaults a key left out gives, and the reason a
// partition that is none is refused with.
#include <gtest/gtest.h>

#include "KQ_fatImageConsole.h"
#include "kq_fatfs.h"
#include "kq_partitions.h"

namespace {

// Runs kq_partitionType and KQ_fatImageConsole::parsePartitionOptions over tables of short texts
// and compares the filled structures, or the refusal text, with what each row expects. Type words
// are tested on their own first, then whole comma-separated values. Accepted and refused values
// have separate tables, since an accepted one is judged by its fields and a refused one by a
// fragment of its reason. Each case starts from a fresh result object, so no state passes between
// them. Paths such as "d" or "root.img" are plain text here: no file is created for them.
std::string hex(const QByteArray &bytes)
{
    // Upper case, because the expected strings in the table are compared exactly. An empty array
    // gives "", which is how a type without a GUID is matched.
    return bytes.toHex().toUpper().toStdString();
}

// One accepted type text with the four fields it must set.
struct TypeCase {
    const char *text;
    // The first three groups of a GUID have their bytes reversed and the last two keep their
    // order: C12A7328-F81F-11D2 becomes 28732AC1 1FF8 D211, then BA4B and the rest as written.
    const char *guid;  // on-disk bytes in hex; "" for none
    uint8_t mbr;
    bool typedByVolume;
    bool esp;
};

// Names are matched in any case, and "data" gives the same type as "msdata". The flags follow the
// name and not the byte: "esp" and "ef" both give 0xEF, but only "esp" sets bEsp and
// bTypedByVolume. In the same way "linux" carries 0x83, while its GUID written out leaves the byte
// at 0.
TEST(PartitionTypes, NamesGuidsAndMbrBytes)
{
    const TypeCase rows[] = {
        // EFI System, C12A7328-F81F-11D2-BA4B-00A0C93EC93B, stored mixed-endian.
        {"esp", "28732AC11FF8D211BA4B00A0C93EC93B", 0xEF, true, true},
        {"ESP", "28732AC11FF8D211BA4B00A0C93EC93B", 0xEF, true, true},
        {"msdata", "A2A0D0EBE5B9334487C068B6B72699C7", 0x07, true, false},
        {"data", "A2A0D0EBE5B9334487C068B6B72699C7", 0x07, true, false},
        {"linux", "AF3DC60F838472478E793D69D8477DE4", 0x83, false, false},
        {"root-x86-64", "E3BC684FCDE8B14D96E7FBCAF984B709", 0x83, false, false},
        {"root-arm64", "45B021B9F01DC341AF444C6F280D3FAE", 0x83, false, false},
        // A GUID given is the type as it is, with no MBR byte.
        {"0fc63daf-8483-4772-8e79-3d69d8477de4", "AF3DC60F838472478E793D69D8477DE4", 0, false, false},
        {"0x83", "", 0x83, false, false},
        {"0X0c", "", 0x0C, false, false},
        {"ef", "", 0xEF, false, false},
    };
    for (const TypeCase &row : rows) {
        SCOPED_TRACE(row.text);
        KQ_PartitionType type;
        QString qsReason;
        // A refusal ends the test here, since the fields below mean something only after success;
        // the reason is printed to show why.
        ASSERT_TRUE(kq_partitionType(QString::fromLatin1(row.text), &type, &qsReason)) << qsReason.toStdString();
        EXPECT_EQ(row.guid, hex(type.baGuid));
        EXPECT_EQ(row.mbr, type.u8Mbr);
        EXPECT_EQ(row.typedByVolume, type.bTypedByVolume);
        EXPECT_EQ(row.esp, type.bEsp);
    }
}

TEST(PartitionTypes, RefusesWhatNamesNone)
{
    // Near misses of each accepted form: 0x100 is one more than a byte holds, 0xg1 has a digit
    // that is not hex, and the last GUID is one digit short (31 instead of 32). Zero, as a byte or
    // as a GUID, is well formed but has a reason of its own, so the two kinds of refusal must stay
    // distinct.
    const struct {
        const char *text;
        const char *reason;
    } rows[] = {
        {"swap", "is no partition type"},
        {"0x", "is no partition type"},
        {"0x100", "is no partition type"},
        {"0xg1", "is no partition type"},
        {"0x00", "the type of an unused entry"},
        {"00000000-0000-0000-0000-000000000000", "the type of an unused entry"},
        {"0FC63DAF-8483-4772-8E79-3D69D8477DE", "is no partition type"},
        {"", "is no partition type"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.text);
        KQ_PartitionType type;
        QString qsReason;
        EXPECT_FALSE(kq_partitionType(QString::fromLatin1(row.text), &type, &qsReason));
        // Only a fragment is looked for, so the wording around it can change without breaking the
        // test.
        EXPECT_TRUE(qsReason.contains(QString::fromLatin1(row.reason))) << qsReason.toStdString();
    }
}

TEST(PartitionOptions, KeysSetTheirFields)
{
    KQ_PartitionOptions partition;
    QString qsReason;
    // Covers the less obvious value forms together: a hex number, a size with a suffix, a volume
    // ID with a hyphen, a name with a space. The reserve value has its parts separated by ';'
    // because ',' ends an item, and its "files=4" holds a second '=' that must not start a new
    // key.
    ASSERT_TRUE(KQ_fatImageConsole::parsePartitionOptions(
        QStringLiteral("type=esp,fat-dir=boot,fs=FAT32,size=64M,label=EFI,sectors-per-cluster=0x8,reserve=1M;10%;"
                       "files=4,volume-id=1A2B-3C4D,name=EFI system,guid=0FC63DAF-8483-4772-8E79-3D69D8477DE4,"
                       "legacy-boot"),
        &partition, &qsReason))
        << qsReason.toStdString();
    EXPECT_TRUE(partition.type.bEsp);
    EXPECT_EQ("boot", partition.qsFatDir.toStdString());
    EXPECT_TRUE(partition.built());
    EXPECT_EQ(KQ_FatType::Fat32, partition.fatType);
    // 64M counts in units of 1048576, so 67108864 bytes.
    EXPECT_EQ(64u * 1048576, partition.u64Size);
    EXPECT_FALSE(partition.bFill);
    EXPECT_EQ("EFI", partition.qsLabel.toStdString());
    EXPECT_EQ(8u, partition.u32SectorsPerCluster);
    // The single reserve value "1M;10%;files=4" is spread over three fields: bytes, percent and
    // files.
    EXPECT_EQ(1048576u, partition.u64ReserveBytes);
    EXPECT_EQ(10u, partition.u32ReservePercent);
    EXPECT_EQ(4u, partition.u32ReserveFiles);
    EXPECT_TRUE(partition.bVolumeIdGiven);
    EXPECT_EQ(0x1A2B3C4Du, partition.u32VolumeId);
    EXPECT_TRUE(partition.bNameGiven);
    EXPECT_EQ("EFI system", partition.qsName.toStdString());
    // The partition's own GUID, held apart from the GUID within its type; the esp type given in
    // the same text must not be affected by it.
    EXPECT_EQ(kq_fatfs::guidBytes(QStringLiteral("0FC63DAF-8483-4772-8E79-3D69D8477DE4")), partition.baGuid);
    EXPECT_TRUE(partition.bLegacyBoot);
}

// An accepted text and the fields it must give. Fields that a text does not mention are listed
// too, so each row also checks the defaults.
struct PartitionTextCase {
    const char *name;
    const char *text;
    // expected
    const char *fatDir;
    const char *manifest;
    const char *sourceDir;
    const char *image;
    bool fill;
    // 0 stands for both a size left to the contents and a size that fills; only the fill flag
    // tells them apart.
    quint64 size;
    // 1 unless given, except for exFAT, where 0 means that no cluster size was chosen in the text.
    quint32 sectorsPerCluster;
    bool typedByVolume;  // the msdata default
    // Separates "name=" from no name at all: both leave the name empty, but only the first counts
    // as given.
    bool nameGiven;
};

class PartitionTexts : public ::testing::TestWithParam<PartitionTextCase>
{
};

TEST_P(PartitionTexts, ReadAsGiven)
{
    const PartitionTextCase &c = GetParam();
    KQ_PartitionOptions partition;
    QString qsReason;
    ASSERT_TRUE(KQ_fatImageConsole::parsePartitionOptions(QString::fromUtf8(c.text), &partition, &qsReason))
        << qsReason.toStdString();
    // Compared as std::string, so a null QString and an empty one both match "".
    EXPECT_EQ(c.fatDir, partition.qsFatDir.toStdString());
    EXPECT_EQ(c.manifest, partition.qsManifest.toStdString());
    EXPECT_EQ(c.sourceDir, partition.qsSourceDir.toStdString());
    EXPECT_EQ(c.image, partition.qsImage.toStdString());
    EXPECT_EQ(c.fill, partition.bFill);
    EXPECT_EQ(c.size, partition.u64Size);
    EXPECT_EQ(c.sectorsPerCluster, partition.u32SectorsPerCluster);
    EXPECT_EQ(c.typedByVolume, partition.type.bTypedByVolume);
    EXPECT_EQ(c.nameGiven, partition.bNameGiven);
    // The text is kept as it was typed, escapes included: for "EscapedComma" the folder is read as
    // a,b\c while qsText still holds a\,b\\c.
    EXPECT_EQ(c.text, partition.qsText.toStdString());
}

// The row's name becomes the end of the test's name, as in Tool/PartitionTexts.ReadAsGiven/Fill,
// so it must be unique within the table and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Tool, PartitionTexts,
    ::testing::Values(
        // Left out: msdata, the size the contents need, one-sector clusters.
        PartitionTextCase{"Defaults", "fat-dir=d", "d", "", "", "", false, 0, 1, true, false},
        PartitionTextCase{"ExfatChoosesItsClusters", "fat-dir=d,fs=exfat", "d", "", "", "", false, 0, 0, true, false},
        PartitionTextCase{"ExfatClustersGiven", "fat-dir=d,fs=exFAT,sectors-per-cluster=64", "d", "", "", "", false, 0, 64,
                 true, false},
        PartitionTextCase{"Fill", "fat-dir=d,size=fill", "d", "", "", "", true, 0, 1, true, false},
        PartitionTextCase{"FillInCapitals", "fat-dir=d,size=FILL", "d", "", "", "", true, 0, 1, true, false},
        PartitionTextCase{"AutoSize", "fat-dir=d,size=auto", "d", "", "", "", false, 0, 1, true, false},
        PartitionTextCase{"ManifestAndItsFolder", "manifest=m.mtree,source-dir=files", "", "m.mtree", "files", "", false, 0,
                 1, true, false},
        PartitionTextCase{"Image", "type=linux,image=root.img,size=1G", "", "", "", "root.img", false, 1073741824, 1, false,
                 false},
        // The order of the items does not count; "\," and "\\" stand for
        // themselves within a value; '=' after the first belongs to it.
        PartitionTextCase{"OrderFree", "size=8M,fat-dir=d", "d", "", "", "", false, 8388608, 1, true, false},
        PartitionTextCase{"EscapedComma", "fat-dir=a\\,b\\\\c", "a,b\\c", "", "", "", false, 0, 1, true, false},
        PartitionTextCase{"EqualsInValue", "fat-dir=x=y", "x=y", "", "", "", false, 0, 1, true, false},
        PartitionTextCase{"EmptyNameGiven", "fat-dir=d,name=", "d", "", "", "", false, 0, 1, true, true}),
    [](const ::testing::TestParamInfo<PartitionTextCase> &info) { return std::string(info.param.name); });

struct RefusedPartitionText {
    const char *name;
    const char *text;
    // A fragment of the expected reason. It must not be empty, as an empty fragment is found in
    // any text and the check would then pass for every reason.
    const char *reason;
};

class RefusedPartitionTexts : public ::testing::TestWithParam<RefusedPartitionText>
{
};

// The result object is left unexamined after a refusal; only the return value and the reason
// count.
TEST_P(RefusedPartitionTexts, SayWhy)
{
    KQ_PartitionOptions partition;
    QString qsReason;
    EXPECT_FALSE(KQ_fatImageConsole::parsePartitionOptions(QString::fromUtf8(GetParam().text), &partition, &qsReason));
    EXPECT_TRUE(qsReason.contains(QString::fromUtf8(GetParam().reason))) << qsReason.toStdString();
}

// Each text has one fault, so that the reason found can only be about that. Limits are passed by
// one: the long name has 26 + 10 + 1 = 37 characters against 36, the volume ID 9 digits against 8.
// Of fat-dir, manifest and image just one may be given, and source-dir goes with manifest alone.
// "size=" is refused although the table above accepts "name=". With image, the keys that shape a
// built volume (fs, label, boot-sector) are refused, while type and size are accepted above.
INSTANTIATE_TEST_SUITE_P(
    Tool, RefusedPartitionTexts,
    ::testing::Values(
        RefusedPartitionText{"Empty", "", "an empty item"},
        RefusedPartitionText{"TrailingComma", "fat-dir=d,", "an empty item"},
        RefusedPartitionText{"NothingHeld", "type=esp", "names nothing to hold"},
        RefusedPartitionText{"TwoContents", "fat-dir=d,image=i", "more than one of"},
        RefusedPartitionText{"ManifestAndFolder", "fat-dir=d,manifest=m", "more than one of"},
        RefusedPartitionText{"SourceDirAlone", "fat-dir=d,source-dir=s", "it needs manifest="},
        RefusedPartitionText{"UnknownKey", "fat-dir=d,colour=red", "\"colour\" is no key"},
        RefusedPartitionText{"KeyTwice", "fat-dir=d,fat-dir=e", "\"fat-dir\" is given twice"},
        RefusedPartitionText{"FlagWithValue", "fat-dir=d,legacy-boot=yes", "is a flag"},
        RefusedPartitionText{"KeyWithoutValue", "fat-dir", "needs a value"},
        RefusedPartitionText{"EmptyValue", "fat-dir=d,size=", "needs a value"},
        RefusedPartitionText{"LoneBackslash", "fat-dir=d\\", "a '\\' stands before"},
        RefusedPartitionText{"BackslashBeforeLetter", "fat-dir=d\\x", "a '\\' stands before"},
        RefusedPartitionText{"UnknownType", "fat-dir=d,type=ntfs", "is no partition type"},
        RefusedPartitionText{"UnknownFs", "fat-dir=d,fs=NTFS", "fs= takes FAT12"},
        RefusedPartitionText{"BadSize", "fat-dir=d,size=lots", "size= takes AUTO, fill or a size"},
        RefusedPartitionText{"ZeroSize", "fat-dir=d,size=0", "size= takes AUTO, fill or a size"},
        RefusedPartitionText{"BadClusters", "fat-dir=d,sectors-per-cluster=many", "sectors-per-cluster= takes a number"},
        RefusedPartitionText{"BadReserve", "fat-dir=d,reserve=lots", "reserve= takes what"},
        RefusedPartitionText{"BadVolumeId", "fat-dir=d,volume-id=123456789", "volume-id= takes up to 8 hex digits"},
        RefusedPartitionText{"BadGuid", "fat-dir=d,guid=xyz", "guid= takes 32 hex digits"},
        RefusedPartitionText{"ZeroGuid", "fat-dir=d,guid=00000000-0000-0000-0000-000000000000", "not all zeros"},
        RefusedPartitionText{"LongName", "fat-dir=d,name=abcdefghijklmnopqrstuvwxyz0123456789X", "at most 36"},
        RefusedPartitionText{"VolumeKeyOnImage", "image=r.img,fs=FAT32", "fs= describes a volume built here"},
        RefusedPartitionText{"LabelOnImage", "image=r.img,label=X", "label= describes a volume built here"},
        RefusedPartitionText{"BootSectorOnImage", "image=r.img,boot-sector=b.bin", "boot-sector= describes a volume"}),
    [](const ::testing::TestParamInfo<RefusedPartitionText> &info) { return std::string(info.param.name); });

}  // namespace
