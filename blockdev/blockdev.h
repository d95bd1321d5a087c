// Disk I/O layer: numbered drives of 512- to 4096-byte sectors, with 64-bit
// sector numbers. Drive 0 is the image being built, either an output file
// (every sector goes to the file at sector * sector size) or, while no output
// file is open, a zero-filled RAM buffer.
#ifndef BLOCKDEV_H
#define BLOCKDEV_H

#include <cstdint>

// Largest single output-file transfer (512 sectors of 512 bytes).
constexpr uint32_t BLOCKDEV_TRANSFER_BYTES = 262144;

// Result codes of read, write and ioctl.
enum : int {
    BLOCKDEV_OK = 0,
    BLOCKDEV_ERROR = 1,
    BLOCKDEV_WRITE_PROTECTED = 2,
    BLOCKDEV_NOT_READY = 3,
    BLOCKDEV_BAD_PARAMETER = 4,
    // blockdev_copy_part: the source could not be read (the output is fine).
    BLOCKDEV_SOURCE_ERROR = 5,
};

// Control commands.
enum : uint8_t {
    BLOCKDEV_SYNC = 0,
    BLOCKDEV_GET_SECTOR_COUNT = 1,   // uint64_t out
    BLOCKDEV_GET_SECTOR_SIZE = 2,    // uint16_t out
    BLOCKDEV_GET_BLOCK_SIZE = 3,     // uint32_t out
    BLOCKDEV_GET_IMAGE_BYTES = 4,    // uint64_t out: the capacity given to blockdev_init
};

// Drive status flags.
enum : uint8_t {
    DRIVE_NOT_INITIALISED = 0x01,
    DRIVE_WRITE_PROTECTED = 0x04,
};

// Starts drive 0 afresh with a capacity of image_bytes in sectors of
// sector_size bytes (512, 1024, 2048 or 4096): image_bytes / sector_size
// sectors, and while no output file is open a zero-filled RAM buffer of
// image_bytes. Returns the number of drives (1), or 0 when the layer could
// not be set up.
int blockdev_init(uint64_t image_bytes, uint32_t sector_size);
uint8_t blockdev_init_drive(uint8_t drive);
uint8_t blockdev_status(uint8_t drive);
int blockdev_read(uint8_t drive, void *buffer, uint64_t sector, uint32_t count);
int blockdev_write(uint8_t drive, const void *data, uint64_t sector, uint32_t count);
int blockdev_ioctl(uint8_t drive, uint8_t command, void *data);
// Transfers of the partition of the output disk that starts at the disk's
// sector part_start, in drive 0's sectors: partition sector n is disk sector
// part_start + n. In RAM mode the RAM buffer is the partition alone. Checked,
// locked and counted like blockdev_read and blockdev_write on drive 0, which
// are these with part_start 0.
int blockdev_read_part(uint64_t part_start, void *buffer, uint64_t sector, uint32_t count);
int blockdev_write_part(uint64_t part_start, const void *data, uint64_t sector, uint32_t count);

// Fills count sectors of the partition from `sector` on with the bytes of
// the open file `source` (an os_file of the caller's, read and never moved)
// from byte `from` on, or with zeros for source -1, each in the cheapest way
// that gives the same bytes: on an output image file on a file system that
// shares blocks between files, the source's blocks are shared (cloned)
// wherever the source's and the image's offsets meet block boundaries alike,
// so that the image costs no room and no copy and later writes to the
// source leave it as it was; zeros are left unwritten where the image file
// was never written (they read as zeros) and made a hole where it was; the
// rest is read and written, in writes that end on 256 KiB boundaries of the
// disk. A device gets every byte written. Counted as one transfer. A
// BLOCKDEV_* result; BLOCKDEV_SOURCE_ERROR when the source could not be
// read in full.
int blockdev_copy_part(uint64_t part_start, intptr_t source, uint64_t from, uint64_t sector, uint64_t count);

// Creates (or truncates) the output image in place; 0 or the system's error
// code.
int blockdev_create_output(const char *path);
// Starts the output image of a build without touching what the path holds:
// the image is written into a new temporary file beside it (one without a
// name where the system has such files, so that even a killed build leaves
// none) and only put in its place by blockdev_finish_output. Temporary files
// for the path that ended processes left behind are removed. A path that
// exists and is not a regular file (a disk) is written directly.
// As nothing sees the temporary file before it is finished, small writes that
// follow on from one another are gathered into one transfer (a read sees
// them), and the system is asked to start writing the image out while the
// build goes on. A gathered write that fails when it goes out fails the next
// transfer and the finish with the system's error code.
// 0 or the system's error code.
int blockdev_begin_output(const char *path);
// The build succeeded: flushes the image to the disk, closes it and puts it
// at the path given to blockdev_begin_output. 0, the system's error code
// (the path then keeps what it had), or 6 when no output is open.
int blockdev_finish_output(void);
// Sends what is gathered to the output and waits until the system has put
// everything written on the disk, without finishing the output. 0, the
// system's error code, or 6 when no output is open.
int blockdev_flush_output(void);
// Closes the output image; 0, or 6 when none is open. An image begun and not
// finished is removed: the path keeps what it had.
int blockdev_close_output(void);
// Makes a shorter output image file `bytes` long without writing the bytes
// added (they read as zeros, and file systems that can keep them unstored).
// A longer file is left as it is, and so is an output that is not a regular
// file (a device). 0 or the system's error code; 0 also without an output
// file, as the RAM drive has its whole size anyway.
int blockdev_extend_output(uint64_t bytes);

