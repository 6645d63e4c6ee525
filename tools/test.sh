#!/usr/bin/env bash
# Builds everything and runs the whole suite: the C++ unit tests through ctest,
# then the Python tests with pytest against the module just built. Then the
# sanitizer pass, against a build with AddressSanitizer and UndefinedBehaviorSanitizer:
# the C++ tests again, with the leak checker on, and the Python tests marked
# end_to_end (a short fuzz run among them). Then the FFmpeg 8 leg: the plain pass
# again, with the module and the C++ tests built against FFmpeg 8 (the fixtures are
# still made by FFmpeg 9's ffmpeg tool). Then the clang leg: the module built as a user
# on Android builds it, `pip install .` with clang 19 and LLVM's libc++ 19, the C++
# tests in the same build, and the plain pass's tests against that (the player tests,
# the install test and the table of real sample videos, which the other legs run and
# which try the media rather than the toolchain, left out).
# Usage: tools/test.sh                    all four passes, as CI runs it
#        tools/test.sh PYTEST-ARGS...     the plain pass only, pytest narrowed by the arguments
#        tools/test.sh --ffmpeg8 [PYTEST-ARGS...]
#                                         the FFmpeg 8 leg only (pytest narrowed by the
#                                         arguments, if any)
#        tools/test.sh --sanitize [PYTEST-ARGS...]
#                                         the sanitizer pass only (the end_to_end tests
#                                         unless the arguments choose others)
#        tools/test.sh --clang [PYTEST-ARGS...]
#                                         the clang leg only (pytest narrowed by the
#                                         arguments, if any)
#        tools/test.sh --thread-sanitize  the C++ tests under ThreadSanitizer (not part of
#                                         the default run: it adds a third build)
set -euo pipefail

python_tests() {
    local dir=$1
    shift
    LUMARIN_BUILD_DIR=$PWD/$dir PYTHONPATH=$PWD/$dir${PYTHONPATH:+:$PYTHONPATH} \
        python3.14 -m pytest tests/python -q -p no:cacheprovider "$@"
}

plain_pass() {
    local dir
    dir=$(bash tools/build.sh)
    ctest --test-dir "$dir" --output-on-failure --parallel "$(nproc)"
    python_tests "$dir" "$@"
}

# The libavcodec that the module of a build directory really loads.
loaded_libavcodec() {
    PYTHONPATH=$PWD/$1 python3.14 -c '
import re, lumarin
maps = open("/proc/self/maps").read()
print(" ".join(sorted(set(re.findall(r"libavcodec\.so\.[0-9]+", maps)))))'
}

ffmpeg8_pass() {
    local dir loaded
    dir=$(bash tools/build.sh --ffmpeg8)
    loaded="$(loaded_libavcodec "$dir"), $(ldd "$dir/lumarin_unit_tests" | grep -o 'libavcodec\.so\.[0-9]*' | sort -u | paste -sd' ')"
    if [ "$loaded" != "libavcodec.so.62, libavcodec.so.62" ]; then
        echo "test.sh: the FFmpeg 8 build's module and C++ tests load $loaded, not libavcodec.so.62" >&2
        return 1
    fi
    ctest --test-dir "$dir" --output-on-failure --parallel "$(nproc)"
    python_tests "$dir" "$@"
}

sanitizer_pass() {
    local dir
    # Beside, not over, a build directory named for the plain pass.
    dir=$(LUMARIN_BUILD=${LUMARIN_BUILD:+$LUMARIN_BUILD-sanitize} bash tools/build.sh --sanitize)
    ASAN_OPTIONS=detect_leaks=1 ctest --test-dir "$dir" --output-on-failure --parallel "$(nproc)"
    [ $# -gt 0 ] || set -- -m end_to_end
    (
        source tools/sanitizer_env.sh
        python_tests "$dir" "$@"
    )
}

# The C++ libraries that a binary names itself, not those its FFmpeg pulls in.
cxx_libraries() {
    readelf -d "$1" | grep -o 'lib\(std\)\{0,1\}c++\.so\.[0-9]*' | sort -u | paste -sd' '
}

clang_pass() {
    local dir site linked
    dir=$(bash tools/build.sh --clang)
    site=$dir/site
    linked="$(cxx_libraries "$site"/lumarin.*.so), $(cxx_libraries "$dir/lumarin_unit_tests")"
    if [ "$linked" != "libc++.so.1, libc++.so.1" ]; then
        echo "test.sh: the clang build's module and C++ tests link $linked, not libc++.so.1" >&2
        return 1
    fi
    ctest --test-dir "$dir" --output-on-failure --parallel "$(nproc)"
    [ $# -gt 0 ] || set -- --ignore-glob='tests/python/test_*player*.py' \
        --deselect tests/python/test_install.py --ignore tests/python/test_real_files.py
    (
        source tools/clang_env.sh
        python_tests "$site" "$@"
    )
}

thread_sanitizer_pass() {
    local dir
    dir=$(LUMARIN_BUILD=${LUMARIN_BUILD:+$LUMARIN_BUILD-thread-sanitize} bash tools/build.sh --thread-sanitize)
    ctest --test-dir "$dir" --output-on-failure --parallel "$(nproc)"
}

case ${1:-} in
    --sanitize) shift; sanitizer_pass "$@" ;;
    --thread-sanitize) thread_sanitizer_pass ;;
    --ffmpeg8) shift; ffmpeg8_pass "$@" ;;
    --clang) shift; clang_pass "$@" ;;
    "")
        plain_pass
        plain=$SECONDS
        sanitizer_pass
        sanitizer=$((SECONDS - plain))
        if [ -e "${LUMARIN_FFMPEG8:-/opt/ffmpeg8/lib/pkgconfig}/libavcodec.pc" ] || [ "${CI:-}" = true ]; then
            ffmpeg8_pass
        else
            echo "test.sh: no FFmpeg 8 pkg-config folder (LUMARIN_FFMPEG8): FFmpeg 8 leg skipped" >&2
        fi
        ffmpeg8=$((SECONDS - plain - sanitizer))
        if { command -v clang++-19 >/dev/null &&
                [ -e "${LUMARIN_GTEST_SOURCE:-/usr/src/googletest}/CMakeLists.txt" ]; } ||
            [ "${CI:-}" = true ]; then
            clang_pass
        else
            echo "test.sh: no clang++-19 or GoogleTest source (LUMARIN_GTEST_SOURCE): clang leg skipped" >&2
        fi
        echo "test.sh: plain pass $plain s, sanitizer pass $sanitizer s," \
            "FFmpeg 8 pass $ffmpeg8 s, clang pass $((SECONDS - plain - sanitizer - ffmpeg8)) s" >&2
        ;;
    *) plain_pass "$@" ;;
esac
