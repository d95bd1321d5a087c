// The record of what was written to the output (blockdev_record.h): the disk
// is cut into spans of 256 KiB, each with the sum of the hashes of its
// 512-byte units written and which of its units those are; span records
// come in blocks of 1 GiB of the disk, made when a write first reaches
// them, so a sparse image of terabytes costs only the spans it wrote.
#include "blockdev_record.h"

#include <cstring>

namespace {

constexpr uint32_t UNIT_BYTES = 512;
constexpr uint32_t SPAN_UNITS = 512;
constexpr uint64_t SPAN_BYTES = static_cast<uint64_t>(UNIT_BYTES) * SPAN_UNITS;
constexpr uint32_t MAP_WORDS = SPAN_UNITS / 64;
constexpr uint64_t BLOCK_SPANS = 4096;
// Reads of the check and of a clone's source go in pieces of this size.
constexpr uint64_t WINDOW_BYTES = 4 * 1048576;
constexpr uint64_t NONE = UINT64_MAX;

struct Span {
    uint64_t sum;      // of the hashes of the units written
    uint32_t map;      // 1 + the index of the unit map of a span partly written; 0 without one
    uint16_t written;  // units written
};

struct UnitMap {
    uint64_t words[MAP_WORDS];
};

os_file output = OS_FILE_NONE;
bool active = false;
bool fresh = false;
// Memory for the record ran out: what it holds no longer says what the
// output should hold.
bool lost = false;
Span **blocks = nullptr;
uint64_t block_slots = 0;
// Unit maps of spans partly written; a freed one keeps the next free
// one's number (1-based) in its first word.
UnitMap *maps = nullptr;
uint64_t map_slots = 0;
uint64_t maps_used = 0;
uint64_t free_map = 0;
uint64_t units = 0;       // recorded
uint64_t highest = 0;     // the end of the highest unit ever recorded
RecordMismatch early = {NONE, 0, false};
uint8_t *span_buffer = nullptr;    // SPAN_BYTES
uint8_t *window = nullptr;         // WINDOW_BYTES
uint64_t window_start = 0;
uint64_t window_bytes = 0;

// The hash of a unit: four lanes over its 64-bit words, each lane a
// multiply-rotate chain, started from the unit's place on the disk and
// mixed together at the end. The constants are odd (the fractional parts of
// the square roots of the first primes), so every step is a bijection of
// its lane.
constexpr uint64_t K1 = 0x6A09E667F3BCC909ULL;
constexpr uint64_t K2 = 0xBB67AE8584CAA73BULL;
constexpr uint64_t K3 = 0x3C6EF372FE94F82BULL;
constexpr uint64_t K4 = 0xA54FF53A5F1D36F1ULL;

inline uint64_t rotl(uint64_t value, unsigned bits)
{
    return (value << bits) | (value >> (64 - bits));
}

inline uint64_t lane_step(uint64_t lane, uint64_t word)
{
    return rotl(lane + word * K2, 29) * K1;
}

inline uint64_t word_at(const uint8_t *p)
{
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

uint64_t unit_hash(const uint8_t *unit, uint64_t offset)
{
    uint64_t a = offset * K1 + K3;
    uint64_t b = rotl(offset, 17) ^ K4;
    uint64_t c = offset + K2;
    uint64_t d = rotl(offset * K3, 41) + K1;
    for (uint32_t i = 0; i < UNIT_BYTES; i += 32) {
        a = lane_step(a, word_at(unit + i));
        b = lane_step(b, word_at(unit + i + 8));
        c = lane_step(c, word_at(unit + i + 16));
        d = lane_step(d, word_at(unit + i + 24));
    }
    uint64_t h = rotl(a, 1) + rotl(b, 11) + rotl(c, 23) + rotl(d, 37);
    h ^= h >> 31;
    h *= K3;
    h ^= h >> 29;
    h *= K4;
    return h ^ (h >> 32);
}

void release(void *pages, uint64_t bytes)
{
    os_pages_free(pages, static_cast<size_t>(bytes));
}

// Makes room for `needed` entries, doubling; false (the record lost) when
// the memory cannot be had.
template <typename T>
bool grow(T **array, uint64_t *slots, uint64_t needed)
{
    if (needed <= *slots)
        return true;
    uint64_t count = *slots != 0 ? *slots : 16;
    while (count < needed)
        count *= 2;
    T *bigger = static_cast<T *>(os_pages_alloc(static_cast<size_t>(count * sizeof(T))));
    if (!bigger) {
        lost = true;
        return false;
    }
    if (*array) {
        std::memcpy(bigger, *array, static_cast<size_t>(*slots * sizeof(T)));
        release(*array, *slots * sizeof(T));
    }
    *array = bigger;
    *slots = count;
    return true;
}

Span *span_at(uint64_t index, bool create)
{
    const uint64_t block = index / BLOCK_SPANS;
    if (block >= block_slots || !blocks[block]) {
        if (!create || !grow(&blocks, &block_slots, block + 1))
            return nullptr;
        blocks[block] = static_cast<Span *>(os_pages_alloc(BLOCK_SPANS * sizeof(Span)));
        if (!blocks[block]) {
            lost = true;
            return nullptr;
        }
    }
    return &blocks[block][index % BLOCK_SPANS];
}

// The next span from `index` on with units written, or nullptr.
Span *next_span(uint64_t index, uint64_t *found)
{
    for (uint64_t block = index / BLOCK_SPANS; block < block_slots; ++block) {
        if (!blocks[block])
            continue;
        const uint64_t from = block == index / BLOCK_SPANS ? index % BLOCK_SPANS : 0;
        for (uint64_t i = from; i < BLOCK_SPANS; ++i) {
            if (blocks[block][i].written != 0) {
                *found = block * BLOCK_SPANS + i;
                return &blocks[block][i];
            }
        }
    }
    return nullptr;
}

bool unit_written(const Span &span, uint32_t unit)
{
    if (span.written == SPAN_UNITS)
        return true;
    if (span.map == 0)
        return false;
    return (maps[span.map - 1].words[unit / 64] >> (unit % 64)) & 1;
}

bool take_map(Span *span, bool all_set)
{
    uint64_t index;
    if (free_map != 0) {
        index = free_map - 1;
        free_map = maps[index].words[0];
    } else {
        if (!grow(&maps, &map_slots, maps_used + 1))
            return false;
        index = maps_used++;
    }
    std::memset(maps[index].words, all_set ? 0xFF : 0, sizeof maps[index].words);
    span->map = static_cast<uint32_t>(index + 1);
    return true;
}

void give_map(Span *span)
{
    if (span->map == 0)
        return;
    maps[span->map - 1].words[0] = free_map;
    free_map = span->map;
    span->map = 0;
}

void set_bit(Span *span, uint32_t unit, bool on)
{
    uint64_t &word = maps[span->map - 1].words[unit / 64];
    const uint64_t bit = 1ULL << (unit % 64);
    word = on ? word | bit : word & ~bit;
}

// Marks units [first, first + count), none of them written, as written.
void mark_units(Span *span, uint32_t first, uint32_t count)
{
    if (span->written == 0 && count == SPAN_UNITS) {
        span->written = SPAN_UNITS;
        return;
    }
    if (span->map == 0 && !take_map(span, false))
        return;
    for (uint32_t unit = first; unit < first + count; ++unit)
        set_bit(span, unit, true);
    span->written = static_cast<uint16_t>(span->written + count);
    if (span->written == SPAN_UNITS)
        give_map(span);
}

// Clears the written units among [first, first + count); their number.
uint32_t clear_units(Span *span, uint32_t first, uint32_t count)
{
    uint32_t cleared = 0;
    if (span->written == SPAN_UNITS) {
        if (count == SPAN_UNITS) {
            span->written = 0;
            span->sum = 0;
            return SPAN_UNITS;
        }
        if (!take_map(span, true))
            return 0;
    }
    for (uint32_t unit = first; unit < first + count; ++unit) {
        if (unit_written(*span, unit)) {
            set_bit(span, unit, false);
            ++cleared;
        }
    }
    span->written = static_cast<uint16_t>(span->written - cleared);
    if (span->written == 0) {
        give_map(span);
        span->sum = 0;
    }
    return cleared;
}

uint32_t count_written(const Span &span, uint32_t first, uint32_t count)
{
    if (span.written == SPAN_UNITS)
        return count;
    uint32_t found = 0;
    for (uint32_t unit = first; unit < first + count; ++unit)
        found += unit_written(span, unit) ? 1 : 0;
    return found;
}

// The first and last written units of a span.
void written_bounds(const Span &span, uint32_t *low, uint32_t *high)
{
    *low = 0;
    *high = SPAN_UNITS - 1;
    while (*low < SPAN_UNITS && !unit_written(span, *low))
        ++*low;
    while (*high > *low && !unit_written(span, *high))
        --*high;
}

RecordMismatch span_mismatch(const Span &span, uint64_t index)
{
    uint32_t low, high;
    written_bounds(span, &low, &high);
    return {index * SPAN_BYTES + static_cast<uint64_t>(low) * UNIT_BYTES,
            static_cast<uint64_t>(high - low + 1) * UNIT_BYTES, false};
}

int read_output(uint8_t *buffer, uint64_t length, uint64_t at)
{
    const int error = os_file_read_at(output, buffer, static_cast<uint32_t>(length), at);
    // A short read is a disk that lost what it was given.
    return error < 0 ? os_io_error() : error;
}

// Units [first, first + count) of a span that keeps others are about to be
// replaced: the others are read back and checked, and summed anew.
int forget_units(Span *span, uint64_t index, uint32_t first, uint32_t count)
{
    const uint32_t replaced = count_written(*span, first, count);
    if (replaced == 0)
        return 0;
    units -= replaced;
    if (replaced == span->written) {
        clear_units(span, first, count);
        return 0;
    }
    if (!span_buffer) {
        span_buffer = static_cast<uint8_t *>(os_pages_alloc(SPAN_BYTES));
        if (!span_buffer) {
            lost = true;
            return 0;
        }
    }
    uint32_t low, high;
    written_bounds(*span, &low, &high);
    const uint64_t start = index * SPAN_BYTES;
    const int error = read_output(span_buffer + static_cast<uint64_t>(low) * UNIT_BYTES,
                                  static_cast<uint64_t>(high - low + 1) * UNIT_BYTES,
                                  start + static_cast<uint64_t>(low) * UNIT_BYTES);
    if (error != 0)
        return error;
    uint64_t all = 0;
    uint64_t kept = 0;
    for (uint32_t unit = low; unit <= high; ++unit) {
        if (!unit_written(*span, unit))
            continue;
        const uint64_t hash = unit_hash(span_buffer + static_cast<uint64_t>(unit) * UNIT_BYTES,
                                        start + static_cast<uint64_t>(unit) * UNIT_BYTES);
        all += hash;
        if (unit < first || unit >= first + count)
            kept += hash;
    }
    if (all != span->sum) {
        const RecordMismatch found = span_mismatch(*span, index);
        if (found.offset < early.offset)
            early = found;
    }
    span->sum = kept;
    clear_units(span, first, count);
    return 0;
}

bool take_window()
{
    if (!window)
        window = static_cast<uint8_t *>(os_pages_alloc(WINDOW_BYTES));
    window_start = 0;
    window_bytes = 0;
    return window != nullptr;
}

// The output's bytes [at, at + length) (length at most WINDOW_BYTES), read
// with those that follow up to `limit` in one piece. nullptr with *error
// set when the read fails.
const uint8_t *bytes_at(uint64_t at, uint64_t length, uint64_t limit, int *error)
{
    if (at >= window_start && at + length <= window_start + window_bytes)
        return window + (at - window_start);
    uint64_t bytes = limit > at ? limit - at : length;
    if (bytes > WINDOW_BYTES)
        bytes = WINDOW_BYTES;
    if (bytes < length)
        bytes = length;
    *error = read_output(window, bytes, at);
    if (*error != 0) {
        window_bytes = 0;
        return nullptr;
    }
    window_start = at;
    window_bytes = bytes;
    return window;
}

// The first byte of [from, to) of a fresh file that does not read as zero,
// or NONE; ranges kept unstored are passed over.
int find_nonzero(uint64_t from, uint64_t to, uint64_t *found)
{
    *found = NONE;
    while (from < to) {
        uint64_t data, hole;
        os_file_next_data(output, from, &data, &hole);
        if (data >= to)
            return 0;
        const uint64_t end = hole < to ? hole : to;
        for (uint64_t at = data; at < end;) {
            const uint64_t length = end - at < WINDOW_BYTES ? end - at : WINDOW_BYTES;
            int error = 0;
            const uint8_t *bytes = bytes_at(at, length, end, &error);
            if (!bytes)
                return error;
            for (uint64_t i = 0; i < length; ++i) {
                if (bytes[i] != 0) {
                    *found = at + i;
                    return 0;
                }
            }
            at += length;
        }
        from = end;
    }
    return 0;
}

// Reads one span back; *bad the first difference in it, offset NONE when
// there is none.
int check_span(const Span &span, uint64_t index, uint64_t file_end, RecordMismatch *bad)
{
    *bad = {NONE, 0, false};
    const uint64_t start = index * SPAN_BYTES;
    uint32_t low, high;
    written_bounds(span, &low, &high);
    // A fresh file's span is read whole, the units not written checked as
    // zeros; on a disk the units between the written ones hold whatever the
    // disk held and are only read to keep the reads long.
    uint64_t from = start + static_cast<uint64_t>(low) * UNIT_BYTES;
    uint64_t to = start + static_cast<uint64_t>(high + 1) * UNIT_BYTES;
    uint64_t limit = highest;
    if (fresh) {
        from = start;
        to = start + SPAN_BYTES < file_end ? start + SPAN_BYTES : file_end;
        limit = file_end;
    }
    int error = 0;
    const uint8_t *bytes = bytes_at(from, to - from, limit, &error);
    if (!bytes)
        return error;
    uint64_t sum = 0;
    uint64_t zero_failure = NONE;
    for (uint64_t at = from; at < to; at += UNIT_BYTES) {
        const uint8_t *unit = bytes + (at - from);
        if (unit_written(span, static_cast<uint32_t>((at - start) / UNIT_BYTES))) {
            sum += unit_hash(unit, at);
        } else if (fresh && zero_failure == NONE) {
            // The file may end inside its last unit.
            const uint64_t length = to - at < UNIT_BYTES ? to - at : UNIT_BYTES;
            for (uint64_t i = 0; i < length; ++i) {
                if (unit[i] != 0) {
                    zero_failure = at + i;
                    break;
                }
            }
        }
    }
    if (sum != span.sum)
        *bad = span_mismatch(span, index);
    if (zero_failure < bad->offset)
        *bad = {zero_failure, 1, true};
    return 0;
}

}  // namespace

void record_stop()
{
    for (uint64_t block = 0; block < block_slots; ++block) {
        if (blocks[block])
            release(blocks[block], BLOCK_SPANS * sizeof(Span));
    }
    if (blocks)
        release(blocks, block_slots * sizeof(Span *));
    if (maps)
        release(maps, map_slots * sizeof(UnitMap));
    if (span_buffer)
        release(span_buffer, SPAN_BYTES);
    if (window)
        release(window, WINDOW_BYTES);
    blocks = nullptr;
    block_slots = 0;
    maps = nullptr;
    map_slots = 0;
    maps_used = 0;
    free_map = 0;
    span_buffer = nullptr;
    window = nullptr;
    window_start = 0;
    window_bytes = 0;
    units = 0;
    highest = 0;
    early = {NONE, 0, false};
    lost = false;
    active = false;
    fresh = false;
    output = OS_FILE_NONE;
}

void record_start(os_file file, bool fresh_file)
{
    record_stop();
    output = file;
    fresh = fresh_file;
    active = true;
}

bool record_active()
{
    return active;
}

uint64_t record_bytes()
{
    return units * UNIT_BYTES;
}

int record_replace(uint64_t at, const uint8_t *data, uint64_t length)
{
    if (!active || lost)
        return 0;
    if (at % UNIT_BYTES != 0 || length % UNIT_BYTES != 0) {
        // The layer writes whole sectors; anything else cannot be summed
        // by units, and the record no longer vouches for the output.
        lost = true;
        return 0;
    }
    while (length > 0) {
        const uint64_t index = at / SPAN_BYTES;
        const uint32_t first = static_cast<uint32_t>(at % SPAN_BYTES / UNIT_BYTES);
        uint64_t bytes = SPAN_BYTES - at % SPAN_BYTES;
        if (bytes > length)
            bytes = length;
        const uint32_t count = static_cast<uint32_t>(bytes / UNIT_BYTES);
        Span *span = span_at(index, data != nullptr);
        if (span && span->written != 0) {
            const int error = forget_units(span, index, first, count);
            if (error != 0)
                return error;
        }
        if (data && span && !lost) {
            for (uint32_t unit = 0; unit < count; ++unit)
                span->sum += unit_hash(data + static_cast<uint64_t>(unit) * UNIT_BYTES,
                                       at + static_cast<uint64_t>(unit) * UNIT_BYTES);
            mark_units(span, first, count);
            units += count;
            if (at + bytes > highest)
                highest = at + bytes;
        }
        if (lost)
            return 0;
        at += bytes;
        if (data)
            data += bytes;
        length -= bytes;
    }
    return 0;
}

int record_replace_from(uint64_t at, os_file source, uint64_t from, uint64_t length)
{
    if (!active || lost)
        return 0;
    if (!take_window()) {
        lost = true;
        return 0;
    }
    while (length > 0) {
        const uint64_t bytes = length < WINDOW_BYTES ? length : WINDOW_BYTES;
        if (os_file_read_at(source, window, static_cast<uint32_t>(bytes), from) != 0)
            return -1;
        const int error = record_replace(at, window, bytes);
        if (error != 0)
            return error;
        at += bytes;
        from += bytes;
        length -= bytes;
    }
    // What the window holds is the source's, not the output's.
    window_bytes = 0;
    return 0;
}

int record_check(RecordMismatch *first, void (*progress)(void *context, uint64_t done, uint64_t total),
                 void *context)
{
    *first = {NONE, 0, false};
    if (!active)
        return 0;
    if (lost || !take_window())
        return RECORD_LOST;
    const uint64_t file_end = fresh ? os_file_size(output) : 0;
    const uint64_t total = record_bytes();
    uint64_t done = 0;
    uint64_t at = 0;
    RecordMismatch bad = {NONE, 0, false};
    for (;;) {
        uint64_t index = 0;
        const Span *span = next_span(at / SPAN_BYTES, &index);
        // Between the spans written, a fresh file holds zeros.
        const uint64_t gap_end = span ? index * SPAN_BYTES : fresh ? file_end : at;
        if (fresh && gap_end > at) {
            uint64_t nonzero = NONE;
            const int error = find_nonzero(at, gap_end < file_end ? gap_end : file_end, &nonzero);
            if (error != 0)
                return error;
            if (nonzero != NONE) {
                bad = {nonzero, 1, true};
                break;
            }
        }
        if (!span)
            break;
        const int error = check_span(*span, index, file_end, &bad);
        if (error != 0)
            return error;
        done += static_cast<uint64_t>(span->written) * UNIT_BYTES;
        if (progress)
            progress(context, done, total);
        if (bad.offset != NONE)
            break;
        at = (index + 1) * SPAN_BYTES;
    }
    // A difference found while a span was rewritten lies before or after
    // the first one the read-back met.
    *first = early.offset < bad.offset ? early : bad;
    return first->offset == NONE ? 0 : RECORD_DIFFERS;
}
