#!/usr/bin/env bash
# Installs the dependencies, builds fatimage and turns the sample folder into an image.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
bash tools/build.sh
./build/fatimage --fat-dir sample --lfn --volume-name SAMPLE --output sample.img
echo "--- contents of sample.img, read back with mtools:"
MTOOLS_SKIP_CHECK=1 mdir -/ -i sample.img ::
