#!/usr/bin/env bash
# Builds images of the benchmark corpora with fatimage and with mkfs.fat + mcopy
# (same FAT type, cluster size and volume size), times both with hyperfine, measures
# peak memory with /usr/bin/time -v, and writes bench/README.md and bench/ratios.png.
# Usage: bash bench/run.sh [work-dir]     (default: /tmp/fatimage-bench)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
top="$(dirname "$here")"
work="${1:-/tmp/fatimage-bench}"
runs="${BENCH_RUNS:-5}"
slow_runs="${BENCH_SLOW_RUNS:-1}"
bash "$top/tools/install-deps.sh" --bench
bash "$top/tools/build.sh" >/dev/null
fatimage="$top/build/fatimage"
mkdir -p "$work/results"
python3 "$here/gen_corpus.py" "$work/corpus" big small names huge
export MTOOLS_SKIP_CHECK=1

volume_kib() {  # volume size recorded in an image's boot sector, in KiB
  python3 - "$1" <<'PY'
import struct, sys
b = open(sys.argv[1], "rb").read(512)
n = struct.unpack_from("<H", b, 19)[0] or struct.unpack_from("<I", b, 32)[0]
print(n // 2)
PY
}

# name | corpus folder | FAT type | sectors per cluster | runs of mkfs.fat + mcopy | extra fatimage options
cases=(
  "big-4k|big|32|8|$runs|"
  "big-512|big|32|1|$runs|"
  "small|small|32|1|$runs|"
  "names|names|16|1|$slow_runs|--lfn"
  "huge-1g|huge|32|8|1|--size 1100M"
)
: > "$work/results/cases.txt"
for row in "${cases[@]}"; do
  IFS='|' read -r name dir fat spc mruns extra <<<"$row"
  src="$work/corpus/$dir"
  img="$work/$name-fatimage.img"
  mimg="$work/$name-mtools.img"
  fat_cmd="$fatimage --type FAT$fat --sectors-per-cluster $spc --lfn --silent 1 $extra --fat-dir $src --output $img"
  $fat_cmd >/dev/null
  kib=$(volume_kib "$img")
  mtools_cmd="rm -f $mimg && mkfs.fat -C -F $fat -s $spc $mimg $kib >/dev/null && mcopy -s -Q -D o -i $mimg $src ::"
  floor_cmd="find $src -type f -print0 | xargs -0 cat > $work/floor.out"
  if [ "$name" != "huge-1g" ]; then
    hyperfine -N --warmup 1 --runs "$runs" --export-json "$work/results/$name-fatimage.json" "$fat_cmd" >/dev/null
    hyperfine --runs "$mruns" --export-json "$work/results/$name-mtools.json" "$mtools_cmd" >/dev/null
    hyperfine --warmup 1 --runs "$runs" --export-json "$work/results/$name-floor.json" "$floor_cmd" >/dev/null
  fi
  /usr/bin/time -v $fat_cmd 2> "$work/results/$name-fatimage.mem" >/dev/null
  /usr/bin/time -v bash -c "$mtools_cmd" 2> "$work/results/$name-mtools.mem" >/dev/null
  echo "$name|$dir|FAT$fat|$spc|$kib" >> "$work/results/cases.txt"
  rm -f "$img" "$mimg" "$work/floor.out"
done
python3 "$here/report.py" "$work/results" "$here"
