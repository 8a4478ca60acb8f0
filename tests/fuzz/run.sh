#!/usr/bin/env bash
# Runs the fuzz targets of build-fuzz/ (cmake --preset fuzz) on their seed
# corpora, each for RUNS executions in all (default 20000: a smoke run for
# CI; 10000000 for a long one), spread over JOBS processes (default 1). New
# inputs go to a scratch corpus, never into the checkout. Prints each
# target's execution count.
#   [JOBS=N] tests/fuzz/run.sh [RUNS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/../.."
runs=${1:-20000}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(reader extract options view manifest timezone)
root=$(pwd)
jobs=${JOBS:-1}
# A fuzzer makes up names, and the extract target writes them: were a check
# broken, root could write anywhere. As root, the targets run as nobody, in
# a mount namespace of their own where the world-writable folders (but the
# one that holds the scratch folder) are fresh tmpfs: nothing outside the
# scratch folder is writable for them. The target and its seeds are copied
# there, since the checkout may lie below a folder nobody cannot enter.
sandbox=()
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null && unshare -m true 2>/dev/null; then
  scratch=$(mktemp -d /var/tmp/sfx_fuzz.XXXXXX)
  chmod 755 "$scratch"
  sandbox=(unshare -m --propagation private sh -c '
    for d in /tmp /var/tmp /dev/shm /run/lock; do
      case "$1/" in "$d"/*) continue ;; esac
      [ -d "$d" ] && mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$d"
    done
    shift
    exec setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$@"' sandbox "$scratch")
else
  mkdir -p "$root/build-fuzz"
  scratch=$(mktemp -d "$root/build-fuzz/scratch.XXXXXX")
fi
trap 'rm -rf "$scratch"' EXIT
for target in "${targets[@]}"; do
  mkdir -p "$scratch/$target" "$scratch/$target-logs" "$scratch/seeds"
  cp "$root/build-fuzz/fuzz_$target" "$scratch/"
  cp -r "$root/tests/fuzz/corpus/$target" "$scratch/seeds/"
  [ ${#sandbox[@]} -gt 0 ] && chown -R nobody "$scratch"
  # With several jobs libFuzzer writes one fuzz-N.log each into its working
  # directory; with one, its own standard error is the log.
  parallel=()
  [ "$jobs" -gt 1 ] && parallel=(-jobs="$jobs" -workers="$jobs")
  if ! (cd "$scratch/$target-logs" && ASAN_OPTIONS=detect_leaks=1 \
        "${sandbox[@]}" "$scratch/fuzz_$target" -runs=$((runs / jobs)) "${parallel[@]}" \
        -max_len=65536 -print_final_stats=1 "$scratch/$target" "$scratch/seeds/$target" \
        >/dev/null 2>"$scratch/$target-logs/fuzz-main.log"); then
    tail -n 40 "$scratch/$target-logs"/*.log >&2
    # The input that failed, kept where the scratch corpus does not go.
    mkdir -p "$root/build-fuzz/crashes"
    cp "$scratch/$target-logs"/crash-* "$scratch/$target-logs"/leak-* \
       "$scratch/$target-logs"/timeout-* "$root/build-fuzz/crashes/" 2>/dev/null || true
    echo "fuzz_$target: FAILED (inputs in build-fuzz/crashes)" >&2
    exit 1
  fi
  logs=("$scratch/$target-logs"/fuzz-main.log)
  [ "$jobs" -gt 1 ] && logs=("$scratch/$target-logs"/fuzz-[0-9]*.log)
  executed=$(cat "${logs[@]}" | grep -E '^stat::number_of_executed_units' |
             awk '{sum += $2} END {print sum}')
  echo "fuzz_$target: $executed executions, no crash"
done
