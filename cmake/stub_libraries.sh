#!/bin/sh
# stub_libraries.sh TRIPLET SOURCE_DIR: the libraries a static stub for
# TRIPLET carries, with the Debian versions they were built from, as the
# stub's identity note records them: "glibc 2.36-9+deb12u10;libstdc++ ...".
# Multiarch packages where this machine has them, else Debian's cross
# packages and the sources cmake/cross_libs.sh built; "unknown" where
# neither tells.
triplet=$1
src=$2
case "$triplet" in
  x86_64-linux-gnu) arch=amd64 ;;
  aarch64-linux-gnu) arch=arm64 ;;
  arm-linux-gnueabihf) arch=armhf ;;
  i386-linux-gnu | i686-linux-gnu) arch=i386 ;;
  powerpc64le-linux-gnu) arch=ppc64el ;;
  riscv64-linux-gnu) arch=riscv64 ;;
  s390x-linux-gnu) arch=s390x ;;
  *) arch=unknown ;;
esac
version() {
  for package in "$@"; do
    v=$(dpkg-query -W -f='${Version}' "$package" 2>/dev/null) && [ -n "$v" ] && { echo "$v"; return; }
  done
  echo unknown
}
built() {
  sed -n "s/^$1 //p" "$src/build-deps/$triplet/versions" 2>/dev/null | head -n 1 | grep . || echo unknown
}
glibc=$(version "libc6-dev:$arch" "libc6-dev-$arch-cross")
cxx=$(version "libstdc++-12-dev:$arch" "libstdc++-12-dev-$arch-cross")
zlib=$(version "zlib1g-dev:$arch")
[ "$zlib" = unknown ] && zlib=$(built zlib)
deflate=$(version "libdeflate-dev:$arch")
[ "$deflate" = unknown ] && deflate=$(built libdeflate)
# The vendored part of libsodium names its Debian version in its README.
sodium=$(sed -n 's/.*`libsodium` \([^ ,]*\).*/\1/p' "$src/third_party/libsodium/README.md" | head -n 1)
printf 'glibc %s;libstdc++ %s;zlib %s;libdeflate %s;libsodium %s' \
  "$glibc" "$cxx" "$zlib" "$deflate" "${sodium:-unknown}"
