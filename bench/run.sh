#!/usr/bin/env bash
# Builds images of the benchmark corpora with fatimage, with mkfs.fat + mcopy and
# with genimage (same FAT type, cluster size, number of FATs and volume size),
# times them with hyperfine next to the floor (reading every source file and
# writing its bytes once), measures peak memory with /usr/bin/time -v, and writes
# bench/README.md and bench/ratios.png.
# Usage: bash bench/run.sh [work-dir]     (default: /tmp/fatimage-bench)
# FATIMAGE=/path/to/fatimage benchmarks that program instead of building one
# into build-bench/; BENCH_ROUNDS (default 10) sets how many times the tools
# take turns, BENCH_RUNS (default 1) the timed runs of each tool per turn.
# BENCH_ONLY=autosize runs only the automatic-size comparison and rewrites its
# section of bench/README.md; AUTO_ROUNDS (default 5) sets its turns.
# BENCH_ONLY=bootdisk does the same for the boot disk (GPT + ESP) against
# genimage and sgdisk + mkfs.fat + mcopy; BOOT_ROUNDS (default 5) its turns.
# BENCH_ONLY=exfat does the same for the exFAT rows; EXFAT_ROUNDS (default 5).
# BENCH_ONLY=sectors does the same for the sector-size rows; SECTOR_ROUNDS
# (default 5).
# BENCH_ONLY=archives does the same for the archive rows (a corpus as a tar
# against the same tree as a folder); ARCHIVE_ROUNDS (default 5).
# BENCH_ONLY=datapaths does the same for the data paths of large files on
# XFS and btrfs (as root); DATAPATH_ROUNDS (default 5), OLD_FATIMAGE (a
# previous build to compare with).
# BENCH_ONLY=main runs only the main table and rewrites it; BENCH_CASES (names
# of its rows, separated by spaces) limits it to those rows.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
top="$(dirname "$here")"
work="${1:-/tmp/fatimage-bench}"
runs="${BENCH_RUNS:-1}"
rounds="${BENCH_ROUNDS:-10}"
bash "$top/tools/install-deps.sh" --bench
if [ -z "${FATIMAGE:-}" ]; then
  cmake -S "$top" -B "$top/build-bench" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFATIMAGE_TESTS=OFF >/dev/null
  cmake --build "$top/build-bench" -j"$(nproc)" --target fatimage >/dev/null
  FATIMAGE="$top/build-bench/fatimage"
fi
results="$work/results"
export MTOOLS_SKIP_CHECK=1

