#!/usr/bin/env bash
# The benchmark: our bundles against the peers, on four corpora (bench/make_corpora.py).
#   [SFX_BENCH_BASELINE_STUB=FILE] bench/run.sh [--smoke] [--rounds N] [DIR]
# Whole runs (unpack, run a script that does nothing, remove), packing, sizes
# and the stub's peak memory; a markdown table of medians and ratios to ours
# at the end, and their chart in docs/bench.svg (not for --smoke). Each
# corpus has its floor beside the peers: bench/floor.c putting the same
# files on disk from memory and removing them, the fastest of its ways.
# Repetitions are interleaved: each round times every tool once
# (--runs per round), and the medians are over all rounds. DIR defaults to a
# fresh folder under /var/tmp, removed at the end. --smoke: corpora a
# hundredth the size and one round, to see that it all works. With
# SFX_BENCH_BASELINE_STUB, the same archives behind that stub run too, as
# "ours-before", to compare two builds.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

smoke=0
rounds=3
work=""
while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) smoke=1; rounds=1 ;;
    --rounds) rounds=$2; shift ;;
    *) work=$1 ;;
  esac
  shift
done

need=()
# libllvm15: the application corpus's real program, some 100 MB.
for p in hyperfine makeself unzip zip libarchive-tools p7zip-full time python3 python3-matplotlib \
         minisign zstd libllvm15; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi

cmake --preset release >/dev/null && cmake --build --preset release >/dev/null
stub=$root/build/sfx_stub
gen=$root/build/qzv_fwsfx_gen

if [ -z "$work" ]; then
  work=$(mktemp -d /var/tmp/sfxbench.XXXXXX)
  trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work/json"
