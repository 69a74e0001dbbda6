#!/usr/bin/env bash
# The recipe of the Windows dependencies: every library the host links, built from
# Debian 12's own source packages (so Debian's patches apply) for x86_64-w64-mingw32
# with posix threads, static, into one prefix; libssh gets this project's patches
# too (cmake/libssh). scripts/build-windows runs it and keys its cache by this file,
# the toolchain file, the patches and the source versions: a change here rebuilds
# the prefix.
# Usage: deps.sh PREFIX SOURCES_DIR WORK_DIR JOBS
#   SOURCES_DIR holds the downloaded source packages (*.dsc and their tarballs).
set -euo pipefail
prefix=$1 sources=$2 work=$3 jobs=$4
root=$(cd "$(dirname "$0")/../.." && pwd)
toolchain=$root/cmake/windows/toolchain-mingw64.cmake
cross=x86_64-w64-mingw32
# Unused code goes at link time: every function and datum in a section of its own.
size_flags="-ffunction-sections -fdata-sections"

mkdir -p "$prefix"/{include,lib/pkgconfig} "$work"
log() { echo "build-windows: $*" >&2; }

unpack() { # unpack NAME: unpacks the one source package NAME_*.dsc, prints its folder
  local dsc
  dsc=$(ls "$sources/$1"_*.dsc)
  rm -rf "$work/$1"
  dpkg-source --no-check -x "$dsc" "$work/$1" >/dev/null
  echo "$work/$1"
}

cmake_build() { # cmake_build SRC BUILD [cmake args...]: configure, build and install
  local src=$1 build=$2
  shift 2
  cmake -S "$src" -B "$build" -G Ninja -Wno-dev \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DVQ_WINDOWS_PREFIX="$prefix" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_C_FLAGS="$size_flags" -DCMAKE_CXX_FLAGS="$size_flags" "$@" >"$build.log" 2>&1 ||
    { tail -40 "$build.log" >&2; return 1; }
  cmake --build "$build" -j "$jobs" >>"$build.log" 2>&1 || { tail -40 "$build.log" >&2; return 1; }
  cmake --install "$build" >>"$build.log" 2>&1 || { tail -40 "$build.log" >&2; return 1; }
}

