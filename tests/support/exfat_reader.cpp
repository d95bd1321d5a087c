/*
 * Parses an exFAT image straight from its bytes, so that tests can judge the engine's output by
 * separate code. Construction reads the boot regions and derives the sector and cluster sizes, on
 * which the later offsets depend. Data then flows from bytes, which gives zeros past the end of
 * the image, through clusters_of and read to walk, which descends the directories for tree,
 * entry_set and faults. faults returns its findings as lines of text, empty when it found none.
 * fsck_exfat stands apart and asks the external checker.
 */
#include "exfat_reader.h"

#include <fstream>
#include <set>

#include "byteorder.h"
#include "oracles.h"

namespace oracle {

namespace {

constexpr uint32_t LARGEST_SECTOR = 4096;
constexpr uint32_t END_MARK_FIRST = 0xFFFFFFF7;  // bad-cluster mark and above end a walk
constexpr uint8_t TYPE_BITMAP = 0x81, TYPE_UPCASE = 0x82, TYPE_LABEL = 0x83, TYPE_FILE = 0x85;
constexpr uint8_t TYPE_STREAM = 0xC0, TYPE_NAME = 0xC1;

// Rotates the sum right by one bit and adds the byte, modulo 2^32: sum 3 and byte 5 give
// 0x80000000 + 1 + 5 = 0x80000006. The boot regions and the up-case table use this sum.
uint32_t ror32_add(uint32_t sum, uint8_t byte)
{
    return ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + byte;
}

// The 16-bit form, for entry sets and name hashes. The arithmetic runs in int and the cast drops
// the carry: sum 1 and byte 2 give 0x8002.
uint16_t ror16_add(uint16_t sum, uint8_t byte)
{
    return static_cast<uint16_t>(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + byte);
}

}  // namespace

std::string utf8_of(const std::u16string &units)
{
    std::string out;
    for (size_t i = 0; i < units.size(); i++) {
        uint32_t u = units[i];
        // Joins a surrogate pair into one code point: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
        // 0x1F600. A high surrogate that ends the string, or a low one by itself, is encoded as
        // three bytes like any other unit.
        if (u >= 0xD800 && u < 0xDC00 && i + 1 < units.size()) {
            u = 0x10000 + ((u - 0xD800) << 10) + (units[++i] - 0xDC00);
        }
        if (u < 0x80) {
            out += static_cast<char>(u);
        } else if (u < 0x800) {
            out += static_cast<char>(0xC0 | (u >> 6));
            out += static_cast<char>(0x80 | (u & 0x3F));
        } else if (u < 0x10000) {
            out += static_cast<char>(0xE0 | (u >> 12));
            out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (u & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (u >> 18));
            out += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (u & 0x3F));
        }
    }
    return out;
}

bool fsck_exfat(const std::string &image, std::string *report)
{
    // On some damage fsck.exfat asks the same question over and over, so its
    // answers come from nowhere and its output is cut short.
    std::string command = "{ timeout 60 fsck.exfat -n " + shell_quote(image) +
                          " < /dev/null 2>&1; echo \"exit status $?\"; } | head -c 8000";
    run_command(command, report);
    // The pipeline's own status would be that of head, so the verdict is read from the last 14
    // characters. Output cut at 8000 bytes loses that line and counts as a failure.
    return report->size() >= 14 && report->compare(report->size() - 14, 14, "exit status 0\n") == 0;
}

RawExfat::RawExfat(std::vector<uint8_t> image) : img_(std::move(image))
{
    take_boot_regions();
}

RawExfat RawExfat::from_file(const std::string &path)
{
    // The constructor first sees an empty image and derives its sizes from zeros; they are taken
    // again once path_ is set. A non-empty path_ makes bytes read from the file, so the image is
    // not held in memory.
    RawExfat reader(std::vector<uint8_t>{});
    reader.path_ = path;
    reader.take_boot_regions();
    return reader;
}

