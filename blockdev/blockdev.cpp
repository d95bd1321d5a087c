// Drive 0 of the disk layer: an output image file written sector by sector, or
// a zero-filled RAM buffer while no output file is open. One mutex guards the
// drive table and every transfer.
#include "blockdev.h"

#include <chrono>
#include <cstring>
#include <mutex>

#include "blockdev_os.h"
#include "blockdev_record.h"

namespace {

constexpr int DRIVE_COUNT_READY = 1;
constexpr int CLOSE_NO_HANDLE = 6;
constexpr auto TRANSFER_WAIT = std::chrono::milliseconds(3000);
constexpr auto REFRESH_WAIT = std::chrono::milliseconds(5000);

struct DriveRecord {
    uint8_t status;
    uint16_t sector_size;
    uint64_t sector_count;
    uint64_t image_bytes;  // the capacity blockdev_init was given
};

std::timed_mutex layer_lock;
int drive_count = 0;
DriveRecord drives[DRIVE_COUNT_READY] = {{0, 512, 0, 0}};
os_file output = OS_FILE_NONE;
uint8_t *transfer_buffer = nullptr;
uint8_t *ram = nullptr;
uint64_t ram_bytes = 0;
int last_os_error = 0;

// An image made in a temporary file is seen by no one until it is finished,
// so its writes need not reach the file one by one: small writes that follow
// on from one another (the files of a tree of small files, one after the
// other) are gathered and go out as one transfer, and every few MiB written
// in one run the system is asked to start putting them on the disk, so that
// the flush at the end waits for little. A device, or a file created in place, gets
// every write as it comes.
// Writes go out in pieces that end on multiples of this many bytes of the
// disk: file systems store and share an image written that way in whole
// extents, and take a write that ends elsewhere (the data region of a FAT
// volume starts wherever its FATs end) markedly slower, btrfs most of all.
constexpr uint64_t CUT_BYTES = BLOCKDEV_TRANSFER_BYTES;
// Only a run of writes without a gap is written behind, and only the pages
// it covers whole: a gap is where the engine keeps sectors (a directory's) to
// write at the end, and a page written out before them would only go out a
// second time with them.
constexpr uint64_t WRITE_BEHIND_BYTES = 4 * 1024 * 1024;
constexpr uint64_t WRITE_BEHIND_ALIGN = 65536;  // a whole number of pages anywhere
bool gathering = false;
uint8_t *gather_buffer = nullptr;  // BLOCKDEV_TRANSFER_BYTES
uint64_t gather_offset = 0;        // on the disk
uint32_t gather_bytes = 0;
// A gathered write that failed when it went out: the failure of every later
// transfer and of finishing the image, as the write it belongs to has
// already been reported done.
int gather_error = 0;
// The run of writes without a gap that the last write ended, and how far
// the system was asked to write it behind.
uint64_t run_end = 0;
uint64_t behind_from = 0;
// The output is an image file that this build made: what was never written
// reads as zeros. The highest byte written to it since it was made.
bool fresh_output = false;
uint64_t written_end = 0;
// The block size a clone of the output takes (0: none), and the last source
// whose clone the file system refused, which is not asked again.
uint32_t clone_block = 0;
intptr_t clone_refused = -1;
// A source's bytes on their way into the output (COPY_PIECE_BYTES).
constexpr uint64_t COPY_PIECE_BYTES = 1048576;
uint8_t *copy_buffer = nullptr;

// Outputs begun keep the record that blockdev_verify_output reads back
// against.
bool keep_record = false;
// Told the bytes sent to the output so far (blockdev_set_write_progress).
void (*write_progress)(void *context, uint64_t bytes) = nullptr;
void *write_progress_context = nullptr;
uint64_t bytes_sent = 0;

#ifdef BLOCKDEV_FAULT_INJECTION
uint32_t fail_at = 0;
uint32_t transfers = 0;
uint32_t inits = 0;
// The write transfer to spoil (blockdev_spoil_write), the writes counted
// towards it, how, and what it was found to change.
uint32_t spoil_at = 0;
uint32_t spoil_writes = 0;
uint8_t spoil_how = 0;
uint64_t spoiled_offset = UINT64_MAX;
void (*verify_hook)(void *context) = nullptr;
void *verify_hook_context = nullptr;

bool injected_failure()
{
    ++transfers;
    return fail_at != 0 && transfers == fail_at;
}
void note_init()
{
    ++inits;
}
#else
bool injected_failure()
{
    return false;
}

void note_init() {}
#endif

// The spoiling of a write transfer, around it (fault injection only).
void spoil_before(uint64_t at, uint64_t length);
void spoil_after(int result);

void refresh_drive0()
{
    drives[0].sector_count = drives[0].image_bytes / drives[0].sector_size;
    drives[0].status = 0;
}

void release_ram()
{
    os_pages_free(ram, static_cast<size_t>(ram_bytes));
    ram = nullptr;
    ram_bytes = 0;
}

// A free lock is taken at once; only a held one costs a timed wait (and the
// clock readings that come with it), which matters at one call per sector.
bool take_within(std::unique_lock<std::timed_mutex> &hold, std::chrono::milliseconds wait)
{
    return hold.owns_lock() || hold.try_lock_for(wait);
}

bool drive_usable(uint8_t drive)
{
    return drive < drive_count && !(drives[drive].status & DRIVE_NOT_INITIALISED);
}

// The RAM buffer is addressed only inside both its own size and the current
// image size, so a transfer that would cross its end is refused whole.
bool ram_range_ok(uint64_t offset, uint64_t length)
{
    uint64_t limit = ram_bytes < drives[0].image_bytes ? ram_bytes : drives[0].image_bytes;
    return ram != nullptr && offset < limit && length <= limit - offset;
}

int note_os_result(int code)
{
    if (code == 0)
        return BLOCKDEV_OK;
    last_os_error = code > 0 ? code : 0;
    return BLOCKDEV_ERROR;
}

// An injected fault on the output file looks like a failing disk; in RAM
// there is no system to report one.
int injected_result()
{
    return output != OS_FILE_NONE ? note_os_result(os_io_error()) : BLOCKDEV_ERROR;
}

// The partition's place on the disk; the RAM buffer holds the partition alone.
uint64_t disk_offset(uint64_t part_start, uint64_t offset)
{
    return offset + part_start * drives[0].sector_size;
}

void forget_gathered()
{
    gathering = false;
    gather_bytes = 0;
    gather_error = 0;
    run_end = 0;
    behind_from = 0;
}

void note_sent(uint64_t length)
{
    bytes_sent += length;
    if (write_progress)
        write_progress(write_progress_context, bytes_sent);
}

// Every write that reaches the output's file goes through here, and into
// the record first. 0 or the system's error code.
int send_output(const uint8_t *source, uint32_t length, uint64_t at)
{
    int error = record_replace(at, source, length);
    if (error == 0)
        error = os_file_write_at(output, source, length, at);
    if (error == 0)
        note_sent(length);
    return error;
}

// Writes to the output file; once a run of writes without a gap has covered
// a few MiB more, the system is asked to start writing them out. 0 or the
// system's error code.
int put_output(const uint8_t *source, uint32_t length, uint64_t at)
{
    const int error = send_output(source, length, at);
    if (error != 0 || !gathering)
        return error;
    if (at != run_end || run_end == 0)
        behind_from = (at + WRITE_BEHIND_ALIGN - 1) / WRITE_BEHIND_ALIGN * WRITE_BEHIND_ALIGN;
    run_end = at + length;
    const uint64_t whole = run_end / WRITE_BEHIND_ALIGN * WRITE_BEHIND_ALIGN;
    if (whole > behind_from && whole - behind_from >= WRITE_BEHIND_BYTES) {
        os_file_write_behind(output, behind_from, whole - behind_from);
        behind_from = whole;
    }
    return 0;
}

// Sends the gathered writes to the file. 0 or the system's error code, which
// stays the answer to every later transfer.
int send_gathered()
{
    if (gather_error != 0 || gather_bytes == 0)
        return gather_error;
    const uint32_t length = gather_bytes;
    gather_bytes = 0;
    gather_error = put_output(gather_buffer, length, gather_offset);
    return gather_error;
}

bool overlaps_gathered(uint64_t at, uint64_t length)
{
    return gather_bytes != 0 && at < gather_offset + gather_bytes && gather_offset < at + length;
}

// A write of the output file at the byte `at` of the disk. Into a gathering
// output, whole pieces between two cut boundaries go straight out and the
// rest is gathered until it reaches the next boundary or a write elsewhere
// comes (what was gathered goes first, and a read that meets it sends it).
// 0 or the system's error code.
int write_output(const uint8_t *source, uint32_t length, uint64_t at)
{
    if (at + length > written_end)
        written_end = at + length;
    if (!gathering)
        return send_output(source, length, at);
    if (gather_error != 0)
        return gather_error;
    if (gather_bytes != 0 && at != gather_offset + gather_bytes) {
        const int error = send_gathered();
        if (error != 0)
            return error;
    }
    while (length > 0) {
        if (gather_bytes == 0 && at % CUT_BYTES == 0 && length >= CUT_BYTES) {
            const uint32_t whole = static_cast<uint32_t>(length / CUT_BYTES * CUT_BYTES);
            const int error = put_output(source, whole, at);
            if (error != 0)
                return error;
            source += whole;
            at += whole;
            length -= whole;
            continue;
        }
        if (gather_bytes == 0)
            gather_offset = at;
        const uint64_t end = gather_offset + gather_bytes;
        const uint64_t boundary = end / CUT_BYTES * CUT_BYTES + CUT_BYTES;
        const uint32_t n = static_cast<uint32_t>(length < boundary - end ? length : boundary - end);
        std::memcpy(gather_buffer + gather_bytes, source, n);
        gather_bytes += n;
        source += n;
        at += n;
        length -= n;
        if (gather_offset + gather_bytes == boundary) {
            const int error = send_gathered();
            if (error != 0)
                return error;
        }
    }
    return 0;
}

int read_locked(uint64_t part_start, uint8_t *destination, uint64_t offset, uint64_t length)
{
    if (output != OS_FILE_NONE) {
        if (length > BLOCKDEV_TRANSFER_BYTES)
            return BLOCKDEV_BAD_PARAMETER;
        uint32_t bytes = static_cast<uint32_t>(length);
        // A read sees what was written before it, and after a write that
        // failed on its way out, the drive is failing.
        const uint64_t at = disk_offset(part_start, offset);
        if (gather_error != 0 || (overlaps_gathered(at, length) && send_gathered() != 0))
            return note_os_result(gather_error);
        int result = note_os_result(os_file_read_at(output, transfer_buffer, bytes, at));
        if (result == BLOCKDEV_OK)
            std::memcpy(destination, transfer_buffer, bytes);
        return result;
    }
    if (!ram_range_ok(offset, length))
        return BLOCKDEV_ERROR;
    std::memcpy(destination, ram + offset, static_cast<size_t>(length));
    return BLOCKDEV_OK;
}

int write_locked(uint64_t part_start, const uint8_t *source, uint64_t offset, uint64_t length)
{
    if (output != OS_FILE_NONE) {
        if (length > BLOCKDEV_TRANSFER_BYTES)
            return BLOCKDEV_BAD_PARAMETER;
        // The system takes the bytes straight from the caller: a write leaves
        // the source as it was, so staging it through the transfer buffer
        // would only add a copy of every byte of the image.
        return note_os_result(write_output(source, static_cast<uint32_t>(length), disk_offset(part_start, offset)));
    }
    if (!ram_range_ok(offset, length))
        return BLOCKDEV_ERROR;
    std::memcpy(ram + offset, source, static_cast<size_t>(length));
    return BLOCKDEV_OK;
}

// Reads `length` bytes of the source from `from` on and writes them at the
// disk's byte `at`, in pieces that end on cut boundaries; source -1 writes
// zeros. A BLOCKDEV_* result.
int copy_bytes(intptr_t source, uint64_t from, uint64_t at, uint64_t length)
{
    const uint64_t end = at + length;
    if (source < 0)
        std::memset(copy_buffer, 0, COPY_PIECE_BYTES);
    while (at < end) {
        uint64_t stop = (at + COPY_PIECE_BYTES) / CUT_BYTES * CUT_BYTES;
        if (stop > end)
            stop = end;
        const uint32_t n = static_cast<uint32_t>(stop - at);
        if (source >= 0 && os_file_read_at(source, copy_buffer, n, from) != 0)
            return BLOCKDEV_SOURCE_ERROR;
        const int result = note_os_result(write_output(copy_buffer, n, at));
        if (result != BLOCKDEV_OK)
            return result;
        from += n;
        at += n;
    }
    return BLOCKDEV_OK;
}

// Zeros at the disk's bytes [at, at + length): nothing to write where a
// fresh image file was never written, a hole where it was (or zeros
// written, where no hole can be made), every byte on anything else.
int zero_bytes(uint64_t at, uint64_t length)
{
    if (!fresh_output)
        return copy_bytes(-1, 0, at, length);
    const uint64_t end = at + length;
    if (at < written_end) {
        const uint64_t stop = end < written_end ? end : written_end;
        // A hole is what the record takes a fresh file's unwritten bytes
        // for; should the file system make none, the zeros written go
        // into the record as any bytes do.
        const int forgotten = record_replace(at, nullptr, stop - at);
        if (forgotten != 0)
            return note_os_result(forgotten);
        if (os_file_punch(output, at, stop - at) != 0) {
            const int result = copy_bytes(-1, 0, at, stop - at);
            if (result != BLOCKDEV_OK)
                return result;
        }
    }
    // The file reaches the end of the zeros, as it would have written them.
    return note_os_result(os_file_extend(output, end));
}

int copy_locked(uint64_t part_start, intptr_t source, uint64_t from, uint64_t offset, uint64_t length)
{
    if (output == OS_FILE_NONE) {
        if (!ram_range_ok(offset, length))
            return BLOCKDEV_ERROR;
        if (source < 0) {
            std::memset(ram + offset, 0, static_cast<size_t>(length));
            return BLOCKDEV_OK;
        }
        for (uint64_t done = 0; done < length;) {
            const uint32_t n = static_cast<uint32_t>(length - done < (1u << 30) ? length - done : (1u << 30));
            if (os_file_read_at(source, ram + offset + done, n, from + done) != 0)
                return BLOCKDEV_SOURCE_ERROR;
            done += n;
        }
        return BLOCKDEV_OK;
    }
    if (!copy_buffer) {
        copy_buffer = static_cast<uint8_t *>(os_pages_alloc(COPY_PIECE_BYTES));
        if (!copy_buffer)
            return BLOCKDEV_ERROR;
    }
    const uint64_t at = disk_offset(part_start, offset);
    if (gather_error != 0 || (overlaps_gathered(at, length) && send_gathered() != 0))
        return note_os_result(gather_error);
    if (source < 0)
        return zero_bytes(at, length);
    // Blocks shared with the source: the head before the first whole block
    // and the tail after the last are written.
    if (fresh_output && clone_block != 0 && source != clone_refused && (at - from) % clone_block == 0) {
        uint64_t head = (clone_block - at % clone_block) % clone_block;
        if (head > length)
            head = length;
        const uint64_t whole = (length - head) / clone_block * clone_block;
        if (whole != 0) {
            int result = copy_bytes(source, from, at, head);
            if (result != BLOCKDEV_OK)
                return result;
            // The record forgets what the shared blocks replace before
            // they do, and learns their bytes from the source.
            result = note_os_result(record_replace(at + head, nullptr, whole));
            if (result != BLOCKDEV_OK)
                return result;
            if (os_file_clone(output, source, from + head, whole, at + head) == 0) {
                if (at + head + whole > written_end)
                    written_end = at + head + whole;
                const int recorded = record_replace_from(at + head, source, from + head, whole);
                if (recorded < 0)
                    return BLOCKDEV_SOURCE_ERROR;
                if (recorded != 0)
                    return note_os_result(recorded);
                note_sent(whole);
                return copy_bytes(source, from + head + whole, at + head + whole, length - head - whole);
            }
            // Another file system, or one that shares no blocks: the bytes
            // are written, for this source's later runs too.
            clone_refused = source;
            return copy_bytes(source, from + head, at + head, length - head);
        }
    }
    return copy_bytes(source, from, at, length);
}

// Closes the output file if one is open; an image begun and not finished
// goes with it.
void close_output_locked()
{
    if (output != OS_FILE_NONE)
        os_file_close(output);
    output = OS_FILE_NONE;
    record_stop();
    forget_gathered();
    fresh_output = false;
    os_output_drop();
}

// An output file this build made reads as zeros where it was never
// written; a device holds what it held.
void note_fresh()
{
    OsFileKind kind = {};
    fresh_output = os_file_kind(output, &kind) == 0 && kind.kind == OS_KIND_FILE;
    if (keep_record)
        record_start(output, fresh_output);
    bytes_sent = 0;
    written_end = 0;
    clone_refused = -1;
    clone_block = fresh_output ? os_file_block_size(output) : 0;
    if (clone_block < 512 || (clone_block & (clone_block - 1)) != 0)
        clone_block = 0;
}

// Writes are gathered only into an image made in a temporary file (without
// memory for the buffer, they go out one by one).
void start_gathering()
{
    OsFileKind kind = {};
    forget_gathered();
    if (!gather_buffer)
        gather_buffer = static_cast<uint8_t *>(os_pages_alloc(BLOCKDEV_TRANSFER_BYTES));
    gathering = gather_buffer != nullptr && os_file_kind(output, &kind) == 0 && kind.kind == OS_KIND_FILE;
    note_fresh();
}

}  // namespace

