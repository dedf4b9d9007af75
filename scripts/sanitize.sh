#!/usr/bin/env bash
# Builds with a sanitizer into a folder of its own and runs every test there.
#   scripts/sanitize.sh address|thread [ctest args...]
#   VX_TARGET=test_backend scripts/sanitize.sh address -R 'Csv|Formula'
# address: AddressSanitizer with UndefinedBehaviorSanitizer and leak
# detection; thread: ThreadSanitizer. Reports stop the test that caused
# them, so ctest lists every test with a finding. Suppression files live in
# scripts/sanitizers/, each entry with the reason it is there.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-}
case "$kind" in
  address|thread) ;;
  *) echo "usage: scripts/sanitize.sh address|thread [ctest args...]" >&2; exit 2 ;;
esac
shift
root=$(pwd)
dir=build/sanitize-$kind
jobs=${VX_JOBS:-$(nproc)}

bash scripts/install-deps.sh --tests
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython3_EXECUTABLE=/usr/bin/python3 \
    -DVX_SANITIZE="$kind" -DVX_BUILD_BENCH=OFF ${VX_CMAKE_ARGS:-}
fi
# VX_TARGET="test_backend test_core" builds only those targets (then give
# ctest a -R that picks only their tests).
# shellcheck disable=SC2086
cmake --build "$dir" -j "$jobs" ${VX_TARGET:+--target $VX_TARGET}

supp=$root/scripts/sanitizers
if [ "$kind" = address ]; then
  # The embedded interpreter is never finalised (extension modules cannot
  # be unloaded safely), so what it holds at exit is not a leak of ours.
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1:detect_stack_use_after_return=0:strict_string_checks=0:${ASAN_OPTIONS:-}"
  export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0:${LSAN_OPTIONS:-}"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$supp/ubsan.supp:${UBSAN_OPTIONS:-}"
else
  export TSAN_OPTIONS="suppressions=$supp/tsan.supp:halt_on_error=1:second_deadlock_stack=1:history_size=4:${TSAN_OPTIONS:-}"
fi

source scripts/test-services.sh
trap vx_stop_test_services EXIT
vx_start_test_services

# ThreadSanitizer cannot map its shadow memory under the high address-space
# randomisation of newer kernels; run without randomisation where possible.
run=()
if [ "$kind" = thread ] && command -v setarch >/dev/null && setarch "$(uname -m)" -R true 2>/dev/null; then
  run=(setarch "$(uname -m)" -R)
fi
cd "$dir"
"${run[@]}" ctest --output-on-failure -j "${VX_TEST_JOBS:-$(nproc)}" --timeout 1800 "$@"
