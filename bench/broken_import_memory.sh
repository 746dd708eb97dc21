#!/usr/bin/env bash
# Builds and runs the broken-media import memory benchmark; arguments go to the program
# (--keep DIR). VARNICA_TASK_QUEUE_WORKERS sets the thread count.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/build" broken_import_memory
exec "${VARNICA_BUILD_DIR:-$root/build}/broken_import_memory" "$@"
