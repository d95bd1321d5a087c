#!/usr/bin/env bash
# fatimage.exe run under wine, its images checked from the Linux side by the
# same independent readers as the native program's: for each case the run
# must end with the success line and exit 0, fsck.fat -n must accept the
# image and mcopy -s must read back exactly the source tree (exFAT images:
# fsck.exfat -n, and the image of the native program must be the same). Error cases must
# end with their exit code and an "ERROR: " line. Given the native program as
# well, both build the same tree under the same source date epoch, and the two
# images must be byte for byte the same.
# Usage: bash tests/wine/image_table.sh <fatimage.exe> [native fatimage]
# Needs wine, fsck.fat, mtools, sgdisk and exfatprogs; WINEPREFIX and WINEDEBUG
# come from the caller.
set -euo pipefail
exe="$(realpath "$1")"
native="${2:+$(realpath "$2")}"
work="$(mktemp -d "${TMPDIR:-/tmp}/fatimage-wine-XXXXXX")"
trap 'rm -rf "$work"' EXIT
cd "$work"
export LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1

# The tree every success case copies: 8.3 and mixed-case names, long names
# with spaces, Chinese names, a deep path, an empty directory and file, files
# over many clusters and a directory over several clusters.
make_tree() {
  local d="$1"
  mkdir -p "$d/a/b/c" "$d/a/empty" "$d/目录" "$d/many"
  echo "mixed case" >"$d/Readme.TXT"
  echo upper >"$d/UPPER.TXT"
  head -c 1500 /dev/urandom >"$d/Long File Name.data"
  echo chinese >"$d/中文名.txt"
  head -c 700 /dev/urandom >"$d/目录/文件.bin"
  head -c 3000 /dev/urandom >"$d/a/b/c/deep.bin"
  : >"$d/z.bin"
  head -c 70000 /dev/urandom >"$d/big.bin"
  for i in $(seq 0 39); do echo "$i" >"$d/many/item_$i.txt"; done
}
make_tree src
# Greek, Cyrillic and Japanese names that code page 936 holds.
mkdir -p names/αβγ
echo greek >"names/αβγ/δεζ.txt"
echo russian >"names/Русский текст.txt"
echo kana >"names/ひらがな.txt"
# Names with characters that code page 936 lacks.
mkdir -p "names/Ελληνικά"
echo accents >"names/Crème brûlée.txt"
echo greek >"names/Ελληνικά/άέή.txt"
echo hangul >"names/한국어.txt"

failures=0
fail() { echo "FAIL [$1]: $2"; failures=$((failures + 1)); }

# pad <image>: a copy padded to the volume size in its boot sector, since the
# image file ends at the last sector written.
pad() {
  local bytes sectors
  if [ "$(head -c 11 "$1" | tail -c 8)" = "EXFAT   " ]; then
    sectors=$(od -An -tu8 -j72 -N8 "$1" | tr -d ' ')
    bytes=$((sectors << $(od -An -tu1 -j108 -N1 "$1" | tr -d ' ')))
  else
    sectors=$(od -An -tu2 -j19 -N2 "$1" | tr -d ' ')
    [ "$sectors" -ne 0 ] || sectors=$(od -An -tu4 -j32 -N4 "$1" | tr -d ' ')
    bytes=$((sectors * $(od -An -tu2 -j11 -N2 "$1" | tr -d ' ')))
  fi
  cp "$1" "$1.padded"
  [ "$(stat -c %s "$1.padded")" -ge "$bytes" ] || truncate -s "$bytes" "$1.padded"
}

# success <case> <source> <image> <options...>
success() {
  local name="$1" source="$2" image="$3"
  shift 3
  local out status=0
  out="$(wine "$exe" --silent 1 --fat-dir "$source" --output "$image" "$@" </dev/null 2>&1)" || status=$?
  out="${out//$'\r'/}"
  [ "$status" -eq 0 ] || { fail "$name" "exit status $status ($out)"; return; }
  [ "$out" = "Successfully generated FAT file system data." ] || { fail "$name" "output: $out"; return; }
  [ -f "$image" ] || { fail "$name" "no file named $image"; return; }
  pad "$image"
  fsck.fat -n "$image.padded" >"$name.fsck" 2>&1 || { fail "$name" "fsck.fat: $(cat "$name.fsck")"; return; }
  mkdir "$name.out"
  mcopy -s -n -m -i "$image.padded" ::/ "$name.out/" >"$name.mcopy" 2>&1 ||
    { fail "$name" "mcopy: $(cat "$name.mcopy")"; return; }
  diff -r "$source" "$name.out" >"$name.diff" 2>&1 || { fail "$name" "tree differs: $(head -5 "$name.diff")"; return; }
  echo "ok   [$name]"
}

# disk <case> <source> <image> <options...>: a disk image, whose table sgdisk
# must find without problems and whose volume at 1 MiB mcopy must read back
# as the source tree.
disk() {
  local name="$1" source="$2" image="$3"
  shift 3
  local out status=0
  out="$(wine "$exe" --silent 1 --fat-dir "$source" --output "$image" "$@" </dev/null 2>&1)" || status=$?
  out="${out//$'\r'/}"
  [ "$status" -eq 0 ] || { fail "$name" "exit status $status ($out)"; return; }
  sgdisk -v "$image" >"$name.sgdisk" 2>&1 || { fail "$name" "sgdisk: $(cat "$name.sgdisk")"; return; }
  grep -q "No problems found" "$name.sgdisk" || { fail "$name" "sgdisk: $(cat "$name.sgdisk")"; return; }
  mkdir "$name.out"
  mcopy -s -n -m -i "$image@@1M" ::/ "$name.out/" >"$name.mcopy" 2>&1 ||
    { fail "$name" "mcopy: $(cat "$name.mcopy")"; return; }
  diff -r "$source" "$name.out" >"$name.diff" 2>&1 || { fail "$name" "tree differs: $(head -5 "$name.diff")"; return; }
  echo "ok   [$name]"
}

