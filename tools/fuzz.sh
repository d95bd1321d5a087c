#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang (ASan + UBSan) into build-fuzz/, seeds
# them with small images made by mkfs.fat (filled by mtools), mkfs.exfat and
# fatimage itself, and runs each one for a bounded time. A crash, hang, leak or
# sanitizer report fails the script; the input that caused it is kept in
# build-fuzz/crash-<harness>-*.
# Usage: bash tools/fuzz.sh [seconds per harness]   (default 60)
set -euo pipefail
trap 'echo "fuzz.sh: failed at line $LINENO: $BASH_COMMAND" >&2' ERR
cd "$(dirname "$0")/.."
seconds="${1:-60}"
jobs="$(nproc)"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DFATIMAGE_FUZZ=ON -DFATIMAGE_TESTS=OFF -DFATIMAGE_STRICT_WARNINGS=ON >/dev/null
cmake --build build-fuzz -j"$jobs" --target fuzz_volume fuzz_names fuzz_args make_seed fatimage >/dev/null

seeds="build-fuzz/seeds"
rm -rf "$seeds" && mkdir -p "$seeds/volume" "$seeds/names" "$seeds/args"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# A small tree whose names the volume harness looks up.
mkdir -p "$work/src/sub/x/y/z"
echo hello > "$work/src/a.txt"
head -c 3000 /dev/urandom > "$work/src/sub/Long File Name.txt"
echo deeper > "$work/src/sub/x/y/z/deeper.txt"

# mkfs.fat volumes filled with mtools: FAT12, FAT16 and FAT32 (the smallest
# FAT32 that mkfs.fat makes with one-sector clusters).
fill_with_mtools() {
  MTOOLS_SKIP_CHECK=1 mcopy -s -i "$1" "$work/src/a.txt" "$work/src/sub" ::/ >/dev/null 2>&1
}
mkfs.fat -C -F 12 -s 1 -n SEED12 "$seeds/volume/mkfs12.img" 360 >/dev/null
mkfs.fat -C -F 16 -s 1 -n SEED16 "$seeds/volume/mkfs16.img" 4200 >/dev/null
mkfs.fat -C -F 32 -s 1 -n SEED32 "$seeds/volume/mkfs32.img" 33800 >/dev/null
for f in "$seeds"/volume/mkfs*.img; do fill_with_mtools "$f"; done

# exFAT with small clusters and alignment, so that the whole layout sits in
# the first sectors; a second copy filled by the engine itself.
truncate -s 4M "$seeds/volume/exfat.img"
mkfs.exfat -c 512 -b 4K -L SEEDX "$seeds/volume/exfat.img" >/dev/null
build-fuzz/tests/fuzz/make_seed "$seeds/volume/exfat.img" "$seeds/volume/exfat-filled.img" ||
  { echo "note: the engine could not fill the exFAT seed; fuzzing without it"; rm -f "$seeds/volume/exfat-filled.img"; }

# Images written by the tool: automatic FAT12, FAT16 and FAT32.
tool=build-fuzz/fatimage
"$tool" --silent 1 --lfn --volume-name SEED --files "$work/src/a.txt" "$work/src/sub" \
  --output "$seeds/volume/tool-auto.img" >/dev/null
"$tool" --silent 1 --type FAT16 --files "$work/src/a.txt" "$work/src/sub" \
  --output "$seeds/volume/tool-fat16.img" >/dev/null
"$tool" --silent 1 --lfn --type FAT32 --files "$work/src/a.txt" "$work/src/sub" \
  --output "$seeds/volume/tool-fat32.img" >/dev/null

# The harness pads the drive up to the size the boot sector claims, so the
# seeds only need their sectors up to the last one that holds anything.
python3 - "$seeds"/volume/*.img <<'EOF'
import sys
for path in sys.argv[1:]:
    data = open(path, 'rb').read()
    end = len(data)
    while end >= 512 and not any(data[end - 512:end]):
        end -= 512
    open(path, 'wb').write(data[:max(end, 512)])
EOF

printf 'readme.txt' > "$seeds/names/short"
printf '/dir/Long File Name.txt' > "$seeds/names/long"
printf '\xd6\xd0\xce\xc4.txt' > "$seeds/names/cp936"
printf '0:DATA' > "$seeds/names/label"
printf 'a b.c.d~1 ' > "$seeds/names/dots"
printf -- '--type\0FAT16\0--size\0016M\0--lfn\0-D12\0--key\0' > "$seeds/args/a"
printf -- '--n-root\0 0x10\0--files\0a\0b\0--silent' > "$seeds/args/b"
printf -- '--size\0 -5\0--sectors-per-cluster\0 0xFFFFFFFFK\0--offset\0 -0x8\0--key\0a0B1' > "$seeds/args/c"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# The three harnesses run side by side, so the stage takes about `seconds`.
declare -A pids
for harness in volume names args; do
  corpus="build-fuzz/corpus-$harness"
  mkdir -p "$corpus"
  extra=()
  [ "$harness" = args ] && extra+=(-dict=tests/fuzz/args.dict)
  [ "$harness" = names ] && extra+=(-max_len=1024)  # the harness ignores longer texts
  build-fuzz/tests/fuzz/fuzz_$harness -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="build-fuzz/crash-$harness-" "${extra[@]}" \
    "$corpus" "$seeds/$harness" >"build-fuzz/fuzz-$harness.log" 2>&1 &
  pids[$harness]=$!
done
status=0
for harness in volume names args; do
  log="build-fuzz/fuzz-$harness.log"
  if ! wait "${pids[$harness]}"; then
    echo "fuzz_$harness FAILED:"; tail -n 60 "$log"; status=1
  fi
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | grep -o '[0-9]*' || echo "?")
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -n 1 | grep -o '[0-9]*' || echo "?")
  echo "fuzz_$harness: $execs executions, coverage $cov edges ($ft features), ${seconds}s"
done
exit $status
