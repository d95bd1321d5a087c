#!/usr/bin/env bash
# The Windows stage: cross-builds fatimage.exe and the test programs
# (tools/build-windows.sh), runs the test suite under wine, unpacks the
# Windows download (the zip) elsewhere and starts the program in it, then runs
# fatimage.exe under wine over a table of trees and checks every image from
# the Linux side with fsck.fat and mtools (tests/wine/image_table.sh).
# wine runs headless and quiet, in its own prefix inside the cache folder.
# Usage: bash tools/test-windows.sh
# Environment: FATIMAGE_CACHE  cache folder (default ~/.cache/fatimage)
set -euo pipefail
cd "$(dirname "$0")/.."
cache="${FATIMAGE_CACHE:-$HOME/.cache/fatimage}"
jobs="$(nproc)"
failed=()

bash tools/build-windows.sh

export WINEPREFIX="$cache/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
# The first start creates the prefix; a persistent server saves each of the
# many short test runs its own start-up (one already running is used as it is).
# The prefix's own services start here, with their output going nowhere:
# started by the first test instead, they would hold its output pipe open
# and ctest would wait for them.
wineserver -p 2>/dev/null || true
wineboot --init >/dev/null 2>&1 || true
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT

# A test program that wine fails to start ends at once with no output (seen
# once in many runs, under load): a failed test is run once more, and one
# that fails twice fails the stage.
ctest --test-dir build-windows --output-on-failure -j"$jobs" --repeat until-pass:2 || failed+=("tests under wine")
# The download as a user gets it: unpacked in a folder of its own, the
# program starts there and names its version, the one in the zip's name.
zip="$(echo "$PWD"/build-windows/fatimage-*-windows-x86_64.zip)"
download="$(basename "$zip" .zip)"
version="${download#fatimage-}"
version="${version%-windows-x86_64}"
unpacked="$(mktemp -d)"
banner=""
if (cd "$unpacked" && cmake -E tar xf "$zip") && [ -f "$unpacked/$download/README.md" ]; then
  banner="$(wine "$unpacked/$download/fatimage.exe" --version | tr -d '\r')" || banner=""
fi
if ! grep -qF "*    version $version: " <<<"$banner"; then
  echo "The unpacked $zip does not hold README.md and a fatimage.exe that shows version $version:"
  ls -lR "$unpacked"
  printf '%s\n' "$banner"
  failed+=("windows download")
fi
rm -rf "$unpacked"
# The native program, when built (tools/run-tests.sh builds it first), must
# make the same images.
native=()
[ -x build/fatimage ] && native=(build/fatimage)
bash tests/wine/image_table.sh build-windows/fatimage.exe "${native[@]}" || failed+=("wine image table")

if [ ${#failed[@]} -ne 0 ]; then
  # The tests that failed are named again here, at the end of the output,
  # where a log cut to its last lines still shows them.
  failed_log="build-windows/Testing/Temporary/LastTestsFailed.log"
  if [[ " ${failed[*]} " == *" tests under wine "* ]] && [ -f "$failed_log" ]; then
    echo "Tests that failed under wine:"
    sed 's/^/  /' "$failed_log"
  fi
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "Windows stage passed: tests under wine, windows download, wine image table."