cd "$work"
echo "== corpora ($( [ $smoke = 1 ] && echo smoke || echo full ), $(nproc) CPUs, $rounds rounds)" >&2
app_binary=$(ls /usr/lib/*/libLLVM-15.so.1 2>/dev/null | head -1)
[ -d corpora ] || python3 "$root/bench/make_corpora.py" corpora $( [ $smoke = 1 ] && echo --smoke ) \
  ${app_binary:+--app-binary "$app_binary"}
gcc -O2 -static -o floor "$root/bench/floor.c"

corpora=(tiny big many huge)
[ -d corpora/app ] && corpora+=(app)
baseline=${SFX_BENCH_BASELINE_STUB:-}
# Signed bundles run with their key trusted, the signature checked in full:
# as root, in a mount namespace whose /etc trusts it (bench/trusted_key.sh).
[ -f bench.key ] || minisign -G -W -p bench.pub -s bench.key >/dev/null
trusted=()
if [ "$(id -u)" = 0 ]; then
  trusted=(unshare -m "$root/bench/trusted_key.sh" "$work/bench.pub")
else
  echo "not root: signed bundles run with their key untrusted (the signature is not checked)" >&2
fi
for c in "${corpora[@]}"; do
  "$gen" --stub "$stub" --dir "corpora/$c" --cmd run.sh -o "$c.run"
  "$gen" --stub "$stub" --dir "corpora/$c" --cmd run.sh --sign bench.key -o "$c.signed.run"
  "$gen" --stub "$stub" --dir "corpora/$c" --cmd run.sh --cache -o "$c.cached.run"
  # A stub from before links takes the application's tree through them.
  if [ -n "$baseline" ]; then
    "$gen" --stub "$baseline" --dir "corpora/$c" --cmd run.sh $( [ "$c" = app ] && echo --dereference ) \
      -o "$c.before.run"
  fi
  (cd "corpora/$c" && zip -qry "$work/$c.zip" .)
  [ "$c" = tiny ] || ./floor pack "corpora/$c" "$c.pack"
  cat /usr/bin/unzipsfx "$c.zip" > "$c.sfx" && zip -qA "$c.sfx" && chmod +x "$c.sfx"
  makeself --quiet --nox11 "corpora/$c" "$c.makeself" "$c" ./run.sh >/dev/null
done

# Whole runs: each peer unpacks into a fresh directory, runs the script and
# removes the directory, as a bundle does.
unpack() {  # TOOL ARCHIVE: the peer's command line
  local into='d=$(mktemp -d) &&'
  case "$1" in
    bsdtar) echo "sh -c '$into bsdtar -xf $2 -C \$d && \$d/run.sh && rm -rf \$d'" ;;
    unzip) echo "sh -c '$into unzip -qq $2 -d \$d && \$d/run.sh && rm -rf \$d'" ;;
    # p7zip makes no link that climbs (node_modules/.bin's): its "error" 2
    # then, and the rest unpacked.
    7z) echo "sh -c '$into { 7z x -bd -y -o\$d $2 >/dev/null 2>&1 || [ \$? -eq 2 ]; } && \$d/run.sh && rm -rf \$d'" ;;
    python) echo "sh -c '$into python3 -m zipfile -e $2 \$d && chmod +x \$d/run.sh && \$d/run.sh && rm -rf \$d'" ;;
    unzipsfx) echo "sh -c '$into cd \$d && $3 -qq >/dev/null && ./run.sh && cd / && rm -rf \$d'" ;;
  esac
}

# The whole runs, with /tmp (where every run and peer unpacks) on ext4, as
# Debian keeps it, and in memory: a loop-mounted image and a tmpfs, each in
# a mount namespace of its own. Not as root: the machine's /tmp alone.
if [ "$(id -u)" = 0 ]; then
  filesystems=(ext4 tmpfs)
else
  filesystems=("")
  echo "not root: the whole runs use the machine's /tmp only" >&2
fi
for fs in "${filesystems[@]}"; do
  on=()
  json=json
  if [ -n "$fs" ]; then
    on=(unshare -m "$root/bench/on_tmp.sh" "$fs" "$work/ext4.img")
    [ "$fs" = ext4 ] || json=json-$fs
  fi
  # On ext4 every timed run starts with nothing left to write back: else the
  # first tool of a round pays for the last one's (1 GiB: up to twice as long).
  settle=()
  sync=""
  if [ "$fs" = ext4 ]; then
    settle=(--prepare sync)
    sync=" && sync"
  fi
  # on_tmp.sh gave the run a mount namespace of its own: the key's overlay goes there.
  [ ${#trusted[@]} -gt 0 ] && [ -n "$fs" ] && trusted=("$root/bench/trusted_key.sh" "$work/bench.pub")
  mkdir -p "$json"
  for c in "${corpora[@]}"; do
    runs=1
    [ "$c" = tiny ] && runs=20
    # The 1-CPU runs of big are the noisiest, and a signed bundle is compared with
    # them; one 1 GiB run in five here takes a quarter longer, whatever runs it.
    [ "$c" = big ] && runs=3
    [ "$c" = huge ] && runs=3
    [ $smoke = 1 ] && runs=3
    # A reused tree: hyperfine's warm-up run leaves it in the cache.
    commands=("$work/$c.run" "$work/$c.signed.run" "$work/$c.cached.run --sfx-cache-dir $work/cache")
    names=(ours ours-signed ours-warm)
    if [ -n "$baseline" ]; then commands+=("$work/$c.before.run"); names+=(ours-before); fi
    for tool in bsdtar unzip 7z python; do
      commands+=("$(unpack $tool "$work/$c.zip")"); names+=("$tool")
    done
    commands+=("$(unpack unzipsfx "" "$work/$c.sfx")"); names+=(unzipsfx)
    commands+=("$work/$c.makeself"); names+=(makeself)
    # The floor: a static program doing only what such a run must do.
    # Its archive copy too, which a run makes as specified.
    archive=$(( $(stat -c %s "$c.run") - $(stat -c %s "$stub") - 300 ))
    if [ "$c" = tiny ]; then
      commands+=("$work/floor tiny $archive '#!/bin/sh'"); names+=(floor)
    else
      # As many processes as the stub's walk takes: one per CPU, up to 16.
      procs=$(nproc); [ "$procs" -le 16 ] || procs=16
      for way in write copy mmap; do
        commands+=("$work/floor run $work/$c.pack $way $procs $work/$c.run $archive"); names+=("floor-$way")
      done
    fi
    if [ "$c" = app ]; then
      (cd corpora/app && tar czf "$work/app.tar.gz" . && tar --zstd -cf "$work/app.tar.zst" .)
      commands+=("sh -c 'd=\$(mktemp -d) && bsdtar -xf $work/app.tar.gz -C \$d && \$d/run.sh && rm -rf \$d'")
      names+=(bsdtar-tgz)
      commands+=("sh -c 'd=\$(mktemp -d) && tar --zstd -xf $work/app.tar.zst -C \$d && \$d/run.sh && rm -rf \$d'")
      names+=(tar-zst)
    fi
    if [ "$c" = big ]; then
      commands+=("taskset -c 0 $work/$c.run"); names+=(ours-1cpu)
      commands+=("taskset -c 0 $work/$c.signed.run"); names+=(ours-signed-1cpu)
      if [ -n "$baseline" ]; then
        commands+=("taskset -c 0 $work/$c.before.run"); names+=(ours-before-1cpu)
      fi
      commands+=("taskset -c 0 $(unpack bsdtar "$work/$c.zip")"); names+=(bsdtar-1cpu)
    fi
    for r in $(seq 1 "$rounds"); do
      echo "== whole runs: $c, round $r${fs:+, /tmp on $fs}" >&2
      args=()
      for i in "${!commands[@]}"; do args+=(-n "${names[$i]}" "${commands[$i]}"); done
      "${on[@]}" "${trusted[@]}" hyperfine -N --warmup 1 --runs "$runs" "${settle[@]}" \
        --export-json "$json/run-$c-$r.json" \
        "${args[@]}" >/dev/null
      # The first run of a cached bundle: into an empty cache folder each time.
      "${on[@]}" hyperfine -N --runs "$runs" --prepare "sh -c 'rm -rf $work/cache-first${sync}'" \
        --export-json "$json/first-$c-$r.json" \
        -n ours-first "$work/$c.cached.run --sfx-cache-dir $work/cache-first" >/dev/null
    done
  done
done

# Packing the big tree, and the application's: ours (default settings)
# against the peers.
packed=(big)
[ -d corpora/app ] && packed+=(app)
sizes=""
for c in "${packed[@]}"; do
  echo "== packing: $c" >&2
  pack=("$gen --stub $stub --dir corpora/$c --cmd run.sh -o $work/p.$c.run"
        "sh -c 'cd corpora/$c && rm -f $work/p.$c.zip && zip -qry $work/p.$c.zip .'"
        "sh -c 'cd corpora/$c && rm -f $work/p9.$c.zip && zip -qry9 $work/p9.$c.zip .'"
        "sh -c 'cd corpora/$c && bsdtar -a -cf $work/p.$c.bsd.zip .'"
        "sh -c 'rm -f $work/p.$c.7z.zip && 7z a -tzip -snl -bd $work/p.$c.7z.zip ./corpora/$c/. >/dev/null'"
        "sh -c 'cd corpora/$c && tar czf $work/p.$c.tgz .'"
        "makeself --quiet --nox11 corpora/$c $work/p.$c.makeself $c ./run.sh")
  packnames=(ours zip zip-9 bsdtar 7z tar-czf makeself)
  for r in $(seq 1 "$rounds"); do
    args=()
    for i in "${!pack[@]}"; do args+=(-n "${packnames[$i]}" "${pack[$i]}"); done
    hyperfine -N --runs 1 --export-json "json/pack-$c-$r.json" "${args[@]}" >/dev/null 2>&1
  done
  archive=$(( $(stat -c %s p.$c.run) - $(stat -c %s "$stub") - 300 ))
  sizes+="$c:ours=$archive,zip=$(stat -c %s p.$c.zip),zip-9=$(stat -c %s p9.$c.zip)"
  sizes+=",bsdtar=$(stat -c %s p.$c.bsd.zip),7z=$(stat -c %s p.$c.7z.zip)"
  sizes+=",tar-czf=$(stat -c %s p.$c.tgz),makeself=$(stat -c %s p.$c.makeself) "
done

# The stub's peak memory on each corpus (KiB: its own anonymous memory, that
# of it and its workers together, its resident set), and on a 1 GiB file
# without a trailer (the search fails after reading it all).
echo "== peak memory" >&2
memory=""
for c in "${corpora[@]}"; do
  memory+=" $c=$(python3 "$root/bench/peak_memory.py" "$work/$c.run" | tr ' ' ,)"
done
head -c $(( smoke == 1 ? 10 << 20 : 1 << 30 )) /dev/urandom | cat "$stub" - > notrailer.run
chmod +x notrailer.run
memory+=" no-trailer=$(python3 "$root/bench/peak_memory.py" ./notrailer.run | tr ' ' ,)"
rm -f notrailer.run

# The chart goes where the README shows it; Debian's python has matplotlib.
chart=()
if [ "$smoke" -eq 0 ]; then chart=(--svg "$root/docs/bench.svg"); fi
/usr/bin/python3 "$root/bench/report.py" "${chart[@]}" json "$sizes" "$memory" \
  "$(stat -c %s "$stub")" "$(nproc)"
if [ -d json-tmpfs ]; then
  echo
  echo "The whole runs again, /tmp on a tmpfs (above: on ext4):"
  /usr/bin/python3 "$root/bench/report.py" json-tmpfs "$sizes" "$memory" "$(stat -c %s "$stub")" \
    "$(nproc)"
fi
if [ "$smoke" -eq 0 ]; then echo "chart: $root/docs/bench.svg" >&2; fi
