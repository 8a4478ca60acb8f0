#!/usr/bin/env bash
# The Debian package of the checked-out commit: every machine's stub and the generator
# built with SOURCE_DATE_EPOCH at the commit's time (unless one is given), so
# that two package builds of one commit give the same bytes.
#   cmake/build_package.sh [OUT_DIR]     (default: build/pkg)
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build/pkg}
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
  export SOURCE_DATE_EPOCH
fi
cmake/build_release.sh
cpack -G DEB --config build/CPackConfig.cmake -B "$out"
ls "$out"/*.deb
