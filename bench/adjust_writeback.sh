#!/usr/bin/env bash
# Adjusts a 24-megapixel JPEG and writes it back through the program (POST
# /api/images/{id}/adjust: decode, transform, encode, verify, swap, new thumbnail), and times
# libvips alone doing decode + a brightness/contrast/gamma transform + encode of the same file
# in the same run; prints both and their ratio. Figures only.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${VARNICA_BUILD_DIR:-$root/build}"
runs="${BENCH_RUNS:-3}"

"$root/scripts/build" varnica >/dev/null
work="$(mktemp -d)"
trap 'kill ${app_pid:-} 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/data" "$work/xdg" "$work/pictures"
vips gaussnoise "$work/noise.v" 6000 4000 --mean 128 --sigma 40 >/dev/null
vips bandjoin "$work/noise.v $work/noise.v $work/noise.v" "$work/rgb.v" >/dev/null
vips cast "$work/rgb.v" "$work/pictures/big.jpg[Q=90]" uchar >/dev/null

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
base="http://127.0.0.1:$port"
XDG_CONFIG_HOME="$work/xdg" XDG_RUNTIME_DIR="$work/xdg" VARNICA_DISABLE_SINGLE_INSTANCE=1 \
  VARNICA_PORTABLE_DATA="$work/data" VARNICA_PORT="$port" "$build_dir/varnica" >"$work/app.log" 2>&1 &
app_pid=$!
for _ in $(seq 1 100); do curl -sf "$base/health" >/dev/null && break; sleep 0.1; done
curl -sf -X POST -H 'Content-Type: application/json' -d "{\"path\":\"$work/pictures\"}" \
  "$base/api/directories" >/dev/null
image=""
for _ in $(seq 1 300); do
  image=$(curl -sf "$base/api/images?per_page=1" | python3 -c '
import json, sys
items = json.load(sys.stdin)["images"]
print("%d %d" % (items[0]["id"], items[0]["directory_id"]) if items else "")')
  [ -n "$image" ] && break
  sleep 0.2
done
read -r id dir <<<"$image"

now() { date +%s.%N; }
ours=()
for i in $(seq 1 "$runs"); do
  hash=$(curl -sf "$base/api/images/$id?directory_id=$dir" | python3 -c 'import json,sys; print(json.load(sys.stdin)["file_hash"])')
  start=$(now)
  curl -sf -X POST -H 'Content-Type: application/json' \
    -d "{\"brightness\":$((10 + i)),\"contrast\":5,\"gamma\":3,\"expected_file_hash\":\"$hash\"}" \
    "$base/api/images/$id/adjust?directory_id=$dir&library_id=primary" >/dev/null
  ours+=("$(awk -v a="$(now)" -v b="$start" 'BEGIN { print a - b }')")
done
alone=()
for i in $(seq 1 "$runs"); do
  start=$(now)
  vips linear "$work/pictures/big.jpg" "$work/lin.v" 1.05 $((10 + i)) >/dev/null
  vips gamma "$work/lin.v" "$work/alone.jpg[Q=90]" --exponent 1.03 >/dev/null
  alone+=("$(awk -v a="$(now)" -v b="$start" 'BEGIN { print a - b }')")
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
o=$(median "${ours[@]}")
a=$(median "${alone[@]}")
echo "cores=$(nproc) picture=6000x4000 JPEG runs=$runs (median)"
echo "varnica adjust + write-back: ${o} s"
echo "libvips decode+transform+encode: ${a} s"
awk -v o="$o" -v a="$a" 'BEGIN { printf "ratio varnica/libvips: %.2f\n", o / a }'
