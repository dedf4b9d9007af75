#!/usr/bin/env bash
# Builds the libFuzzer targets under fuzz/ with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer into build/fuzz, and runs one target or all of
# them for the given time each. Crashes, hangs and sanitizer reports are left
# under fuzz/findings/<target>/.
#   scripts/fuzz.sh [target|all] [seconds]      (default: all, 60 s each)
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:-all}
seconds=${2:-60}

bash scripts/install-deps.sh
missing=()
for p in clang libclang-rt-14-dev; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -ne 0 ]; then
  echo "fuzz: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

dir=build/fuzz
if [ ! -f "$dir/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPython3_EXECUTABLE=/usr/bin/python3 -DVX_FUZZ=ON -DVX_BUILD_TESTS=OFF -DVX_BUILD_BENCH=OFF
fi

if [ "$target" = all ]; then
  targets=()
  for f in fuzz/fuzz_*.cpp; do
    n=$(basename "$f" .cpp)
    targets+=("${n#fuzz_}")
  done
else
  targets=("$target")
fi
build_targets=()
for t in "${targets[@]}"; do build_targets+=("fuzz_$t"); done
cmake --build "$dir" -j "${VX_JOBS:-$(nproc)}" --target "${build_targets[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/fuzz/lsan.supp:print_suppressions=0}

status=0
for t in "${targets[@]}"; do
  findings=fuzz/findings/$t
  work=$dir/corpus/$t          # what the fuzzer adds; the committed seeds stay as they are
  mkdir -p "$findings" "$work"
  dict=()
  if [ -f "fuzz/$t.dict" ]; then dict=(-dict="fuzz/$t.dict"); fi
  # A target's own libFuzzer flags, one a line (# starts a comment).
  options=()
  if [ -f "fuzz/$t.options" ]; then
    while read -r flag; do
      case "$flag" in ''|'#'*) ;; *) options+=("$flag") ;; esac
    done <"fuzz/$t.options"
  fi
  echo "== fuzz_$t for ${seconds}s"
  rc=0
  "$dir/bin/fuzz_$t" "$work" "fuzz/corpus/$t" "${dict[@]}" "${options[@]}" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
    -artifact_prefix="$findings/" -print_final_stats=1 -print_funcs=0 >"$dir/fuzz_$t.log" 2>&1 || rc=$?
  grep -aE 'stat::number_of_executed_units|stat::average_exec_per_sec|^SUMMARY|^==[0-9]+== ?ERROR' "$dir/fuzz_$t.log" || true
  if [ "$rc" -ne 0 ]; then
    echo "fuzz_$t: finding left under $findings (log: $dir/fuzz_$t.log)"
    status=1
  fi
done
exit $status
