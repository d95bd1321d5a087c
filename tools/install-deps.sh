#!/usr/bin/env bash
# Installs what building, running and testing fatimage needs on Debian 12.
# Does nothing when everything is already there.
# Usage: bash tools/install-deps.sh [--bench | --kernel | --uefi | --readers]
# (benchmark tools, qemu and a C compiler for the kernel stage, qemu and
# genimage for the UEFI stage, or the readers and qemu for the readers stage)
set -euo pipefail
packages=(cmake g++ make qtbase5-dev qttools5-dev-tools libarchive-dev libgtest-dev googletest
          dosfstools mtools exfatprogs faketime python3 clang libclang-rt-14-dev tzdata
          bash-completion dpkg-dev lintian man-db groff-base fdisk gdisk libarchive-tools zstd cpio
          xfsprogs btrfs-progs bmap-tools e2fsprogs)
case "${1:-}" in
  --bench) packages+=(hyperfine gnuplot-nox time genimage) ;;
  --kernel) packages+=(qemu-system-x86 gcc libc6-dev linux-libc-dev) ;;
  --uefi) packages+=(qemu-system-x86 genimage) ;;
  --readers) packages+=(qemu-system-x86 qemu-system-arm grub-common sleuthkit p7zip-full syslinux
                        syslinux-common) ;;
esac
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -qq
  $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
