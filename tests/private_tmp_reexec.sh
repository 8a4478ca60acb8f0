# Sourced by a test script, with $src the source tree: runs the script again
# (with "$src" as its argument) in a mount namespace with a /tmp of its own,
# or exits 77 when none can be had here. Returns in that run.
if [ "${SFX_IN_PRIVATE_TMP:-}" != 1 ]; then
  for prefix in "unshare -m --propagation private" "unshare -r -m --propagation private"; do
    if $prefix sh -c 'mount -t tmpfs tmpfs /tmp' 2>/dev/null; then
      SFX_IN_PRIVATE_TMP=1 exec $prefix "$src/tests/with_private_tmp.sh" "$src" -- sh "$0" "$src"
    fi
  done
  echo "skipped: no private /tmp (mount namespace) here" >&2
  exit 77
fi
