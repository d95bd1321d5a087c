#!/usr/bin/env bash
# Reads fatimage's images with the readers boards, PCs and tools use
# (tests/readers/readers_stage.py): grub-fstest, the Sleuth Kit, 7-Zip, U-Boot
# under qemu-system-aarch64 and syslinux booted under SeaBIOS (also from MBR
# and GPT disks whose boot code and boot partition fatimage wrote); damaged
# copies must be refused or misread. Installs the readers and qemu when missing;
# U-Boot is a Debian package unpacked into build/readers-cache, never
# installed.
# Exits with 1 when any check fails.
# Usage: bash tools/readers-stage.sh
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh --readers
[ -x build/fatimage ] || bash tools/build.sh
exec python3 tests/readers/readers_stage.py --fatimage build/fatimage \
  --work build/readers-stage --cache build/readers-cache
