#!/usr/bin/env bash
# Builds and runs the model download benchmark; arguments go to the program (--mib N,
# --dir DIR).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/build" model_download
exec "${VARNICA_BUILD_DIR:-$root/build}/model_download" "$@"
