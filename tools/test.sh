#!/usr/bin/env bash
# Builds everything and runs the whole suite: the C++ unit tests through ctest,
# then the Python tests with pytest against the module just built. Then the
# sanitizer pass, against a build with AddressSanitizer and UndefinedBehaviorSanitizer:
# the C++ tests again, with the leak checker on, and the Python tests marked
# end_to_end (a short fuzz run among them).
# Usage: tools/test.sh                    both passes, as CI runs it
#        tools/test.sh PYTEST-ARGS...     the plain pass only, pytest narrowed by the arguments
#        tools/test.sh --sanitize [PYTEST-ARGS...]
#                                         the sanitizer pass only (the end_to_end tests
#                                         unless the arguments choose others)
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

thread_sanitizer_pass() {
    local dir
    dir=$(LUMARIN_BUILD=${LUMARIN_BUILD:+$LUMARIN_BUILD-thread-sanitize} bash tools/build.sh --thread-sanitize)
    ctest --test-dir "$dir" --output-on-failure --parallel "$(nproc)"
}

case ${1:-} in
    --sanitize) shift; sanitizer_pass "$@" ;;
    --thread-sanitize) thread_sanitizer_pass ;;
    "")
        plain_pass
        plain=$SECONDS
        sanitizer_pass
        echo "test.sh: plain pass $plain s, sanitizer pass $((SECONDS - plain)) s" >&2
        ;;
    *) plain_pass "$@" ;;
esac
