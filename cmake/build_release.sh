#!/usr/bin/env bash
# What the main job and the test command both do first: dependencies, then
# the aarch64 stub (cross-built) and the release build.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake/deps.sh
jobs=$(nproc)
cmake --preset release-aarch64 >/dev/null
cmake --build --preset release-aarch64 -j "$jobs"
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"
