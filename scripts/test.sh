#!/usr/bin/env bash
# Installs what is missing, builds, starts the test database servers, and runs
# every test. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --tests
bash scripts/build.sh RelWithDebInfo
# The fuzz targets are built with clang: every source must parse with it too.
/usr/bin/python3 scripts/clang-syntax.py build/relwithdebinfo
source scripts/test-services.sh
trap vx_stop_test_services EXIT
vx_start_test_services
cd build/relwithdebinfo
ctest --output-on-failure -j "${VX_TEST_JOBS:-$(nproc)}" --timeout 600
# --- benchmarks at their smoke size, while the services still run --------
# (VX_BENCH_SMOKE_PASS=1, as CI sets it: every built bench_* once)
if [ "${VX_BENCH_SMOKE_PASS:-0}" = 1 ]; then
  bash ../../scripts/bench-smoke.sh "$PWD/bin"
fi
# --- end of the benchmarks' step ------------------------------------------