void RawExfat::take_boot_regions()
{
    // Two regions of 12 sectors each, at the largest sector size, because the real size is not
    // known yet. A short image is padded with zeros, so fixed offsets into head_ stay in range.
    head_ = bytes(0, 24 * LARGEST_SECTOR);
    // Every count of sectors below is in sectors of the size the boot sector
    // states (shift 9 to 12).
    sector_ = head_[108] >= 9 && head_[108] <= 12 ? 1u << head_[108] : 512;
    fat_offset_ = ld32(&head_[80]);
    heap_offset_ = ld32(&head_[88]);
    // The cluster shift counts sectors: 512-byte sectors with shift 3 give 4096 bytes. Shifts from
    // 17 up fall back to one sector; the largest accepted result, 4096 << 16, still fits 32 bits.
    cluster_bytes_ = head_[109] < 17 ? sector_ << head_[109] : sector_;
}

std::vector<uint8_t> RawExfat::bytes(uint64_t at, uint64_t n) const
{
    std::vector<uint8_t> out(static_cast<size_t>(n), 0);
    if (path_.empty()) {
        // Copies only the part that exists: with a 1000-byte image, 200 bytes asked at 900 give
        // 100 real bytes and 100 zeros.
        if (at < img_.size())
            std::copy(img_.begin() + static_cast<std::ptrdiff_t>(at),
                      img_.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(img_.size(), at + n)), out.begin());
        return out;
    }
    // A fresh stream for each call leaves no position or error state behind. Where the read falls
    // short, the zeros from the initial fill remain.
    std::ifstream in(path_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(at));
    in.read(reinterpret_cast<char *>(out.data()), static_cast<std::streamsize>(n));
    return out;
}

uint32_t RawExfat::cluster_count() const
{
    return ld32(&head_[92]);
}

uint32_t RawExfat::fat(uint32_t cluster) const
{
    const uint64_t at = static_cast<uint64_t>(fat_offset_) * sector_ + static_cast<uint64_t>(cluster) * 4;
    return ld32(bytes(at, 4).data());
}

RawExfat::Object RawExfat::root() const
{
    // The boot sector gives no length for the root, so size 0 makes clusters_of follow its chain
    // to the end mark.
    return {ld32(&head_[96]), 0, false};
}

std::vector<uint32_t> RawExfat::clusters_of(const Object &o, std::string *fault) const
{
    std::vector<uint32_t> out;
    const uint32_t count = cluster_count();
    // Rounded up to whole clusters: 5000 bytes in 4096-byte clusters want 2. A result of 0 means
    // the length is unknown and the chain alone decides.
    const uint64_t wanted = o.size == 0 ? 0 : (o.size + cluster_bytes_ - 1) / cluster_bytes_;
    uint32_t c = o.first;
    while (c >= 2 && c < END_MARK_FIRST) {
        // Valid numbers run from 2 to count + 1. A list longer than the heap has clusters must
        // have visited one twice, so this also ends a loop.
        if (c >= count + 2 || out.size() > count) {
            if (fault)
                *fault += "chain from " + std::to_string(o.first) + " leaves the heap or loops\n";
            break;
        }
        out.push_back(c);
        // Stopping at the wanted count is what ends a contiguous object, which has no end mark to
        // meet.
        if (wanted != 0 && out.size() == wanted)
            break;
        // A contiguous object has no chain in the FAT, so its entries there must not be followed.
        c = o.contiguous ? c + 1 : fat(c);
    }
    if (wanted != 0 && out.size() != wanted && fault)
        *fault += "chain from " + std::to_string(o.first) + " is shorter than its size\n";
    return out;
}

