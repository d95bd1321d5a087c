#!/usr/bin/env bash
# Boots disk images fatimage made (--partition-table gpt|mbr --esp) under UEFI
# firmware (OVMF) in qemu (tests/uefi/uefi_stage.py): each must print the
# run's token from its initramfs, and a copy with a damaged GPT must not boot;
# a disk of an ESP and a root partition (--partition options, the root an ext4
# image made here) must boot the kernel into its root found by PARTUUID.
# Installs qemu and genimage (the side-by-side peer) when missing; the
# firmware, boot loader, kernel and busybox are Debian packages unpacked into
# build/uefi-cache, never installed.
# Exits with 1 when any disk fails.
# Usage: bash tools/uefi-stage.sh
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh --uefi
[ -x build/fatimage ] || bash tools/build.sh
exec python3 tests/uefi/uefi_stage.py --fatimage build/fatimage \
  --work build/uefi-stage --cache build/uefi-cache
