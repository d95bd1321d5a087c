// A reader of raw exFAT structures, independent of the engine: it walks the
// image by the boot sector's fields, follows chains the way their stream
// entries say (contiguous or through the FAT), and checks what a volume
// must hold together: the boot checksum and the backup region, the up-case
// table against its checksum, the bitmap against the clusters in use, and
// each entry set's checksum, name length and name hash (folded with the
// volume's own up-case table).
#ifndef TEST_EXFAT_READER_H
#define TEST_EXFAT_READER_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace oracle {

class RawExfat {
public:
    explicit RawExfat(std::vector<uint8_t> image);
    // An image file read where it is looked at: one of terabytes, mostly
    // holes, is never held whole.
    static RawExfat from_file(const std::string &path);

    // Every path mapped to its content, or to "<dir>" for a directory.
    std::map<std::string, std::string> tree();
    // The label stored in the root directory, as UTF-8; "<none>" without a
    // label entry.
    std::string label();
    // What is wrong with the volume, one line each; empty when nothing is.
    std::string faults();
    // The entry set (file, stream and name entries) of a path, empty when
    // the path is not found.
    std::vector<uint8_t> entry_set(const std::string &path);

    // The up-case table of the volume, expanded: the upper case of every
    // 16-bit unit.
    std::vector<uint16_t> upcase_table();

    uint32_t fat(uint32_t cluster) const;
    uint32_t cluster_bytes() const { return cluster_bytes_; }
    uint32_t cluster_count() const;

private:
    struct Object {
        uint32_t first;
        uint64_t size;
        bool contiguous;
    };
    std::vector<uint32_t> clusters_of(const Object &o, std::string *fault = nullptr) const;
    std::vector<uint8_t> read(const Object &o) const;
    Object root() const;
    static std::vector<uint16_t> expand_upcase(const std::vector<uint8_t> &table);
    void walk(const Object &dir, const std::string &prefix, std::map<std::string, std::string> *items,
              std::map<std::string, std::vector<uint8_t>> *sets);

    void take_boot_regions();
    // n bytes of the image from `at` on, zeros beyond its end.
    std::vector<uint8_t> bytes(uint64_t at, uint64_t n) const;

    std::vector<uint8_t> img_;  // the whole image, or nothing when path_ is read
    std::string path_;
    std::vector<uint8_t> head_;  // the main and backup boot regions of the largest sectors
    uint32_t sector_, fat_offset_, heap_offset_, cluster_bytes_;
};

std::string utf8_of(const std::u16string &units);

// fsck.exfat -n over an image file; its report in *report.
bool fsck_exfat(const std::string &image, std::string *report);

}  // namespace oracle

#endif