int blockdev_init(uint64_t image_bytes, uint32_t sector_size)
{
    note_init();
    if (!transfer_buffer) {
        transfer_buffer = static_cast<uint8_t *>(os_pages_alloc(BLOCKDEV_TRANSFER_BYTES));
        if (!transfer_buffer)
            return 0;
    }

    std::unique_lock<std::timed_mutex> hold(layer_lock, REFRESH_WAIT);
    if (!hold.owns_lock())
        return 0;
    release_ram();
    drive_count = 0;
    last_os_error = 0;
    if (sector_size == 0)
        return 0;
    drives[0].image_bytes = image_bytes;
    drives[0].sector_size = static_cast<uint16_t>(sector_size);
    if (output == OS_FILE_NONE) {
        if (static_cast<uint64_t>(static_cast<size_t>(image_bytes)) != image_bytes)
            return 0;
        ram = static_cast<uint8_t *>(os_pages_alloc(static_cast<size_t>(image_bytes)));
        if (!ram)
            return 0;
        ram_bytes = image_bytes;
    }
    refresh_drive0();
    drive_count = DRIVE_COUNT_READY;
    return drive_count;
}

uint8_t blockdev_init_drive(uint8_t drive)
{
    std::unique_lock<std::timed_mutex> hold(layer_lock, REFRESH_WAIT);
    if (!hold.owns_lock() || drive >= drive_count)
        return DRIVE_NOT_INITIALISED;
    refresh_drive0();
    return drives[drive].status;
}

