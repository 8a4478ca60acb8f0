#!/usr/bin/env bash
# Benchmarks, not tests: the trailer search, the archive copy, and extraction
# against unzip and bsdtar. Needs hyperfine, unzip, bsdtar (installed here if
# missing). Usage: bench/run.sh [work dir, default a fresh one under /var/tmp]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

need=()
for p in hyperfine unzip libarchive-tools zip; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then apt-get update -qq && apt-get install -y -qq "${need[@]}" >/dev/null; fi

cmake --preset release >/dev/null && cmake --build --preset release >/dev/null
stub=$root/build/sfx_stub
gen=$root/build/qzv_fwsfx_gen

work=${1:-$(mktemp -d /var/tmp/sfxbench.XXXXXX)}
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
cd "$work"

echo "== start-up: the example bundle, full run and extract-only"
"$gen" --stub "$stub" --dir "$root/examples/hello" --cmd 'bin/hello.sh %argv%' -o hello.run
mkdir -p hello-out
hyperfine -N --warmup 3 --runs 30 './hello.run a b' \
  "./hello.run --sfx-extract-dir hello-out --sfx-extract-only" 2>&1 | grep -E 'Benchmark|Time|Range'

echo "== trailer search: 1 GiB of random bytes after the stub, no trailer"
head -c 1G /dev/urandom > blob1g
cat "$stub" blob1g > notrailer.run && chmod +x notrailer.run
hyperfine -N --warmup 1 --runs 5 -i './notrailer.run' 2>&1 | grep -E 'Time|Range'
c++ -O2 -o per_position "$root/bench/per_position_search.cc"
head -c 16M /dev/zero > zeros16m
echo -n "per-position seek+read, 16 MiB: " && ./per_position zeros16m

echo "== archive copy: 1 GiB payload that is not a zip (copy, then 'No valid attachment')"
python3 - "$stub" blob1g copy.run <<'PY'
import sys, struct, shutil
stub, blob, out = sys.argv[1:]
with open(out, "wb") as o:
    shutil.copyfileobj(open(stub, "rb"), o)
    size = 0
    with open(blob, "rb") as b:
        while chunk := b.read(1 << 20):
            o.write(chunk); size += len(chunk)
    o.write(b"x".ljust(256, b"\0") + struct.pack(">I", size))
    o.write(b"QZV_SFX_LAYOUT_VER".ljust(32, b"\0") + b"2.0".ljust(8, b"\0"))
PY
chmod +x copy.run
hyperfine -N --warmup 1 --runs 5 -i './copy.run' 2>&1 | grep -E 'Time|Range'

echo "== extraction: one 512 MiB file (deflated) and 20000 small files"
mkdir -p big small
head -c 256M /dev/urandom > big/random.bin
python3 -c 'import sys; line = b"a line of text that compresses well enough for the benchmark\n"
sys.stdout.buffer.write(line * (256 * 1024 * 1024 // len(line)))' > big/text.txt
python3 - <<'PY'
import os
for i in range(20000):
    d = "small/d%03d" % (i // 100)
    os.makedirs(d, exist_ok=True)
    with open("%s/f%05d.txt" % (d, i), "w") as f:
        f.write(("file %d\n" % i) * 400)
PY
for set in big small; do
  "$gen" --stub "$stub" --dir $set --level 6 --cmd x -o $set.run
  python3 - $set.run $set.zip <<'PY'
import sys, struct
data = open(sys.argv[1], "rb").read()
length = struct.unpack(">I", data[-44:-40])[0]
open(sys.argv[2], "wb").write(data[-300 - length:-300])
PY
  mkdir -p out
  echo "-- $set ($(du -sh $set | cut -f1) unpacked, $(du -sh $set.zip | cut -f1) zipped)"
  hyperfine -N --warmup 1 --runs 5 --prepare "rm -rf $work/out/$set-dir $work/out/u $work/out/b" \
    "./$set.run --sfx-extract-dir out --sfx-extract-only" \
    "unzip -q -o $set.zip -d out/u" \
    "bsdtar -xf $set.zip -C out --no-same-owner" 2>&1 | grep -E 'Benchmark|Time|±' || true
  rm -rf out
done

echo "== extraction copy buffer: 8 KiB against the default"
cmake -S "$root" -B build8k -G Ninja -DCMAKE_BUILD_TYPE=Release -DSFX_BUILD_TESTS=OFF \
  -DCMAKE_CXX_FLAGS=-DSFX_EXTRACT_BUFFER_SIZE=8192 >/dev/null
cmake --build build8k >/dev/null
"$gen" --stub build8k/sfx_stub --dir big --level 6 --cmd x -o big8k.run
mkdir -p out
hyperfine -N --warmup 1 --runs 5 --prepare "rm -rf $work/out/big-dir $work/out/big8k-dir" \
  "./big.run --sfx-extract-dir out --sfx-extract-only" \
  "./big8k.run --sfx-extract-dir out --sfx-extract-only" 2>&1 | grep -E 'Benchmark|Time|±' || true
