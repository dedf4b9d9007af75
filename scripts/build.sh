#!/usr/bin/env bash
# Configures and builds into build/<type> (default RelWithDebInfo).
#   scripts/build.sh [Release|Debug|RelWithDebInfo] [extra cmake args...]
# Extra CMake arguments apply to an existing build folder too (CMake keeps
# them in its cache), and VX_CMAKE_ARGS adds more (CI sets -DVX_WERROR=ON).
set -euo pipefail
cd "$(dirname "$0")/.."
type=${1:-RelWithDebInfo}
shift || true
dir=build/$(echo "$type" | tr '[:upper:]' '[:lower:]')
jobs=${VX_JOBS:-$(nproc)}
# shellcheck disable=SC2206
extra=(${VX_CMAKE_ARGS:-} "$@")
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DPython3_EXECUTABLE=/usr/bin/python3 "${extra[@]}"
elif [ ${#extra[@]} -gt 0 ]; then
  cmake "$dir" "${extra[@]}"
fi
# VX_TARGET builds one target (and what it needs) instead of everything.
cmake --build "$dir" -j "$jobs" ${VX_TARGET:+--target "$VX_TARGET"}
