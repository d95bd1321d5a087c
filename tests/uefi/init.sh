#!/bin/busybox sh
# The whole user space of the boot check: prints the token the loader entry
# put on the kernel command line, then powers the machine off.
/bin/busybox mkdir -p /proc
/bin/busybox mount -t proc proc /proc
token=$(/bin/busybox sed -n 's/.*fatimage\.token=\([^ ]*\).*/\1/p' /proc/cmdline)
echo "@@BOOTED $token"
/bin/busybox sync
/bin/busybox poweroff -f
