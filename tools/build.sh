#!/usr/bin/env bash
# Configures and builds the module and the C++ tests into build/<flavour>.
# Usage: tools/build.sh [--ffmpeg8] [--sanitize | --thread-sanitize]
#        tools/build.sh --clang
#   (prints the build directory last)
# --ffmpeg8 builds against FFmpeg 8 (the pkg-config folder in $LUMARIN_FFMPEG8, by
# default the one the dev script's root holds) into build/<flavour>-ffmpeg8.
# --clang builds as a user on Android does, with clang 19 and LLVM's libc++ 19 through
# `pip install .`, into build/clang, the module installed in build/clang/site; the C++
# tests come in the same build, with GoogleTest built from its source
# ($LUMARIN_GTEST_SOURCE, by default Debian's /usr/src/googletest) against libc++.
set -euo pipefail

clang_build() {
    local dir=${LUMARIN_BUILD:+$LUMARIN_BUILD-clang}
    dir=${dir:-build/clang}
    local settings=(-C build-dir="$dir"
        -C cmake.define.LUMARIN_GTEST_SOURCE="${LUMARIN_GTEST_SOURCE:-/usr/src/googletest}")
    [ "${CI:-}" = true ] && settings+=(-C cmake.define.LUMARIN_WERROR=ON)
    # The toolchain comes only from the variables a user sets; no network: the build
    # backend is the one installed beside the interpreter.
    (
        source tools/clang_env.sh
        python3.14 -m pip install . --verbose --no-build-isolation --no-deps --no-index \
            --root-user-action=ignore --upgrade --target "$dir/site" "${settings[@]}" >&2
    )
    echo "$dir"
}

if [ "${1:-}" = --clang ]; then
    clang_build
    exit
fi
flavour=release
suffix=
cmake_args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
if [ "${1:-}" = --ffmpeg8 ]; then
    shift
    suffix=-ffmpeg8
    pc=${LUMARIN_FFMPEG8:-/opt/ffmpeg8/lib/pkgconfig}
    [ -e "$pc/libavcodec.pc" ] || { echo "build.sh: no FFmpeg 8 pkg-config folder at $pc" >&2; exit 1; }
    export PKG_CONFIG_PATH=$pc
fi
if [ "${1:-}" = --sanitize ] || [ -n "${LUMARIN_SANITIZE:-}" ]; then
    flavour=sanitize
    cmake_args=(-DCMAKE_BUILD_TYPE=Debug -DLUMARIN_SANITIZE=ON)
elif [ "${1:-}" = --thread-sanitize ]; then
    flavour=thread-sanitize
    cmake_args=(-DCMAKE_BUILD_TYPE=Debug -DLUMARIN_THREAD_SANITIZE=ON)
fi
[ "${CI:-}" = true ] && cmake_args+=(-DLUMARIN_WERROR=ON)
dir=${LUMARIN_BUILD:+$LUMARIN_BUILD$suffix}
dir=${dir:-build/$flavour$suffix}
cmake -S . -B "$dir" -G Ninja -DPython_EXECUTABLE="$(command -v python3.14)" "${cmake_args[@]}" >&2
cmake --build "$dir" >&2
echo "$dir"
