#!/usr/bin/env bash
# Builds and runs the list latency benchmark; arguments go to the program
# (--rows-per-dir N, --iterations N).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/build" list_latency
exec "${VARNICA_BUILD_DIR:-$root/build}/list_latency" "$@"
