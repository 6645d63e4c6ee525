#!/usr/bin/env bash
# Configures and builds the module and the C++ tests into build/<flavour>.
# Usage: tools/build.sh [--sanitize | --thread-sanitize]   (prints the build directory last)
set -euo pipefail
flavour=release
cmake_args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
if [ "${1:-}" = --sanitize ] || [ -n "${LUMARIN_SANITIZE:-}" ]; then
    flavour=sanitize
    cmake_args=(-DCMAKE_BUILD_TYPE=Debug -DLUMARIN_SANITIZE=ON)
elif [ "${1:-}" = --thread-sanitize ]; then
    flavour=thread-sanitize
    cmake_args=(-DCMAKE_BUILD_TYPE=Debug -DLUMARIN_THREAD_SANITIZE=ON)
fi
[ "${CI:-}" = true ] && cmake_args+=(-DLUMARIN_WERROR=ON)
dir=${LUMARIN_BUILD:-build/$flavour}
cmake -S . -B "$dir" -G Ninja -DPython_EXECUTABLE="$(command -v python3.14)" "${cmake_args[@]}" >&2
cmake --build "$dir" >&2
echo "$dir"
