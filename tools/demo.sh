#!/usr/bin/env bash
# Builds the module and makes a real ladder from a generated sample clip in demo/.
set -euo pipefail
dir=$(bash tools/build.sh)
PYTHONPATH=$PWD/$dir python3.14 tools/demo.py "$@"
