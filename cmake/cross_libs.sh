#!/usr/bin/env bash
# zlib and libdeflate for a machine Debian 12 ships no multiarch libraries
# of that this machine can install (riscv64 has no archive; s390x's C
# library cannot sit beside this one's): built from Debian 12's own source
# packages, their patches applied, with Debian's cross compiler, into
# build-deps/TRIPLET (include/ and lib/), where the machine's toolchain file
# looks. A no-op when both are there.
#
#   cmake/cross_libs.sh TRIPLET
set -euo pipefail
triplet=$1
cd "$(dirname "$0")/.."
prefix="$PWD/build-deps/$triplet"
if [ -f "$prefix/lib/libz.a" ] && [ -f "$prefix/lib/libdeflate.a" ] && [ -f "$prefix/include/sodium.h" ] &&
  [ -f "$prefix/versions" ]; then
  exit 0
fi

work="$PWD/build-deps/src"
mkdir -p "$work" "$prefix/include" "$prefix/lib"
if [ ! -d "$work/zlib" ] || [ ! -d "$work/libdeflate" ]; then
  # The machine's own package sources, read for source packages, in a list
  # of our own: nothing of the machine's apt set-up changes.
  apt="$work/apt"
  mkdir -p "$apt/parts" "$apt/lists/partial"
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && sed 's/^Types:.*/Types: deb-src/' "$f" >"$apt/parts/$(basename "$f")"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] && sed -n 's/^deb \(.*\)/deb-src \1/p' "$f" >"$apt/parts/$(basename "$f")"
  done
  options=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$apt/parts"
           -o "Dir::State::Lists=$apt/lists" -o APT::Sandbox::User=root)
  apt-get "${options[@]}" update -qq
  (cd "$work" && apt-get "${options[@]}" source -qq zlib libdeflate >/dev/null)
  mv "$work"/zlib-*/ "$work/zlib"
  mv "$work"/libdeflate-*/ "$work/libdeflate"
fi

flags="-O2 -ffunction-sections -fdata-sections"
build="$PWD/build-deps/$triplet-build"
rm -rf "$build" && mkdir -p "$build"
cp -a "$work/zlib" "$build/zlib"
(cd "$build/zlib" && CC="$triplet-gcc" CFLAGS="$flags" ./configure --static --prefix="$prefix" >/dev/null &&
  make -s -j"$(nproc)" libz.a >/dev/null && cp libz.a "$prefix/lib/" && cp zlib.h zconf.h "$prefix/include/")
cp -a "$work/libdeflate" "$build/libdeflate"
(cd "$build/libdeflate" && make -s -j"$(nproc)" CC="$triplet-gcc" CFLAGS="$flags" libdeflate.a >/dev/null &&
  cp libdeflate.a "$prefix/lib/" && cp libdeflate.h "$prefix/include/")
rm -rf "$build"
# The Debian versions built, which the stub's identity note names.
for lib in zlib libdeflate; do
  echo "$lib $(dpkg-parsechangelog -l "$work/$lib/debian/changelog" -S Version)"
done >"$prefix/versions"
# libsodium's headers, the same for every machine (Multi-Arch: same): the
# stub builds its few libsodium sources itself.
cp -a /usr/include/sodium.h /usr/include/sodium "$prefix/include/"
echo "built zlib and libdeflate for $triplet in $prefix"
