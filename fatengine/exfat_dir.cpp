// exFAT entry sets (a file entry, a stream entry and the name entries, with
// their checksum) read and written as one: name lookups by the sets' name
// hashes and the names index of the directory being filled, directories
// that grow (their size lives in their own entry set), and the sets of files
// that are emptied or synchronised.
#include <cstring>

#include "cache.h"
#include "directory.h"

namespace {

uint32_t name_length(const uint16_t *name)
{
    uint32_t n = 0;
    while (n < NAME_BUFFER_UNITS && name[n] != 0)
        n++;
    return n;
}

// The byte offset in an entry set of unit `i` of its name.
uint32_t set_name_unit_at(uint32_t i)
{
    return XDIR_NAME_ENTRIES + (i / XNAME_UNITS_PER_ENTRY) * DIR_ENTRY_SIZE + 2 + (i % XNAME_UNITS_PER_ENTRY) * 2;
}

// Compares the name held in the loaded exFAT set with `name`, ignoring case.
bool set_name_equals(const uint8_t *set, const uint16_t *name)
{
    uint32_t length = set[XDIR_NAME_LENGTH];
    for (uint32_t i = 0; i < length; i++) {
        uint32_t at = set_name_unit_at(i);
        if (at + 2 > ENTRY_SET_BUFFER_BYTES || name[i] == 0)
            return false;
        if (unicode_upper(ld16(set + at)) != unicode_upper(name[i]))
            return false;
    }
    return name[length] == 0;
}

// The names index's hash of the name held in an entry set.
uint64_t set_name_hash(const uint8_t *set)
{
    uint16_t units[NAME_BUFFER_UNITS];
    uint32_t length = set[XDIR_NAME_LENGTH];
    for (uint32_t i = 0; i < length; i++)
        units[i] = ld16(set + set_name_unit_at(i));
    units[length] = 0;
    return long_name_hash(units);
}

// A lookup that walks a whole directory on its way to adding a name builds
// the directory's names index: each set's name is gathered unit by unit from
// its name entries as the walk passes them, and goes into the index when the
// set ends. A deleted entry is a free entry before the end, where new sets
// may go: such a directory gets no index, nor does one whose sets are not
// whole.
struct NamePass {
    bool on;
    bool in_set;        // a file entry began a set whose name is gathered
    uint32_t length;    // units its stream entry states
    uint32_t count;     // units gathered
    uint16_t units[NAME_BUFFER_UNITS];
};

void name_pass_stop(NamePass *pass)
{
    pass->on = false;
    cache_names_forget();
}

void name_pass_set_end(NamePass *pass)
{
    if (!pass->in_set)
        return;
    pass->in_set = false;
    if (pass->length == 0 || pass->count != pass->length) {
        name_pass_stop(pass);
        return;
    }
    pass->units[pass->count] = 0;
    cache_names_add_long(long_name_hash(pass->units));
    if (!cache_names_gathering())
        pass->on = false;
}

void name_pass_entry(NamePass *pass, const uint8_t *e)
{
    if (!pass->on)
        return;
    const uint8_t type = e[XDIR_TYPE];
    if ((type & 0x80) == 0) {
        name_pass_stop(pass);
        return;
    }
    if (type == XTYPE_STREAM && pass->in_set && pass->length == 0) {
        pass->length = e[XDIR_NAME_LENGTH - DIR_ENTRY_SIZE];
        return;
    }
    if (type == XTYPE_NAME && pass->in_set && pass->length != 0) {
        for (uint32_t k = 0; k < XNAME_UNITS_PER_ENTRY && pass->count < pass->length; k++)
            pass->units[pass->count++] = ld16(e + 2 + 2 * k);
        return;
    }
    name_pass_set_end(pass);
    if (pass->on && type == XTYPE_FILE) {
        pass->in_set = true;
        pass->length = 0;
        pass->count = 0;
    }
}

void name_pass_end(NamePass *pass, const FatDir *dir, fat_sector_t sector, bool past)
{
    name_pass_set_end(pass);
    if (pass->on)
        cache_names_complete({dir->position, dir->cluster, sector, past});
}

}  // namespace

