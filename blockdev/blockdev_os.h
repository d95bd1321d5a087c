// The few operating-system services the disk layer needs: one file opened for
// reading and writing with positioned transfers, and zero-filled page memory.
// POSIX and Windows each implement this interface in their own source file.
#ifndef BLOCKDEV_OS_H
#define BLOCKDEV_OS_H

#include <cstddef>
#include <cstdint>

// A file handle as an integer; OS_FILE_NONE is never a valid handle.
typedef intptr_t os_file;
constexpr os_file OS_FILE_NONE = -1;

// Creates or truncates the file for reading and writing; 0 or the system's
// error code. The path is UTF-8; POSIX takes its bytes unchanged, Windows
// converts it to UTF-16.
int os_file_create(const char *path, os_file *file);
// Transfers count bytes at the absolute byte offset. Returns 0 when all bytes
// were moved, else the system's error code (0 replaced by -1 for a short
// transfer that the system did not report as an error, such as end of file).
int os_file_read_at(os_file file, void *buffer, uint32_t count, uint64_t offset);
int os_file_write_at(os_file file, const void *data, uint32_t count, uint64_t offset);
void os_file_close(os_file file);
// Asks the system to start writing the file's changed bytes in the range to
// the disk without waiting for them, so that a later flush finds less to do.
// Only a hint: nothing is reported, and where the system has no such call it
// does nothing.
void os_file_write_behind(os_file file, uint64_t offset, uint64_t length);
// Makes a shorter regular file `bytes` long without writing the bytes added;
// longer files and anything that is not a regular file stay as they are. 0
// or the system's error code.
int os_file_extend(os_file file, uint64_t bytes);

// Makes the bytes [to, to + length) of the file the same blocks as the bytes
// [from, from + length) of `source`, shared by both files until one of them
// is written there (a clone): later writes to either leave the other as it
// was. Only file systems that share blocks between files can (XFS, btrfs),
// and only with both offsets on block boundaries and a length of whole
// blocks. 0, or the system's error code with the file as before.
int os_file_clone(os_file file, os_file source, uint64_t from, uint64_t length, uint64_t to);
// Makes the range of a regular file read as zeros without storing them (a
// hole). 0, or the system's error code where the system or the file system
// cannot.
int os_file_punch(os_file file, uint64_t offset, uint64_t length);
// The file system's block size of the file (the unit clones take), or 0 when
// not known.
uint32_t os_file_block_size(os_file file);

// The length of a regular file in bytes (0 for anything else, or when it
// cannot be examined).
uint64_t os_file_size(os_file file);
// Waits until what was written to the file is on the disk. 0 or the
// system's error code; a file that cannot be flushed (some devices) counts
// as flushed.
int os_file_sync(os_file file);
// Makes later reads of the flushed file come from the disk, not from copies
// the system keeps in memory, so that reading it back checks what the disk
// holds. Only a request: where the system has none, reads may still be
// served from memory.
void os_file_drop_cache(os_file file);
// The first range of stored bytes of a regular file at or after `from`:
// [*data, *hole). A range the file system keeps unstored (a hole) reads as
// zeros. *data is UINT64_MAX when nothing is stored after `from`; where the
// system cannot tell, everything from `from` on counts as stored.
void os_file_next_data(os_file file, uint64_t from, uint64_t *data, uint64_t *hole);

// What an open file is: a regular file, a disk (a block device: a card, a
// stick, a loop device) with its size and logical block size, or something
// that cannot be read back where it was written (a pipe, a socket, a
// character device such as /dev/null). 0, or the system's error code when
// the file cannot be examined.
enum : uint8_t {
    OS_KIND_FILE = 0,
    OS_KIND_DISK = 1,
    OS_KIND_STREAM = 2,
};
struct OsFileKind {
    uint8_t kind;            // OS_KIND_*
    uint64_t bytes;          // a disk's size
    uint32_t logical_block;  // a disk's logical block (sector) size in bytes
};
int os_file_kind(os_file file, OsFileKind *kind);

// The output image of a build is made in a new temporary file beside the file
// it replaces (symbolic links followed to that file), so that whatever was at
// the path stays as it was until the image is whole. Where the system makes
// files without a name (Linux), the image has none until it is finished, and
// a build killed outright leaves nothing behind; elsewhere it is a hidden
// named file. Beginning an output removes the hidden files that processes
// which no longer run left for that path. A path that exists and is not a
// regular file (a disk; a pipe, which os_file_kind then tells) is opened
// and written directly.
// Until the image is finished or dropped, an interrupting signal removes the
// temporary file and ends the process with 128 + the signal number.
// 0 or the system's error code.
int os_output_begin(const char *path, os_file *file);
// Whether the last os_output_begin failed at making the temporary file (as
// opposed to finding where it goes): the folder that would hold it is then
// what refused, not the output file.
bool os_output_temp_failed(void);
// Flushes the image to the disk, closes it and puts it in place of the file
// it replaces. 0 or the system's error code; on failure the temporary file is
// removed and the path keeps what it had.
int os_output_finish(os_file file);
// Removes the temporary file of an image that was begun and not finished;
// call after its file was closed. Nothing to do otherwise.
void os_output_drop(void);
// The system's error code for a transfer the device could not carry out.
int os_io_error(void);

// Zero-filled memory taken straight from the system, or nullptr.
void *os_pages_alloc(size_t bytes);
void os_pages_free(void *pages, size_t bytes);

#endif
