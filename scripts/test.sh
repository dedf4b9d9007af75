#!/usr/bin/env bash
# Installs what is missing, builds, starts the test database servers, and runs
# every test. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh RelWithDebInfo
source scripts/test-services.sh
trap vx_stop_test_services EXIT
vx_start_test_services
cd build/relwithdebinfo
# A failed test runs once more before the run fails: the Xvfb window tests
# (a real WebKit window per test) now and then miss a bound when every core
# is busy with the rest of the suite. A test that fails twice fails the run,
# and ctest's output still shows the first failure.
ctest --output-on-failure -j "${VX_TEST_JOBS:-$(nproc)}" --timeout 600 --repeat until-pass:2
