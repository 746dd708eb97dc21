#!/usr/bin/env bash
# Builds and runs the list latency benchmark (and the program it starts); arguments go to the
# program (--rows-per-dir N, --layouts folder,main,mixed, --iterations N, --keep DIR, ...).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/build" list_latency varnica
exec "${VARNICA_BUILD_DIR:-$root/build}/list_latency" "$@"
