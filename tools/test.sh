#!/usr/bin/env bash
# Builds everything and runs the whole suite: the C++ unit tests through ctest,
# then the Python tests with pytest against the module just built.
# Usage: tools/test.sh [--sanitize] [pytest arguments...]
set -euo pipefail
build_args=()
if [ "${1:-}" = --sanitize ]; then build_args=(--sanitize); shift; fi
dir=$(bash tools/build.sh "${build_args[@]}")
ctest --test-dir "$dir" --output-on-failure
export LUMARIN_BUILD_DIR=$PWD/$dir
export PYTHONPATH=$LUMARIN_BUILD_DIR${PYTHONPATH:+:$PYTHONPATH}
if [ ${#build_args[@]} -gt 0 ]; then
    # The interpreter itself is not instrumented, so the runtime goes in first;
    # CPython keeps its objects alive at exit, which only leak checks of the
    # native tests (above) can judge fairly.
    LD_PRELOAD="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)"
    export LD_PRELOAD
    export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
fi
python3.14 -m pytest tests/python -q -p no:cacheprovider "$@"