uint8_t blockdev_status(uint8_t drive)
{
    if (drive >= drive_count)
        return DRIVE_NOT_INITIALISED;
    return drives[drive].status;
}

int blockdev_read(uint8_t drive, void *buffer, uint64_t sector, uint32_t count)
{
    if (!drive_usable(drive))
        return BLOCKDEV_NOT_READY;
    return blockdev_read_part(0, buffer, sector, count);
}

int blockdev_write(uint8_t drive, const void *data, uint64_t sector, uint32_t count)
{
    if (!drive_usable(drive))
        return BLOCKDEV_NOT_READY;
    return blockdev_write_part(0, data, sector, count);
}

int blockdev_read_part(uint64_t part_start, void *buffer, uint64_t sector, uint32_t count)
{
    if (!drive_usable(0))
        return BLOCKDEV_NOT_READY;
    std::unique_lock<std::timed_mutex> hold(layer_lock, std::try_to_lock);
    if (!take_within(hold, TRANSFER_WAIT))
        return BLOCKDEV_NOT_READY;
    if (injected_failure())
        return injected_result();
    uint64_t size = drives[0].sector_size;
    return read_locked(part_start, static_cast<uint8_t *>(buffer), size * sector, size * count);
}

int blockdev_write_part(uint64_t part_start, const void *data, uint64_t sector, uint32_t count)
{
    if (!drive_usable(0))
        return BLOCKDEV_NOT_READY;
    std::unique_lock<std::timed_mutex> hold(layer_lock, std::try_to_lock);
    if (!take_within(hold, TRANSFER_WAIT))
        return BLOCKDEV_NOT_READY;
    if (drives[0].status & DRIVE_WRITE_PROTECTED)
        return BLOCKDEV_WRITE_PROTECTED;
    if (injected_failure())
        return injected_result();
    uint64_t size = drives[0].sector_size;
    spoil_before(disk_offset(part_start, size * sector), size * count);
    const int result = write_locked(part_start, static_cast<const uint8_t *>(data), size * sector, size * count);
    spoil_after(result);
    return result;
}

