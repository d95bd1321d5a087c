#!/usr/bin/env bash
# Checks fatimage's images with the Linux kernel's vfat driver under qemu
# (tests/kernel/kernel_stage.py): one boot reads, writes and fills every image
# (every partition of a disk of several, bare volumes placed with dd where
# their hidden sectors say), and damaged copies must be caught. Installs qemu when missing; the kernel and
# busybox are Debian packages unpacked into build/kernel-cache, never installed.
# Exits with 1 when any image fails.
# Usage: bash tools/kernel-stage.sh
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh --kernel
[ -x build/fatimage ] || bash tools/build.sh
exec python3 tests/kernel/kernel_stage.py --fatimage build/fatimage \
  --work build/kernel-stage --cache build/kernel-cache
