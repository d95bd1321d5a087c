// Characters, path segments, short and long names, exFAT entry sets.
//
// Paths arrive as UTF-8 byte strings. A segment is decoded into the UTF-16
// long name (the volume's name_buffer; characters beyond U+FFFF as surrogate
// pairs) and, in the same pass, into the 11-byte 8.3 name in code page 936
// plus a status byte (FatDir::short_name) that tells the directory layer
// whether long-name entries and a numbered tail are needed.
#include "directory.h"
#include "internal.h"
#include "volume_ops.h"

namespace {

constexpr uint32_t CHAR_INVALID = 0xFFFFFFFF;
constexpr uint32_t CP936_MAX_PROBES = 16;
constexpr uint32_t SFN_BODY_BYTES = 8;
constexpr uint32_t SFN_NAME_BYTES = 11;
constexpr uint32_t LFN_UNITS_PER_ENTRY = 13;
constexpr uint32_t LONG_NAME_MAX = NAME_BUFFER_UNITS - 1;
constexpr uint32_t TAIL_HASH_POLY = 0x11021;

// Where the 13 UTF-16 units sit in a long-name entry.
constexpr uint8_t LFN_UNIT_OFFSETS[LFN_UNITS_PER_ENTRY] = {1, 3, 5, 7, 9, 14, 16, 18,
                                                           20, 22, 24, 28, 30};

// Code page 936 lead byte: the first byte of a double-byte character in an
// 8.3 name.
bool is_lead_byte(uint32_t b)
{
    return b >= 0x81 && b <= 0xFE;
}

bool is_utf8_continuation(uint32_t b)
{
    return (b & 0xC0) == 0x80;
}

bool is_high_surrogate(uint32_t u)
{
    return u >= 0xD800 && u <= 0xDBFF;
}

bool is_low_surrogate(uint32_t u)
{
    return u >= 0xDC00 && u <= 0xDFFF;
}

bool contains(const char *set, uint32_t c)
{
    for (; *set; ++set) {
        if (static_cast<uint8_t>(*set) == c) return true;
    }
    return false;
}

// Halving search over (key, value) pairs; the tables are sized so that every
// key is reached within CP936_MAX_PROBES probes.
uint16_t cp936_search(const uint16_t *table, uint32_t key)
{
    uint32_t low = 0;
    uint32_t high = CP936_PAIR_COUNT;
    for (uint32_t probe = 0; probe < CP936_MAX_PROBES; ++probe) {
        uint32_t mid = low + (high - low) / 2;
        uint32_t found = table[mid * 2];
        if (found == key) return table[mid * 2 + 1];
        if (found < key) {
            low = mid;
        } else {
            high = mid;
        }
    }
    return 0;
}

// Rule numbers of the upper-case rows (see upcase_table.cpp).
uint32_t apply_upcase_rule(uint32_t rule, uint32_t unit, uint32_t first, const uint16_t *listed)
{
    switch (rule) {
    case 0: return listed[unit - first];
    case 1: return unit - ((unit - first) & 1);
    case 2: return unit - 16;
    case 3: return unit - 32;
    case 4: return unit - 48;
    case 5: return unit - 26;
    case 6: return unit + 8;
    case 7: return unit - 80;
    case 8: return unit - 0x1C60;
    default: return unit;
    }
}

uint16_t rotate_right16(uint16_t v)
{
    return static_cast<uint16_t>((v >> 1) | (v << 15));
}

uint32_t long_name_length(const uint16_t *name)
{
    uint32_t n = 0;
    while (n < LONG_NAME_MAX && name[n] != 0) ++n;
    return n;
}

// One unit of a long name; positions past the buffer read as its end, so a
// damaged entry order can never take us outside the name buffer.
uint16_t name_unit(const uint16_t *name, uint32_t index)
{
    return index < NAME_BUFFER_UNITS ? name[index] : 0;
}

// Decodes one segment of the path into name_buffer.
// *end_char receives the character that ended it (0 or below 0x20: end of the
// path; '/' or '\': separator) and *pos is left on that character.
FRESULT decode_segment(uint16_t *lfn, const char **pos, uint32_t *length, uint32_t *end_char)
{
    const char *p = *pos;
    uint32_t n = 0;
    for (;;) {
        const char *before = p;
        uint32_t c = path_decode_char(&p);
        if (c == CHAR_INVALID) return FR_INVALID_NAME;
        if (c < 0x20 || is_path_separator(c)) {
            *pos = before;
            *end_char = c;
            break;
        }
        if (is_forbidden_in_name(c)) return FR_INVALID_NAME;
        if (c > 0xFFFF) {
            if (n + 2 > LONG_NAME_MAX) return FR_INVALID_NAME;
            c -= 0x10000;
            lfn[n++] = static_cast<uint16_t>(0xD800 + (c >> 10));
            lfn[n++] = static_cast<uint16_t>(0xDC00 + (c & 0x3FF));
            continue;
        }
        if (n >= LONG_NAME_MAX) return FR_INVALID_NAME;
        lfn[n++] = static_cast<uint16_t>(c);
    }
    *length = n;
    return FR_OK;
}

// The units of a name that count: trailing dots and spaces are dropped.
uint32_t trimmed_length(const uint16_t *units, uint32_t n)
{
    while (n > 0 && (units[n - 1] == ' ' || units[n - 1] == '.')) --n;
    return n;
}

bool is_dot_name(const uint16_t *lfn, uint32_t n)
{
    return (n == 1 && lfn[0] == '.') || (n == 2 && lfn[0] == '.' && lfn[1] == '.');
}

// Case seen in one part (body or extension) of the 8.3 name.
struct PartCase {
    bool upper;
    bool lower;
};

// Builds the 8.3 name from the trimmed long name of n units and returns the
// lossy and long-name bits it found; the case seen in each part is left in
// `body` and `ext` for case_status().
uint8_t build_short_name(const uint16_t *lfn, uint32_t n, uint8_t *sfn, PartCase *body,
                         PartCase *ext)
{
    const uint8_t lossy = SFN_LOSSY | SFN_NEEDS_LFN;
    uint8_t status = 0;
    for (uint32_t k = 0; k < SFN_NAME_BYTES; ++k) sfn[k] = ' ';

    uint32_t si = 0;
    while (si < n && lfn[si] == ' ') ++si;
    if (si > 0 || lfn[si] == '.') status |= lossy;

    // The extension comes from after the last dot; -1 when there is none.
    int64_t last_dot = -1;
    for (uint32_t k = 0; k < n; ++k) {
        if (lfn[k] == '.') last_dot = k;
    }

    uint32_t i = 0;
    uint32_t limit = SFN_BODY_BYTES;
    PartCase *part = body;
    while (si < n) {
        uint32_t at = si;
        uint32_t c = lfn[si++];
        bool is_last_dot = static_cast<int64_t>(at) == last_dot;
        if (c == ' ' || (c == '.' && !is_last_dot)) {
            status |= lossy;
            continue;
        }
        if (i >= limit || is_last_dot) {
            if (limit == SFN_NAME_BYTES) {
                status |= lossy;
                break;
            }
            if (!is_last_dot) status |= lossy;
            if (last_dot < 0) break;
            // Jump to the extension: the rest of the body is dropped.
            si = static_cast<uint32_t>(last_dot) + 1;
            i = SFN_BODY_BYTES;
            limit = SFN_NAME_BYTES;
            part = ext;
            continue;
        }
        if (c >= 0x80) {
            status |= SFN_NEEDS_LFN;
            // A surrogate pair is one character, and one with no code page
            // 936 form.
            if (is_high_surrogate(c) && si < n && is_low_surrogate(lfn[si])) ++si;
            c = short_name_code(c);
        }
        if (c >= 0x100) {
            if (i + 2 > limit) {
                // No split double-byte characters: the part ends here.
                status |= lossy;
                i = limit;
                continue;
            }
            sfn[i++] = static_cast<uint8_t>(c >> 8);
            sfn[i++] = static_cast<uint8_t>(c);
            continue;
        }
        if (c == 0 || contains("+,;=[]", c)) {
            c = '_';
            status |= lossy;
        } else if (c >= 'A' && c <= 'Z') {
            part->upper = true;
        } else if (c >= 'a' && c <= 'z') {
            part->lower = true;
            c -= 'a' - 'A';
        }
        sfn[i++] = static_cast<uint8_t>(c);
    }
    return status;
}

// The long-name switch and the case of each part decide whether
// long-name entries are written or the case survives in the case flags.
uint8_t case_status(uint8_t status, PartCase body, PartCase ext)
{
    if (fat_use_lfn()) {
        status |= SFN_NEEDS_LFN;
    } else if ((body.upper && body.lower) || (ext.upper && ext.lower)) {
        status |= SFN_NEEDS_LFN;
    }
    if (!(status & SFN_NEEDS_LFN)) {
        if (body.lower) status |= SFN_BODY_LOWER;
        if (ext.lower) status |= SFN_EXT_LOWER;
    }
    return status;
}

// The ~n tail; above 5, n becomes a hash of the long name so that many
// similar names do not have to probe a long run of taken tails.
uint32_t tail_number(const uint16_t *long_name, uint32_t n)
{
    if (n <= 5) return n;
    uint32_t h = n;
    for (uint32_t k = 0; k < NAME_BUFFER_UNITS && long_name[k] != 0; ++k) {
        uint32_t unit = long_name[k];
        for (int bit = 0; bit < 16; ++bit) {
            h = (h << 1) + (unit & 1);
            unit >>= 1;
            if (h >= 0x10000) h ^= TAIL_HASH_POLY;
        }
    }
    return h;
}

// Parses one segment into the long name `lfn` and the 8.3 name and status
// byte `sfn`; *pos moves to the next segment.
FRESULT parse_segment(uint16_t *lfn, uint8_t *sfn, const char **pos)
{
    uint32_t n = 0;
    uint32_t end_char = 0;
    FRESULT res = decode_segment(lfn, pos, &n, &end_char);
    if (res != FR_OK) return res;

    uint8_t status = 0;
    if (is_path_separator(end_char)) {
        while (is_path_separator(**pos)) ++*pos;
    } else {
        status = SFN_LAST_SEGMENT;
    }

    if (is_dot_name(lfn, n)) {
        lfn[n] = 0;
        for (uint32_t k = 0; k < SFN_NAME_BYTES; ++k) sfn[k] = k < n ? '.' : ' ';
        sfn[SFN_STATUS] = status | SFN_DOT_NAME;
        return FR_OK;
    }

    n = trimmed_length(lfn, n);
    if (n == 0) return FR_INVALID_NAME;
    lfn[n] = 0;

    PartCase body = {false, false};
    PartCase ext = {false, false};
    status |= build_short_name(lfn, n, sfn, &body, &ext);
    // 0xE5 marks a deleted entry, so a name starting with that byte (a common
    // lead byte) is stored with its stand-in.
    if (sfn[0] == DELETED_MARK) sfn[0] = E5_STAND_IN;
    sfn[SFN_STATUS] = case_status(status, body, ext);
    return FR_OK;
}

}  // namespace

