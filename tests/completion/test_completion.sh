#!/usr/bin/env bash
# The bash completion of fatimage: for each command line of the table, what
# the completion offers at its end. The words are split as bash splits them
# for completion ("--type=F" is "--type", "=" and "F").
# Usage: bash test_completion.sh <completion script>
# Exit status 77 (skipped) where bash-completion is not installed.
set -u
script="$1"
helpers=/usr/share/bash-completion/bash_completion
if [ ! -r "$helpers" ]; then
    echo "SKIPPED: bash-completion is not installed ($helpers is missing); the completion needs its helpers"
    exit 77
fi
# shellcheck source=/dev/null
. "$helpers"
# shellcheck source=/dev/null
. "$script"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
mkdir assets
touch img.bin notes.txt assets/inner.txt

options="--align --archives-as-files --attributes --bmap --boot-sector --disk-guid --esp --fat-dir --files --full-size --help --hidden-sectors --include-hidden --keep-times --lfn --manifest --mbr-boot-code --n-root --output --partition --partition-guid --partition-table --reserve --sector-size --sectors-per-cluster --silent --size --source-dir --type --verify --version --volume-id --volume-name"
keys="boot-sector= fat-dir= fs= guid= image= label= legacy-boot manifest= name= reserve= sectors-per-cluster= size= source-dir= type= volume-id="
# command line | what is offered, sorted
cases=(
    "fatimage |$options"
    "fatimage --ty|--type"
    "fatimage --s|--sector-size --sectors-per-cluster --silent --size --source-dir"
    "fatimage --lfn --v|--verify --version --volume-id --volume-name"
    "fatimage --verify=|0 1 false no off on true yes"
    "fatimage --hi|--hidden-sectors"
    "fatimage --hidden-sectors |"
    "fatimage --boot-sector n|notes.txt"
    "fatimage --full-size=|0 1 false no off on true yes"
    "fatimage --esp=n|no"
    "fatimage --include-hidden=y|yes"
    "fatimage --in|--include-hidden"
    "fatimage --re|--reserve"
    "fatimage --attributes |"
    "fatimage --reserve=|"
    "fatimage --type |AUTO FAT12 FAT16 FAT32 exFAT"
    "fatimage --type F|FAT12 FAT16 FAT32"
    "fatimage --type e|exFAT"
    "fatimage --type=FAT1|FAT12 FAT16"
    "fatimage --silent |1"
    "fatimage --silent=|1"
    "fatimage --sectors-per-cluster 1|1 128 16"
    "fatimage --sectors-per-cluster=|1 128 16 2 32 4 64 8"
    "fatimage --size |AUTO device"
    "fatimage --volume-id |"
    "fatimage --partition-table |gpt mbr none"
    "fatimage --partition-table=g|gpt"
    "fatimage --sector-size |1024 2048 4096 512"
    "fatimage --align |1M 4K 4M 64K"
    "fatimage --bmap n|notes.txt"
    "fatimage --mbr-boot-code n|notes.txt"
    "fatimage --mb|--mbr-boot-code"
    "fatimage --partition|--partition --partition-guid --partition-table"
    "fatimage --partition |$keys"
    "fatimage --partition s|sectors-per-cluster= size= source-dir="
    "fatimage --partition image|image="
    "fatimage --partition legacy-boot,l|legacy-boot,label= legacy-boot,legacy-boot"
    "fatimage --output i|img.bin"
    "fatimage --output=|assets img.bin notes.txt"
    "fatimage --fat-dir |assets img.bin notes.txt"
    "fatimage --fat-dir=a|assets"
    "fatimage --ma|--manifest"
    "fatimage --manifest n|notes.txt"
    "fatimage --manifest notes.txt --source-dir |assets"
    "fatimage --archives-as-files=|0 1 false no off on true yes"
    "fatimage --files img.bin n|notes.txt"
    "fatimage --files=img.bin |assets img.bin notes.txt"
    "fatimage --files img.bin --l|--lfn"
    "fatimage --volume-name |"
    "fatimage --n-root=|"
    "fatimage --output out.img x|"
)

failed=0
for case in "${cases[@]}"; do
    line="${case%%|*}"
    expected="${case#*|}"
    COMP_WORDS=()
    for word in $line; do
        while [[ $word == *=* ]]; do
            COMP_WORDS+=("${word%%=*}" "=")
            word="${word#*=}"
        done
        [ -n "$word" ] && COMP_WORDS+=("$word")
    done
    [[ $line == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE="$line"
    COMP_POINT=${#line}
    COMPREPLY=()
    _fatimage fatimage "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    offered="$(printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd' ')"
    if [ "$offered" != "$expected" ]; then
        echo "FAIL: '$line': offered '$offered', expected '$expected'"
        failed=1
    fi
done
[ "$failed" -eq 0 ] && echo "All ${#cases[@]} command lines complete as expected."
exit "$failed"
