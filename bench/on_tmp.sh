#!/bin/sh
# Runs a command with /tmp on the file system named, seen by it alone: run it
# under `unshare -m`. "ext4": the image IMAGE (made on first use, sparse),
# loop-mounted; "tmpfs": memory. The machine's own /tmp is never touched.
#   unshare -m bench/on_tmp.sh ext4|tmpfs IMAGE COMMAND...
set -eu
fs=$1
image=$2
shift 2
mount --make-rprivate /
case "$fs" in
  ext4)
    if [ ! -f "$image" ]; then
      truncate -s 16G "$image"
      mkfs.ext4 -q -F "$image"
    fi
    mount -o loop "$image" /tmp
    chmod 1777 /tmp
    # What earlier runs left (a peer's failed round) does not fill it.
    find /tmp -mindepth 1 -maxdepth 1 ! -name lost+found -exec rm -rf {} +
    ;;
  tmpfs) mount -t tmpfs -o mode=1777 tmpfs /tmp ;;
  *) echo "on_tmp.sh: no such file system: $fs" >&2; exit 2 ;;
esac
"$@"