uint32_t path_decode_char(const char **pos)
{
    const uint8_t *p = reinterpret_cast<const uint8_t *>(*pos);
    uint32_t c = *p++;
    uint32_t more = 0;
    uint32_t lowest = 0;  // below this the sequence is longer than it needs to be
    if (c >= 0x80) {
        if (c >= 0xC2 && c <= 0xDF) {
            more = 1;
            c &= 0x1F;
            lowest = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2;
            c &= 0x0F;
            lowest = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3;
            c &= 0x07;
            lowest = 0x10000;
        } else {
            return CHAR_INVALID;
        }
        for (uint32_t k = 0; k < more; ++k) {
            if (!is_utf8_continuation(*p)) return CHAR_INVALID;
            c = c << 6 | (*p++ & 0x3F);
        }
        // Surrogates stand only in UTF-16; they are no characters of their own.
        if (c < lowest || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return CHAR_INVALID;
    }
    *pos = reinterpret_cast<const char *>(p);
    return c;
}

uint16_t oem_to_unicode(uint32_t code, uint16_t code_page)
{
    if (code < 0x80) return static_cast<uint16_t>(code);
    if (code_page != CODE_PAGE_936) return 0;
    return cp936_search(cp936_code_to_unit, code);
}

uint16_t unicode_to_oem(uint32_t unit, uint16_t code_page)
{
    if (unit < 0x80) return static_cast<uint16_t>(unit);
    if (unit >= 0x10000 || code_page != CODE_PAGE_936) return 0;
    return cp936_search(cp936_unit_to_code, unit);
}

namespace {

const uint16_t *next_upcase_row(const uint16_t *row)
{
    return row + 2 + ((row[1] >> 8) == 0 ? (row[1] & 0xFF) : 0);
}

// The upper case of a unit of 0x80 .. 0xFFFF, searched from `row` on: any
// row before the unit's own that ends before the unit is passed over.
uint32_t upcase_from(const uint16_t *row, uint32_t unit)
{
    for (;;) {
        uint32_t first = row[0];
        if (first == 0 || unit < first) return unit;
        uint32_t count = row[1] & 0xFF;
        if (unit < first + count) return apply_upcase_rule(row[1] >> 8, unit, first, row + 2);
        row = next_upcase_row(row);
    }
}

}  // namespace

uint32_t unicode_upper(uint32_t unit)
{
    // ASCII is most of every name: only a-z change, and the table's first
    // row says exactly that.
    if (unit < 0x80) return unit >= 'a' && unit <= 'z' ? unit - ('a' - 'A') : unit;
    if (unit > 0xFFFF) return unit;
    return upcase_from(unit < 0x1000 ? upcase_rows_low : upcase_rows_high, unit);
}

uint32_t unicode_upper_walk(UpcaseWalk *walk, uint32_t unit)
{
    if (unit < 0x80 || unit > 0xFFFF) return unicode_upper(unit);
    const uint16_t *table = unit < 0x1000 ? upcase_rows_low : upcase_rows_high;
    // A unit below the last one asked starts again from the table's start.
    if (walk->table != table || unit < walk->unit) {
        walk->table = table;
        walk->row = table;
    }
    walk->unit = unit;
    while (walk->row[0] != 0 && walk->row[0] + (walk->row[1] & 0xFFu) <= unit)
        walk->row = next_upcase_row(walk->row);
    return upcase_from(walk->row, unit);
}

uint32_t short_name_code(uint32_t c)
{
    uint32_t code = unicode_to_oem(unicode_upper(c), CODE_PAGE_936);
    // Checkers read such a trail byte as a character that no short name may
    // hold.
    uint32_t trail = code & 0xFF;
    if (code >= 0x100 && (trail == '\\' || trail == '|')) return 0;
    return code;
}

FRESULT name_parse_segment(FatDir *dir, const char **pos)
{
    return parse_segment(dir->obj.volume->name_buffer, dir->short_name, pos);
}

FRESULT name_short_form(const char *segment, uint8_t *short_name)
{
    uint16_t lfn[NAME_BUFFER_UNITS];
    return parse_segment(lfn, short_name, &segment);
}

uint32_t name_fat_entries(const uint8_t *short_name, const uint16_t *long_name)
{
    if (!(short_name[SFN_STATUS] & SFN_NEEDS_LFN)) return 1;
    return (long_name_length(long_name) + LFN_UNITS_PER_ENTRY - 1) / LFN_UNITS_PER_ENTRY + 1;
}

uint32_t fat_name_entries(const char *segment)
{
    uint16_t lfn[NAME_BUFFER_UNITS];
    uint8_t sfn[12];
    if (parse_segment(lfn, sfn, &segment) != FR_OK) return 0;
    // The dot names are never created.
    if (sfn[SFN_STATUS] & SFN_DOT_NAME) return 0;
    return name_fat_entries(sfn, lfn);
}

FatShortForm fat_short_name(const char *name, uint8_t *short_name)
{
    uint16_t lfn[NAME_BUFFER_UNITS];
    uint8_t sfn[12];
    if (parse_segment(lfn, sfn, &name) != FR_OK || (sfn[SFN_STATUS] & SFN_DOT_NAME)) return FAT_SHORT_NONE;
    for (uint32_t k = 0; k < SFN_NAME_BYTES; ++k) short_name[k] = sfn[k];
    return (sfn[SFN_STATUS] & SFN_LOSSY) ? FAT_SHORT_NUMBERED : FAT_SHORT_EXACT;
}

uint32_t exfat_name_entries(const uint16_t *units, uint32_t count)
{
    return exfat_set_entries(trimmed_length(units, count));
}

uint32_t fat_name_key(const uint16_t *units, uint32_t count, uint16_t *key)
{
    uint32_t n = trimmed_length(units, count);
    for (uint32_t k = 0; k < n; ++k) key[k] = static_cast<uint16_t>(unicode_upper(units[k]));
    return n;
}

FatRefusal label_code_refusal(uint32_t c)
{
    uint32_t upper = unicode_upper(c);
    uint32_t code = unicode_to_oem(upper, CODE_PAGE_936);
    if (code == 0)
        return upper != c && unicode_to_oem(c, CODE_PAGE_936) != 0 ? FAT_TEXT_UPPER_NO_CODE : FAT_TEXT_NO_CODE;
    return short_name_code(c) == 0 ? FAT_TEXT_TRAIL_BYTE : FAT_TEXT_OK;
}

bool fat_label_forbids(uint32_t c)
{
    return is_forbidden_in_name(c) || (c < 0x80 && contains("+,.;=[]", c));
}

FatTextCheck fat_check_name(const uint16_t *units, uint32_t count)
{
    const uint32_t n = trimmed_length(units, count);
    for (uint32_t at = 0; at < n; ++at) {
        uint32_t unit = units[at];
        if (unit < 0x20) return {FAT_TEXT_CONTROL, at, n};
        if (is_high_surrogate(unit) && at + 1 < n && is_low_surrogate(units[at + 1])) {
            ++at;
            continue;
        }
        if (is_high_surrogate(unit) || is_low_surrogate(unit)) return {FAT_TEXT_HALF, at, n};
        if (is_path_separator(unit)) return {FAT_TEXT_SEPARATOR, at, n};
        if (is_forbidden_in_name(unit)) return {FAT_TEXT_FORBIDDEN, at, n};
    }
    if (n > FAT_NAME_MAX_UNITS) return {FAT_TEXT_TOO_LONG, 0, n};
    return {FAT_TEXT_OK, 0, n};
}

FatTextCheck fat_check_label(uint8_t type, const uint16_t *units, uint32_t count)
{
    if (type == FS_EXFAT) {
        for (uint32_t at = 0; at < count; ++at) {
            uint32_t unit = units[at];
            if (unit < 0x20) return {FAT_TEXT_CONTROL, at, count};
            if (is_forbidden_in_name(unit)) return {FAT_TEXT_FORBIDDEN, at, count};
            if (is_high_surrogate(unit) && at + 1 < count && is_low_surrogate(units[at + 1])) {
                ++at;
                continue;
            }
            if (is_high_surrogate(unit) || is_low_surrogate(unit)) return {FAT_TEXT_HALF, at, count};
        }
        if (count > EXFAT_LABEL_MAX_UNITS) return {FAT_TEXT_TOO_LONG, 0, count};
        return {FAT_TEXT_OK, 0, count};
    }
    // A FAT label is stored as the code page 936 codes of its characters'
    // upper-case forms: first what it cannot store at all, then what it
    // refuses, then its length in bytes.
    uint32_t bytes = 0;
    FatTextCheck refused = {FAT_TEXT_OK, 0, 0};
    for (uint32_t at = 0; at < count; ++at) {
        const uint32_t first = at;
        uint32_t c = units[at];
        if (c < 0x20) return {FAT_TEXT_CONTROL, at, 0};
        if (is_high_surrogate(c) && at + 1 < count && is_low_surrogate(units[at + 1])) {
            c = 0x10000 + ((c - 0xD800) << 10) + (units[++at] - 0xDC00);
        } else if (is_high_surrogate(c) || is_low_surrogate(c)) {
            return {FAT_TEXT_HALF, at, 0};
        }
        FatRefusal why = label_code_refusal(c);
        if (why != FAT_TEXT_OK) return {why, first, 0};
        uint32_t code = short_name_code(c);
        if (refused.reason == FAT_TEXT_OK && fat_label_forbids(code)) refused = {FAT_TEXT_FORBIDDEN, first, 0};
        bytes += code >= 0x100 ? 2 : 1;
        if (first == 0 && (code >= 0x100 ? code >> 8 : code) == DELETED_MARK && refused.reason == FAT_TEXT_OK)
            refused = {FAT_TEXT_DELETED_MARK, 0, 0};
    }
    if (refused.reason == FAT_TEXT_FORBIDDEN) return {FAT_TEXT_FORBIDDEN, refused.at, bytes};
    if (bytes > FAT_LABEL_MAX_BYTES) return {FAT_TEXT_TOO_LONG, 0, bytes};
    return {refused.reason, 0, bytes};
}

void short_name_number(uint8_t *dst, const uint8_t *src, const uint16_t *long_name, uint32_t n)
{
    for (uint32_t k = 0; k < SFN_NAME_BYTES; ++k) dst[k] = src[k];

    uint32_t number = tail_number(long_name, n);
    uint8_t tail[8];
    uint32_t digits = 0;
    uint8_t reversed[8];
    do {
        reversed[digits++] = static_cast<uint8_t>("0123456789ABCDEF"[number & 0xF]);
        number >>= 4;
    } while (number != 0 && digits < 7);
    uint32_t tail_length = digits + 1;
    tail[0] = '~';
    for (uint32_t k = 0; k < digits; ++k) tail[1 + k] = reversed[digits - 1 - k];

    // Keep as much of the body as fits in front of the tail, never splitting a
    // double-byte character.
    uint32_t at = 0;
    while (at < SFN_BODY_BYTES - tail_length && dst[at] != ' ') {
        if (is_lead_byte(dst[at])) {
            if (at == SFN_BODY_BYTES - tail_length - 1) break;
            ++at;
        }
        ++at;
    }
    for (uint32_t k = 0; k < tail_length; ++k) dst[at++] = tail[k];
    while (at < SFN_BODY_BYTES) dst[at++] = ' ';
}

uint8_t short_name_checksum(const uint8_t *name)
{
    uint8_t sum = 0;
    for (uint32_t k = 0; k < SFN_NAME_BYTES; ++k) {
        sum = static_cast<uint8_t>(((sum >> 1) | (sum << 7)) + name[k]);
    }
    return sum;
}

bool long_name_match(const uint16_t *name, const uint8_t *entry)
{
    if (ld16(entry + LDIR_CLUSTER) != 0) return false;
    uint32_t order = entry[LDIR_ORDER] & 0x3F;
    if (order == 0) return false;
    uint32_t index = (order - 1) * LFN_UNITS_PER_ENTRY;
    uint32_t unit = 1;  // last unit compared; 0 once the terminator was met
    for (uint32_t k = 0; k < LFN_UNITS_PER_ENTRY; ++k) {
        uint32_t slot = ld16(entry + LFN_UNIT_OFFSETS[k]);
        if (unit == 0) {
            if (slot != 0xFFFF) return false;
            continue;
        }
        if (index >= NAME_BUFFER_UNITS) return false;
        unit = slot;
        // Equal units need no case folding; most units of a match are equal.
        uint32_t wanted = name[index++];
        if (slot != wanted && unicode_upper(slot) != unicode_upper(wanted)) return false;
    }
    // The last entry of a name must not leave part of ours unmatched.
    if ((entry[LDIR_ORDER] & LDIR_LAST_FLAG) && unit != 0 && name_unit(name, index) != 0) {
        return false;
    }
    return true;
}

namespace {

// One 13-unit fragment of a long name, upper-cased, with its order.
uint64_t fragment_hash(uint32_t order, const uint16_t *units, uint32_t count)
{
    uint64_t h = 14695981039346656037ull ^ order;
    for (uint32_t k = 0; k < count; ++k) {
        uint32_t u = unicode_upper(units[k]);
        h = (h ^ (u & 0xFF)) * 1099511628211ull;
        h = (h ^ (u >> 8)) * 1099511628211ull;
    }
    // Mixed so that a plain sum of fragments does not cancel.
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    return h ^ (h >> 33);
}

}  // namespace

uint64_t long_name_entry_hash(const uint8_t *entry)
{
    uint16_t units[LFN_UNITS_PER_ENTRY];
    uint32_t count = 0;
    while (count < LFN_UNITS_PER_ENTRY) {
        uint16_t unit = ld16(entry + LFN_UNIT_OFFSETS[count]);
        if (unit == 0) break;
        units[count++] = unit;
    }
    return fragment_hash(entry[LDIR_ORDER] & 0x3F, units, count);
}

uint64_t long_name_hash(const uint16_t *name)
{
    uint32_t length = long_name_length(name);
    uint64_t sum = 0;
    for (uint32_t start = 0, order = 1; start < length; start += LFN_UNITS_PER_ENTRY, ++order) {
        uint32_t count = length - start < LFN_UNITS_PER_ENTRY ? length - start : LFN_UNITS_PER_ENTRY;
        sum += fragment_hash(order, name + start, count);
    }
    return sum;
}

void long_name_store(const uint16_t *name, uint8_t *entry, uint8_t order, uint8_t checksum)
{
    entry[LDIR_CHECKSUM] = checksum;
    entry[LDIR_ATTR] = ATTR_LONG_NAME;
    entry[LDIR_TYPE] = 0;
    st16(entry + LDIR_CLUSTER, 0);

    uint32_t index = (order - 1u) * LFN_UNITS_PER_ENTRY;
    bool ended = false;
    for (uint32_t k = 0; k < LFN_UNITS_PER_ENTRY; ++k) {
        uint16_t unit = 0xFFFF;
        if (!ended) {
            unit = name_unit(name, index++);
            ended = unit == 0;
        }
        st16(entry + LFN_UNIT_OFFSETS[k], unit);
    }
    if (ended || name_unit(name, index) == 0) order |= LDIR_LAST_FLAG;
    entry[LDIR_ORDER] = order;
}

void entry_set_build(uint8_t *buffer, const uint16_t *name)
{
    for (uint32_t k = 0; k < XDIR_NAME_ENTRIES; ++k) buffer[k] = 0;
    buffer[XDIR_TYPE] = XTYPE_FILE;
    buffer[XDIR_STREAM_TYPE] = XTYPE_STREAM;

    uint32_t length = long_name_length(name);
    uint32_t index = 0;
    uint32_t offset = XDIR_NAME_ENTRIES;
    uint32_t entries = 0;
    do {
        buffer[offset] = XTYPE_NAME;
        buffer[offset + 1] = 0;
        for (uint32_t k = 0; k < XNAME_UNITS_PER_ENTRY; ++k) {
            uint16_t unit = index < length ? name[index++] : 0;
            st16(buffer + offset + 2 + 2 * k, unit);
        }
        offset += DIR_ENTRY_SIZE;
        ++entries;
    } while (index < length && offset < ENTRY_SET_BUFFER_BYTES);

    buffer[XDIR_NAME_LENGTH] = static_cast<uint8_t>(length);
    buffer[XDIR_SECONDARY_COUNT] = static_cast<uint8_t>(1 + entries);
    st16(buffer + XDIR_NAME_HASH, entry_set_name_hash(name));
}

uint16_t entry_set_checksum(const uint8_t *buffer)
{
    uint32_t bytes = (buffer[XDIR_SECONDARY_COUNT] + 1u) * DIR_ENTRY_SIZE;
    if (bytes > ENTRY_SET_BUFFER_BYTES) bytes = ENTRY_SET_BUFFER_BYTES;
    uint16_t sum = 0;
    for (uint32_t k = 0; k < bytes; ++k) {
        // The checksum field itself is not summed.
        if (k == XDIR_SET_CHECKSUM || k == XDIR_SET_CHECKSUM + 1) continue;
        sum = static_cast<uint16_t>(rotate_right16(sum) + buffer[k]);
    }
    return sum;
}

uint16_t entry_set_name_hash(const uint16_t *name)
{
    uint16_t sum = 0;
    for (uint32_t k = 0; k < NAME_BUFFER_UNITS && name[k] != 0; ++k) {
        uint32_t unit = unicode_upper(name[k]);
        sum = static_cast<uint16_t>(rotate_right16(sum) + (unit & 0xFF));
        sum = static_cast<uint16_t>(rotate_right16(sum) + (unit >> 8));
    }
    return sum;
}

uint32_t entry_read_cluster(const FatVolume *vol, const uint8_t *entry)
{
    uint32_t cluster = ld16(entry + DIR_CLUSTER_LOW);
    if (vol->ops->wide_entry_cluster) cluster |= static_cast<uint32_t>(ld16(entry + DIR_CLUSTER_HIGH)) << 16;
    return cluster;
}

void entry_write_cluster(const FatVolume *vol, uint8_t *entry, uint32_t cluster)
{
    st16(entry + DIR_CLUSTER_LOW, static_cast<uint16_t>(cluster));
    if (vol->ops->wide_entry_cluster) st16(entry + DIR_CLUSTER_HIGH, static_cast<uint16_t>(cluster >> 16));
}
