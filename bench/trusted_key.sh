#!/bin/sh
# Runs a command with KEY among the trusted keys, seen by it alone: run it
# under `unshare -m`, and it lays an overlay over /etc in that mount
# namespace. The machine's own /etc is never written.
#   unshare -m bench/trusted_key.sh KEY.pub COMMAND...
set -eu
key=$1
shift
layers=$(mktemp -d /var/tmp/sfxbench-etc.XXXXXX)
mkdir "$layers/upper" "$layers/work"
mount --make-rprivate /
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$layers/upper,workdir=$layers/work" /etc
mkdir -p /etc/qzv-sfx/trusted-keys
cp "$key" /etc/qzv-sfx/trusted-keys/bench.pub
status=0
"$@" || status=$?
umount /etc
rm -rf "$layers"
exit $status