FRESULT exfat_lookup(FatDir *dir)
{
    FatVolume *vol = dir->obj.volume;
    const bool gather = dir_lookup_gathers_for_add(dir);
    const bool indexed = gather && cache_names_ready(vol, dir->obj.start_cluster);
    if (indexed && !cache_names_may_have_long(long_name_hash(vol->name_buffer))) {
        dir->sector = SECTOR_UNSET;
        return FR_NO_FILE;
    }
    const uint16_t hash = entry_set_name_hash(vol->name_buffer);
    FRESULT res = dir_set_position(dir, 0);
    if (res != FR_OK)
        return res;
    NamePass pass;
    pass.on = gather && !indexed;
    pass.in_set = false;
    if (pass.on)
        cache_names_begin(vol, dir->obj.start_cluster);
    // Only a set whose stream entry carries the name's hash is read whole and
    // has its checksum summed: in a directory of many names that sum over
    // every set is what a lookup would spend most of its time on.
    uint32_t set_start = ENTRY_SET_NONE;
    while (dir->sector != SECTOR_UNSET) {
        res = dir_load_entry(dir);
        if (res != FR_OK)
            break;
        const uint8_t type = dir->entry[XDIR_TYPE];
        if (type == 0) {
            name_pass_end(&pass, dir, dir->sector, false);
            res = FR_NO_FILE;
            break;
        }
        name_pass_entry(&pass, dir->entry);
        if (type == XTYPE_FILE) {
            set_start = dir->position;
        } else if (type == XTYPE_STREAM && set_start == dir->position - DIR_ENTRY_SIZE &&
                   ld16(dir->entry + XDIR_NAME_HASH - DIR_ENTRY_SIZE) == hash) {
            dir->entry_set_offset = set_start;
            res = dir_set_position(dir, set_start);
            if (res == FR_OK)
                res = entry_set_read(dir);
            if (res != FR_OK)
                break;
            const uint8_t *set = vol->entry_set_buffer;
            if (set_name_equals(set, vol->name_buffer)) {
                if (pass.on)
                    name_pass_stop(&pass);
                dir->obj.attributes = set[XDIR_ATTR] & ATTR_MASK;
                return FR_OK;
            }
            // The walk stands on the set's last entry; the pass takes the
            // name entries it stepped over from the set.
            const uint32_t size = (set[XDIR_SECONDARY_COUNT] + 1u) * DIR_ENTRY_SIZE;
            for (uint32_t at = 2 * DIR_ENTRY_SIZE; at < size; at += DIR_ENTRY_SIZE)
                name_pass_entry(&pass, set + at);
            set_start = ENTRY_SET_NONE;
        }
        const fat_sector_t sector = dir->sector;
        res = dir_advance(dir, false);
        if (res == FR_NO_FILE) {
            name_pass_end(&pass, dir, sector, true);
            break;
        }
        if (res != FR_OK)
            break;
    }
    // Stopped before the end: the pass saw part of the directory only.
    if (pass.on && res != FR_NO_FILE)
        name_pass_stop(&pass);
    dir->sector = SECTOR_UNSET;
    return res == FR_OK ? FR_NO_FILE : res;
}

// exFAT: a directory that was stretched gets its pending FAT links written
// and, unless it is the root, its grown size recorded in its own entry set.
FRESULT exfat_commit_stretch(FatDir *dir)
{
    FatObjectInfo *obj = &dir->obj;
    if (!(obj->exfat.chain_status & CHAIN_DIR_STRETCHED))
        return FR_OK;
    obj->exfat.chain_status &= static_cast<uint8_t>(~CHAIN_DIR_STRETCHED);
    FRESULT res = chain_write_first_fragment(obj);
    if (res == FR_OK)
        res = chain_write_last_fragment(obj, dir->cluster, CHAIN_END);
    if (res != FR_OK || obj->start_cluster == 0)
        return res;
    FatDir parent = {};
    res = entry_set_read_parent(&parent, obj);
    if (res != FR_OK)
        return res;
    uint8_t *set = obj->volume->entry_set_buffer;
    st64(set + XDIR_DATA_LENGTH, obj->size);
    st64(set + XDIR_VALID_LENGTH, obj->size);
    set[XDIR_GENERAL_FLAGS] = static_cast<uint8_t>(obj->exfat.chain_status | XFLAG_ALLOCATION_POSSIBLE);
    res = entry_set_write(&parent, ENTRY_RECORD);
    // The paths known to lead to the directory walk its new size from now on.
    if (res == FR_OK)
        cache_directory_grown(obj->volume, obj);
    return res;
}