int blockdev_copy_part(uint64_t part_start, intptr_t source, uint64_t from, uint64_t sector, uint64_t count)
{
    if (!drive_usable(0))
        return BLOCKDEV_NOT_READY;
    std::unique_lock<std::timed_mutex> hold(layer_lock, std::try_to_lock);
    if (!take_within(hold, TRANSFER_WAIT))
        return BLOCKDEV_NOT_READY;
    if (drives[0].status & DRIVE_WRITE_PROTECTED)
        return BLOCKDEV_WRITE_PROTECTED;
    if (injected_failure())
        return injected_result();
    const uint64_t size = drives[0].sector_size;
    spoil_before(disk_offset(part_start, size * sector), size * count);
    const int result = copy_locked(part_start, source, from, size * sector, size * count);
    spoil_after(result);
    return result;
}

int blockdev_ioctl(uint8_t drive, uint8_t command, void *data)
{
    if (!drive_usable(drive))
        return BLOCKDEV_NOT_READY;
    if (!data && command != BLOCKDEV_SYNC)
        return BLOCKDEV_BAD_PARAMETER;
    switch (command) {
    case BLOCKDEV_SYNC:
        return BLOCKDEV_OK;
    case BLOCKDEV_GET_SECTOR_COUNT:
        std::memcpy(data, &drives[drive].sector_count, sizeof(uint64_t));
        return BLOCKDEV_OK;
    case BLOCKDEV_GET_SECTOR_SIZE:
        std::memcpy(data, &drives[drive].sector_size, sizeof(uint16_t));
        return BLOCKDEV_OK;
    case BLOCKDEV_GET_IMAGE_BYTES:
        std::memcpy(data, &drives[drive].image_bytes, sizeof(uint64_t));
        return BLOCKDEV_OK;
    case BLOCKDEV_GET_BLOCK_SIZE: {
        const uint32_t one_sector = 1;
        std::memcpy(data, &one_sector, sizeof(uint32_t));
        return BLOCKDEV_OK;
    }
    default:
        return BLOCKDEV_BAD_PARAMETER;
    }
}

