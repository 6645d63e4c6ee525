#!/usr/bin/env bash
# Builds everything and runs the whole suite: the C++ unit tests through ctest,
# then the Python tests with pytest against the module just built. Then the FFmpeg 8
# leg: the plain pass again, with the module and the C++ tests built against FFmpeg 8
# (the fixtures are still made by FFmpeg 9's ffmpeg tool). Then the sanitizer pass,
# against a build with AddressSanitizer and UndefinedBehaviorSanitizer: the C++ tests
# again, with the leak checker on, and the Python tests marked end_to_end (a short
# fuzz run among them). Then the clang leg: the module built as a user on Android
# builds it, `pip install .` with clang 19 and LLVM's libc++ 19, the C++ tests in the
# same build, and the plain pass's tests against that (the player tests, the install
# test, the table of real sample videos and the table of picture rates and
# recordings, which the other legs run and which try the media rather than the
# toolchain, left out).
#
# Each leg's Python tests run in three parts: most side by side on pytest-xdist, one
# worker a core as far as free memory holds them; then the tests marked timed (a real
# player or a Dask cluster, against time limits), a few at a time on a machine with
# cores to spare, two at a time on a small one; then the tests marked alone (process
# limits, timing, a quiet machine), one at a time. The whole run takes them in two
# lanes: one builds each leg and runs its C++ tests and its parallel part, at the idle
# scheduling class; the other runs each leg's timed part beside the next leg's work as
# soon as the leg's parallel part is done; the alone parts come last, with the lanes
# done.
# The fixtures' media is kept in build/fixtures, which every leg and every later run
# shares. On a machine with 8 cores or more the later legs are built while the plain
# pass's tests run. At the end: each part's wall time, each leg's test counts and the
# ten slowest tests of the run.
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

cores=$(nproc)
# A player or a Dask cluster waits on real time, not on a core, but needs one at
# hand when it wakes; one for every three cores keeps each far inside its limits.
# Two fit on a small machine: a level played at four times real time keeps a fifth
# of two cores busy, and where the browser's decoder falls behind for a moment the
# player's test waits for it.
timed_workers=$((cores / 3))
if [ "$timed_workers" -lt 2 ] && [ "$cores" -ge 2 ]; then timed_workers=2; fi
# Memory that one parallel worker's calls may hold at their peak: a ladder of four
# rungs with its decoders, about 1.5 GB, and more under the sanitizers.
worker_mb=1500
sanitizer_worker_mb=2500
# The later legs' builds, in the background, take a core in four, and about 800 MB
# for each compiler they run.
build_jobs=$((cores / 4))
build_job_mb=800
reports=build/reports
logs=build/logs
export LUMARIN_FIXTURE_CACHE=$PWD/build/fixtures

