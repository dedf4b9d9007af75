#!/usr/bin/env bash
# Installs what is missing, builds the program (a Release of the executable
# alone, not the tests and benchmarks) and starts it on the default port: in
# its desktop window, or in your browser where no display is available.
# Extra arguments go to the program (e.g. --port=8080, --browser, --help).
# Once it serves it prints the address to open; Ctrl-C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
VX_TARGET=VexilonNative bash scripts/build.sh Release
# A development container looks like the server image, which keeps every
# instance's data in the shared /vx. Started from here, the program is the
# desktop one, with its data under your home folder, unless the caller says
# otherwise by setting the marker.
export VX_CONTAINER_MARKER="${VX_CONTAINER_MARKER:-$PWD/build/no-container-marker}"
exec build/release/bin/VexilonNative "$@"
