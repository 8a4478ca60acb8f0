#!/bin/sh
# cmake_package.sh SOURCE_DIR BUILD_DIR: a CMake project finds the installed
# generator with find_package(QzvSfx) and makes a bundle with
# qzv_sfx_add_bundle; a second build does no work, a changed tree file
# makes the bundle again, a new one too, and the bundle runs. Runs in a
# /tmp of its own. Exit 0 when all holds, 1 when not, 77 when it cannot run.
set -eu
src=$(cd "$1" && pwd)
# The run in a /tmp of its own is given the source tree alone.
SFX_PACKAGE_BUILD=${SFX_PACKAGE_BUILD:-$(cd "$2" && pwd)}
export SFX_PACKAGE_BUILD
build=$SFX_PACKAGE_BUILD
. "$src/tests/private_tmp_reexec.sh"
command -v ninja >/dev/null || { echo "skipped: no ninja here" >&2; exit 77; }

work=/tmp/cmake-package
mkdir -p "$work/project/kit/bin"
cmake --install "$build" --prefix "$work/prefix" >/dev/null
cat > "$work/project/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(uses_qzv_sfx NONE)
find_package(QzvSfx 1 REQUIRED)
qzv_sfx_add_bundle(hello DIR kit CMD "bin/hello.sh %argv%" STUB_OPTIONS sfx-only SBOM)
CMAKE
printf '#!/bin/sh\necho "hello $*"\n' > "$work/project/kit/bin/hello.sh"
chmod +x "$work/project/kit/bin/hello.sh"
cmake -S "$work/project" -B "$work/out" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null

status=0
fail() { echo "FAIL: $*"; status=1; }
cmake --build "$work/out" >/dev/null || fail "the first build"
[ "$("$work/out/hello.run" -v world)" = "hello -v world" ] || fail "the bundle does not run as made"
[ -s "$work/out/hello.spdx.json" ] || fail "no bill of materials beside the bundle"
ninja -C "$work/out" -n | grep -q "no work to do" || fail "a second build has work: $(ninja -C "$work/out" -n)"
grep -q "kit/bin/hello.sh" "$work/out/hello.run.d" || fail "the depfile lacks the tree file"
echo 'echo again' >> "$work/project/kit/bin/hello.sh"
ninja -C "$work/out" -n | grep -q "Making the bundle hello.run" || fail "a changed tree file makes nothing"
cmake --build "$work/out" >/dev/null
[ "$("$work/out/hello.run")" = "$(printf 'hello \nagain')" ] || fail "the bundle was not made again"
touch "$work/project/kit/new.txt"
ninja -C "$work/out" -n | grep -q "Making the bundle hello.run" || fail "a new tree file makes nothing"
cmake --build "$work/out" >/dev/null
ninja -C "$work/out" -n | grep -q "no work to do" || fail "work left after the new file was packed"
[ $status -eq 0 ] && echo "find_package(QzvSfx) and qzv_sfx_add_bundle: built, rebuilt exactly on change"
exit $status
