#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang (ASan + UBSan) into build-fuzz/, seeds
# them with small images made by mkfs.fat, mkfs.exfat and fatimage itself, and runs
# each one for a bounded time. A crash, leak or sanitizer report fails the script.
# Usage: bash tools/fuzz.sh [seconds per harness]   (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
top="$(pwd)"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DFATIMAGE_FUZZ=ON -DFATIMAGE_TESTS=OFF >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target fuzz_volume fuzz_names fuzz_args >/dev/null

seeds="build-fuzz/seeds"
rm -rf "$seeds" && mkdir -p "$seeds/volume" "$seeds/names" "$seeds/args"
# Volumes: small enough that the harness takes them whole (it caps the drive at 4 MiB).
mkfs.fat -C -F 12 "$seeds/volume/fat12.img" 256 >/dev/null
mkfs.fat -C -F 16 "$seeds/volume/fat16.img" 4200 >/dev/null
mkfs.fat -C -F 32 -s 1 "$seeds/volume/fat32-mkfs.img" 33800 >/dev/null 2>&1 || true
truncate -s 4M "$seeds/volume/exfat.img" && mkfs.exfat "$seeds/volume/exfat.img" >/dev/null 2>&1 || rm -f "$seeds/volume/exfat.img"
if [ -x build/fatimage ]; then
  src="$(mktemp -d)"; mkdir -p "$src/tree/sub"; echo hello > "$src/tree/a.txt"; echo deeper > "$src/tree/sub/Long Name.txt"
  build/fatimage --silent 1 --lfn --volume-name SEED --fat-dir "$src/tree" --output "$seeds/volume/tool.img" >/dev/null || true
  rm -rf "$src"
fi
for f in "$seeds"/volume/*.img; do [ "$(stat -c %s "$f")" -le 4194304 ] || truncate -s 4M "$f"; done
printf 'readme.txt' > "$seeds/names/short"; printf '/dir/Long File Name.txt' > "$seeds/names/long"
printf '\xd6\xd0\xce\xc4.txt' > "$seeds/names/cp936"; printf '0:DATA' > "$seeds/names/label"
printf -- '--type\0FAT16\0--size\0016M\0--lfn\0-D12\0--key\0' > "$seeds/args/a"
printf -- '--n-root\0 0x10\0--files\0a\0b\0--silent' > "$seeds/args/b"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
status=0
for harness in volume names args; do
  corpus="build-fuzz/corpus-$harness"
  mkdir -p "$corpus"
  log="build-fuzz/fuzz-$harness.log"
  if ! build-fuzz/tests/fuzz/fuzz_$harness -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="build-fuzz/crash-$harness-" "$corpus" "$seeds/$harness" >"$log" 2>&1; then
    echo "fuzz_$harness FAILED:"; tail -n 60 "$log"; status=1
  fi
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | grep -o '[0-9]*' || echo "?")
  echo "fuzz_$harness: $execs executions, coverage $cov edges, ${seconds}s"
done
exit $status
