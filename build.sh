#!/usr/bin/env bash
# The main job: dependencies, the release build with every machine's stub
# (x86-64, and the others cross-built), and a bundle made from
# examples/hello and run once; its aarch64 twin runs under qemu.
set -euo pipefail
cd "$(dirname "$0")"
cmake/build_release.sh

build/qzv_fwsfx_gen --dir examples/hello --cmd 'bin/hello.sh %argv%' \
  --extra-tool 'bin/device-info.sh %device%' -o build/hello.run
echo "built build/hello.run ($(stat -c %s build/hello.run) bytes); running it:"
echo "\$ build/hello.run one 'two words' -d 3"
build/hello.run one 'two words' -d 3

build/qzv_fwsfx_gen --arch aarch64 --dir examples/hello --cmd 'bin/hello.sh %argv%' \
  --extra-tool 'bin/device-info.sh %device%' -o build/hello-arm.run
echo
echo "built build/hello-arm.run for aarch64; under qemu:"
echo "\$ qemu-aarch64-static build/hello-arm.run one 'two words' -d 3"
qemu-aarch64-static build/hello-arm.run one 'two words' -d 3
