// The few operating-system calls the framework needs, behind plain functions.
#ifndef KQ_PLATFORM_H
#define KQ_PLATFORM_H

#include <cstdint>

// Attaches the process to its parent's console and, when that succeeds,
// reopens any standard stream that has no file behind it. Does nothing where
// processes always inherit their standard streams.
void kq_attach_parent_console();

// Makes the C library load the local time zone once per process. Without TZ
// in the environment glibc checks the zone file again at every local-time
// conversion (several file-status calls for each file time of a directory
// listing); naming the same file explicitly gives the same zone with one
// load. A TZ the user set is left alone. Call before any thread starts.
void kq_keep_time_zone_loaded();

// System id of the calling thread, as the operating system shows it.
int32_t kq_current_thread_id();

// Whether the standard output is a terminal (a console), where a line can
// be redrawn in place.
bool kq_output_is_terminal();

// Whether both paths (UTF-8) name one existing file: the same file on the
// same device, so that hard links and symbolic links to it count as it.
bool kq_same_file(const char *pathA, const char *pathB);

#endif
