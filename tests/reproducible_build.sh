#!/bin/sh
# reproducible_build.sh SOURCE_DIR: builds the stub and the generator from two
# copies of the source tree, in folders of different names and depths, with
# SOURCE_DATE_EPOCH set, and compares the bytes. Runs in a /tmp of its own.
# Exit 0 when identical, 1 when not, 77 when no private /tmp can be had.
set -eu
src=$(cd "$1" && pwd)
. "$src/tests/private_tmp_reexec.sh"

SOURCE_DATE_EPOCH=$(git -C "$src" log -1 --format=%ct 2>/dev/null || echo 1767225600)
export SOURCE_DATE_EPOCH
jobs=$(nproc)
first=/tmp/a
second=/tmp/second/folder-with-a-longer-name
for dir in "$first" "$second"; do
  mkdir -p "$dir/src"
  tar -C "$src" --exclude='./build' --exclude='./build-*' --exclude='./.git' -cf - . |
    tar -C "$dir/src" -xf -
  # The revision, as a checkout would give it to both.
  git -C "$src" rev-parse HEAD >/dev/null 2>&1 && cp -r "$src/.git" "$dir/src/.git"
  cmake -S "$dir/src" -B "$dir/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSFX_WERROR=ON \
    -DSFX_BUILD_TESTS=OFF >/dev/null
  cmake --build "$dir/build" -j "$jobs" >/dev/null
  # Two of the other machines' stubs, one of each byte order (each build
  # of all six would double the test's time); s390x's libraries as built
  # for the source tree.
  [ -d "$src/build-deps" ] && cp -a "$src/build-deps" "$dir/src/"
  for machine in aarch64 s390x; do
    [ -e "$src/build-$machine/sfx_stub" ] || continue
    (cd "$dir/src" && cmake --preset "release-$machine" >/dev/null &&
      cmake --build --preset "release-$machine" -j "$jobs" >/dev/null)
  done
done

status=0
programs="build/sfx_stub build/qzv_fwsfx_gen"
for machine in aarch64 s390x; do
  [ -e "$first/src/build-$machine/sfx_stub" ] && programs="$programs src/build-$machine/sfx_stub"
done
for program in $programs; do
  if cmp "$first/$program" "$second/$program"; then
    echo "same: $program ($(sha256sum < "$first/$program" | cut -c1-16)...)"
  else
    echo "DIFFERENT: $program"
    status=1
  fi
done

# Two Debian packages of one commit: the same bytes.
for dir in "$first" "$second"; do
  cpack -G DEB --config "$dir/build/CPackConfig.cmake" -B "$dir/pkg" >/dev/null
done
if cmp "$first"/pkg/*.deb "$second"/pkg/*.deb; then
  echo "same: the Debian package ($(basename "$first"/pkg/*.deb))"
else
  echo "DIFFERENT: the Debian package"
  status=1
fi

# The same tree and stub give the same bundle, whichever generator and zone.
for dir in "$first" "$second"; do
  TZ=UTC "$dir/build/qzv_fwsfx_gen" --dir "$src/examples/hello" --cmd 'bin/hello.sh %argv%' \
    -o "$dir/hello.run"
done
TZ=JST-9 "$second/build/qzv_fwsfx_gen" --dir "$src/examples/hello" --cmd 'bin/hello.sh %argv%' \
  -o "$second/hello-tokyo.run"
if cmp "$first/hello.run" "$second/hello.run" && cmp "$first/hello.run" "$second/hello-tokyo.run"; then
  echo "same: the bundle of examples/hello"
else
  echo "DIFFERENT: the bundle of examples/hello"
  status=1
fi
exit $status
