#!/usr/bin/env bash
# Installs what building and testing need, once: a no-op when all is present.
set -euo pipefail

packages=(
  cmake ninja-build g++ git file clang-format
  zlib1g-dev libminizip-dev libdeflate-dev libgtest-dev
  # the generator: JSON output and SHA-256; both programs: Ed25519 and BLAKE2b
  nlohmann-json3-dev libssl-dev libsodium-dev
  # tests: real zip writers and readers, man page rendering, the .deb check,
  # the package's dependencies and lintian, the command-line case runner, private mount namespaces, another user,
  # a terminal
  zip unzip libarchive-tools p7zip-full python3 groff-base dpkg dpkg-dev lintian util-linux mount
  # the benchmark's chart
  python3-matplotlib
  # the bills of materials checked against the rules of their formats
  python3-jsonschema
  # signing keys and signatures, as release teams make them
  minisign
  # a static shell, for bundles run in a root of their own
  busybox-static
  # the fuzz targets (libFuzzer with clang)
  clang libclang-rt-14-dev
  # the stubs of the other machines (cross builds: zlib and libdeflate
  # through multiarch where Debian 12 has them, else built by
  # cmake/cross_libs.sh from Debian's sources, which dpkg-source unpacks)
  # and their tests under emulation
  g++-aarch64-linux-gnu zlib1g-dev:arm64 libdeflate-dev:arm64
  g++-arm-linux-gnueabihf zlib1g-dev:armhf libdeflate-dev:armhf
  g++-i686-linux-gnu zlib1g-dev:i386 libdeflate-dev:i386
  g++-powerpc64le-linux-gnu zlib1g-dev:ppc64el libdeflate-dev:ppc64el
  g++-riscv64-linux-gnu g++-s390x-linux-gnu
  qemu-user-static
)

# The machines whose libraries come through multiarch.
foreign=(arm64 armhf i386 ppc64el)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

# Root installs at once (CI, a fresh machine). Anyone else is told what is
# missing; sudo runs only for a person at a terminal, who sees the command
# and answers its prompt, never unasked from a script.
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]}" >&2
  echo "install them with: for a in ${foreign[*]}; do sudo dpkg --add-architecture \$a; done &&" \
    "sudo apt-get update && sudo apt-get install ${missing[*]}" >&2
  if [ ! -t 0 ] || ! command -v sudo >/dev/null; then
    exit 1
  fi
  echo "running that through sudo now" >&2
  sudo="sudo"
fi
for a in "${foreign[@]}"; do
  dpkg --print-foreign-architectures | grep -qx "$a" || $sudo dpkg --add-architecture "$a"
done
echo "installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
