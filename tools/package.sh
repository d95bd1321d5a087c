#!/usr/bin/env bash
# Builds the Debian package build-deb/fatimage_<version>_amd64.deb: the
# program (stripped), its manual page, bash completion, README, copyright and
# changelog, with the run-time dependencies that dpkg-shlibdeps reads from the
# program. The program is built apart from the tests, with the compiler and
# linker flags Debian builds its own packages with (hardening included), and
# its build time is SOURCE_DATE_EPOCH (by default the last commit's time, or
# now outside a git checkout), so that the same commit gives the same program.
# Usage: bash tools/package.sh
set -euo pipefail
cd "$(dirname "$0")/.."
export SOURCE_DATE_EPOCH="${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}"
# All of Debian's hardening (bind-now and PIE too). -Wdate-time is left out:
# the frame's header names __DATE__ and __TIME__, which the compiler takes
# from SOURCE_DATE_EPOCH when it is set, as it is here.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CPPFLAGS_MAINT_STRIP=-Wdate-time

cmake -S . -B build-deb -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DFATIMAGE_SANITIZE=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_C_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CFLAGS)" \
  -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >/dev/null
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-deb/CMakeCache.txt)"
# The package's changelog must say what this version is.
if ! head -n1 tools/packaging/changelog | grep -q "^fatimage ($version) "; then
  echo "package.sh: tools/packaging/changelog has no entry for $version at its top" >&2
  exit 1
fi
cmake --build build-deb -j"$(nproc)"
rm -f build-deb/fatimage_*.deb
(cd build-deb && cpack -G DEB >/dev/null)
echo "Built build-deb/fatimage_${version}_$(dpkg --print-architecture).deb"
