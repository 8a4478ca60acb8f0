#!/usr/bin/env bash
# What the main job and the test command both do first: dependencies, then
# the stubs of the other machines (cross-built, each by its preset) and the
# release build.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake/deps.sh
cmake/cross_libs.sh riscv64-linux-gnu
cmake/cross_libs.sh s390x-linux-gnu
jobs=$(nproc)
# Every release-MACHINE preset of CMakePresets.json.
for preset in $(cmake --list-presets=configure | sed -n 's/^ *"\(release-[a-z0-9]*\)".*/\1/p'); do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
done
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"