# Automatic capacity against one build at the size it arrives at: the same
# options with that size given. Both run with one SOURCE_DATE_EPOCH, so the
# two images must be the same bytes.
autosize() {
  python3 "$here/gen_corpus.py" "$work/corpus" names small doc
  rm -f "$results"/autosize*
  # name | corpus folder | sectors per cluster
  local rows=("names|names|8" "small|small|1" "doc|doc|1")
  for row in "${rows[@]}"; do
    IFS='|' read -r name dir spc <<<"$row"
    local img="$work/$name-auto.img" fixed="$work/$name-given.img"
    local opts="--lfn --silent 1 --sectors-per-cluster $spc --fat-dir $work/corpus/$dir"
    echo "== automatic size: $name"
    SOURCE_DATE_EPOCH=1700000000 $FATIMAGE $opts --output "$img" >/dev/null
    local bytes type
    read -r bytes type < <(python3 -c '
import struct, sys
b = open(sys.argv[1], "rb").read(512)
n = struct.unpack_from("<H", b, 19)[0] or struct.unpack_from("<I", b, 32)[0]
print(n * 512, "FAT32" if b[82:87] == b"FAT32" else "FAT12/16")' "$img")
    SOURCE_DATE_EPOCH=1700000000 $FATIMAGE $opts --size "$bytes" --output "$fixed" >/dev/null
    cmp "$img" "$fixed" || { echo "automatic and given size differ for $name" >&2; exit 1; }
    for round in $(seq 1 "${AUTO_ROUNDS:-5}"); do
      hyperfine --prepare sync --warmup 1 --runs 1 \
        --export-json "$results/autosize-$name-auto.$round.json" "rm -f $img && $FATIMAGE $opts --output $img" >/dev/null
      hyperfine --prepare sync --warmup 1 --runs 1 \
        --export-json "$results/autosize-$name-given.$round.json" \
        "rm -f $fixed && $FATIMAGE $opts --size $bytes --output $fixed" >/dev/null
    done
    echo "$name|$dir|$spc|$bytes|$type|$(cut -d' ' -f1 /proc/loadavg)" >> "$results/autosize.txt"
    rm -f "$img" "$fixed"
  done
}

# A UEFI boot disk: a boot folder (a 10 MiB kernel, a 30 MiB initramfs, a
# loader and a few small files) as a 64 MiB FAT32 EFI system partition in a
# GPT disk, made by fatimage in one command, by genimage (a vfat image inside
# a GPT image, from its configuration file) and by sgdisk + mkfs.fat + mcopy,
# next to the floor (reading the folder's files and writing their bytes once).
# Each command ends with its disk on disk; each disk must hold the folder.
bootdisk() {
  local src="$work/corpus/boot" out="$work/boot-out"
  rm -rf "$src" "$out" && mkdir -p "$src/EFI/BOOT" "$src/loader/entries" "$out/root"
  head -c $((10 << 20)) /dev/urandom >"$src/vmlinuz"
  head -c $((30 << 20)) /dev/urandom >"$src/initrd.img"
  head -c 120000 /dev/urandom >"$src/EFI/BOOT/BOOTX64.EFI"
  printf 'default linux.conf\ntimeout 3\n' >"$src/loader/loader.conf"
  printf 'title Linux\nlinux /vmlinuz\ninitrd /initrd.img\noptions quiet\n' >"$src/loader/entries/linux.conf"
  echo "boot media" >"$src/README.TXT"
  cat >"$out/genimage.cfg" <<CFG
image esp.vfat {
    vfat { files = { "EFI", "loader", "vmlinuz", "initrd.img", "README.TXT" } }
    size = 64M
}
image genimage.img {
    hdimage { partition-table-type = "gpt" }
    partition esp {
        image = "esp.vfat"
        partition-type-uuid = "c12a7328-f81f-11d2-ba4b-00a0c93ec93b"
        offset = 1M
    }
}
CFG
  local fimg="$out/fatimage.img" gimg="$out/genimage.img" simg="$out/sgdisk.img"
  local fat_cmd="$FATIMAGE --type FAT32 --lfn --silent 1 --size 64M --partition-table gpt --esp --fat-dir $src --output $fimg"
  local gen_cmd="rm -rf $out/tmp $gimg $out/esp.vfat && genimage --config $out/genimage.cfg --inputpath $src --outputpath $out --rootpath $out/root --tmppath $out/tmp >/dev/null 2>&1 && sync $gimg"
  local sg_cmd="rm -f $simg && truncate -s 66M $simg && sgdisk -q -n 1:2048:+64M -t 1:ef00 $simg && mkfs.fat -F 32 --offset 2048 $simg 65536 >/dev/null && mcopy -s -Q -D o -i $simg@@1M $src/* :: && sync $simg"
  local floor_cmd="find $src -type f -print0 | xargs -0 cat > $out/floor.out && sync $out/floor.out"
  rm -f "$results"/bootdisk*
  echo "== boot disk"
  for round in $(seq 1 "${BOOT_ROUNDS:-5}"); do
    hyperfine --prepare sync --warmup 1 --runs 1 --export-json "$results/bootdisk-fatimage.$round.json" \
      "rm -f $fimg && $fat_cmd" >/dev/null
    hyperfine --prepare sync --warmup 1 --runs 1 --export-json "$results/bootdisk-genimage.$round.json" \
      "$gen_cmd" >/dev/null
    hyperfine --prepare sync --warmup 1 --runs 1 --export-json "$results/bootdisk-sgdisk.$round.json" \
      "$sg_cmd" >/dev/null
    hyperfine --prepare sync --warmup 1 --runs 1 --export-json "$results/bootdisk-floor.$round.json" \
      "$floor_cmd" >/dev/null
  done
  for image in "$fimg" "$gimg" "$simg"; do
    sgdisk -v "$image" | grep -q "No problems found" || { echo "$image: sgdisk finds problems" >&2; exit 1; }
    rm -rf "$work/check" && mkdir "$work/check"
    mcopy -s -i "$image@@1M" '::*' "$work/check/" >/dev/null
    diff -r "$src" "$work/check" >/dev/null || { echo "$image does not hold $src" >&2; exit 1; }
  done
  echo "$(cut -d' ' -f1 /proc/loadavg)" >"$results/bootdisk.txt"
  rm -rf "$out" "$work/check"
}

if [ "${BENCH_ONLY:-}" = bootdisk ]; then
  mkdir -p "$results"
  bootdisk
  python3 "$here/report.py" --bootdisk "$results" "$here"
  exit 0
fi

# exFAT next to FAT32 for the same tree and options (both fatimage, automatic
# size), a 5 GiB file from a sparse source against the floor, and the peak
# memory of the 50,000-file tree as exFAT.
exfat_rows() {
  python3 "$here/gen_corpus.py" "$work/corpus" small names20000 small50000
  rm -f "$results"/exfat*
  mkdir -p "$work/corpus/sparse5g"
  [ -f "$work/corpus/sparse5g/five.bin" ] || truncate -s 5G "$work/corpus/sparse5g/five.bin"
  # name | corpus folder | what exFAT is compared with
  local rows=("small|small|fat32" "names20000|names20000|fat32" "sparse-5g|sparse5g|floor")
  for row in "${rows[@]}"; do
    IFS='|' read -r name dir against <<<"$row"
    local src="$work/corpus/$dir" img="$work/$name-exfat.img" other="$work/$name-other.img"
    local exfat_cmd="$FATIMAGE --type exFAT --sectors-per-cluster 8 --silent 1 --fat-dir $src --output $img"
    local other_cmd="$FATIMAGE --type FAT32 --sectors-per-cluster 8 --lfn --silent 1 --fat-dir $src --output $other"
    [ "$against" = fat32 ] ||
      other_cmd="find $src -type f -print0 | xargs -0 cat > $work/floor.out && sync $work/floor.out"
    echo "== exFAT: $name"
    for round in $(seq 1 "${EXFAT_ROUNDS:-5}"); do
      hyperfine --prepare sync --warmup 1 --runs 1 \
        --export-json "$results/exfat-$name-exfat.$round.json" "rm -f $img && $exfat_cmd" >/dev/null
      hyperfine --prepare sync --warmup 1 --runs 1 \
        --export-json "$results/exfat-$name-other.$round.json" "rm -f $other && $other_cmd" >/dev/null
    done
    echo "$name|$dir|$against|$(cut -d' ' -f1 /proc/loadavg)" >> "$results/exfat.txt"
    rm -f "$img" "$other" "$work/floor.out"
  done
  /usr/bin/time -v $FATIMAGE --type exFAT --silent 1 --fat-dir "$work/corpus/small50000" \
    --output "$work/small50000-exfat.img" 2> "$results/exfat-small50000.mem" >/dev/null
  rm -f "$work/small50000-exfat.img"
}

if [ "${BENCH_ONLY:-}" = exfat ]; then
  mkdir -p "$results"
  exfat_rows
  python3 "$here/report.py" --exfat "$results" "$here"
  exit 0
fi

# How the build grows with the tree: 1k to 1M small files (a tenth as many
# folders) on FAT32 and exFAT, and 10k to 1M names in one exFAT folder with
# 512-byte and 4 KiB clusters, each with its peak memory and the floor of
# its corpus (a walk reading every file, the bytes written once). The big
# corpora go to SCALING_DIR (default /tmp; 1M files take about 20 GB and a
# million inodes) and are removed afterwards unless SCALING_KEEP=1.
# SCALING_ROUNDS (default 3) turns of each row; SCALING_SIZES limits the rows.
scaling_rows() {
  local base="${SCALING_DIR:-/tmp}/fatimage-scaling"
  local sizes="${SCALING_SIZES:-1000 10000 100000 1000000}"
  local names="${SCALING_NAMES:-10000 65000 200000 1000000}"
  rm -f "$results"/scaling*
  local corpora=()
  for n in $sizes; do corpora+=("small$n"); done
  for n in $names; do corpora+=("names$n"); done
  python3 "$here/gen_corpus.py" "$base" "${corpora[@]}"
  one() {  # row name | corpus | fatimage options
    local name=$1 dir=$2 opts=$3 src="$base/$2" img="$base/$1.img"
    echo "== scaling: $name"
    for round in $(seq 1 "${SCALING_ROUNDS:-3}"); do
      /usr/bin/time -v $FATIMAGE $opts --silent 1 --fat-dir "$src" --output "$img" \
        2> "$results/scaling-$name.$round.mem" >/dev/null
      rm -f "$img"
      sync
      /usr/bin/time -v sh -c "find $src -type f -print0 | xargs -0 cat > $base/floor.out && sync $base/floor.out" \
        2> "$results/scaling-$name-floor.$round.mem" >/dev/null
      rm -f "$base/floor.out"
    done
    echo "$name|$dir|$opts|$(cut -d' ' -f1 /proc/loadavg)" >> "$results/scaling.txt"
  }
  for n in $sizes; do
    one "files$n-fat32" "small$n" "--type FAT32 --sectors-per-cluster 8 --lfn"
    one "files$n-exfat" "small$n" "--type exFAT --sectors-per-cluster 8"
  done
  for n in $names; do
    one "names$n-exfat-512" "names$n" "--type exFAT --sectors-per-cluster 1"
    one "names$n-exfat-4k" "names$n" "--type exFAT --sectors-per-cluster 8"
  done
  [ "${SCALING_KEEP:-0}" = 1 ] || rm -rf "$base"
}

if [ "${BENCH_ONLY:-}" = scaling ]; then
  mkdir -p "$results"
  scaling_rows
  python3 "$here/report.py" --scaling "$results" "$here"
  exit 0
fi

# The same tree with 4096-byte sectors and 1-sector clusters next to
# 512-byte sectors and 8-sector clusters: the same 4 KiB clusters, so the
# same bytes move, in sectors eight times larger.
sector_rows() {
  python3 "$here/gen_corpus.py" "$work/corpus" small big
  rm -f "$results"/sectors*
  # name | corpus folder | FAT type | volume MiB
  local rows=("small|small|16|64" "big|big|32|300")
  for row in "${rows[@]}"; do
    IFS='|' read -r name dir fat mib <<<"$row"
    local img="$work/$name-sectors.img"
    local common="--type FAT$fat --lfn --silent 1 --full-size --size ${mib}M --fat-dir $work/corpus/$dir --output $img"
    echo "== sectors: $name"
    for round in $(seq 1 "${SECTOR_ROUNDS:-5}"); do
      hyperfine --prepare sync --warmup 1 --runs 1 --export-json "$results/sectors-$name-512.$round.json" \
        "rm -f $img && $FATIMAGE --sector-size 512 --sectors-per-cluster 8 $common" >/dev/null
      hyperfine --prepare sync --warmup 1 --runs 1 --export-json "$results/sectors-$name-4096.$round.json" \
        "rm -f $img && $FATIMAGE --sector-size 4096 --sectors-per-cluster 1 $common" >/dev/null
    done
    fsck.fat -n "$img" >/dev/null || { echo "$img: fsck.fat finds problems" >&2; exit 1; }
    echo "$name|$dir|$fat|$(cut -d' ' -f1 /proc/loadavg)" >>"$results/sectors.txt"
    rm -f "$img"
  done
}

if [ "${BENCH_ONLY:-}" = sectors ]; then
  mkdir -p "$results"
  sector_rows
  python3 "$here/report.py" --sectors "$results" "$here"
  exit 0
fi

# The small-files tree as a tarball (plain, and under gzip) against the same
# tree as a folder, both with one SOURCE_DATE_EPOCH: the images must be the
# same bytes, and the tar's build is to stay within 1.2 times the folder's.
# The tar is read once, its members spooled in memory or a temporary file,
# then copied from there.
archive_rows() {
  python3 "$here/gen_corpus.py" "$work/corpus" small
  rm -f "$results"/archives*
  local src="$work/corpus/small" folder_img="$work/small-folder.img" tar_img="$work/small-tar.img"
  tar -C "$src" -cf "$work/small.tar" .
  gzip -1 -c "$work/small.tar" >"$work/small.tar.gz"
  local common="--lfn --silent 1"
  export SOURCE_DATE_EPOCH=1700000000
  $FATIMAGE $common --fat-dir "$src" --output "$folder_img" >/dev/null
  # name | source
  local rows=("tar|$work/small.tar" "tar.gz|$work/small.tar.gz")
  for row in "${rows[@]}"; do
    IFS='|' read -r name source <<<"$row"
    $FATIMAGE $common --fat-dir "$source" --output "$tar_img" >/dev/null
    cmp "$folder_img" "$tar_img" || { echo "the $name and the folder give different images" >&2; exit 1; }
    echo "== archives: $name"
    for round in $(seq 1 "${ARCHIVE_ROUNDS:-5}"); do
      hyperfine --prepare sync --warmup 1 --runs 1 --export-json "$results/archives-$name-folder.$round.json" \
        "rm -f $folder_img && $FATIMAGE $common --fat-dir $src --output $folder_img" >/dev/null
      hyperfine --prepare sync --warmup 1 --runs 1 --export-json "$results/archives-$name-archive.$round.json" \
        "rm -f $tar_img && $FATIMAGE $common --fat-dir $source --output $tar_img" >/dev/null
    done
    echo "$name|small|$(stat -c %s "$source")|$(cut -d' ' -f1 /proc/loadavg)" >>"$results/archives.txt"
  done
  unset SOURCE_DATE_EPOCH
  rm -f "$folder_img" "$tar_img" "$work/small.tar" "$work/small.tar.gz"
}

# The data paths of large files, on XFS and btrfs made on loop devices (as
# root): a 2 GiB file into exFAT with 4 KiB clusters (shared with the image)
# against cp --reflink=always, the same file into FAT32 with 512-byte sectors
# (whose clusters sit off block boundaries, so it is written) against
# cp --reflink=never, and a 16 GiB sparse file against cp --sparse=always;
# each also with the previous program where OLD_FATIMAGE names one (a build
# of main: the same bytes in the image).
datapath_rows() {
  rm -f "$results"/datapaths*
  local old="${OLD_FATIMAGE:-}"
  for kind in xfs btrfs; do
    local disk="$work/$kind.disk" mnt="$work/$kind.mnt"
    mkdir -p "$mnt"
    truncate -s 24G "$disk"
    mkfs."$kind" -q -f "$disk" >/dev/null
    mount -o loop "$disk" "$mnt"
    mkdir -p "$mnt/big" "$mnt/sparse"
    head -c 2G /dev/urandom >"$mnt/big/big.bin"
    truncate -s 16G "$mnt/sparse/sparse.bin"
    sync
    # name | folder | fatimage options | reference command
    # The copies are flushed as the image is.
    local rows=("clone|big|--type exFAT --sectors-per-cluster 8 --size 2100M|cp --reflink=always $mnt/big/big.bin $mnt/ref.bin && sync $mnt/ref.bin"
                "write|big|--type FAT32 --sectors-per-cluster 8 --size 2100M|cp --reflink=never $mnt/big/big.bin $mnt/ref.bin && sync $mnt/ref.bin"
                "sparse|sparse|--type exFAT --size 17G|cp --sparse=always $mnt/sparse/sparse.bin $mnt/ref.bin && sync $mnt/ref.bin")
    for row in "${rows[@]}"; do
      IFS='|' read -r name dir opts ref <<<"$row"
      local img="$mnt/image.img" commands=()
      echo "== data paths: $name on $kind"
      # One epoch for both programs: their last images are compared.
      commands+=("rm -f $img && SOURCE_DATE_EPOCH=1700000000 $FATIMAGE --silent 1 $opts --fat-dir $mnt/$dir --output $img")
      commands+=("rm -f $mnt/ref.bin && $ref")
      [ -n "$old" ] && commands+=("rm -f $mnt/old.img && SOURCE_DATE_EPOCH=1700000000 $old --silent 1 $opts --fat-dir $mnt/$dir --output $mnt/old.img")
      for round in $(seq 1 "${DATAPATH_ROUNDS:-5}"); do
        local i=0
        for command in "${commands[@]}"; do
          # The previous program writes every byte of a sparse source: once.
          if [ "$i" -lt 2 ] || [ "$round" -eq 1 ] || [ "$name" != sparse ]; then
            hyperfine --prepare sync --runs 1 --export-json "$results/datapaths-$kind-$name-$i.$round.json" \
              "$command" >/dev/null
          fi
          i=$((i + 1))
        done
      done
      if [ -n "$old" ]; then
        cmp "$img" "$mnt/old.img" || { echo "data paths: $name on $kind differs from the old program" >&2; exit 1; }
        rm -f "$mnt/old.img"
      fi
      echo "$kind|$name|$(du -k "$img" | cut -f1)|$(cut -d' ' -f1 /proc/loadavg)" >>"$results/datapaths.txt"
      rm -f "$img" "$mnt/old.img" "$mnt/ref.bin"
    done
    umount "$mnt"
    rm -f "$disk"
    rmdir "$mnt"
  done
}

if [ "${BENCH_ONLY:-}" = datapaths ]; then
  [ "$(id -u)" -eq 0 ] || { echo "the data path rows mount file systems: run them as root" >&2; exit 1; }
  mkdir -p "$results"
  datapath_rows
  python3 "$here/report.py" --datapaths "$results" "$here"
  exit 0
fi

if [ "${BENCH_ONLY:-}" = archives ]; then
  mkdir -p "$results"
  archive_rows
  python3 "$here/report.py" --archives "$results" "$here"
  exit 0
fi

if [ "${BENCH_ONLY:-}" = autosize ]; then
  mkdir -p "$results"
  autosize
  python3 "$here/report.py" --autosize "$results" "$here"
  exit 0
fi

rm -rf "$results"
mkdir -p "$results"
python3 "$here/gen_corpus.py" "$work/corpus" big small names huge names2000 names8000 names20000 small50000

# Both tools get the same volume size; the size leaves mtools room too, whose
# directories and alignment take a little more space than fatimage's.
# name | corpus folder | FAT type | sectors per cluster | volume MiB | mtools timed in every turn, once, or
# not; "alone": fatimage only (the growth with the size of one directory)
cases=(
  "big-4k|big|32|8|300|every"
  "big-512|big|32|1|300|every"
  "small|small|32|1|64|every"
  "names|names|16|1|8|once"
  "names2000|names2000|32|1|64|alone"
  "names8000|names8000|32|1|128|alone"
  "names20000|names20000|32|1|300|alone"
  "small-50k|small50000|32|1|600|none"
  "huge-1g|huge|32|8|1100|none"
)
for row in "${cases[@]}"; do
  IFS='|' read -r name dir fat spc mib mtimes <<<"$row"
  if [ -n "${BENCH_CASES:-}" ] && [[ " $BENCH_CASES " != *" $name "* ]]; then
    continue
  fi
  src="$work/corpus/$dir"
  img="$work/$name-fatimage.img"
  mimg="$work/$name-mtools.img"
  gout="$work/$name-genimage"
  gimg="$gout/$name.vfat"
  # fatimage puts the folder's contents into the root; so does mcopy of "$src"/*.
  fat_cmd="$FATIMAGE --type FAT$fat --sectors-per-cluster $spc --lfn --silent 1 --size ${mib}M --fat-dir $src --output $img"
  # fatimage makes its image durable (written to disk, then renamed over the
  # output); the others do the same with sync(1) on what they wrote, so that
  # every command ends with the same work done.
  mtools_cmd="rm -f $mimg && mkfs.fat -C -F $fat -s $spc -f 1 $mimg $((mib * 1024)) >/dev/null && mcopy -s -Q -D o -i $mimg $src/* :: && sync $mimg"
  floor_cmd="find $src -type f -print0 | xargs -0 cat > $work/floor.out && sync $work/floor.out"
  # genimage's vfat image is mkdosfs with the options given, then mcopy of a
  # copy of the folder that genimage makes first.
  rm -rf "$gout" && mkdir -p "$gout"
  cat >"$gout/genimage.cfg" <<CFG
image $name.vfat {
    vfat { extraargs = "-F $fat -s $spc -f 1" }
    size = ${mib}M
}
CFG
  gen_cmd="rm -rf $gout/tmp $gimg && genimage --config $gout/genimage.cfg --inputpath $gout --outputpath $gout --rootpath $src --tmppath $gout/tmp >/dev/null 2>&1 && sync $gimg"
  echo "== $name"
  # The tools take turns, so that a slower spell of this shared machine falls
  # on both; the medians are taken over the runs of all turns. Both remove
  # their previous image inside the timed command, and every run starts with
  # the data of the runs before it on disk: the kernel writing back hundreds
  # of MiB of earlier images would slow whichever run it overlaps.
  for round in $(seq 1 "$rounds"); do
    [ "$mtimes" != none ] || break
    hyperfine --prepare sync --warmup 1 --runs "$runs" \
      --export-json "$results/$name-fatimage.$round.json" "rm -f $img && $fat_cmd" >/dev/null
    if [ "$mtimes" = every ] || { [ "$mtimes" = once ] && [ "$round" -eq 1 ]; }; then
      hyperfine --prepare sync --runs "$runs" --export-json "$results/$name-mtools.$round.json" "$mtools_cmd" >/dev/null
      hyperfine --prepare sync --runs "$runs" --export-json "$results/$name-genimage.$round.json" "$gen_cmd" >/dev/null
    fi
    [ "$mtimes" != alone ] || continue
    hyperfine --prepare sync --warmup 1 --runs "$runs" \
      --export-json "$results/$name-floor.$round.json" "$floor_cmd" >/dev/null
  done
  rm -f "$img"
  /usr/bin/time -v $fat_cmd 2> "$results/$name-fatimage.mem" >/dev/null
  images=("$img")
  if [ "$mtimes" != alone ]; then
    /usr/bin/time -v bash -c "$mtools_cmd" 2> "$results/$name-mtools.mem" >/dev/null
    images+=("$mimg")
  fi
  if [ "$mtimes" = every ] || [ "$mtimes" = once ]; then
    images+=("$gimg")
  fi
  # Both images must hold the whole tree, or the times compare unequal work.
  for image in "${images[@]}"; do
    rm -rf "$work/check" && mkdir "$work/check"
    mcopy -s -i "$image" '::*' "$work/check/" >/dev/null
    diff -r "$src" "$work/check" >/dev/null || { echo "$image does not hold $src" >&2; exit 1; }
  done
  echo "$name|$dir|FAT$fat|$spc|$((mib * 1024))|$(cut -d' ' -f1 /proc/loadavg)" >> "$results/cases.txt"
  rm -rf "$img" "$mimg" "$gout" "$work/floor.out" "$work/check"
done

if [ "${BENCH_ONLY:-}" = main ]; then
  python3 "$here/report.py" --main "$results" "$here"
  exit 0
fi
autosize
bootdisk
exfat_rows
sector_rows
archive_rows
python3 "$here/report.py" "$results" "$here"
