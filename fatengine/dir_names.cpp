// FAT directories: looking a name up, choosing the numbered tail of a lossy
// 8.3 name, reserving the entries a new name takes, and the operations that
// add or change one entry (mkdir, times). Lookups that go on to add a name
// gather what the add needs on their way (the free run, the taken tails) and
// build the directory's names index, so that the next names added to the same
// directory need no walk at all.
#include <cstring>

#include "cache.h"
#include "directory.h"
#include "volume_ops.h"

namespace {

// Where a directory walk stands. Restoring a saved spot gives exactly what
// dir_set_position would compute, without walking the chain from its start.
struct DirSpot {
    uint32_t position;
    uint32_t cluster;
    fat_sector_t sector;
    uint8_t *entry;
};

DirSpot spot_of(const FatDir *dir)
{
    return {dir->position, dir->cluster, dir->sector, dir->entry};
}

void spot_restore(FatDir *dir, const DirSpot &spot)
{
    dir->position = spot.position;
    dir->cluster = spot.cluster;
    dir->sector = spot.sector;
    dir->entry = spot.entry;
}

// A reservation in progress: `length` free entries in a row so far.
struct FreeRun {
    uint32_t count;
    uint32_t length;
    bool done;
    DirSpot first;   // the run's first entry
    DirSpot last;    // its last entry, once done
    bool reuses;     // the run holds an entry that was in use before (deleted)
};

// Counts the entry the walk stands on (already loaded) into the run.
void run_step(FreeRun *run, const FatDir *dir)
{
    if (!dir_entry_is_free(dir->obj.volume, dir->entry)) {
        run->length = 0;
        return;
    }
    if (run->length++ == 0) {
        run->first = spot_of(dir);
        run->reuses = false;
    }
    if (dir->entry[0] != 0)
        run->reuses = true;
    if (run->length == run->count) {
        run->done = true;
        run->last = spot_of(dir);
    }
}

// A directory with no room for a name: the fixed root of FAT12/16 has a
// kind of its own, since only a larger root (not a larger volume) helps it.
FRESULT directory_full(const FatDir *dir)
{
    const bool fixed_root = dir->obj.start_cluster == 0 && dir->obj.volume->root_entry_count != 0;
    return fixed_root ? FR_ROOT_FULL : FR_DIRECTORY_FULL;
}

// Goes on from the entry the walk stands on, which is already counted,
// stretching the directory at the end of its chain.
FRESULT run_finish(FatDir *dir, FreeRun *run)
{
    while (!run->done) {
        FRESULT res = dir_advance(dir, true);
        if (res != FR_OK)
            return res == FR_NO_FILE ? directory_full(dir) : res;
        res = dir_load_entry(dir);
        if (res != FR_OK)
            return res;
        run_step(run, dir);
    }
    return FR_OK;
}

FRESULT reserve_from_start(FatDir *dir, FreeRun *run)
{
    FRESULT res = dir_set_position(dir, 0);
    if (res == FR_OK)
        res = dir_load_entry(dir);
    if (res != FR_OK)
        return res;
    run_step(run, dir);
    return run_finish(dir, run);
}

// Candidate 8.3 names with numbered tails: ~1 ... ~5, then hashed ones.
constexpr uint32_t TAIL_LAST = 99;
constexpr uint32_t TAIL_FIRST_BATCH = 8;   // nearly always enough

struct TailBatch {
    uint32_t first;
    uint32_t last;
    uint8_t names[TAIL_LAST + 1][11];
    bool taken[TAIL_LAST + 1];
};

// 8.3 names that the directory being filled receives later (see
// fat_set_reserved_short_names): taken for the tails as if they existed,
// for the one call they were set for and while the generation they were set
// in lasts.
struct ReservedNames {
    const uint8_t *names;
    uint32_t count;
    CacheStamp stamp;
};
ReservedNames reserved_names = {nullptr, 0, {}};

bool is_reserved(const FatVolume *vol, const uint8_t *name)
{
    if (!cache_stamp_generation_holds(reserved_names.stamp, vol))
        return false;
    for (uint32_t k = 0; k < reserved_names.count; k++) {
        if (std::memcmp(reserved_names.names + k * 11, name, 11) == 0)
            return true;
    }
    return false;
}

void tail_batch_build(TailBatch *batch, const FatVolume *vol, const uint8_t *source, uint32_t first, uint32_t last)
{
    batch->first = first;
    batch->last = last;
    for (uint32_t n = first; n <= last; n++) {
        short_name_number(batch->names[n], source, vol->name_buffer, n);
        batch->taken[n] = is_reserved(vol, batch->names[n]);
    }
}

// The entry as a lookup of short names alone sees it: any short entry in use
// that carries one of the candidates takes it. Every candidate keeps the
// source's extension, which rules out most entries at once.
void tail_examine(FatDir *dir, TailBatch *batch, const uint8_t *source)
{
    const uint8_t *e = dir->entry;
    uint8_t attr = e[DIR_ATTR] & ATTR_MASK;
    dir->obj.attributes = attr;
    // Labels and long-name entries (0x0F has the label bit too) never match.
    if (e[DIR_NAME] == DELETED_MARK || (attr & ATTR_VOLUME_ID))
        return;
    if (std::memcmp(e + 8, source + 8, 3) != 0)
        return;
    for (uint32_t n = batch->first; n <= batch->last; n++) {
        if (!batch->taken[n] && std::memcmp(e, batch->names[n], 11) == 0)
            batch->taken[n] = true;
    }
}

uint32_t tail_first_free(const TailBatch *batch)
{
    for (uint32_t n = batch->first; n <= batch->last; n++) {
        if (!batch->taken[n])
            return n;
    }
    return 0;
}

// Looks at every entry up to the end of the directory for the candidates.
FRESULT tail_scan(FatDir *dir, TailBatch *batch, const uint8_t *source)
{
    FRESULT res = dir_set_position(dir, 0);
    while (res == FR_OK) {
        res = dir_load_entry(dir);
        if (res != FR_OK || dir->entry[DIR_NAME] == 0)
            break;
        tail_examine(dir, batch, source);
        res = dir_advance(dir, false);
    }
    return res == FR_NO_FILE ? FR_OK : res;
}

void tail_apply(FatDir *dir, const uint8_t *source, uint32_t n)
{
    short_name_number(dir->short_name, source, dir->obj.volume->name_buffer, n);
    dir->short_name[SFN_STATUS] = source[SFN_STATUS];
    dir->entry_set_offset = ENTRY_SET_NONE;
}

// One step of a FAT lookup over the current entry. Returns true when the
// entry is the one sought. `order` and `sum` carry the long-name state.
bool lookup_step(FatDir *dir, uint8_t &order, uint8_t &sum)
{
    FatVolume *vol = dir->obj.volume;
    const uint8_t *e = dir->entry;
    uint8_t first = e[DIR_NAME];
    uint8_t attr = e[DIR_ATTR] & ATTR_MASK;
    uint8_t status = dir->short_name[SFN_STATUS];
    dir->obj.attributes = attr;
    if (first == DELETED_MARK || ((attr & ATTR_VOLUME_ID) && attr != ATTR_LONG_NAME)) {
        order = 0xFF;
        dir->entry_set_offset = ENTRY_SET_NONE;
        return false;
    }
    if (attr == ATTR_LONG_NAME) {
        if (status & SFN_MATCH_SHORT_ONLY)
            return false;
        if (first & LDIR_LAST_FLAG) {
            sum = e[LDIR_CHECKSUM];
            first &= static_cast<uint8_t>(~LDIR_LAST_FLAG);
            order = first;
            dir->entry_set_offset = dir->position;
        }
        bool counts = first == order && e[LDIR_CHECKSUM] == sum && long_name_match(vol->name_buffer, e);
        order = counts ? static_cast<uint8_t>(order - 1) : 0xFF;
        return false;
    }
    if ((order == 0 && sum == short_name_checksum(e)) ||
        (!(status & SFN_LOSSY) && std::memcmp(e, dir->short_name, 11) == 0))
        return true;
    order = 0xFF;
    dir->entry_set_offset = ENTRY_SET_NONE;
    return false;
}

// Entries a new FAT name takes: its long-name entries and the short entry.
uint32_t entries_for_name(const FatDir *dir)
{
    return name_fat_entries(dir->short_name, dir->obj.volume->name_buffer);
}

// What the lookup of the last segment of a path gathers on its way to the
// end of the directory when it does not find the name: the free entries a
// new entry for the name would take and, for a lossy name, which of its
// first numbered tails are taken. Creating the name right after (fat_open)
// would otherwise go over the same entries once or twice more. It is used
// only by an add of the same name in the same directory, from where the
// lookup left its walk, and only while no entry has been written since (in
// the lookup's generation): then the directory is as the lookup saw it.
struct AddMemo {
    bool valid;
    CacheStamp stamp;
    uint32_t start_cluster;
    uint8_t short_name[12];
    DirSpot end;              // the last entry the lookup loaded
    fat_sector_t sector_left;     // dir->sector as the lookup left it
    FreeRun run;
    TailBatch tails;
};
AddMemo add_memo = {};

void add_memo_keep(const FatDir *dir, const FreeRun &run, fat_sector_t sector_on_last)
{
    add_memo.valid = true;
    add_memo.stamp = cache_stamp(dir->obj.volume);
    add_memo.start_cluster = dir->obj.start_cluster;
    std::memcpy(add_memo.short_name, dir->short_name, sizeof add_memo.short_name);
    add_memo.end = spot_of(dir);
    add_memo.end.sector = sector_on_last;
    add_memo.sector_left = dir->sector;
    add_memo.run = run;
}

bool add_memo_matches(const FatDir *dir)
{
    const AddMemo &m = add_memo;
    return m.valid && cache_stamp_entries_hold(m.stamp, dir->obj.volume) && m.start_cluster == dir->obj.start_cluster &&
           std::memcmp(m.short_name, dir->short_name, sizeof m.short_name) == 0 &&
           m.end.position == dir->position && m.end.cluster == dir->cluster && m.sector_left == dir->sector;
}

// The names index of a directory is built by the first lookup that walks
// all of it on the way to adding a name. `long_sum` adds up the long-name
// entries met since the last one that starts a name.
struct IndexPass {
    bool on;
    bool has_long;
    uint64_t long_sum;
};

void index_pass_entry(IndexPass *pass, const uint8_t *e)
{
    uint8_t attr = e[DIR_ATTR] & ATTR_MASK;
    // A deleted entry is a free entry before the end: new names may go
    // there, so the end of the directory is not where they go.
    if (e[DIR_NAME] == DELETED_MARK) {
        pass->on = false;
        cache_names_forget();
        return;
    }
    if (attr == ATTR_LONG_NAME) {
        if (e[LDIR_ORDER] & LDIR_LAST_FLAG)
            pass->long_sum = 0;
        pass->long_sum += long_name_entry_hash(e);
        pass->has_long = true;
        return;
    }
    if (!(attr & ATTR_VOLUME_ID)) {
        cache_names_add_short(e);
        if (pass->has_long)
            cache_names_add_long(pass->long_sum);
    }
    pass->has_long = false;
}

void index_pass_end(IndexPass *pass, const FatDir *dir, fat_sector_t sector, bool past)
{
    if (pass->on)
        cache_names_complete({dir->position, dir->cluster, sector, past});
}

// Whether a name the index does not hold is sure to be absent.
bool index_rules_out(const FatDir *dir)
{
    const FatVolume *vol = dir->obj.volume;
    if (cache_names_may_have_long(long_name_hash(vol->name_buffer)))
        return false;
    return (dir->short_name[SFN_STATUS] & SFN_LOSSY) || !cache_names_has_short(dir->short_name);
}

// A lossy 8.3 name gets the first numbered tail that no entry of the
// directory uses yet, and the new entries go into the first free run: the
// same tail that one lookup per candidate (~1, ~2, ...) would choose and the
// same entries that a reservation from the start would find, but both from
// one pass over the directory. The directory is stretched only once the tail
// is known, so that running out of tails changes nothing.
FRESULT tail_and_reserve(FatDir *dir, FreeRun *run)
{
    uint8_t source[12];
    std::memcpy(source, dir->short_name, sizeof source);
    TailBatch batch;
    tail_batch_build(&batch, dir->obj.volume, source, 1, TAIL_FIRST_BATCH);
    FRESULT res = dir_set_position(dir, 0);
    while (res == FR_OK) {
        res = dir_load_entry(dir);
        if (res != FR_OK)
            return res;
        bool end = dir->entry[DIR_NAME] == 0;
        if (!end)
            tail_examine(dir, &batch, source);
        if (!run->done)
            run_step(run, dir);
        if (end)
            break;
        // At the end of the chain the walk stays on its last entry, from
        // which the reservation goes on.
        fat_sector_t sector = dir->sector;
        res = dir_advance(dir, false);
        if (res == FR_NO_FILE) {
            dir->sector = sector;
            res = FR_OK;
            break;
        }
    }
    if (res != FR_OK)
        return res;
    uint32_t n = tail_first_free(&batch);
    if (n == 0) {
        tail_batch_build(&batch, dir->obj.volume, source, TAIL_FIRST_BATCH + 1, TAIL_LAST);
        res = tail_scan(dir, &batch, source);
        if (res != FR_OK)
            return res;
        n = tail_first_free(&batch);
        if (n == 0)
            return directory_full(dir);
        tail_apply(dir, source, n);
        *run = {run->count, 0, false, {}, {}, false};
        return reserve_from_start(dir, run);
    }
    tail_apply(dir, source, n);
    if (run->done) {
        spot_restore(dir, run->last);
        return FR_OK;
    }
    return run_finish(dir, run);
}

// The entries right after the last one in use, as the names index knows it.
FRESULT reserve_from_index_end(FatDir *dir, FreeRun *run)
{
    const CacheDirEnd end = cache_names_end();
    spot_restore(dir, {end.position, end.cluster, end.sector, dir->obj.volume->window + end.position % dir->obj.volume->sector_size});
    if (!end.past) {
        FRESULT res = dir_load_entry(dir);
        if (res != FR_OK)
            return res;
        run_step(run, dir);
    }
    return run_finish(dir, run);
}

// The tail and the reservation from the names index: the first numbered
// tail that no 8.3 name of the directory uses, and the entries right after
// the last one in use. Without deleted entries that is what a pass over
// the directory would choose.
FRESULT add_from_index(FatDir *dir, FreeRun *run)
{
    if (dir->short_name[SFN_STATUS] & SFN_LOSSY) {
        uint8_t source[12];
        std::memcpy(source, dir->short_name, sizeof source);
        uint8_t candidate[11];
        uint32_t n = 1;
        for (; n <= TAIL_LAST; n++) {
            short_name_number(candidate, source, dir->obj.volume->name_buffer, n);
            if (!is_reserved(dir->obj.volume, candidate) && !cache_names_has_short(candidate))
                break;
        }
        if (n > TAIL_LAST)
            return directory_full(dir);
        tail_apply(dir, source, n);
    }
    return reserve_from_index_end(dir, run);
}

// Finishes the tail and the reservation from what the lookup gathered.
FRESULT add_from_memo(FatDir *dir, FreeRun *run)
{
    add_memo.valid = false;
    *run = add_memo.run;
    if (dir->short_name[SFN_STATUS] & SFN_LOSSY) {
        uint32_t n = tail_first_free(&add_memo.tails);
        if (n == 0) {
            *run = {run->count, 0, false, {}, {}, false};
            return tail_and_reserve(dir, run);
        }
        uint8_t source[12];
        std::memcpy(source, dir->short_name, sizeof source);
        tail_apply(dir, source, n);
    }
    if (run->done) {
        spot_restore(dir, run->last);
        return FR_OK;
    }
    spot_restore(dir, add_memo.end);
    return run_finish(dir, run);
}

FRESULT fat_add_entry_with(FatDir *dir, bool indexed)
{
    FatVolume *vol = dir->obj.volume;
    uint8_t status = dir->short_name[SFN_STATUS];
    uint32_t entries = entries_for_name(dir);
    FreeRun run = {entries, 0, false, {}, {}, false};
    FRESULT res;
    if (indexed)
        res = add_from_index(dir, &run);
    else if (add_memo_matches(dir) && add_memo.run.count == entries)
        res = add_from_memo(dir, &run);
    else
        res = (status & SFN_LOSSY) ? tail_and_reserve(dir, &run) : reserve_from_start(dir, &run);
    if (res != FR_OK)
        return res;
    // Entries used before (deleted ones) taken again: not an append.
    dir->change = run.reuses ? ENTRY_REUSE : ENTRY_APPEND;
    const EntryChange change = static_cast<EntryChange>(dir->change);
    if (entries > 1) {
        spot_restore(dir, run.first);
        uint8_t sum = short_name_checksum(dir->short_name);
        for (uint32_t order = entries - 1; order >= 1; order--) {
            res = dir_load_entry(dir);
            if (res != FR_OK)
                return res;
            long_name_store(vol->name_buffer, dir->entry, static_cast<uint8_t>(order), sum);
            cache_entry_written(vol, change);
            res = dir_advance(dir, false);
            if (res != FR_OK)
                return res;
        }
    }
    res = dir_load_entry(dir);
    if (res != FR_OK)
        return res;
    std::memset(dir->entry, 0, DIR_ENTRY_SIZE);
    std::memcpy(dir->entry + DIR_NAME, dir->short_name, 11);
    dir->entry[DIR_CASE] = status & (SFN_BODY_LOWER | SFN_EXT_LOWER);
    cache_entry_written(vol, change);
    if (indexed) {
        cache_names_appended(dir->short_name, entries > 1, entries > 1 ? long_name_hash(vol->name_buffer) : 0,
                             {dir->position, dir->cluster, dir->sector, true});
    }
    return FR_OK;
}

FRESULT make_directory(const char *path)
{
    FatVolume *vol = nullptr;
    FRESULT res = volume_for_path(&path, &vol, OPEN_WRITE);
    if (res != FR_OK)
        return res;
    // A directory that an earlier walk or fat_mkdir found under the same
    // absolute path is there still: no walk needed.
    const char *rest = dir_absolute_known_form(vol, path);
    if (rest && cache_directory_known(vol, rest, dir_path_length(rest), nullptr, nullptr))
        return FR_EXIST;
    FatDir dir = {};
    dir.obj.volume = vol;
    res = path_resolve(&dir, path);
    if (res == FR_OK)
        return FR_EXIST;
    if (res != FR_NO_FILE)
        return res;

    FatObjectInfo fresh = {};
    fresh.volume = vol;
    uint32_t c = chain_extend(&fresh, 0);
    if (is_chain_failure(c))
        return cluster_error(c);
    // Describe the one-cluster chain so that it can be freed again on failure.
    fresh.start_cluster = c;
    fresh.size = volume_cluster_bytes(vol);
    uint32_t stamp = fat_timestamp();

    res = cluster_zero_fill(vol, c);
    if (res == FR_OK) {
        vol->ops->new_directory(vol, c, dir.obj.start_cluster, stamp);
        res = dir_add_entry(&dir);
    }
    if (res != FR_OK) {
        chain_free(&fresh, c, 0);
        return res;
    }
    res = vol->ops->finish_new_directory(&dir, c, stamp);
    if (res != FR_OK)
        return res;
    if (rest) {
        FatDir made = dir;
        vol->ops->enter_made(&made, c);
        cache_directory_learnt(vol, rest, dir_path_length(rest), &made.obj, true);
    }
    return volume_sync(vol);
}

}  // namespace

