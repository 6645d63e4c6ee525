#!/usr/bin/env bash
# Builds the module and times its default ladder against the ffmpeg tool.
# Usage: tools/bench.sh [bench/ladder_bench.py arguments...]
set -euo pipefail
dir=$(bash tools/build.sh)
PYTHONPATH=$PWD/$dir python3.14 bench/ladder_bench.py "$@"
