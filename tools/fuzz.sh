#!/usr/bin/env bash
# Builds the module and fuzzes it (tests/python/fuzz_hls_encoder.py): seeded
# mutants of tiny MP4, MKV and MPEG-TS clips, one call each in a child process;
# each input that fails is kept in tests/fuzz_regressions/, which the suite replays.
# Usage: tools/fuzz.sh [--sanitize] [--count N] [--first-seed S] [--jobs J]
#                      [--time-limit SECONDS] [--keep DIR]
set -euo pipefail
build_args=()
if [ "${1:-}" = --sanitize ]; then build_args=(--sanitize); shift; fi
dir=$(bash tools/build.sh "${build_args[@]}")
export PYTHONPATH=$PWD/$dir${PYTHONPATH:+:$PYTHONPATH}
if [ ${#build_args[@]} -gt 0 ]; then source tools/sanitizer_env.sh; fi
exec python3.14 tests/python/fuzz_hls_encoder.py "$@"
