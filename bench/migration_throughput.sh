#!/usr/bin/env bash
# Builds and runs the migration throughput benchmark; arguments go to the program
# (--images-per-dir N).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/build" migration_throughput
exec "${VARNICA_BUILD_DIR:-$root/build}/migration_throughput" "$@"
