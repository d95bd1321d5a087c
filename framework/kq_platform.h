// The few operating-system calls the framework needs, behind plain functions.
#ifndef KQ_PLATFORM_H
#define KQ_PLATFORM_H

#include <cstdint>

// Attaches the process to its parent's console and, when that succeeds,
// reopens any standard stream that has no file behind it. Does nothing where
// processes always inherit their standard streams.
void kq_attach_parent_console();

// System id of the calling thread, as the operating system shows it.
int32_t kq_current_thread_id();

#endif
