#!/bin/sh
# ci_recipe.sh SOURCE_DIR: the release recipe of docs/ci.md, run end to end
# with a key of its own: built, signed in its own step, verified, published
# with SHA256SUMS and a bill of materials that holds to its format. The
# document shows the recipe as it stands, and the workflow examples call its
# stages. Runs in a /tmp of its own. Exit 0, 1 with the faults, or 77.
set -eu
src=$(cd "$1" && pwd)
SFX_RECIPE_BUILD=${SFX_RECIPE_BUILD:-$(cd "$2" && pwd)}
export SFX_RECIPE_BUILD
. "$src/tests/private_tmp_reexec.sh"
command -v minisign >/dev/null || { echo "skipped: no minisign here" >&2; exit 77; }

status=0
fail() { echo "FAIL: $*"; status=1; }
python3=/usr/bin/python3
# The document holds the recipe byte for byte.
"$python3" - "$src" <<'PY' || fail "docs/ci.md does not show docs/ci/release.sh as it stands"
import sys
src = sys.argv[1]
recipe = open(src + "/docs/ci/release.sh").read()
sys.exit(0 if "```sh\n" + recipe + "```" in open(src + "/docs/ci.md").read() else 1)
PY
for example in github-actions.yml gitlab-ci.yml; do
  for stage in build sign publish; do
    grep -q "docs/ci/release.sh $stage" "$src/docs/ci/$example" || fail "$example does not call $stage"
  done
done

work=/tmp/recipe
mkdir -p "$work/keys" "$work/repo/docs/ci" "$work/repo/kit/bin"
cp "$src/docs/ci/release.sh" "$work/repo/docs/ci/"
printf '#!/bin/sh\necho "installing $*"\n' > "$work/repo/kit/bin/install.sh"
chmod +x "$work/repo/kit/bin/install.sh"
minisign -G -W -p "$work/keys/release.pub" -s "$work/keys/release.key" >/dev/null
cd "$work/repo"
export QZV_FWSFX_GEN="$SFX_RECIPE_BUILD/qzv_fwsfx_gen" SOURCE_DATE_EPOCH=1767225600
docs/ci/release.sh build kit 'bin/install.sh %argv%' kit >/dev/null || fail "build"
# The signing step sees the data and the key, nothing of the build.
mkdir -p "$work/signer/out"
cp out/kit.signed-data "$work/signer/out/"
(cd "$work/signer" && MINISIGN_KEY="$work/keys/release.key" "$work/repo/docs/ci/release.sh" sign kit) \
  >/dev/null || fail "sign"
cp "$work/signer/out/kit.minisig" out/
RELEASE_PUBLIC_KEY="$work/keys/release.pub" docs/ci/release.sh publish kit >/dev/null || fail "publish"
(cd dist && sha256sum -c --quiet SHA256SUMS) || fail "SHA256SUMS does not hold"
"$python3" "$src/tests/sbom_check.py" spdx dist/kit.spdx.json || fail "the bill of materials breaks its format"
grep -q "\"fileName\": \"./bin/install.sh\"" dist/kit.spdx.json || fail "the bill of materials lacks the tool"
"$QZV_FWSFX_GEN" --verify --trusted-key "$work/keys/release.pub" dist/kit.run >/dev/null ||
  fail "the published bundle is not signed by the release key"
[ "$(dist/kit.run now)" = "installing now" ] || fail "the published bundle does not run"
# A signature by another key is refused at publish: nothing is published.
minisign -G -W -p "$work/keys/other.pub" -s "$work/keys/other.key" >/dev/null
rm -rf dist
(MINISIGN_KEY="$work/keys/other.key" docs/ci/release.sh sign kit) >/dev/null
if RELEASE_PUBLIC_KEY="$work/keys/release.pub" docs/ci/release.sh publish kit >/dev/null 2>&1; then
  fail "a signature by another key was published"
fi
[ ! -e dist/kit.run ] || fail "a bundle signed by another key reached dist/"
[ $status -eq 0 ] && echo "the release recipe: built, signed apart, verified, published"
exit $status
