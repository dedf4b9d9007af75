#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need, and
# the node packages of the API documentation pages (docs-assets/node_modules),
# which the build copies beside the executable; with --tests also the node
# packages of the test services (tests/services/node_modules) and the
# browser that tests the pages, which running the program never needs.
# Idempotent: asks apt only for what is missing, and updates the lists once;
# runs npm only when a node_modules is missing or older than its lock.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git
  # libraries
  libcpp-httplib-dev libcurl4-openssl-dev nlohmann-json3-dev
  libpq-dev libmariadb-dev libsqlite3-dev
  unixodbc-dev odbc-postgresql odbc-mariadb libsqliteodbc tdsodbc
  libcrypto++-dev libssl-dev libxml2-dev libhowardhinnant-date-dev
  libicu-dev libpcre2-dev libzip-dev zlib1g-dev libtomlplusplus-dev libyaml-cpp-dev
  libcmark-gfm-dev libcmark-gfm-extensions-dev libyaml-dev libfmt-dev pybind11-dev libpython3.11-dev python3
  libwebkit2gtk-4.1-dev libgtk-3-dev libx11-dev libcli11-dev
  # opening the browser and the log folder
  xdg-utils
  # the commands of the guides in docs/, which their tests run
  jq sqlite3
  # modules that user function files and scripts may import
  python3-requests python3-bs4 python3-lxml python3-dateutil
  # fixture generators (differential tables are made once with these)
  python3-pycryptodome python3-jsonpath-rw-ext python3-typeshed
  python3-markdown python3-yaml
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev python3-psycopg2
  postgresql mariadb-server mariadb-client xvfb openssl tzdata wrk procps iproute2 curl sqlite3
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# The documentation pages' packages and the REST test services come through
# npm. A machine may already have node and npm from elsewhere, so Debian's
# are added only when the commands are missing.
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
tests=false
if [ "${1:-}" = "--tests" ]; then tests=true; fi
if $tests; then
  # the proxy that REST tests send through (the binary alone, no service),
  # the browser that opens the documentation pages, and the compiler of the
  # fuzz targets, whose parse of every source the tests check
  for p in tinyproxy-bin chromium clang; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The stamp is written only after a complete install, so an interrupted one
# is redone. Install scripts of the packages never run: none is needed. The
# documentation pages use only the packages' prebuilt bundles, which hold
# what the packages list as peers.
assets=docs-assets
stamp=$assets/node_modules/.vx-installed
if [ ! -f "$stamp" ] || [ "$assets/package-lock.json" -nt "$stamp" ]; then
  echo "install-deps: installing the documentation pages' node packages"
  (cd "$assets" && npm ci --omit=peer --ignore-scripts --no-audit --no-fund --loglevel=error)
  touch "$stamp"
fi

services=tests/services
stamp=$services/node_modules/.vx-installed
if $tests && { [ ! -f "$stamp" ] || [ "$services/package-lock.json" -nt "$stamp" ]; }; then
  echo "install-deps: installing the test services' node packages"
  (cd "$services" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
  touch "$stamp"
fi