int blockdev_create_output(const char *path)
{
    std::lock_guard<std::timed_mutex> hold(layer_lock);
    close_output_locked();
    const int error = os_file_create(path, &output);
    if (error == 0)
        note_fresh();
    return error;
}

int blockdev_begin_output(const char *path)
{
    std::lock_guard<std::timed_mutex> hold(layer_lock);
    close_output_locked();
    const int error = os_output_begin(path, &output);
    if (error == 0)
        start_gathering();
    return error;
}

int blockdev_finish_output(void)
{
    std::lock_guard<std::timed_mutex> hold(layer_lock);
    if (output == OS_FILE_NONE)
        return CLOSE_NO_HANDLE;
    const int gathered = send_gathered();
    forget_gathered();
    if (gathered != 0) {
        close_output_locked();
        return gathered;
    }
    const int error = os_output_finish(output);
    output = OS_FILE_NONE;
    record_stop();
    return error;
}

int blockdev_flush_output(void)
{
    std::lock_guard<std::timed_mutex> hold(layer_lock);
    if (output == OS_FILE_NONE)
        return CLOSE_NO_HANDLE;
    const int error = send_gathered();
    return error != 0 ? error : os_file_sync(output);
}

int blockdev_close_output(void)
{
    std::lock_guard<std::timed_mutex> hold(layer_lock);
    if (output == OS_FILE_NONE)
        return CLOSE_NO_HANDLE;
    close_output_locked();
    return 0;
}

