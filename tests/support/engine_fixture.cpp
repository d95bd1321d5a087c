/*
 * Puts drive 0 into a known mounted state for a test and reads back what the engine left there.
 * EngineVolume's create and load both release the previous volume, set up the drive and the
 * engine's name mode, then mount vol, and two flags record what release still has to undo. The
 * inspection methods use vol's own sector window and buffers, so they share state with the calls
 * under test. write_whole_file goes through the mounted volume, while fsck_fat_tolerating judges
 * an image file from outside the engine.
 */
#include "engine_fixture.h"

#include <cstring>
#include <filesystem>
#include <sstream>

#include "blockdev.h"
#include "internal.h"
#include "oracles.h"
#include "ramdrive.h"

namespace enginefx {

namespace {

// The builder's work buffer size; formatting writes the FAT in pieces of it.
uint8_t format_work[262144];

}  // namespace

EngineVolume::~EngineVolume()
{
    release();
}

FRESULT EngineVolume::create(const VolumeLayout &layout, const std::string &image)
{
    release();
    // release closes only an output that this object opened, so this call also covers one opened
    // elsewhere.
    blockdev_close_output();
    if (!image.empty()) {
        if (blockdev_create_output(image.c_str()) != 0)
            return FR_DISK_ERR;
        output_open_ = true;
    }
    if (blockdev_init(static_cast<uint64_t>(layout.sectors) * layout.sector_size, layout.sector_size) != 1)
        return FR_INT_ERR;
    fat_set_use_lfn(layout.long_names ? 1 : 0);
    fat_set_root_entries(layout.root_entries);
    FRESULT res = fat_format("/", layout.options, layout.sectors_per_cluster * layout.sector_size, format_work,
                             sizeof format_work, layout.forced_type);
    if (res != FR_OK)
        return res;
    vol = FatVolume{};
    // Set before the mount so that release unmounts even after a failed mount, and the engine is
    // not left with a pointer to vol.
    registered_ = true;
    return fat_mount(&vol, "/", 1);
}

FRESULT EngineVolume::load(const std::vector<uint8_t> &image, uint32_t sector_size)
{
    release();
    if (!ramdrive::load(image, sector_size))
        return FR_INT_ERR;
    // The name mode belongs to the engine, not to the volume, so an earlier create with long_names
    // off would otherwise carry over.
    fat_set_use_lfn(1);
    vol = FatVolume{};
    registered_ = true;
    return fat_mount(&vol, "/", 1);
}

FRESULT EngineVolume::remount()
{
    return fat_mount(&vol, "/", 1);
}

void EngineVolume::release()
{
    if (registered_)
        fat_unmount("/");
    registered_ = false;
    if (output_open_)
        blockdev_close_output();
    output_open_ = false;
}

std::vector<uint8_t> EngineVolume::sectors(uint64_t first, uint32_t count)
{
    if (volume_write_back(&vol) != FR_OK)
        return {};
    return ramdrive::read(first, count);
}

std::vector<uint8_t> EngineVolume::dump(uint64_t bytes)
{
    return sectors(0, static_cast<uint32_t>(bytes / ramdrive::sector_size()));
}

FRESULT EngineVolume::entry(const char *path, std::vector<uint8_t> *bytes)
{
    FatDir dir = {};
    dir.obj.volume = &vol;
    FRESULT res = path_resolve(&dir, path);
    if (res != FR_OK)
        return res;
    if (vol.fat_type == FS_EXFAT) {
        // The count leaves out the primary entry: 2 secondaries give (2 + 1) * 32 = 96 bytes.
        uint32_t size = (vol.entry_set_buffer[XDIR_SECONDARY_COUNT] + 1u) * DIR_ENTRY_SIZE;
        bytes->assign(vol.entry_set_buffer, vol.entry_set_buffer + size);
        return FR_OK;
    }
    res = window_move(&vol, dir.sector);
    if (res == FR_OK)
        bytes->assign(dir.entry, dir.entry + DIR_ENTRY_SIZE);
    return res;
}

std::vector<uint32_t> EngineVolume::chain(uint32_t start)
{
    std::vector<uint32_t> clusters;
    FatObjectInfo obj = {};
    obj.volume = &vol;
    uint32_t c = start;
    // Values outside the FAT, end marks among them, stop the walk, and the size limit ends a chain
    // that loops.
    while (c >= 2 && c < vol.fat_entry_count && clusters.size() < vol.fat_entry_count) {
        clusters.push_back(c);
        c = fat_entry_get(&obj, c);
    }
    return clusters;
}

TempDir::TempDir() : path(oracle::make_temp_dir()) {}

TempDir::~TempDir()
{
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    if (!path.empty())
        std::filesystem::remove_all(path, ignored);
}

FRESULT write_whole_file(const char *path, const std::vector<uint8_t> &data)
{
    FatFile file = {};
    FRESULT res = fat_open(&file, path, OPEN_READ | OPEN_WRITE | OPEN_CREATE_ALWAYS);
    if (res != FR_OK)
        return res;
    uint32_t written = 0;
    res = fat_write(&file, data.data(), static_cast<uint32_t>(data.size()), &written);
    FRESULT closed = fat_close(&file);
    // A full volume can give a short count with FR_OK, which must not pass as success. The file is
    // closed in either case, and the write's error wins over the close's.
    if (res == FR_OK && written != data.size())
        res = FR_DISK_ERR;
    return res != FR_OK ? res : closed;
}

bool fsck_fat_tolerating(const std::string &image, const std::vector<std::string> &tolerated,
                         std::string *report)
{
    std::string text;
    bool clean = oracle::fsck_fat(image, &text);
    if (report)
        *report = text;
    if (clean)
        return true;
    std::istringstream lines(text);
    std::string line;
    bool in_tolerated = false;
    bool first = true;
    while (std::getline(lines, line)) {
        bool header = first && line.rfind("fsck.fat", 0) == 0;
        first = false;
        if (header || line.empty() || line == "Leaving filesystem unchanged." ||
            line.find(" files, ") != std::string::npos)
            continue;
        // Lines indented by two spaces belong to the notice above them, so they are skipped only
        // while that notice is a tolerated one.
        if (in_tolerated && line.rfind("  ", 0) == 0)
            continue;
        in_tolerated = false;
        for (const std::string &t : tolerated)
            in_tolerated = in_tolerated || line.find(t) != std::string::npos;
        if (!in_tolerated)
            return false;
    }
    return true;
}

std::vector<uint8_t> pattern(size_t count, uint32_t seed)
{
    std::vector<uint8_t> bytes(count);
    // A xorshift generator stays at zero once there, so the + 1 gives seed 0 a usable start: x = 1
    // becomes 0x42021 after the three shifts, and the first byte is 0x21.
    uint32_t x = seed * 2654435761u + 1;
    for (auto &b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    return bytes;
}

}  // namespace enginefx
