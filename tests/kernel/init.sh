#!/bin/busybox sh
# The guest's whole user space: reads every virtio drive (the first partition
# of one that has partitions, or the one its serial names) with the kernel's
# vfat or exfat driver and reports over the serial console, one "@@" marker
# per fact, for kernel_stage.py to parse. Each drive's serial is
# "<index>[m<MiB>][p<N>]<r|w>[x]": "w" drives are also written to after the
# read-only pass, "x" drives hold exFAT, "m" drives were built to keep that
# many MiB free, which the write pass writes first, in one file, and "p"
# drives are read at their partition N. Each drive's attributes are reported
# from the read-only pass, and a partition's start as the kernel found it.
/bin/busybox mkdir -p /proc /sys /dev /mnt /tmp
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
# Kernel messages go to the log buffer only, so they never cut into a line of
# ours on the console; each drive's share is printed with its report.
dmesg -n 1

while read -r module; do
  insmod "/lib/modules/$module" || echo "@@GUEST-ERROR insmod $module"
done < /lib/modules/order

want=$(sed -n 's/.*fatimage\.drives=\([0-9]*\).*/\1/p' /proc/cmdline)
tries=0
while [ "$(ls /sys/block | grep -c '^vd')" -lt "$want" ] && [ "$tries" -lt 200 ]; do
  sleep 0.1
  tries=$((tries + 1))
done
echo "@@DRIVES $(ls /sys/block | grep -c '^vd') of $want"

# "loud": busybox mounts silently by default, which hides the kernel's reason
# for refusing a volume.
fat_opts=loud,utf8,codepage=936,shortname=mixed
exfat_opts=loud,iocharset=utf8

kernel_messages() {
  dmesg -c | sed 's/^/@@KMSG /'
}

# Names, kinds, sizes and SHA-256 of everything below /mnt, and the cluster
# counts the kernel keeps for the volume.
manifest() {
  tag=$1
  echo "@@STATFS $tag $(stat -f -c '%S %b %f' /mnt)"
  (
    cd /mnt || exit 1
    find . -mindepth 1 -exec stat -c "@@ENTRY $tag %F|%s|%n" {} +
    find . -type f -exec sha256sum {} + | sed "s/^/@@SHA $tag /"
  ) 2>/tmp/stderr
  sed 's/^/@@STDERR /' /tmp/stderr
}

# The attributes of everything below /mnt. vfat: the attribute byte its
# ioctl reports (fatattr, a program of the stage's own). exfat has no such
# ioctl; what it shows of the attributes is a read-only file's mode without
# write bits, so there the mode is printed and only read-only is compared.
attributes() {
  tag=$1
  (
    cd /mnt || exit 1
    if [ "$fstype" = vfat ]; then
      /bin/fatattr "$tag" .
    else
      find . -mindepth 1 -exec stat -c "@@MODE $tag %a %n" {} +
    fi
  ) 2>/tmp/stderr
  sed 's/^/@@STDERR /' /tmp/stderr
}

# Adds a folder and a file next to the image's own entries, then fills every
# free cluster with one file: the kernel must find exactly as many free
# clusters as the FAT says, up to the last one.
write_pass() {
  dev=$1
  if ! mount -t "$fstype" -o rw,$opts "/dev/$dev" /mnt; then
    echo "@@MOUNT rw fail"
    return
  fi
  echo "@@MOUNT rw ok"
  # The room the image was built to keep: written whole before anything
  # else takes a cluster, then given back.
  reserve=$(echo "$serial" | sed -n 's/^[0-9]*m\([0-9]*\).*/\1/p')
  if [ -n "$reserve" ]; then
    dd if=/dev/zero of=/mnt/reserved.bin bs=1048576 count="$reserve" 2>/tmp/stderr
    written=$?
    sync
    echo "@@RESERVE $written $(stat -c %s /mnt/reserved.bin)"
    rm -f /mnt/reserved.bin && sync
    grep -v 'records\|copied' /tmp/stderr | sed 's/^/@@STDERR /'
  fi
  # A folder that already holds many entries makes the kernel append to a
  # directory we wrote, past its end marker and possibly into a new cluster.
  base=/mnt
  [ -d "/mnt/many names" ] && base="/mnt/many names"
  {
    mkdir "$base/Kernel Made Folder" &&
      echo "written by the kernel" > "$base/Kernel Made Folder/kernel note.txt" &&
      : > /mnt/kernel-filler.bin && sync
    echo "@@STATFS fill-start $(stat -f -c '%S %b %f' /mnt)"
    dd if=/dev/zero of=/mnt/kernel-filler.bin bs="$(stat -f -c %S /mnt)" 2>/dev/null
    sync
    echo "@@STATFS fill-end $(stat -f -c '%S %b %f' /mnt)"
    echo "@@FILLER $(stat -c %s /mnt/kernel-filler.bin)"
    rm /mnt/kernel-filler.bin
  } 2>/tmp/stderr
  sed 's/^/@@STDERR /' /tmp/stderr
  umount /mnt || echo "@@STDERR umount failed"
  if mount -t "$fstype" -o ro,$opts "/dev/$dev" /mnt; then
    manifest reread
    umount /mnt
  else
    echo "@@MOUNT reread fail"
  fi
}

for block in /sys/block/vd*; do
  echo "$(cat "$block/serial") ${block##*/}"
done | sort > /tmp/drives

while read -r serial dev; do
  # A disk image: the volume is its first partition, or the one named.
  part=$(echo "$serial" | sed -n 's/.*p\([0-9][0-9]*\).*/\1/p')
  disk=$dev
  if [ -n "$part" ]; then
    dev="${dev}${part}"
  elif [ -e "/sys/block/$dev/${dev}1" ]; then
    dev="${dev}1"
  fi
  echo "@@BEGIN $serial $dev"
  [ "$dev" != "$disk" ] && [ -e "/sys/block/$disk/$dev/start" ] && echo "@@START $(cat "/sys/block/$disk/$dev/start")"
  dmesg -c > /dev/null
  fstype=vfat
  opts=$fat_opts
  case $serial in
    *x) fstype=exfat opts=$exfat_opts ;;
  esac
  if mount -t "$fstype" -o ro,$opts "/dev/$dev" /mnt; then
    echo "@@MOUNT ro ok"
    manifest ro
    attributes ro
    umount /mnt
    case $serial in
      *w | *wx) write_pass "$dev" ;;
    esac
  else
    echo "@@MOUNT ro fail"
  fi
  kernel_messages
  echo "@@END $serial"
done < /tmp/drives

echo "@@DONE"
sync
poweroff -f
