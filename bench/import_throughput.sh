#!/usr/bin/env bash
# Builds and runs the import throughput benchmark; arguments go to the program
# (--png N, --jpeg N, --keep DIR). VARNICA_TASK_QUEUE_WORKERS sets the thread count.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/build" import_throughput
exec "${VARNICA_BUILD_DIR:-$root/build}/import_throughput" "$@"
