#!/bin/sh
# The release recipe of docs/ci.md: three stages, each a CI job of its own.
#
#   release.sh build TREE 'COMMAND TEMPLATE' NAME  builds NAME.run and the data to sign
#   release.sh sign NAME                            signs that data (where the key is)
#   release.sh publish NAME                         attaches, verifies, publishes
#
# Files pass between the stages in out/ (CI artifacts). The signing stage
# alone sees the secret key: MINISIGN_KEY names its file (and
# MINISIGN_PASSWORD_FILE its password, if it has one); the others need only
# the public key, RELEASE_PUBLIC_KEY. Published: dist/NAME.run, its SHA-256
# in dist/SHA256SUMS, and its bill of materials dist/NAME.spdx.json.
set -eu
gen=${QZV_FWSFX_GEN:-qzv_fwsfx_gen}
stage=$1
shift
mkdir -p out
case $stage in
  build)
    tree=$1 command=$2 name=$3
    # Reproducible: the bundle's times and the SBOM's come from the commit.
    SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || echo 0)}
    export SOURCE_DATE_EPOCH
    "$gen" --dir "$tree" --cmd "$command" -o "out/$name.unsigned.run"
    "$gen" --signed-data "out/$name.unsigned.run" > "out/$name.signed-data"
    ;;
  sign)
    name=$1
    # minisign reads a password from its input; a key without one reads none.
    minisign -S -s "$MINISIGN_KEY" -m "out/$name.signed-data" -x "out/$name.minisig" \
      -t "$name release" < "${MINISIGN_PASSWORD_FILE:-/dev/null}"
    ;;
  publish)
    name=$1
    "$gen" --attach-signature "out/$name.minisig" --trusted-key "$RELEASE_PUBLIC_KEY" \
      "out/$name.unsigned.run" -o "out/$name.run"
    sha=$(sha256sum < "out/$name.run" | cut -d' ' -f1)
    # What is published is what was checked: its bytes, signature and archive.
    "$gen" --verify --expect-sha256 "$sha" --trusted-key "$RELEASE_PUBLIC_KEY" "out/$name.run"
    mkdir -p dist
    cp "out/$name.run" "dist/$name.run"
    "$gen" --sbom "dist/$name.run" > "dist/$name.spdx.json"
    (cd dist && sha256sum "$name.run" > SHA256SUMS)
    ;;
  *)
    echo "usage: release.sh build TREE COMMAND NAME | sign NAME | publish NAME" >&2
    exit 2
    ;;
esac
