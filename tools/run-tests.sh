#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs the whole test suite;
# then builds the Debian package and checks it with lintian and unpacked
# (tools/package-stage.sh, which also runs alone); then reads every kind of
# image with the Linux kernel under qemu (tools/kernel-stage.sh, which also
# runs alone); then boots disk images under UEFI firmware in qemu
# (tools/uefi-stage.sh, which also runs alone); then reads a table of images
# with GRUB, the Sleuth Kit, 7-Zip, U-Boot and syslinux under SeaBIOS
# (tools/readers-stage.sh, which also runs alone); then builds every source
# with clang, failing on any warning; then runs the same suite
# again built with AddressSanitizer and
# UndefinedBehaviorSanitizer (build-asan/), where any report fails the test
# that caused it; then each fuzzer for a bounded time (tools/fuzz.sh); then
# the Windows program, cross-built and tested under wine (tools/test-windows.sh,
# which also runs alone).
# Every stage runs even when an earlier one failed; the exit status is 1 when
# any failed.
# Usage: bash tools/run-tests.sh [seconds per fuzzer]   (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
fuzz_seconds="${1:-60}"
jobs="$(nproc)"
failed=()

bash tools/install-deps.sh
bash tools/build.sh
ctest --test-dir build --output-on-failure -j"$jobs" || failed+=("tests")
bash tools/package-stage.sh || failed+=("package")
bash tools/kernel-stage.sh || failed+=("kernel")
bash tools/uefi-stage.sh || failed+=("uefi")
bash tools/readers-stage.sh || failed+=("readers")

# Every source, the tests' included, built once more with clang, which also
# warns of shadowed names and of sign changes; any warning fails the stage.
# (The sanitizer build stays with GCC: clang's AddressSanitizer runtime hangs
# under the faketime that the golden tests run with.)
CC=clang CXX=clang++ cmake -S . -B build-clang -DCMAKE_BUILD_TYPE=Debug -DFATIMAGE_TESTS=ON \
  -DFATIMAGE_STRICT_WARNINGS=ON >/dev/null
if cmake --build build-clang -j"$jobs" >/dev/null; then
  rm -rf build-clang
else
  failed+=("clang warnings")
fi

# GCC's -Wmaybe-uninitialized misfires inside libstdc++ (<regex>, <functional>)
# once -fsanitize=address is on; the plain build keeps the warning.
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFATIMAGE_SANITIZE=ON \
  -DCMAKE_CXX_FLAGS=-Wno-maybe-uninitialized >/dev/null
if cmake --build build-asan -j"$jobs"; then
  ASAN_OPTIONS="detect_leaks=1:check_initialization_order=1:strict_init_order=1" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    ctest --test-dir build-asan --output-on-failure -j"$jobs" || failed+=("sanitizer tests")
else
  failed+=("sanitizer build")
fi

bash tools/fuzz.sh "$fuzz_seconds" || failed+=("fuzzing")
bash tools/test-windows.sh || failed+=("windows")

if [ ${#failed[@]} -ne 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "All stages passed: tests, package, kernel, uefi, readers, clang warnings, sanitizer tests, fuzzing, windows."
