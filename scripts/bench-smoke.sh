#!/usr/bin/env bash
# Runs every built benchmark once at its smoke size (VX_BENCH_SMOKE=1: the
# smallest input that still goes through each of its lines and agreement
# checks), so a benchmark that no longer runs is seen the day it breaks.
#
#   scripts/bench-smoke.sh [bin folder]      (default build/relwithdebinfo/bin)
#
# Every executable bin/bench_* is run, whatever its name, so a new benchmark
# joins by being built. The test services must be running and exported
# (source scripts/test-services.sh && vx_start_test_services). A benchmark
# fails the pass when it exits non-zero, when the last line of its standard
# output is not its RESULT line, or when it runs past VX_BENCH_SMOKE_TIMEOUT
# seconds (default 120). Exits non-zero when any failed.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$root/build/relwithdebinfo/bin}
limit=${VX_BENCH_SMOKE_TIMEOUT:-120}

benches=()
for b in "$bin"/bench_*; do
  [ -f "$b" ] && [ -x "$b" ] && benches+=("$b")
done
if [ ${#benches[@]} -eq 0 ]; then
  echo "bench-smoke: no benchmarks in $bin (configure with -DVX_BUILD_BENCH=ON)" >&2
  exit 1
fi

# Seconds, one decimal, since a `date +%s%N` stamp.
seconds_since() {
  local ms=$((($(date +%s%N) - $1) / 1000000))
  printf '%d.%d' $((ms / 1000)) $((ms % 1000 / 100))
}

logs=$(mktemp -d "${TMPDIR:-/tmp}/vx-bench-smoke.XXXXXX")
trap 'rm -rf "$logs"' EXIT
failed=()
pass_start=$(date +%s%N)
for b in "${benches[@]}"; do
  name=$(basename "$b")
  out="$logs/$name.out"
  err="$logs/$name.err"
  start=$(date +%s%N)
  VX_BENCH_SMOKE=1 timeout -k 10 "$limit" "$b" >"$out" 2>"$err" </dev/null
  rc=$?
  took=$(seconds_since "$start")
  last=$(grep -v '^[[:space:]]*$' "$out" | tail -n 1)
  why=""
  if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
    why="ran past ${limit} s"
  elif [ "$rc" -ne 0 ]; then
    why="exit $rc"
  elif [[ "$last" != RESULT\ * ]]; then
    why="no RESULT line last"
  fi
  if [ -n "$why" ]; then
    failed+=("$name")
    printf 'FAIL %-28s %6s s  %s\n' "$name" "$took" "$why"
    echo "---- $name: last lines of its output"
    tail -n 20 "$out"
    echo "---- $name: last lines of its errors"
    tail -n 20 "$err"
    echo "----"
  else
    printf 'ok   %-28s %6s s  %s\n' "$name" "$took" "$last"
  fi
done
total=$(seconds_since "$pass_start")
printf 'bench-smoke: %d benchmarks, %d failed, %s s\n' "${#benches[@]}" "${#failed[@]}" "$total"
[ ${#failed[@]} -eq 0 ]
