#!/usr/bin/env bash
# Cross-builds the Windows program and its test programs on Debian 12 into
# build-windows/ (fatimage.exe, test_*.exe), statically linked so that they
# need no DLL from the toolchain, and the download for Windows users:
# build-windows/fatimage-<version>-windows-x86_64.zip, holding a folder of the
# same name with fatimage.exe (without its debugging symbols) and README.md.
#
# Installs what is missing (the mingw-w64 POSIX-thread toolchain, wine, the
# host's build dependencies), then builds once, into a cache folder outside the
# repository, what the Debian archive has no Windows build of:
#   - Qt 5.15 Core for Windows, from Debian's own qtbase source package;
#   - GoogleTest for Windows, from /usr/src/googletest;
#   - the compression libraries libarchive reads through, static: bzip2, xz
#     (liblzma) and zstd, each from Debian's own source package; zlib is
#     Debian's libz-mingw-w64-dev;
#   - libarchive for Windows, static, from Debian's own libarchive source
#     package, with those libraries: tar, cpio, ISO 9660 and zip (stored and
#     deflated members), under gzip, bzip2, xz, lzma, zstd and compress (.Z).
#     lz4 and lzo are left out (no Windows build of them at hand).
# A rerun on the same machine reuses the cache.
#
# Usage: bash tools/build-windows.sh
# Environment: FATIMAGE_CACHE  cache folder (default ~/.cache/fatimage)
set -euo pipefail
trap 'echo "build-windows.sh: failed at line $LINENO: $BASH_COMMAND" >&2' ERR
cd "$(dirname "$0")/.."
repo="$PWD"
cache="${FATIMAGE_CACHE:-$HOME/.cache/fatimage}"
qt_prefix="$cache/qt5-win"
gtest_prefix="$cache/gtest-win"
archive_prefix="$cache/libarchive-win"
jobs="$(nproc)"
triplet=x86_64-w64-mingw32

