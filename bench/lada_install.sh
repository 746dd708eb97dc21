#!/usr/bin/env bash
# Builds and runs the LADA package benchmark; arguments go to the program (--mib N,
# --dir DIR).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/build" lada_install
exec "${VARNICA_BUILD_DIR:-$root/build}/lada_install" "$@"
