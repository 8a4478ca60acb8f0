#!/usr/bin/env bash
# The main job: dependencies, the release build, and a bundle made from
# examples/hello and run once.
set -euo pipefail
cd "$(dirname "$0")"
cmake/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"

build/qzv_fwsfx_gen --dir examples/hello --cmd 'bin/hello.sh %argv%' \
  --extra-tool 'bin/device-info.sh %device%' -o build/hello.run
echo "built build/hello.run ($(stat -c %s build/hello.run) bytes); running it:"
echo "\$ build/hello.run one 'two words' -d 3"
build/hello.run one 'two words' -d 3