sudo_cmd=""
[ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
export DEBIAN_FRONTEND=noninteractive

# --- Toolchain and host tools -------------------------------------------------
bash tools/install-deps.sh
# The POSIX-thread flavour of the compilers: only it has std::timed_mutex.
packages=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine wine64
          dpkg-dev qtbase5-dev-tools libz-mingw-w64-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  $sudo_cmd apt-get update -qq
  $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
cxx="$(command -v $triplet-g++-posix || command -v $triplet-g++)"
cc="$(command -v $triplet-gcc-posix || command -v $triplet-gcc)"

# --- Qt 5.15 Core for Windows -------------------------------------------------
# The stamp names the configure line, so a changed line rebuilds.
qt_options=(-xplatform win32-g++ -device-option CROSS_COMPILE=$triplet-
            -static -static-runtime -release -no-gui -no-widgets -no-dbus
            -no-opengl -no-icu -no-openssl -no-feature-sql -qt-pcre -qt-zlib
            -qt-doubleconversion -nomake examples -nomake tests)
qt_stamp="$(printf '%s ' "$cxx" "${qt_options[@]}")"

add_source_entries() {
  # Source entries next to the configured binary ones, same mirror and suites.
  local src=/etc/apt/sources.list.d/fatimage-deb-src.sources
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed -e 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
      | $sudo_cmd tee "$src" >/dev/null
  elif [ -f /etc/apt/sources.list ]; then
    grep -E '^deb ' /etc/apt/sources.list | sed -e 's/^deb /deb-src /' \
      | $sudo_cmd tee /etc/apt/sources.list.d/fatimage-deb-src.list >/dev/null
  fi
  $sudo_cmd apt-get update -qq
}

build_qt() {
  local src_root="$cache/qt5-src" build="$cache/qt5-build"
  mkdir -p "$src_root"
  local src
  src="$(find "$src_root" -maxdepth 1 -type d -name 'qtbase-opensource-src-*' | head -n1)"
  if [ -z "$src" ] || [ ! -x "$src/configure" ]; then
    apt-cache showsrc qtbase-opensource-src 2>/dev/null | grep -q '^Package:' || add_source_entries
    rm -rf "$src_root" && mkdir -p "$src_root"
    (cd "$src_root" && apt-get source -qq qtbase-opensource-src >/dev/null)
    src="$(find "$src_root" -maxdepth 1 -type d -name 'qtbase-opensource-src-*' | head -n1)"
  fi
  if [ ! -f "$build/.configured" ] || [ "$(cat "$build/.configured")" != "$qt_stamp" ]; then
    rm -rf "$build" "$qt_prefix" && mkdir -p "$build"
    # configure builds qmake itself, with make's own parallelism.
    (cd "$build" && MAKEFLAGS="-j$jobs" nice "$src/configure" -prefix "$qt_prefix" -opensource -confirm-license \
      "${qt_options[@]}" >configure.log 2>&1) || { tail -n 40 "$build/configure.log" >&2; return 1; }
    printf '%s' "$qt_stamp" >"$build/.configured"
  fi
  # Only what fatimage needs: the host tools moc and rcc, Qt Core and the
  # Windows entry-point library, plus qmake with the mkspecs.
  (cd "$build" && {
    nice make -j"$jobs" sub-qmake-qmake-aux-pro-install_subtargets &&
    nice make sub-src-qmake_all &&
    cd src &&
    nice make -j"$jobs" sub-bootstrap-make_first sub-moc-install_subtargets sub-rcc-install_subtargets &&
    nice make -j"$jobs" sub-corelib-install_subtargets sub-winmain-install_subtargets
  } >build.log 2>&1) || { tail -n 40 "$build/build.log" >&2; return 1; }
  # Qt's CMake package puts the target platform's mkspecs folder
  # (mkspecs/win32-g++, with qplatformdefs.h) on the include path, and the
  # install targets above leave it out.
  mkdir -p "$qt_prefix/mkspecs"
  cp -r "$src/mkspecs/win32-g++" "$src/mkspecs/common" "$qt_prefix/mkspecs/"
  printf '%s' "$qt_stamp" >"$qt_prefix/.complete"
  # The build tree is 1.5 GB; the install is all a rerun needs.
  rm -rf "$build"
}

if [ ! -f "$qt_prefix/.complete" ] || [ "$(cat "$qt_prefix/.complete")" != "$qt_stamp" ]; then
  echo "Building Qt 5.15 Core for Windows into $qt_prefix (15-30 minutes, once)"
  build_qt
fi

# --- GoogleTest for Windows ---------------------------------------------------
if [ ! -f "$gtest_prefix/.complete" ]; then
  echo "Building GoogleTest for Windows into $gtest_prefix"
  rm -rf "$cache/gtest-build"
  cmake -S /usr/src/googletest -B "$cache/gtest-build" \
    -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$gtest_prefix" -DBUILD_GMOCK=OFF -Dgtest_disable_pthreads=OFF >/dev/null
  nice cmake --build "$cache/gtest-build" -j"$jobs" --target install >/dev/null
  rm -rf "$cache/gtest-build"
  touch "$gtest_prefix/.complete"
fi

# --- Compression libraries for Windows ----------------------------------------
# Each is built once from Debian's source package into the libarchive prefix
# (static libraries and the headers libarchive includes).
source_of() {
  # The unpacked source folder of a Debian source package, fetched once.
  local package="$1" pattern="$2" root="$cache/$1-src" src
  mkdir -p "$root"
  src="$(find "$root" -mindepth 1 -maxdepth 1 -type d -name "$pattern" | head -n1)"
  if [ -z "$src" ]; then
    apt-cache showsrc "$package" 2>/dev/null | grep -q '^Package:' || add_source_entries
    rm -rf "$root" && mkdir -p "$root"
    (cd "$root" && apt-get source -qq "$package" >/dev/null 2>&1)
    src="$(find "$root" -mindepth 1 -maxdepth 1 -type d -name "$pattern" | head -n1)"
  fi
  printf '%s' "$src"
}
compress_prefix="$cache/compress-win"
compress_stamp="$cc bzip2 xz zstd 1"
if [ ! -f "$compress_prefix/.complete" ] || [ "$(cat "$compress_prefix/.complete")" != "$compress_stamp" ]; then
  echo "Building bzip2, xz and zstd for Windows into $compress_prefix"
  rm -rf "$compress_prefix" "$cache/compress-build"
  mkdir -p "$compress_prefix/lib" "$compress_prefix/include" "$cache/compress-build"
  # bzip2: its library is seven C files.
  bzip2_src="$(source_of bzip2 'bzip2-*')"
  for f in blocksort huffman crctable randtable compress decompress bzlib; do
    "$cc" -O2 -D_FILE_OFFSET_BITS=64 -c "$bzip2_src/$f.c" -o "$cache/compress-build/$f.o"
  done
  $triplet-ar rcs "$compress_prefix/lib/libbz2.a" "$cache"/compress-build/*.o
  cp "$bzip2_src/bzlib.h" "$compress_prefix/include/"
  # xz: liblzma alone, through its CMake build.
  xz_src="$(source_of xz-utils 'xz-utils-*')"
  cmake -S "$xz_src" -B "$cache/compress-build/xz" -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF >"$cache/compress-build/xz.log" 2>&1 &&
    nice cmake --build "$cache/compress-build/xz" -j"$jobs" --target liblzma >>"$cache/compress-build/xz.log" 2>&1 ||
    { tail -n 40 "$cache/compress-build/xz.log" >&2; exit 1; }
  cp "$cache/compress-build/xz/liblzma.a" "$compress_prefix/lib/"
  cp -r "$xz_src/src/liblzma/api/lzma.h" "$xz_src/src/liblzma/api/lzma" "$compress_prefix/include/"
  # zstd: the static library of its CMake build.
  zstd_src="$(source_of libzstd 'libzstd-*')"
  cmake -S "$zstd_src/build/cmake" -B "$cache/compress-build/zstd" \
    -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DZSTD_BUILD_PROGRAMS=OFF -DZSTD_BUILD_SHARED=OFF -DZSTD_BUILD_STATIC=ON -DZSTD_BUILD_TESTS=OFF \
    -DZSTD_MULTITHREAD_SUPPORT=OFF >"$cache/compress-build/zstd.log" 2>&1 &&
    nice cmake --build "$cache/compress-build/zstd" -j"$jobs" --target libzstd_static \
      >>"$cache/compress-build/zstd.log" 2>&1 || { tail -n 40 "$cache/compress-build/zstd.log" >&2; exit 1; }
  cp "$cache/compress-build/zstd/lib/libzstd.a" "$compress_prefix/lib/"
  cp "$zstd_src/lib/zstd.h" "$zstd_src/lib/zstd_errors.h" "$zstd_src/lib/zdict.h" "$compress_prefix/include/"
  rm -rf "$cache/compress-build"
  printf '%s' "$compress_stamp" >"$compress_prefix/.complete"
fi

# --- libarchive for Windows ---------------------------------------------------
# The libraries are named, not searched: the toolchain's folder also has
# zlib's DLL import library, and the program is to need no DLL.
zlib_a=/usr/$triplet/lib/libz.a
archive_options=(-DBUILD_SHARED_LIBS=OFF -DENABLE_TEST=OFF -DENABLE_TAR=OFF -DENABLE_CPIO=OFF -DENABLE_CAT=OFF
                 -DENABLE_UNZIP=OFF -DENABLE_OPENSSL=OFF -DENABLE_MBEDTLS=OFF -DENABLE_NETTLE=OFF -DENABLE_CNG=OFF
                 -DENABLE_LIBB2=OFF -DENABLE_LZ4=OFF -DENABLE_LZO=OFF -DENABLE_LIBXML2=OFF -DENABLE_EXPAT=OFF
                 -DENABLE_ZLIB=ON -DZLIB_LIBRARY="$zlib_a" -DZLIB_INCLUDE_DIR=/usr/$triplet/include
                 -DENABLE_BZip2=ON -DBZIP2_LIBRARIES="$compress_prefix/lib/libbz2.a"
                 -DBZIP2_LIBRARY_RELEASE="$compress_prefix/lib/libbz2.a" -DBZIP2_INCLUDE_DIR="$compress_prefix/include"
                 -DENABLE_LZMA=ON -DLIBLZMA_LIBRARY="$compress_prefix/lib/liblzma.a"
                 -DLIBLZMA_INCLUDE_DIR="$compress_prefix/include"
                 -DENABLE_ZSTD=ON -DZSTD_LIBRARY="$compress_prefix/lib/libzstd.a"
                 -DZSTD_INCLUDE_DIR="$compress_prefix/include" -DCMAKE_C_FLAGS=-DLZMA_API_STATIC
                 -DENABLE_PCREPOSIX=OFF -DENABLE_PCRE2POSIX=OFF -DENABLE_LIBGCC=OFF -DENABLE_ACL=OFF
                 -DENABLE_XATTR=OFF -DENABLE_ICONV=OFF -DENABLE_WERROR=OFF -DPOSIX_REGEX_LIB=NONE)
archive_stamp="$(printf '%s ' "$cxx" "${archive_options[@]}" "$compress_stamp")"
if [ ! -f "$archive_prefix/.complete" ] || [ "$(cat "$archive_prefix/.complete")" != "$archive_stamp" ]; then
  echo "Building libarchive for Windows into $archive_prefix"
  archive_src_root="$cache/libarchive-src"
  mkdir -p "$archive_src_root"
  archive_src="$(find "$archive_src_root" -mindepth 1 -maxdepth 1 -type d -name 'libarchive-*' | head -n1)"
  if [ -z "$archive_src" ] || [ ! -f "$archive_src/CMakeLists.txt" ]; then
    apt-cache showsrc libarchive 2>/dev/null | grep -q '^Package:' || add_source_entries
    rm -rf "$archive_src_root" && mkdir -p "$archive_src_root"
    (cd "$archive_src_root" && apt-get source -qq libarchive >/dev/null)
    archive_src="$(find "$archive_src_root" -mindepth 1 -maxdepth 1 -type d -name 'libarchive-*' | head -n1)"
  fi
  rm -rf "$cache/libarchive-build" "$archive_prefix"
  cmake -S "$archive_src" -B "$cache/libarchive-build" -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$archive_prefix" "${archive_options[@]}" \
    >"$cache/libarchive-configure.log" 2>&1 || { tail -n 40 "$cache/libarchive-configure.log" >&2; exit 1; }
  nice cmake --build "$cache/libarchive-build" -j"$jobs" --target archive_static >"$cache/libarchive-build.log" 2>&1 ||
    { tail -n 40 "$cache/libarchive-build.log" >&2; exit 1; }
  mkdir -p "$archive_prefix/lib" "$archive_prefix/include"
  cp "$cache/libarchive-build/libarchive/libarchive_static.a" "$archive_prefix/lib/libarchive.a"
  cp "$archive_src/libarchive/archive.h" "$archive_src/libarchive/archive_entry.h" "$archive_prefix/include/"
  # What it reads through goes with it, found by the program's build there.
  cp "$zlib_a" "$compress_prefix"/lib/lib*.a "$archive_prefix/lib/"
  rm -rf "$cache/libarchive-build"
  printf '%s' "$archive_stamp" >"$archive_prefix/.complete"
fi

# --- fatimage.exe and the test programs ----------------------------------------
cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_PREFIX_PATH="$qt_prefix;$gtest_prefix;$archive_prefix" \
  "$@" >/dev/null
nice cmake --build build-windows -j"$jobs"
echo "Built build-windows/fatimage.exe"

# --- The download ---------------------------------------------------------------
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-windows/CMakeCache.txt)"
download="fatimage-$version-windows-x86_64"
rm -rf build-windows/fatimage-*-windows-x86_64 build-windows/fatimage-*-windows-x86_64.zip
mkdir "build-windows/$download"
$triplet-strip -o "build-windows/$download/fatimage.exe" build-windows/fatimage.exe
cp README.md "build-windows/$download/"
(cd build-windows && cmake -E tar cf "$download.zip" --format=zip "$download")
rm -rf "build-windows/$download"
echo "Built build-windows/$download.zip"
