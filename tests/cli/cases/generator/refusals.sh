# What the stub could never run or unpack whole is refused before anything
# is written (exit 2, or 1 for the archive's own faults); a placeholder that
# is no placeholder is only a warning.
fake-stub > stub
mkdir -p kit/bin
printf '#!/bin/sh\necho run\n' > kit/bin/run.sh
printf 'notes\n' > kit/notes.txt
chmod 755 kit/bin/run.sh && chmod 644 kit/notes.txt
pack() {  # pack TEMPLATE [options]: a bundle of kit, or the refusal
  cmd=$1
  shift
  show-status "$GEN" --stub stub --dir kit --cmd "$cmd" -o out.run "$@"
  [ -e out.run ] && echo "(written)" && rm out.run
  return 0
}
echo "== the command's first word"
pack ''
pack '   '
pack ' bin/run.sh'
pack 'sh bin/run.sh'
pack '/bin/sh -c true'
pack 'FOO=1 bin/run.sh'
pack 'notes.txt'
pack 'bin'
pack '../kit/bin/run.sh'
pack '/bin/run.sh %argv%'
pack './bin//run.sh'
echo "== placeholders"
pack 'bin/run.sh %arg% %argv% %device% 100% %%'
pack "'bin/run.sh' %argv%"
pack '%argv%'
echo "== archives the stub cannot unpack whole"
python3 - <<'PY'
import zipfile
def archive(name, entries):
    with zipfile.ZipFile(name, "w") as z:
        for entry, mode in entries:
            zi = zipfile.ZipInfo(entry, (2020, 5, 17, 13, 22, 8))
            zi.create_system = 3
            zi.external_attr = mode << 16
            z.writestr(zi, "x")
archive("folder.zip", [("a", 0o100755), ("a/b.txt", 0o100644)])
archive("plain.zip", [("run", 0o100644)])
PY
show-status "$GEN" --stub stub --zip folder.zip --cmd a -o out.run
show-status "$GEN" --stub stub --zip plain.zip --cmd run -o out.run
echo "== a bundle as the stub"
"$GEN" --stub stub --dir kit --cmd bin/run.sh -o kit.run
show-status "$GEN" --stub kit.run --dir kit --cmd bin/run.sh -o out.run
echo "== SOURCE_DATE_EPOCH"
for epoch in 1.5 yesterday -1 1700000000; do
  SOURCE_DATE_EPOCH=$epoch pack bin/run.sh
done
ls