std::vector<uint8_t> RawExfat::read(const Object &o) const
{
    std::vector<uint8_t> bytes;
    for (uint32_t c : clusters_of(o)) {
        // Beyond a short image: zeros.
        const uint64_t at = static_cast<uint64_t>(heap_offset_) * sector_ + static_cast<uint64_t>(c - 2) * cluster_bytes_;
        const std::vector<uint8_t> cluster = this->bytes(at, cluster_bytes_);
        bytes.insert(bytes.end(), cluster.begin(), cluster.end());
    }
    // Cuts the unused tail of the last cluster, or pads with zeros when the chain was too short.
    // The root has size 0 and keeps whole clusters.
    if (o.size != 0)
        bytes.resize(o.size);
    return bytes;
}

void RawExfat::walk(const Object &dir, const std::string &prefix, std::map<std::string, std::string> *items,
                    std::map<std::string, std::vector<uint8_t>> *sets)
{
    const std::vector<uint8_t> table = read(dir);
    // A type byte of 0 ends the directory. The step is one entry, not one set, so the type test
    // below passes over secondary, deleted and system entries.
    for (size_t at = 0; at + 32 <= table.size() && table[at] != 0; at += 32) {
        if (table[at] != TYPE_FILE || at + 64 > table.size())
            continue;
        const uint32_t secondary = table[at + 1];
        const uint8_t *stream = &table[at + 32];
        const uint32_t units = stream[3];
        std::u16string name;
        // Each name entry holds 15 units from its byte 2 on. Unit 17 is in the second one, at 64 +
        // 32 + 2 + 4 = 102 bytes from the start of the set.
        for (uint32_t k = 0; k < units && at + 64 + (k / 15) * 32 + 32 <= table.size(); k++)
            name += static_cast<char16_t>(ld16(&table[at + 64 + (k / 15) * 32 + 2 + (k % 15) * 2]));
        const std::string path = prefix + "/" + utf8_of(name);
        if (sets) {
            // A set that runs past the table is stored short, which faults later reports by
            // comparing its size with its secondary count.
            size_t end = std::min(table.size(), at + 32 * (secondary + 1));
            (*sets)[path] = std::vector<uint8_t>(table.data() + at, table.data() + end);
        }
        const Object o = {ld32(stream + 20), ld64(stream + 24), (stream[1] & 2) != 0};
        if (table[at + 4] & 0x10) {
            if (items)
                (*items)[path] = "<dir>";
            walk(o, path, items, sets);
        } else if (items) {
            std::vector<uint8_t> data = o.size ? read(o) : std::vector<uint8_t>();
            (*items)[path] = std::string(data.begin(), data.end());
        }
    }
}

std::map<std::string, std::string> RawExfat::tree()
{
    std::map<std::string, std::string> items;
    walk(root(), "", &items, nullptr);
    return items;
}

std::vector<uint8_t> RawExfat::entry_set(const std::string &path)
{
    std::map<std::string, std::vector<uint8_t>> sets;
    walk(root(), "", nullptr, &sets);
    // The lookup is exact: paths start with a slash and must match the stored case.
    auto it = sets.find(path);
    return it == sets.end() ? std::vector<uint8_t>() : it->second;
}

std::vector<uint16_t> RawExfat::expand_upcase(const std::vector<uint8_t> &table)
{
    // 0xFFFF and a count stand for that many units that are their own upper
    // case; every other unit is the upper case of the next unit in turn.
    std::vector<uint16_t> upper(0x10000);
    for (uint32_t u = 0; u < 0x10000; u++)
        upper[u] = static_cast<uint16_t>(u);
    // The units FFFF 0061 0041 skip 97 units and then map 0x61 to 0x41. Units that the table does
    // not reach keep the identity mapping set above.
    for (size_t i = 0, unit = 0; i + 1 < table.size() && unit < 0x10000; i += 2) {
        uint16_t v = ld16(&table[i]);
        if (v == 0xFFFF && i + 3 < table.size()) {
            i += 2;
            unit += ld16(&table[i]);
        } else {
            upper[unit++] = v;
        }
    }
    return upper;
}

