#!/usr/bin/env bash
# Installs what is missing, builds a Release and starts the server in browser
# mode on the default port. Extra arguments go to the program (e.g. --port=8080).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh Release
exec build/release/bin/VexilonNative --browser "$@"