FRESULT fat_lookup(FatDir *dir)
{
    add_memo.valid = false;
    const bool gather = dir_lookup_gathers_for_add(dir);
    const bool indexed = gather && cache_names_ready(dir->obj.volume, dir->obj.start_cluster);
    if (indexed && index_rules_out(dir)) {
        dir->sector = SECTOR_UNSET;
        return FR_NO_FILE;
    }
    FRESULT res = dir_set_position(dir, 0);
    if (res != FR_OK)
        return res;
    dir->entry_set_offset = ENTRY_SET_NONE;
    uint8_t order = 0xFF;
    uint8_t sum = 0xFF;
    const bool lossy = gather && (dir->short_name[SFN_STATUS] & SFN_LOSSY);
    FreeRun run = {gather ? entries_for_name(dir) : 1, 0, false, {}, {}, false};
    if (lossy)
        tail_batch_build(&add_memo.tails, dir->obj.volume, dir->short_name, 1, TAIL_FIRST_BATCH);
    IndexPass pass = {gather && !indexed, false, 0};
    if (pass.on)
        cache_names_begin(dir->obj.volume, dir->obj.start_cluster);
    for (;;) {
        res = dir_load_entry(dir);
        if (res != FR_OK)
            break;
        bool end = dir->entry[DIR_NAME] == 0;
        if (gather && !run.done)
            run_step(&run, dir);
        if (end) {
            if (gather)
                add_memo_keep(dir, run, dir->sector);
            index_pass_end(&pass, dir, dir->sector, false);
            return FR_NO_FILE;
        }
        if (lossy)
            tail_examine(dir, &add_memo.tails, dir->short_name);
        if (pass.on)
            index_pass_entry(&pass, dir->entry);
        if (lookup_step(dir, order, sum)) {
            res = FR_OK;
            break;
        }
        fat_sector_t sector = dir->sector;
        res = dir_advance(dir, false);
        if (res == FR_NO_FILE && gather) {
            add_memo_keep(dir, run, sector);
            index_pass_end(&pass, dir, sector, true);
        }
        if (res == FR_NO_FILE)
            return res;
        if (res != FR_OK)
            break;
    }
    // Stopped before the end: the pass saw part of the directory only.
    if (pass.on)
        cache_names_forget();
    return res;
}