std::vector<uint16_t> RawExfat::upcase_table()
{
    const std::vector<uint8_t> root_table = read(root());
    for (size_t at = 0; at + 32 <= root_table.size() && root_table[at] != 0; at += 32) {
        const uint8_t *e = &root_table[at];
        if (e[0] == TYPE_UPCASE)
            return expand_upcase(read({ld32(e + 20), ld64(e + 24), false}));
    }
    return {};
}

std::string RawExfat::label()
{
    const std::vector<uint8_t> table = read(root());
    for (size_t at = 0; at + 32 <= table.size() && table[at] != 0; at += 32) {
        if (table[at] == TYPE_LABEL) {
            std::u16string units;
            for (size_t k = 0; k < table[at + 1] && k < 11; k++)
                units += static_cast<char16_t>(ld16(&table[at + 2 + 2 * k]));
            return utf8_of(units);
        }
    }
    // Keeps a missing label entry apart from one with zero units, which gives an empty string.
    return "<none>";
}

std::string RawExfat::faults()
{
    std::string out;
    // Boot regions: the checksum sector repeats the sum of the eleven sectors
    // before it, and the backup region is a copy of the main one.
    uint32_t sum = 0;
    for (uint32_t i = 0; i < 11 * sector_; i++) {
        // The volume flags and the percent-in-use byte may change while the volume is in use, so
        // the format leaves them out of the sum.
        if (i == 106 || i == 107 || i == 112)
            continue;
        sum = ror32_add(sum, head_[i]);
    }
    for (uint32_t at = 11 * sector_; at < 12 * sector_; at += 4) {
        if (ld32(&head_[at]) != sum) {
            out += "boot checksum sector does not hold the sum\n";
            break;
        }
    }
    for (uint32_t s = 1; s <= 8; s++) {
        if (ld32(&head_[s * sector_ + sector_ - 4]) != 0xAA550000)
            out += "extended boot sector " + std::to_string(s) + " has no signature\n";
    }
    if (!std::equal(head_.begin(), head_.begin() + 12 * sector_, head_.begin() + 12 * sector_))
        out += "backup boot region differs from the main one\n";
    if (fat(0) != 0xFFFFFFF8 || fat(1) != 0xFFFFFFFF)
        out += "FAT entries 0 and 1 are not the media and end marks\n";
    // Both offsets are in sectors: with 8 sectors per cluster, 256 is aligned and 260 is not.
    if (heap_offset_ % (cluster_bytes_ / sector_) != 0 || fat_offset_ % (cluster_bytes_ / sector_) != 0)
        out += "FAT or heap not on a cluster boundary\n";

    // The root's system entries.
    const std::vector<uint8_t> root_table = read(root());
    Object bitmap = {0, 0, false}, upcase = {0, 0, false};
    uint32_t upcase_sum = 0;
    for (size_t at = 0; at + 32 <= root_table.size() && root_table[at] != 0; at += 32) {
        const uint8_t *e = &root_table[at];
        if (e[0] == TYPE_BITMAP)
            bitmap = {ld32(e + 20), ld64(e + 24), false};
        if (e[0] == TYPE_UPCASE) {
            upcase = {ld32(e + 20), ld64(e + 24), false};
            upcase_sum = ld32(e + 4);
        }
    }
    // The checks below need both objects, so this ends the run early with what was found so far.
    // First cluster 0 can mean missing because the heap starts at cluster 2.
    if (bitmap.first == 0 || upcase.first == 0)
        return out + "root lacks the bitmap or the up-case entry\n";
    if (bitmap.size != (cluster_count() + 7) / 8)
        out += "bitmap size does not match the cluster count\n";

    // Up-case table: its checksum, then the mapping it describes.
    const std::vector<uint8_t> table = read(upcase);
    uint32_t sum_table = 0;
    for (uint8_t b : table)
        sum_table = ror32_add(sum_table, b);
    if (sum_table != upcase_sum)
        out += "up-case table checksum differs from its entry\n";
    const std::vector<uint16_t> upper = expand_upcase(table);
    for (uint32_t u = 'a'; u <= 'z'; u++) {
        if (upper[u] != u - 32) {
            out += "up-case table does not map ASCII letters\n";
            break;
        }
    }

    // Every cluster in use, once each, and the entry sets.
    std::map<uint32_t, std::string> owner;
    // Claims an object's clusters in owner. emplace refuses a cluster already claimed, so the
    // first owner stays and both names are reported; chain faults go to the same text through
    // clusters_of.
    auto take = [&](const Object &o, const std::string &what) {
        for (uint32_t c : clusters_of(o, &out)) {
            if (!owner.emplace(c, what).second)
                out += "cluster " + std::to_string(c) + " used by " + owner[c] + " and " + what + "\n";
        }
    };
    take(bitmap, "bitmap");
    take(upcase, "up-case table");
    take(root(), "root");
    std::map<std::string, std::vector<uint8_t>> sets;
    walk(root(), "", nullptr, &sets);
    for (const auto &[path, set] : sets) {
        // The smallest set is a file, a stream and one name entry, 3 * 32 = 96 bytes. Skipping
        // shorter ones keeps the fixed offsets below inside the set.
        if (set.size() < 96 || set.size() != 32u * (set[1] + 1u)) {
            out += path + ": entry set cut short\n";
            continue;
        }
        uint16_t check = 0;
        for (size_t i = 0; i < set.size(); i++) {
            // These two bytes hold the checksum itself.
            if (i == 2 || i == 3)
                continue;
            check = ror16_add(check, set[i]);
        }
        if (check != ld16(&set[2]))
            out += path + ": set checksum wrong\n";
        const uint8_t *stream = &set[32];
        if (stream[0] != TYPE_STREAM)
            out += path + ": no stream entry\n";
        const uint32_t units = stream[3];
        // One stream entry plus a name entry for each 15 units or part of them: 15 units need 2
        // secondaries, 16 need 3.
        if (set[1] != 1 + (units + 14) / 15)
            out += path + ": secondary count does not fit the name\n";
        uint16_t hash = 0;
        for (uint32_t k = 0; k < units; k++) {
            const uint8_t *name_entry = &set[64 + (k / 15) * 32];
            if (name_entry[0] != TYPE_NAME)
                out += path + ": name entry missing\n";
            // The hash covers the up-cased name, low byte first, so names that differ only in case
            // hash alike. It uses the image's own table, not a built-in one.
            const uint16_t u = upper[ld16(name_entry + 2 + (k % 15) * 2)];
            hash = ror16_add(ror16_add(hash, static_cast<uint8_t>(u)), static_cast<uint8_t>(u >> 8));
        }
        if (hash != ld16(stream + 4))
            out += path + ": name hash wrong\n";
        const Object o = {ld32(stream + 20), ld64(stream + 24), (stream[1] & 2) != 0};
        if (ld64(stream + 8) != o.size)
            out += path + ": valid length differs from the data length\n";
        if (o.size != 0)
            take(o, path);
    }

    // The bitmap says exactly which clusters are in use.
    const std::vector<uint8_t> bits = read(bitmap);
    uint32_t wrong = 0;
    for (uint32_t i = 0; i < cluster_count() && i / 8 < bits.size(); i++) {
        const bool set = (bits[i / 8] >> (i % 8)) & 1;
        // Bit 0 stands for cluster 2, so i = 10 is bit 2 of byte 1 and cluster 12. owner must be
        // complete by now, or clusters in use would count as wrongly marked.
        if (set != (owner.count(i + 2) != 0))
            wrong++;
    }
    if (wrong != 0)
        out += std::to_string(wrong) + " clusters marked wrongly in the bitmap\n";
    return out;
}

}  // namespace oracle