FRESULT exfat_add_entry(FatDir *dir)
{
    uint32_t units = name_length(dir->obj.volume->name_buffer);
    uint32_t entries = exfat_set_entries(units);
    FRESULT res = dir_reserve_for_name(dir, entries);
    if (res != FR_OK)
        return res;
    dir->entry_set_offset = dir->position - (entries - 1) * DIR_ENTRY_SIZE;
    res = exfat_commit_stretch(dir);
    if (res != FR_OK)
        return res;
    entry_set_build(dir->obj.volume->entry_set_buffer, dir->obj.volume->name_buffer);
    return FR_OK;
}

void exfat_record_times(uint8_t *set, uint32_t stamp, bool create, uint8_t ten_ms)
{
    const uint8_t zone = fat_time_zone();
    if (create) {
        st32(set + XDIR_CREATE_TIME, stamp);
        set[XDIR_CREATE_TENTHS] = ten_ms;
        set[XDIR_CREATE_ZONE] = zone;
    }
    st32(set + XDIR_MODIFY_TIME, stamp);
    set[XDIR_MODIFY_TENTHS] = ten_ms;
    set[XDIR_MODIFY_ZONE] = zone;
    // Access times have no finer field; what was read last is what was
    // written last.
    st32(set + XDIR_ACCESS_TIME, stamp);
    set[XDIR_ACCESS_ZONE] = zone;
}

FRESULT exfat_finish_new_directory(FatDir *dir, uint32_t cluster, uint32_t stamp)
{
    FatVolume *vol = dir->obj.volume;
    uint8_t *set = vol->entry_set_buffer;
    exfat_record_times(set, stamp, true, 0);
    st32(set + XDIR_FIRST_CLUSTER, cluster);
    st64(set + XDIR_DATA_LENGTH, volume_cluster_bytes(vol));
    st64(set + XDIR_VALID_LENGTH, volume_cluster_bytes(vol));
    set[XDIR_GENERAL_FLAGS] = XFLAG_ALLOCATION_POSSIBLE | XFLAG_NO_FAT_CHAIN;
    set[XDIR_ATTR] = ATTR_DIRECTORY;
    // Completes the set just added.
    return entry_set_write(dir, static_cast<EntryChange>(dir->change));
}

FRESULT entry_set_read(FatDir *dir)
{
    FatVolume *vol = dir->obj.volume;
    uint8_t *set = vol->entry_set_buffer;
    FRESULT res = dir_load_entry(dir);
    if (res != FR_OK)
        return res;
    if (dir->entry[0] != XTYPE_FILE)
        return FR_INT_ERR;
    std::memcpy(set, dir->entry, DIR_ENTRY_SIZE);
    uint32_t size = (set[XDIR_SECONDARY_COUNT] + 1u) * DIR_ENTRY_SIZE;
    if (size < XSET_MIN_ENTRIES * DIR_ENTRY_SIZE || size > ENTRY_SET_BUFFER_BYTES)
        return FR_INT_ERR;
    for (uint32_t at = DIR_ENTRY_SIZE; at < size; at += DIR_ENTRY_SIZE) {
        res = dir_advance(dir, false);
        if (res == FR_OK)
            res = dir_load_entry(dir);
        if (res != FR_OK)
            return res == FR_NO_FILE ? FR_INT_ERR : res;
        uint8_t expected = at == DIR_ENTRY_SIZE ? XTYPE_STREAM : XTYPE_NAME;
        if (dir->entry[0] != expected)
            return FR_INT_ERR;
        std::memcpy(set + at, dir->entry, DIR_ENTRY_SIZE);
        // The set must hold enough name entries for the name length it states.
        if (at == DIR_ENTRY_SIZE && exfat_set_entries(set[XDIR_NAME_LENGTH]) * DIR_ENTRY_SIZE > size)
            return FR_INT_ERR;
    }
    if (entry_set_checksum(set) != ld16(set + XDIR_SET_CHECKSUM))
        return FR_INT_ERR;
    return FR_OK;
}