FRESULT fat_add_entry(FatDir *dir)
{
    const bool indexed = cache_names_ready(dir->obj.volume, dir->obj.start_cluster);
    FRESULT res = fat_add_entry_with(dir, indexed);
    // Part of the entries may be written: the index no longer knows.
    if (res != FR_OK && indexed)
        cache_names_forget();
    return res;
}

FRESULT dir_reserve_entries(FatDir *dir, uint32_t count)
{
    // The entries may be the ones the names index would hand out next.
    cache_names_forget_directory(dir->obj.volume, dir->obj.start_cluster);
    FreeRun run = {count, 0, false, {}, {}, false};
    FRESULT res = reserve_from_start(dir, &run);
    dir->change = run.reuses ? ENTRY_REUSE : ENTRY_APPEND;
    return res;
}

FRESULT dir_reserve_for_name(FatDir *dir, uint32_t count)
{
    if (!cache_names_ready(dir->obj.volume, dir->obj.start_cluster))
        return dir_reserve_entries(dir, count);
    // From the start of the directory first: that sets up what the walk
    // needs to know of its chain (the root's kind of chain on exFAT).
    FRESULT res = dir_set_position(dir, 0);
    FreeRun run = {count, 0, false, {}, {}, false};
    if (res == FR_OK)
        res = reserve_from_index_end(dir, &run);
    dir->change = run.reuses ? ENTRY_REUSE : ENTRY_APPEND;
    // Part of the directory may have been stretched: the index no longer knows.
    if (res != FR_OK)
        cache_names_forget();
    return res;
}

