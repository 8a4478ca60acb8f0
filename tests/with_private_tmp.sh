#!/bin/sh
# with_private_tmp.sh [TREE...] -- COMMAND [ARG...]: run inside a mount
# namespace of one's own (unshare -m). Mounts a fresh tmpfs on /tmp and runs
# COMMAND there. Each TREE that lies under /tmp (a checkout or build there)
# is held open first and bound back to its place, so it stays in sight.
set -eu
fd=3
trees=""
while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do
  case "$1" in
    /tmp/*)
      [ "$fd" -le 9 ] || { echo "with_private_tmp.sh: too many trees" >&2; exit 2; }
      eval "exec $fd<\"\$1\""
      trees="$trees $fd"
      eval "tree_$fd=\$1"
      fd=$((fd + 1)) ;;
  esac
  shift
done
[ "$#" -gt 0 ] && shift
mount -t tmpfs -o mode=1777 tmpfs /tmp
for fd in $trees; do
  eval "tree=\$tree_$fd"
  mkdir -p "$tree"
  # Not canonicalized: the link names the path the new /tmp now hides.
  mount --no-canonicalize --rbind "/proc/self/fd/$fd" "$tree"
  eval "exec $fd<&-"
done
exec "$@"
