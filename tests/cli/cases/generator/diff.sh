# --diff: exit 0 for the same bundle, 1 for each way two can differ, 2 when
# one is no bundle; text and JSON.
fake-stub > stub
fake-stub aarch64 > other-stub
kit() {  # kit NAME: a fresh copy of the base tree in NAME
  rm -rf "$1"
  mkdir -p "$1/bin"
  printf '#!/bin/sh\necho one\n' > "$1/bin/run.sh"
  printf 'data\n' > "$1/a.txt"
  printf 'gone\n' > "$1/old.txt"
  chmod 755 "$1/bin" "$1/bin/run.sh"
  chmod 644 "$1/a.txt" "$1/old.txt"
}
stamp() { find "$1" -exec touch -d '2020-05-17 13:22:08' {} +; }
pack() {  # pack DIR OUT [options]
  dir=$1 out=$2
  shift 2
  "$GEN" --stub stub --dir "$dir" --cmd 'bin/run.sh %argv%' -o "$out" "$@"
}
kit base && stamp base && pack base base.run
kit again && stamp again && pack again again.run
echo "== the same tree, packed twice"
show-status "$GEN" --diff base.run again.run
echo "== command, extra tool, stub"
"$GEN" --stub other-stub --dir base --cmd 'bin/run.sh other %argv%' --extra-tool 'bin/t' -o head.run
show-status "$GEN" --diff base.run head.run
echo "== entries added, removed, content changed at the same size, metadata changed"
kit next
rm next/old.txt
printf 'new\n' > next/new.txt
printf 'echo two\n' >> next/bin/run.sh
printf 'DATA\n' > next/a.txt
stamp next
chmod 600 next/a.txt
touch -d '2021-01-02 03:04:06' next/bin
pack next next.run
show-status "$GEN" --diff base.run next.run
show-status "$GEN" --diff --json base.run next.run
echo "== a rebuild without SOURCE_DATE_EPOCH: only entry times differ"
kit later
find later -exec touch -d '2024-02-03 04:05:06' {} +
pack later later.run
show-status "$GEN" --diff base.run later.run
show-status "$GEN" --diff --ignore-mtime base.run later.run
show-status "$GEN" --diff --ignore-mtime --json base.run later.run
echo "== --ignore-mtime leaves content and other metadata in"
show-status "$GEN" --diff --ignore-mtime base.run next.run
echo "== only the compression differs"
pack base stored.run --level 0
show-status "$GEN" --diff base.run stored.run
echo "== trouble"
show-status "$GEN" --diff base.run stub
show-status "$GEN" --diff base.run missing.run
