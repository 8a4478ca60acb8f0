# The examples of the README and the man pages, run as they stand, do what
# the text says they do.
src=$(cd "$FILES/../.." && pwd)
mkdir build
ln -s "$GEN" build/qzv_fwsfx_gen
ln -s "$src/examples" examples

# The README's first run: its commands, then what it says a new user sees
# (the six characters after sfxter_ differ on every run).
python3 - "$src/README.md" > readme-run.sh 3> readme-shown.txt <<'PY'
import os, sys
text = open(sys.argv[1]).read()
block = text.split("A new user sees:\n\n```\n", 1)[1].split("```", 1)[0]
shown = os.fdopen(3, "w")
command = ""
for line in block.splitlines():
    if line.startswith("$ ") or command:
        command += line[2:] if line.startswith("$ ") else line
        if command.endswith("\\"):
            command = command[:-1]
        else:
            print(command)
            command = ""
    else:
        shown.write(line + "\n")
PY
sh readme-run.sh 2>&1 | sed 's/sfxter_[A-Za-z0-9]\{6\}/sfxter_XXXXXX/' > readme-got.txt
sed 's/sfxter_[A-Za-z0-9]\{6\}/sfxter_XXXXXX/' readme-shown.txt > readme-expected.txt
echo "== the README's first run ($(wc -l < readme-run.sh) commands)"
diff readme-expected.txt readme-got.txt && echo "as the README shows"

# The man pages' examples, in the same words ("\-" is "-" there).
examples() {  # examples PAGE: the lines between .nf and .fi of EXAMPLES
  sed -n '/^\.SH EXAMPLES/,/^\.SH /p' "$src/docs/man/$1" | sed -n '/^\.nf/,/^\.fi/p' |
    grep -v '^\.[nf][fi]' | sed 's/\\-/-/g; s/\\&//g'
}
mkdir -p kit/bin && printf '#!/bin/sh\necho "install $*"\n' > kit/bin/install.sh
chmod 755 kit/bin/install.sh
echo "== qzv_fwsfx_gen(1): make, verify against a sha256sum file"
examples qzv_fwsfx_gen.1 | grep -e '^qzv_fwsfx_gen --dir kit --cmd .bin/install.sh %argv%. -o kit.run$' \
  -e '--expect-sha256' > gen-examples.sh
cat gen-examples.sh | sed 's/^/  /'
PATH="$PWD/build:$PATH"
sed -n 1p gen-examples.sh | sh && sha256sum kit.run > kit.run.sha256 && sed -n 2p gen-examples.sh | sh
echo "[exit $?]"
echo "== sfx_stub(1): extract only"
mkdir -p opt/work
examples sfx_stub.1 | grep -e --sfx-extract-only | sed 's|/opt/work|opt/work|' > stub-example.sh
cat stub-example.sh | sed 's/^/  /'
sh stub-example.sh | sed "s|$PWD|.|"
echo "[exit $?]"
ls opt/work/kit-dir/bin