# zlib: Debian's tarball has neither the Windows makefile nor the DLL's resource
# script, and only the static library is wanted: its sources compiled directly.
log "zlib"
src=$(unpack zlib)
(cd "$src" &&
  for c in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast inflate \
    inftrees trees uncompr zutil; do
    $cross-gcc-posix -O2 $size_flags -c $c.c -o $c.o || exit 1
  done &&
  $cross-ar rcs libz.a ./*.o) >"$work/zlib.log" 2>&1 || { tail -20 "$work/zlib.log" >&2; exit 1; }
cp "$src/libz.a" "$prefix/lib/"
cp "$src/zlib.h" "$src/zconf.h" "$prefix/include/"

log "libpng"
src=$(unpack libpng1.6)
cmake_build "$src" "$work/libpng-build" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF \
  -DPNG_EXECUTABLES=OFF -DZLIB_ROOT="$prefix"

# libjpeg-turbo takes a relative library folder as relative to the working folder.
log "libjpeg-turbo"
src=$(unpack libjpeg-turbo)
cmake_build "$src" "$work/jpeg-build" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=OFF \
  -DCMAKE_ASM_NASM_COMPILER=nasm -DCMAKE_INSTALL_LIBDIR="$prefix/lib"

# libdeflate 1.14 has no CMake build: its Makefile, static library only (named the
# MSVC way for a Windows target).
log "libdeflate"
src=$(unpack libdeflate)
make -C "$src" CC=$cross-gcc-posix AR=$cross-ar CFLAGS="-O2 $size_flags" -j "$jobs" \
  libdeflatestatic.lib >"$work/libdeflate.log" 2>&1
cp "$src/libdeflatestatic.lib" "$prefix/lib/libdeflate.a"
cp "$src/libdeflate.h" "$prefix/include/"
version=$(sed -n 's/^#define LIBDEFLATE_VERSION_STRING[[:space:]]*"\(.*\)"/\1/p' "$src/libdeflate.h")
cat >"$prefix/lib/pkgconfig/libdeflate.pc" <<EOF
prefix=$prefix
Name: libdeflate
Description: Fast implementation of DEFLATE, zlib, and gzip
Version: $version
Libs: -L\${prefix}/lib -ldeflate
Cflags: -I\${prefix}/include
EOF

log "openssl"
src=$(unpack openssl)
(cd "$src" &&
  ./Configure mingw64 --cross-compile-prefix=$cross- --prefix="$prefix" --libdir=lib \
    no-shared no-tests no-module "CC=gcc-posix" "CFLAGS=-O2 $size_flags" &&
  make -j "$jobs" build_libs && make install_dev) >"$work/openssl.log" 2>&1 ||
  { tail -40 "$work/openssl.log" >&2; exit 1; }

# libssh: BUILD_SHARED_LIBS=OFF alone (with BUILD_STATIC_LIB as well CMake sees two
# rules for one file). Its installed .pc describes the shared library, so the static
# one gets its own below.
log "libssh"
src=$(unpack libssh)
"$root/cmake/libssh/patch.sh" "$src"
cmake_build "$src" "$work/libssh-build" -DBUILD_SHARED_LIBS=OFF -DWITH_EXAMPLES=OFF \
  -DUNIT_TESTING=OFF -DCLIENT_TESTING=OFF -DSERVER_TESTING=OFF -DWITH_GSSAPI=OFF -DWITH_SERVER=ON \
  -DWITH_ZLIB=ON -DWITH_NACL=OFF -DWITH_PCAP=OFF -DOPENSSL_ROOT_DIR="$prefix" \
  -DOPENSSL_USE_STATIC_LIBS=ON -DZLIB_ROOT="$prefix" -DCMAKE_INSTALL_LIBDIR=lib
version=$(sed -n 's/^Version: //p' "$prefix/lib/pkgconfig/libssh.pc")
cat >"$prefix/lib/pkgconfig/libssh.pc" <<EOF
prefix=$prefix
Name: libssh
Description: The SSH Library (static)
Version: $version
Libs: -L\${prefix}/lib -lssh -lssl -lcrypto -lz -lws2_32 -lcrypt32 -liphlpapi -lpthread
Cflags: -I\${prefix}/include -DLIBSSH_STATIC=1
EOF

log "fmt"
src=$(unpack fmtlib)
cmake_build "$src" "$work/fmt-build" -DFMT_TEST=OFF -DFMT_DOC=OFF -DCMAKE_INSTALL_LIBDIR=lib

log "googletest"
src=$(unpack googletest)
cmake_build "$src" "$work/gtest-build" -Dgtest_disable_pthreads=ON -DCMAKE_INSTALL_LIBDIR=lib

# Header-only libraries from the build machine's -dev packages.
ln -sfn /usr/include/boost "$prefix/include/boost"
ln -sfn /usr/include/nlohmann "$prefix/include/nlohmann"
mkdir -p "$prefix/share/cmake"
cp -r /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"

# Qt: Core, Gui, Widgets and Test, with the host tools of qt6-base-dev-tools. What
# the window never uses is left out to keep the program small; OpenGL, Direct2D and
# the tablet events each need a second switch, and Debian's tarball lacks wintab.
log "qt6-base"
src=$(unpack qt6-base)
host_cmake=$(dirname "$(dirname "$(dpkg -L qt6-base-dev | grep -m1 '/cmake/Qt6/Qt6Config.cmake$')")")
cmake_build "$src" "$work/qt-build" -DBUILD_SHARED_LIBS=OFF -DQT_BUILD_EXAMPLES=OFF \
  -DQT_BUILD_TESTS=OFF -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR="$host_cmake" \
  -DFEATURE_optimize_size=ON -DFEATURE_sql=OFF -DFEATURE_network=OFF -DFEATURE_dbus=OFF \
  -DFEATURE_xml=OFF -DFEATURE_concurrent=OFF -DFEATURE_printsupport=OFF \
  -DFEATURE_opengl=OFF -DFEATURE_dynamicgl=OFF -DFEATURE_vulkan=OFF \
  -DFEATURE_direct2d=OFF -DFEATURE_directwrite3=OFF -DFEATURE_tabletevent=OFF \
  -DFEATURE_icu=OFF -DFEATURE_freetype=OFF -DFEATURE_jpeg=OFF -DFEATURE_gif=OFF \
  -DFEATURE_sessionmanager=OFF -DFEATURE_system_zlib=ON -DFEATURE_system_png=ON \
  -DFEATURE_system_pcre2=OFF -DFEATURE_system_harfbuzz=OFF -DFEATURE_system_doubleconversion=OFF \
  -DZLIB_ROOT="$prefix" -DPNG_ROOT="$prefix"
log "dependencies installed in $prefix"
