#!/bin/busybox sh
# init of the root file system the kernel found by PARTUUID= (there is no
# initramfs on that disk): prints the run's token, which only this file
# system holds, and the device the kernel mounted as root, then powers the
# machine off.
/bin/busybox mkdir -p /proc
/bin/busybox mount -t proc proc /proc
root=$(/bin/busybox awk '$2 == "/" && $1 != "rootfs" { print $1 " " $3 }' /proc/mounts)
echo "@@BOOTED $(/bin/busybox cat /fatimage-root-token) (root $root)"
/bin/busybox poweroff -f
