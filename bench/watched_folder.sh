#!/usr/bin/env bash
# Builds the program and runs the watched-folder benchmark (import of 100,000 small pictures,
# rescan beside find, drop to listing); arguments go to bench/watched_folder.py
# (--files N, --drops N, --rescans N, --keep DIR).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/build" varnica >/dev/null
exec /usr/bin/python3 "$root/bench/watched_folder.py" "${VARNICA_BUILD_DIR:-$root/build}/varnica" "$@"