int blockdev_extend_output(uint64_t bytes)
{
    std::lock_guard<std::timed_mutex> hold(layer_lock);
    return output == OS_FILE_NONE ? 0 : os_file_extend(output, bytes);
}

int blockdev_write_disk(const void *data, uint64_t sector, uint32_t count)
{
    std::lock_guard<std::timed_mutex> hold(layer_lock);
    const uint64_t length = static_cast<uint64_t>(count) * drives[0].sector_size;
    if (length > BLOCKDEV_TRANSFER_BYTES)
        return BLOCKDEV_BAD_PARAMETER;
    if (output == OS_FILE_NONE)
        return BLOCKDEV_OK;
    spoil_before(sector * drives[0].sector_size, length);
    const int result = note_os_result(write_output(static_cast<const uint8_t *>(data), static_cast<uint32_t>(length),
                                                   sector * drives[0].sector_size));
    spoil_after(result);
    return result;
}

void blockdev_keep_record(bool on)
{
    std::lock_guard<std::timed_mutex> hold(layer_lock);
    keep_record = on;
}

void blockdev_set_write_progress(void (*progress)(void *context, uint64_t bytes), void *context)
{
    std::lock_guard<std::timed_mutex> hold(layer_lock);
    write_progress = progress;
    write_progress_context = context;
}