bool dir_lookup_gathers_for_add(const FatDir *dir)
{
    uint8_t status = dir->short_name[SFN_STATUS];
    return (status & SFN_LAST_SEGMENT) && !(status & (SFN_MATCH_SHORT_ONLY | SFN_DOT_NAME));
}

FRESULT dir_add_entry(FatDir *dir)
{
    if (dir->short_name[SFN_STATUS] & (SFN_DOT_NAME | SFN_NO_NAME))
        return FR_INVALID_NAME;
    return dir->obj.volume->ops->add_entry(dir);
}

void fat_set_reserved_short_names(const uint8_t *names, uint32_t count)
{
    reserved_names = {names, names ? count : 0, cache_stamp(nullptr)};
}

FRESULT fat_mkdir(const char *path)
{
    FRESULT res = make_directory(path);
    fat_set_reserved_short_names(nullptr, 0);
    return res;
}

bool fat_mkdir_made(const char *path)
{
    FatVolume *vol = nullptr;
    if (volume_for_path(&path, &vol, 0) != FR_OK)
        return false;
    const char *rest = dir_absolute_known_form(vol, path);
    bool made = false;
    return rest && cache_directory_known(vol, rest, dir_path_length(rest), nullptr, &made) && made;
}

FRESULT fat_set_times(const char *path, uint16_t date, uint16_t time, uint8_t ten_ms)
{
    FatVolume *vol = nullptr;
    FatDir dir;
    FRESULT res = dir_resolve_path(path, OPEN_WRITE, &vol, &dir);
    if (res != FR_OK)
        return res;
    res = vol->ops->set_times(&dir, static_cast<uint32_t>(date) << 16 | time, ten_ms);
    if (res != FR_OK)
        return res;
    return volume_sync(vol);
}

FRESULT fat_set_attributes(const char *path, uint8_t attributes)
{
    if (attributes & ~ATTR_SETTABLE)
        return FR_INVALID_PARAMETER;
    FatVolume *vol = nullptr;
    FatDir dir;
    FRESULT res = dir_resolve_path(path, OPEN_WRITE, &vol, &dir);
    if (res != FR_OK)
        return res;
    res = vol->ops->set_attributes(&dir, attributes);
    if (res != FR_OK)
        return res;
    return volume_sync(vol);
}
