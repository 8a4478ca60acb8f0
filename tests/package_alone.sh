#!/bin/sh
# package_alone.sh SOURCE_DIR: a clone that built only the release preset,
# without the aarch64 stub, still makes a package that lintian passes, its
# overrides naming only what it holds. Runs in a /tmp of its own.
# Exit 0 when it does, 1 when not, 77 when it cannot run here.
set -eu
src=$(cd "$1" && pwd)
. "$src/tests/private_tmp_reexec.sh"
command -v lintian >/dev/null || { echo "skipped: no lintian here" >&2; exit 77; }

work=/tmp/alone
mkdir -p "$work/src"
tar -C "$src" --exclude='./build' --exclude='./build-*' --exclude='./.git' -cf - . |
  tar -C "$work/src" -xf -
cmake -S "$work/src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSFX_WERROR=ON \
  -DSFX_BUILD_TESTS=OFF >/dev/null
cmake --build "$work/build" -j "$(nproc)" >/dev/null
cpack -G DEB --config "$work/build/CPackConfig.cmake" -B "$work/pkg" >/dev/null
deb=$(ls "$work"/pkg/*.deb)
status=0
if dpkg-deb -c "$deb" | grep -q sfx_stub-aarch64; then
  echo "the package holds an aarch64 stub that was never built"
  status=1
fi
if ! lintian --fail-on error,warning --no-cfg "$deb"; then
  echo "lintian finds fault with the package"
  status=1
fi
dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/share/lintian/overrides/qzv-sfx |
  grep -q aarch64 && { echo "the overrides name the missing aarch64 stub"; status=1; }
[ $status -eq 0 ] && echo "a package of the release preset alone: lintian clean"
exit $status