int blockdev_verify_output(BlockdevMismatch *mismatch, void (*progress)(void *context, uint64_t done, uint64_t total),
                           void *context)
{
    std::lock_guard<std::timed_mutex> hold(layer_lock);
    *mismatch = {0, 0, false};
    if (output == OS_FILE_NONE)
        return CLOSE_NO_HANDLE;
    if (!record_active())
        return BLOCKDEV_RECORD_LOST;
    int error = send_gathered();
    if (error == 0)
        error = os_file_sync(output);
    if (error != 0)
        return error;
#ifdef BLOCKDEV_FAULT_INJECTION
    if (verify_hook)
        verify_hook(verify_hook_context);
#endif
    os_file_drop_cache(output);
    RecordMismatch first = {};
    const int result = record_check(&first, progress, context);
    if (result == RECORD_DIFFERS) {
        *mismatch = {first.offset, first.length, first.exact};
        return BLOCKDEV_OUTPUT_DIFFERS;
    }
    return result == RECORD_LOST ? BLOCKDEV_RECORD_LOST : result;
}

int blockdev_output_device(bool *device, uint64_t *bytes)
{
    std::lock_guard<std::timed_mutex> hold(layer_lock);
    *device = false;
    *bytes = 0;
    if (output == OS_FILE_NONE)
        return 0;
    OsFileKind kind = {};
    const int error = os_file_kind(output, &kind);
    *device = kind.kind != OS_KIND_FILE;
    *bytes = kind.bytes;
    return error;
}