FRESULT entry_set_write(FatDir *dir, EntryChange change)
{
    FatVolume *vol = dir->obj.volume;
    uint8_t *set = vol->entry_set_buffer;
    st16(set + XDIR_SET_CHECKSUM, entry_set_checksum(set));
    uint32_t entries = set[XDIR_SECONDARY_COUNT] + 1u;
    FRESULT res = dir_set_position(dir, dir->entry_set_offset);
    for (uint32_t i = 0; res == FR_OK && i < entries; i++) {
        res = dir_load_entry(dir);
        if (res != FR_OK)
            break;
        std::memcpy(dir->entry, set + i * DIR_ENTRY_SIZE, DIR_ENTRY_SIZE);
        cache_entry_written(vol, change);
        if (i + 1 < entries)
            res = dir_advance(dir, false);
    }
    if (res != FR_OK && res != FR_DISK_ERR)
        return FR_INT_ERR;
    // A new set at the end of the directory being filled: the names index
    // learns its name and that the free entries now begin after it.
    if (res == FR_OK && change == ENTRY_APPEND && cache_names_ready(vol, dir->obj.start_cluster))
        cache_names_appended(nullptr, true, set_name_hash(set), {dir->position, dir->cluster, dir->sector, true});
    return res;
}

FRESULT entry_set_read_parent(FatDir *dir, FatObjectInfo *obj)
{
    dir->obj.volume = obj->volume;
    dir->obj.mount_id = obj->mount_id;
    dir->obj.start_cluster = obj->exfat.parent_cluster;
    dir->obj.exfat.chain_status = obj->exfat.parent_chain_status;
    dir->obj.size = obj->exfat.parent_size;
    dir->obj.exfat.first_fragment_length = 0;
    dir->obj.exfat.last_fragment_length = 0;
    dir->entry_set_offset = obj->exfat.parent_offset;
    FRESULT res = dir_set_position(dir, obj->exfat.parent_offset);
    if (res != FR_OK)
        return res;
    return entry_set_read(dir);
}

void object_from_entry_set(FatVolume *vol, FatObjectInfo *obj)
{
    const uint8_t *set = vol->entry_set_buffer;
    obj->start_cluster = ld32(set + XDIR_FIRST_CLUSTER);
    obj->size = ld64(set + XDIR_DATA_LENGTH);
    obj->exfat.chain_status = set[XDIR_GENERAL_FLAGS] & 0x02;
    obj->exfat.last_fragment_length = 0;
}

// exFAT: resets the entry set to an empty archive file and drops its old chain.
FRESULT exfat_truncate_file_set(FatFile *file, FatDir *dir, EntryChange change)
{
    FatVolume *vol = dir->obj.volume;
    uint8_t *set = vol->entry_set_buffer;
    file->obj.volume = vol;   // the old chain is walked through the file object
    object_from_entry_set(vol, &file->obj);
    std::memset(set + XDIR_SET_CHECKSUM, 0, DIR_ENTRY_SIZE - XDIR_SET_CHECKSUM);
    std::memset(set + XDIR_NAME_HASH + 2, 0, XDIR_NAME_ENTRIES - (XDIR_NAME_HASH + 2));
    set[XDIR_ATTR] = ATTR_ARCHIVE;
    exfat_record_times(set, fat_timestamp(), true, 0);
    set[XDIR_GENERAL_FLAGS] = 1;
    FRESULT res = entry_set_write(dir, change);
    if (res != FR_OK || file->obj.start_cluster == 0)
        return res;
    uint32_t old = file->obj.start_cluster;
    res = chain_free(&file->obj, old, 0);
    vol->last_cluster = old - 1;
    return res;
}

FRESULT exfat_sync_file_set(FatFile *file, uint32_t stamp, bool kept)
{
    FatObjectInfo *obj = &file->obj;
    FRESULT res = chain_write_first_fragment(obj);
    if (res == FR_OK)
        res = chain_write_last_fragment(obj, file->cluster, CHAIN_END);
    FatDir dir = {};
    if (res == FR_OK)
        res = entry_set_read_parent(&dir, obj);
    if (res != FR_OK)
        return res;
    uint8_t *set = obj->volume->entry_set_buffer;
    set[XDIR_ATTR] = synced_attributes(file, set[XDIR_ATTR]);
    set[XDIR_GENERAL_FLAGS] = static_cast<uint8_t>((obj->exfat.chain_status & CHAIN_KIND_MASK) | XFLAG_ALLOCATION_POSSIBLE);
    st32(set + XDIR_FIRST_CLUSTER, obj->start_cluster);
    st64(set + XDIR_DATA_LENGTH, obj->size);
    st64(set + XDIR_VALID_LENGTH, obj->size);
    exfat_record_times(set, stamp, kept, kept ? file->kept_ten_ms : 0);
    return entry_set_write(&dir, ENTRY_RECORD);
}