# success_exfat <case> <source> <image> <options...>: mtools cannot read
# exFAT, so fsck.exfat alone checks the image here; the native comparison
# below checks its bytes.
success_exfat() {
  local name="$1" source="$2" image="$3"
  shift 3
  local out status=0
  out="$(wine "$exe" --silent 1 --fat-dir "$source" --output "$image" --type exFAT "$@" </dev/null 2>&1)" ||
    status=$?
  out="${out//$'\r'/}"
  [ "$status" -eq 0 ] || { fail "$name" "exit status $status ($out)"; return; }
  [ "$out" = "Successfully generated exFAT file system data." ] || { fail "$name" "output: $out"; return; }
  pad "$image"
  fsck.exfat -n "$image.padded" </dev/null >"$name.fsck" 2>&1 ||
    { fail "$name" "fsck.exfat: $(cat "$name.fsck")"; return; }
  echo "ok   [$name]"
}

# failure <case> <exit status> <text the ERROR line must hold> <options...>
failure() {
  local name="$1" status="$2" text="$3" out got
  shift 3
  got=0
  out="$(wine "$exe" "$@" </dev/null 2>&1)" || got=$?
  out="${out//$'\r'/}"
  [ "$got" = "$status" ] || { fail "$name" "exit status $got, expected $status ($out)"; return; }
  grep -q "^ERROR: .*$text" <<<"$out" || { fail "$name" "no ERROR line naming $text: $out"; return; }
  echo "ok   [$name]"
}

success fat12          src fat12.img --type FAT12
success fat16-lfn      src fat16.img --type FAT16 --lfn
success fat32-lfn      src fat32.img --type FAT32 --lfn
success auto-size      src auto.img --size AUTO
success clusters-8     src spc8.img --lfn --sectors-per-cluster 8 --size 4M
success label          src label.img --lfn --volume-name "MY DISK"
success sectors-4096   src s4096.img --lfn --sector-size 4096
label="$(mlabel -s -i label.img.padded :: 2>&1)"
[[ "$label" == *"MY DISK"* ]] || fail label "volume label reads \"$label\""
success unicode-output src 输出镜像.img --lfn
success unicode-names  names names.img --lfn
disk    gpt-esp        src gpt.img --lfn --type FAT32 --partition-table gpt --esp
success_exfat exfat        src exfat.img
success_exfat exfat-names  names exfat-names.img --volume-name "Ünïcode 卷"
label="$(exfatlabel exfat-names.img.padded 2>&1)"
[[ "$label" == *"Ünïcode 卷"* ]] || fail exfat-names "volume label reads \"$label\""

# The low 8 bits of the exit status reach the shell: -1 shows as 255.
failure missing-dir 255 "nowhere" --fat-dir nowhere --output missing.img
failure bad-size 255 "Invalid size" --fat-dir src --size 12Q --output bad.img
failure exfat-label 6 "Failed to set volume label" --fat-dir src --type exFAT --volume-name "twelve units" \
  --output label12.img

# The same image from both programs, under one source date epoch (which
# stands in for the clock; faketime cannot be used, as under wine it turns
# every file's time into the fake one). Every item gets a time of its own,
# before the epoch: the tool lists newest first, and Windows keeps times in
# 100 ns steps only.
if [ -n "$native" ]; then
  cp -r src same
  i=0
  while IFS= read -r item; do
    i=$((i + 1))
    touch -d "@$((1700000000 - i * 60))" "$item"
  done < <(find same -depth)
  for options in "--type FAT12" "--lfn --type FAT16 --volume-name SAME" "--lfn --type FAT32 --keep-times" \
    "--lfn --type FAT32 --partition-table gpt --esp" "--lfn --type FAT16 --sector-size 4096" \
    "--type exFAT --volume-name SAME" "--type exfat --keep-times --sectors-per-cluster 1"; do
    # shellcheck disable=SC2086
    SOURCE_DATE_EPOCH=1700000000 "$native" --silent 1 --fat-dir same --output native.img $options >/dev/null
    # shellcheck disable=SC2086
    SOURCE_DATE_EPOCH=1700000000 wine "$exe" --silent 1 --fat-dir same --output wine.img $options >/dev/null 2>&1
    if cmp -s native.img wine.img; then
      echo "ok   [same-as-native $options]"
    else
      fail "same-as-native $options" "images differ: $(cmp native.img wine.img 2>&1 | head -1)"
    fi
  done
  # Disks of several partitions: built volumes and an image file's bytes.
  head -c 3000000 /dev/urandom >raw.bin
  for options in "--partition-table gpt --partition type=esp,fat-dir=same,fs=FAT32 --partition type=linux,image=raw.bin,name=root" \
    "--partition-table mbr --align 4M --size 64M --partition fat-dir=same,fs=FAT16,legacy-boot --partition fat-dir=same,fs=exFAT,size=fill"; do
    # shellcheck disable=SC2086
    SOURCE_DATE_EPOCH=1700000000 "$native" --silent 1 --output native.img $options >/dev/null
    # shellcheck disable=SC2086
    SOURCE_DATE_EPOCH=1700000000 wine "$exe" --silent 1 --output wine.img $options >/dev/null 2>&1
    if [ -s native.img ] && cmp -s native.img wine.img; then
      echo "ok   [same-as-native $options]"
    else
      fail "same-as-native $options" "images differ: $(cmp native.img wine.img 2>&1 | head -1)"
    fi
  done
else
  echo "skipped [same-as-native]: no native program given"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures case(s) failed"
  exit 1
fi
echo "All wine image cases passed."