int blockdev_output_kind(uint8_t *kind, uint64_t *bytes, uint32_t *logical_block)
{
    std::lock_guard<std::timed_mutex> hold(layer_lock);
    OsFileKind found = {OS_KIND_FILE, 0, 0};
    const int error = output == OS_FILE_NONE ? 0 : os_file_kind(output, &found);
    *kind = found.kind;
    *bytes = found.bytes;
    *logical_block = found.logical_block;
    return error;
}

bool blockdev_output_temp_failed(void)
{
    return os_output_temp_failed();
}

int blockdev_last_os_error(void)
{
    return last_os_error;
}

#ifdef BLOCKDEV_FAULT_INJECTION
void blockdev_fail_transfer(uint32_t n)
{
    fail_at = n;
    transfers = 0;
    inits = 0;
}

uint32_t blockdev_transfer_count(void)
{
    return transfers;
}

uint32_t blockdev_init_count(void)
{
    return inits;
}

void blockdev_spoil_write(uint32_t n, uint8_t how)
{
    std::lock_guard<std::timed_mutex> hold(layer_lock);
    spoil_at = n;
    spoil_how = how;
    spoil_writes = 0;
    spoiled_offset = UINT64_MAX;
}

uint64_t blockdev_spoiled_offset(void)
{
    return spoiled_offset;
}

uint32_t blockdev_write_count(void)
{
    return spoil_writes;
}

void blockdev_before_verify(void (*hook)(void *context), void *context)
{
    std::lock_guard<std::timed_mutex> hold(layer_lock);
    verify_hook = hook;
    verify_hook_context = context;
}

namespace {

// What the spoiled write replaced (LOSE), then what it wrote.
uint8_t *spoil_buffer = nullptr;  // 2 * BLOCKDEV_TRANSFER_BYTES
bool spoiling = false;
uint64_t spoil_offset = 0;
uint32_t spoil_bytes = 0;

void spoil_before(uint64_t at, uint64_t length)
{
    spoiling = false;
    ++spoil_writes;
    if (spoil_at == 0 || output == OS_FILE_NONE || spoil_writes != spoil_at)
        return;
    if (!spoil_buffer)
        spoil_buffer = static_cast<uint8_t *>(os_pages_alloc(2 * BLOCKDEV_TRANSFER_BYTES));
    if (!spoil_buffer || send_gathered() != 0)
        return;
    spoiling = true;
    spoil_offset = at;
    spoil_bytes = static_cast<uint32_t>(length < BLOCKDEV_TRANSFER_BYTES ? length : BLOCKDEV_TRANSFER_BYTES);
    // Bytes past the end of a file read as the zeros it would be extended
    // with.
    std::memset(spoil_buffer, 0, spoil_bytes);
    static_cast<void>(os_file_read_at(output, spoil_buffer, spoil_bytes, at));
}

void spoil_after(int result)
{
    if (!spoiling)
        return;
    spoiling = false;
    if (result != BLOCKDEV_OK || send_gathered() != 0)
        return;
    uint8_t *written = spoil_buffer + BLOCKDEV_TRANSFER_BYTES;
    if (os_file_read_at(output, written, spoil_bytes, spoil_offset) != 0)
        return;
    if (spoil_how == BLOCKDEV_SPOIL_FLIP) {
        written[0] = static_cast<uint8_t>(~written[0]);
        if (os_file_write_at(output, written, 1, spoil_offset) == 0)
            spoiled_offset = spoil_offset;
        return;
    }
    for (uint32_t i = 0; i < spoil_bytes; ++i) {
        if (written[i] != spoil_buffer[i]) {
            if (os_file_write_at(output, spoil_buffer, spoil_bytes, spoil_offset) == 0)
                spoiled_offset = spoil_offset + i;
            return;
        }
    }
}

}  // namespace
#else
namespace {

void spoil_before(uint64_t, uint64_t) {}
void spoil_after(int) {}

}  // namespace

#endif