// Writes count sectors (of drive 0's size) of the output disk from its sector
// `sector` on, outside the partition (the partition table around it). Takes
// transfers up to
// BLOCKDEV_TRANSFER_BYTES like blockdev_write. In RAM mode there is no disk
// around the drive, and nothing is written. A BLOCKDEV_* result.
int blockdev_write_disk(const void *data, uint64_t sector, uint32_t count);
// *device: whether the output is not a regular file (a disk, a card, or a
// pipe or character device; false also without an output); *bytes: a disk's
// size. 0, or the system's error code when the output cannot be examined.
int blockdev_output_device(bool *device, uint64_t *bytes);
// What the output is (OS_KIND_* of blockdev_os.h: a regular file, a disk
// with its size and logical block size, or a stream that cannot be read
// back); a regular file without an output. 0 or the system's error code.
enum : uint8_t {
    BLOCKDEV_OUTPUT_FILE = 0,
    BLOCKDEV_OUTPUT_DISK = 1,
    BLOCKDEV_OUTPUT_STREAM = 2,
};
int blockdev_output_kind(uint8_t *kind, uint64_t *bytes, uint32_t *logical_block);
// Whether the last blockdev_begin_output failed at making the temporary
// file beside the output path (the folder refused it).
bool blockdev_output_temp_failed(void);

// The system's error code of the last failed output-file transfer, 0 when none
// failed since blockdev_init (or the failure was a short transfer without one).
int blockdev_last_os_error(void);

// Whether the outputs begun from now on (blockdev_begin_output,
// blockdev_create_output) keep a record of what is written to them, for
// blockdev_verify_output: no copy of the bytes, a 64-bit sum of hashes for
// each 256 KiB of the disk and which of its 512-byte units were written
// (under 80 bytes for each 256 KiB written). A write over bytes written
// before reads back the rest of their 256 KiB and checks it.
void blockdev_keep_record(bool on);
// Where blockdev_verify_output found the output not to hold what was written
// to it: the first bad byte is at `offset` when `exact` is set (a byte that
// should read as zero, nothing having been written there, and does not),
// and among the `length` bytes from `offset` on otherwise (bytes written
// there that do not read back as written).
struct BlockdevMismatch {
    uint64_t offset;
    uint64_t length;
    bool exact;
};
// blockdev_verify_output's answers besides 0 and the system's error codes.
enum : int {
    BLOCKDEV_OUTPUT_DIFFERS = -1,
    BLOCKDEV_RECORD_LOST = -2,  // no record (none kept, or no memory for it)
};
// Flushes the output to the disk, has the system drop what it keeps of it
// in memory, and reads back every byte written to it since it was begun,
// comparing them with the record (and, in an image file the build made,
// every byte not written with zero). 0 when the output holds what was
// written, BLOCKDEV_OUTPUT_DIFFERS with *mismatch the first difference,
// BLOCKDEV_RECORD_LOST, 6 without an output, or the system's error code of
// a flush or read that failed. progress (when given) hears the bytes
// compared so far and all to compare, after each 256 KiB. The output stays
// open: blockdev_finish_output or blockdev_close_output follows.
int blockdev_verify_output(BlockdevMismatch *mismatch, void (*progress)(void *context, uint64_t done, uint64_t total),
                           void *context);
// progress (nullptr: none) hears the bytes sent to the output's file since it
// was begun, after every write that reaches it (under the layer's lock: it
// may not call the layer).
void blockdev_set_write_progress(void (*progress)(void *context, uint64_t bytes), void *context);

#ifdef BLOCKDEV_FAULT_INJECTION
// Makes the n-th read or write transfer from now (1-based) fail with
// BLOCKDEV_ERROR without touching the drive; 0 switches this off. On the
// output file the failure is the one a failing disk gives: the system's I/O
// error becomes blockdev_last_os_error().
void blockdev_fail_transfer(uint32_t n);
// Read and write transfers attempted since the last blockdev_fail_transfer.
uint32_t blockdev_transfer_count(void);
// blockdev_init calls since then: a build starts the drive afresh for each
// attempt at the volume.
uint32_t blockdev_init_count(void);
// Makes the output lose what the n-th write transfer from now (1-based:
// blockdev_write, blockdev_write_part, blockdev_copy_part and
// blockdev_write_disk alike) wrote once it has succeeded, past the record,
// the way a card that reports a write done and keeps something else does:
// FLIP inverts the first byte written, LOSE puts back what the output held
// before in the first BLOCKDEV_TRANSFER_BYTES written. n 0 switches it off.
enum : uint8_t {
    BLOCKDEV_SPOIL_FLIP = 1,
    BLOCKDEV_SPOIL_LOSE = 2,
};
void blockdev_spoil_write(uint32_t n, uint8_t how);
// The output's byte that the spoiled write changed first (for LOSE the first
// whose content before the write differs from what it wrote); UINT64_MAX
// while none did.
uint64_t blockdev_spoiled_offset(void);
// Write transfers (as blockdev_spoil_write counts them) since the last
// blockdev_spoil_write.
uint32_t blockdev_write_count(void);
// Runs hook(context) in blockdev_verify_output once the output is flushed
// and before it is read back (nullptr: nothing): a test changes the disk
// there as a failing card would.
void blockdev_before_verify(void (*hook)(void *context), void *context);
#endif

#endif
