#!/usr/bin/env bash
# The package stage: builds the Debian package (tools/package.sh), checks it
# with lintian (an error fails the stage), unpacks it into a temporary root
# and checks what a user of it gets: exactly the files meant to be installed,
# a program that shows its version and build time and makes an image of
# sample/ that fsck.fat accepts, and a manual page that man renders without a
# warning.
# Usage: bash tools/package-stage.sh
set -euo pipefail
cd "$(dirname "$0")/.."
# The build time the package's program must show.
export SOURCE_DATE_EPOCH="${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}"
failed=()

bash tools/package.sh
deb="$(echo build-deb/fatimage_*.deb)"
echo "lintian $deb:"
lintian --fail-on error "$deb" || failed+=("lintian")

root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root/pkg"

expected_files="/usr/bin/fatimage
/usr/share/bash-completion/completions/fatimage
/usr/share/doc/fatimage/README.md
/usr/share/doc/fatimage/changelog.gz
/usr/share/doc/fatimage/copyright
/usr/share/man/man1/fatimage.1.gz"
files="$(cd "$root/pkg" && find . -type f | sed 's/^\.//' | LC_ALL=C sort)"
if [ "$files" != "$expected_files" ]; then
  printf 'The package holds:\n%s\nand should hold:\n%s\n' "$files" "$expected_files"
  failed+=("package files")
fi

program="$root/pkg/usr/bin/fatimage"
version="$(dpkg-deb -f "$deb" Version)"
built="$(LC_ALL=C date -u -d "@$SOURCE_DATE_EPOCH" '+%b %e %Y - %H:%M:%S')"
banner="$("$program" --version)" || failed+=("--version exit status")
for line in "*    fatimage" "*    version $version: " "*    Built on $built"; do
  if ! grep -qF -- "$line" <<<"$banner"; then
    printf 'The banner of --version lacks "%s":\n%s\n' "$line" "$banner"
    failed+=("--version")
  fi
done

if "$program" --silent 1 --full-size --fat-dir sample --output "$root/sample.img"; then
  fsck.fat -n "$root/sample.img" || failed+=("fsck.fat of the sample image")
else
  failed+=("image of sample/")
fi

man_warnings="$(MANWIDTH=80 man --warnings -l "$root/pkg/usr/share/man/man1/fatimage.1.gz" 2>&1 >/dev/null)"
if [ -n "$man_warnings" ]; then
  printf 'man warns about the manual page:\n%s\n' "$man_warnings"
  failed+=("manual page")
fi

if [ ${#failed[@]} -ne 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "Package stage passed: $deb"