# One pytest run over tests/python, or over the tests that the arguments name; "no
# tests collected" is not a failure, since a narrowed run may leave one part empty.
pytest_part() {
    local dir=$1
    shift
    local status=0 arg where=(tests/python)
    # A test file or test named among the arguments narrows the run to it.
    local after=
    for arg in "$@"; do
        case $after:$arg in
            --deselect:* | --ignore:* | --ignore-glob:*) ;;
            *:tests/*) where=() ;;
        esac
        after=$arg
    done
    LUMARIN_BUILD_DIR=$PWD/$dir PYTHONPATH=$PWD/$dir${PYTHONPATH:+:$PYTHONPATH} \
        python3.14 -m pytest "${where[@]}" -q -p no:cacheprovider "$@" || status=$?
    [ "$status" = 5 ] && status=0
    return "$status"
}

# Workers for the parallel part: one a core, as far as the memory free now holds
# them at `per_worker_mb` each.
parallel_workers() {
    local available
    available=$(awk '/^MemAvailable:/ { print int($2 / 1024) }' /proc/meminfo)
    # The later legs' builds, while they run, hold some of it.
    if [ -n "${background:-}" ] && kill -0 "$background" 2>/dev/null; then
        available=$((available - build_jobs * build_job_mb))
    fi
    local workers=$((available / $1))
    [ "$workers" -le "$cores" ] || workers=$cores
    [ "$workers" -ge 1 ] || workers=1
    echo "$workers"
}

# The parts of the Python tests that a pass runs: all three, unless the whole run's
# lanes share them out.
parts=parallel,timed,alone
has_part() {
    [[ ,$parts, == *,$1,* ]]
}

# The folder a leg's Python tests load the module from, kept in build/logs by its
# first part for the parts that the other lane, and the end of the run, take later.
tested() {
    mkdir -p "$logs"
    echo "$2" >"$logs/$1.tested"
}
tested_dir() {
    cat "$logs/$1.tested"
}

# This shell and everything it starts from now on at the idle scheduling class, which
# has a core only when nothing else wants it (nice 19 where the class is refused).
idle_class() {
    chrt --idle -p 0 "$BASHPID" 2>/dev/null || renice -n 19 -p "$BASHPID" >/dev/null 2>&1 || true
}

# The parts of one leg's Python tests that `parts` names (all three unless the whole
# run's lanes share them out), each narrowed by the marker expression `marks` (a -m
# among the arguments joins it) and by the other arguments (a -n sets the parallel
# part's workers); a failing part does not stop the next.
python_tests() {
    local dir=$1 leg=$2 marks=$3 per_worker_mb=$4
    shift 4
    local args=() status=0 workers= started
    while [ $# -gt 0 ]; do
        if [ "$1" = -m ] && [ $# -gt 1 ]; then
            marks="${marks:+($marks) and }($2)"
            shift 2
        # Workers asked for go to the parallel part; the others run as they always do.
        elif [ "$1" = -n ] && [ $# -gt 1 ]; then
            workers=$2
            shift 2
        else
            args+=("$1")
            shift
        fi
    done
    local within=${marks:+($marks) and }
    if has_part parallel; then
        rm -rf "${reports:?}/$leg"
        mkdir -p "$reports/$leg"
        started=$SECONDS
        pytest_part "$dir" -n "${workers:-$(parallel_workers "$per_worker_mb")}" --dist loadgroup -m "${within}not timed and not alone" \
            --junitxml="$reports/$leg/parallel.xml" "${args[@]}" || status=$?
        echo "test.sh: $leg: parallel part $((SECONDS - started)) s" >&2
    fi
    if has_part timed; then
        local timed=(-p no:xdist)
        [ "$timed_workers" -gt 1 ] && timed=(-n "$timed_workers" --dist loadgroup)
        started=$SECONDS
        pytest_part "$dir" "${timed[@]}" -m "${within}timed and not alone" \
            --junitxml="$reports/$leg/timed.xml" "${args[@]}" || status=$?
        echo "test.sh: $leg: timed part $((SECONDS - started)) s" >&2
    fi
    if has_part alone; then
        started=$SECONDS
        pytest_part "$dir" -p no:xdist -m "${within}alone" \
            --junitxml="$reports/$leg/alone.xml" "${args[@]}" || status=$?
        echo "test.sh: $leg: alone part $((SECONDS - started)) s" >&2
    fi
    python3.14 tools/test_report.py --record "$reports/$leg" build/test-durations.json || true
    return "$status"
}

# The build folder of a leg: built now, or waited for where the whole run started
# its build in the background.
leg_build() {
    local leg=$1
    shift
    if [ -n "${background:-}" ]; then
        while [ ! -e "$logs/$leg.status" ]; do sleep 1; done
        if [ "$(cat "$logs/$leg.status")" != 0 ]; then
            cat "$logs/$leg-build.log" >&2
            echo "test.sh: the $leg build failed" >&2
            return 1
        fi
        cat "$logs/$leg.dir"
        return
    fi
    bash tools/build.sh "$@"
}

# The later legs' builds one after another, in the background: each leaves its
# output, its folder and its status in build/logs.
build_later_legs() {
    mkdir -p "$logs"
    rm -f "$logs"/*.status
    (
        export CMAKE_BUILD_PARALLEL_LEVEL=$build_jobs
        for leg in ffmpeg8 sanitize clang; do
            status=0
            case $leg in
                sanitize) LUMARIN_BUILD=${LUMARIN_BUILD:+$LUMARIN_BUILD-sanitize} \
                    bash tools/build.sh --sanitize ;;
                *) bash tools/build.sh "--$leg" ;;
            esac >"$logs/$leg.dir" 2>"$logs/$leg-build.log" || status=$?
            echo "$status" >"$logs/$leg.status"
        done
    ) &
    background=$!
}

# The folder a leg's Python tests load the module from: built, checked and its C++
# tests run where the parallel part is among the parts, and kept in build/logs for
# the parts that come later.
leg_dir() {
    local leg=$1 dir
    if has_part parallel; then
        dir=$("${leg}_build") || return
        tested "$leg" "$dir"
    fi
    tested_dir "$leg"
}

plain_build() {
    local dir
    dir=$(bash tools/build.sh) || return
    ctest --test-dir "$dir" --output-on-failure --parallel "$cores" >&2 || return
    echo "$dir"
}

plain_pass() {
    local dir
    dir=$(leg_dir plain) || return
    [ -z "${start_later_builds:-}" ] || ! has_part parallel || build_later_legs
    python_tests "$dir" plain "" "$worker_mb" "$@"
}

# Fails, saying so, where a leg's binaries load other libraries than the leg is for.
expect_libraries() {
    [ "$2" = "$3" ] && return
    echo "test.sh: $1 $2, not $3" >&2
    return 1
}

# The libavcodec that the module of a build directory really loads.
loaded_libavcodec() {
    PYTHONPATH=$PWD/$1 python3.14 -c '
import re, lumarin
maps = open("/proc/self/maps").read()
print(" ".join(sorted(set(re.findall(r"libavcodec\.so\.[0-9]+", maps)))))'
}

ffmpeg8_build() {
    local dir loaded
    dir=$(leg_build ffmpeg8 --ffmpeg8) || return
    loaded="$(loaded_libavcodec "$dir"), $(ldd "$dir/lumarin_unit_tests" | grep -o 'libavcodec\.so\.[0-9]*' | sort -u | paste -sd' ')"
    expect_libraries "the FFmpeg 8 build's module and C++ tests load" "$loaded" \
        "libavcodec.so.62, libavcodec.so.62" || return
    ctest --test-dir "$dir" --output-on-failure --parallel "$cores" >&2 || return
    echo "$dir"
}

ffmpeg8_pass() {
    local dir
    dir=$(leg_dir ffmpeg8) || return
    python_tests "$dir" ffmpeg8 "" "$worker_mb" "$@"
}

sanitizer_build() {
    local dir
    # Beside, not over, a build directory named for the plain pass.
    dir=$(LUMARIN_BUILD=${LUMARIN_BUILD:+$LUMARIN_BUILD-sanitize} leg_build sanitize --sanitize) || return
    ASAN_OPTIONS=detect_leaks=1 ctest --test-dir "$dir" --output-on-failure --parallel "$cores" >&2 || return
    echo "$dir"
}

sanitizer_pass() {
    local dir marks=
    dir=$(leg_dir sanitizer) || return
    [ $# -gt 0 ] || marks=end_to_end
    (
        source tools/sanitizer_env.sh
        python_tests "$dir" sanitizer "$marks" "$sanitizer_worker_mb" "$@"
    )
}

# The C++ libraries that a binary names itself, not those its FFmpeg pulls in.
cxx_libraries() {
    readelf -d "$1" | grep -o 'lib\(std\)\{0,1\}c++\.so\.[0-9]*' | sort -u | paste -sd' '
}

# The clang leg's Python tests load the module that pip installed into the build's site.
clang_build() {
    local dir linked
    dir=$(leg_build clang --clang) || return
    linked="$(cxx_libraries "$dir"/site/lumarin.*.so), $(cxx_libraries "$dir/lumarin_unit_tests")"
    expect_libraries "the clang build's module and C++ tests link" "$linked" \
        "libc++.so.1, libc++.so.1" || return
    ctest --test-dir "$dir" --output-on-failure --parallel "$cores" >&2 || return
    echo "$dir/site"
}

clang_pass() {
    local site
    site=$(leg_dir clang) || return
    [ $# -gt 0 ] || set -- --ignore-glob='tests/python/test_*player*.py' \
        --deselect=tests/python/test_install.py --ignore=tests/python/test_real_files.py \
        --ignore=tests/python/test_every_rate_and_recording.py
    (
        source tools/clang_env.sh
        python_tests "$site" clang "" "$worker_mb" "$@"
    )
}

thread_sanitizer_pass() {
    local dir
    dir=$(LUMARIN_BUILD=${LUMARIN_BUILD:+$LUMARIN_BUILD-thread-sanitize} bash tools/build.sh --thread-sanitize)
    ctest --test-dir "$dir" --output-on-failure --parallel "$(nproc)"
}

# What the legs' reports say: counts per leg and the slowest tests of the run.
report() {
    [ -d "$reports" ] && python3.14 tools/test_report.py "$reports" >&2 || true
}

# Whatever the end: the background builds finished, so that none outlives the run,
# and the reports read.
end_of_run() {
    local status=$?
    [ -z "${background:-}" ] || wait "$background" || true
    report
    exit "$status"
}

# The whole run, in two lanes. The first, at the idle scheduling class, builds each
# leg and runs its C++ tests and its parallel part, one leg after another. The second,
# at the normal class, runs each leg's timed part as soon as that leg's parallel part
# is done: a player waits on real time, not on a core, so the next leg's encodes take
# the cores it leaves idle, and it still has one the moment it wakes. The FFmpeg 8 leg
# comes second, so that the long timed parts of the two full legs each run beside
# encodes, and the last timed part is short. Last, with both lanes done and the
# machine quiet, each leg's alone part.
whole_run() {
    local legs=(plain) leg status=0 first_lane started=$SECONDS
    if [ -e "${LUMARIN_FFMPEG8:-/opt/ffmpeg8/lib/pkgconfig}/libavcodec.pc" ] || [ "${CI:-}" = true ]; then
        legs+=(ffmpeg8)
    else
        echo "test.sh: no FFmpeg 8 pkg-config folder (LUMARIN_FFMPEG8): FFmpeg 8 leg skipped" >&2
    fi
    legs+=(sanitizer)
    if { command -v clang++-19 >/dev/null &&
            [ -e "${LUMARIN_GTEST_SOURCE:-/usr/src/googletest}/CMakeLists.txt" ]; } ||
        [ "${CI:-}" = true ]; then
        legs+=(clang)
    else
        echo "test.sh: no clang++-19 or GoogleTest source (LUMARIN_GTEST_SOURCE): clang leg skipped" >&2
    fi
    mkdir -p "$logs"
    rm -f "$logs"/*.tested "$logs"/*.parallel
    [ "$cores" -lt 8 ] || start_later_builds=1
    (
        idle_class
        parts=parallel
        for leg in "${legs[@]}"; do
            passed=0
            "${leg}_pass" || passed=$?
            echo "$passed" >"$logs/$leg.parallel"
        done
        [ -z "${background:-}" ] || wait "$background" || true
    ) &
    first_lane=$!
    parts=timed
    for leg in "${legs[@]}"; do
        while [ ! -e "$logs/$leg.parallel" ] && kill -0 "$first_lane" 2>/dev/null; do sleep 1; done
        # A leg whose build or C++ tests failed has no Python tests to run.
        if [ -e "$logs/$leg.tested" ]; then "${leg}_pass" || status=1; fi
    done
    wait "$first_lane" || status=1
    for leg in "${legs[@]}"; do
        [ "$(cat "$logs/$leg.parallel" 2>/dev/null)" = 0 ] || status=1
    done
    parts=alone
    for leg in "${legs[@]}"; do
        if [ -e "$logs/$leg.tested" ]; then "${leg}_pass" || status=1; fi
    done
    echo "test.sh: the whole run $((SECONDS - started)) s (${legs[*]})" >&2
    return "$status"
}

rm -rf "$reports"
trap end_of_run EXIT
case ${1:-} in
    --sanitize) shift; sanitizer_pass "$@" ;;
    --thread-sanitize) trap - EXIT; thread_sanitizer_pass ;;
    --ffmpeg8) shift; ffmpeg8_pass "$@" ;;
    --clang) shift; clang_pass "$@" ;;
    "") whole_run ;;
    *) plain_pass "$@" ;;
esac
