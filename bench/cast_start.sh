#!/usr/bin/env bash
# Casts a direct-play clip (H.264 High 4.0 1080p, AAC, MP4) to the stand-in Chromecast through
# the program and the real cast sidecar, and prints the time from POST /api/cast/play to the
# receiver's first media byte beside two bare ffprobe runs of the same clip (what the
# direct-play decision costs at least) in the same run, and their ratio. Figures only.
# The add-on is installed offline over the test stand-ins (no receiver of the network is used).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${VARNICA_BUILD_DIR:-$root/build}"
runs="${BENCH_RUNS:-5}"
standins="$root/tests/addons/standins"

"$root/scripts/build" varnica >/dev/null
work="$(mktemp -d)"
# The program still writes its data folder while it stops: wait for it before removing.
trap 'if [ -n "${app_pid:-}" ]; then kill "$app_pid" 2>/dev/null || true; wait "$app_pid" 2>/dev/null || true; fi; rm -rf "$work"' EXIT
mkdir -p "$work/data" "$work/xdg" "$work/home" "$work/wheels" "$work/videos"
/usr/bin/python3 "$root/tests/support/write_wheels.py" "$work/wheels" \
  "fastapi:0.92.1:starlette" "watchgod:0.8.2" "httptools:0.5.0" \
  "pychromecast:14.0.10:pkg=$standins/pychromecast" \
  "async-upnp-client:0.40.0:pkg=$standins/async_upnp_client" "aiohttp:3.8.4"
clip="$work/videos/clip.mp4"
ffmpeg -v error -y -f lavfi -i testsrc=size=1920x1080:rate=30000/1001 -f lavfi -i sine=frequency=440 \
  -t 10 -c:v libx264 -preset ultrafast -profile:v high -level 4.0 -pix_fmt yuv420p -c:a aac -shortest "$clip"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
base="http://127.0.0.1:$port"
PATH="/usr/bin:$PATH" HOME="$work/home" XDG_CONFIG_HOME="$work/xdg" XDG_RUNTIME_DIR="$work/xdg" VARNICA_DISABLE_SINGLE_INSTANCE=1 \
  VARNICA_PORTABLE_DATA="$work/data" VARNICA_PORT="$port" VARNICA_LOCAL_IP_PROBE=127.0.0.1 \
  PIP_NO_INDEX=1 PIP_FIND_LINKS="$work/wheels" PIP_DISABLE_PIP_VERSION_CHECK=1 VARNICA_ADDON_SYSTEM_PACKAGES=1 \
  VARNICA_CAST_STANDIN_CHROMECASTS='[{"uuid":"b1","friendly_name":"Bench","host":"127.0.0.1","port":8009}]' \
  VARNICA_CAST_STANDIN_LOG="$work/chromecast.log" \
  "$build_dir/varnica" --headless >"$work/app.log" 2>&1 &
app_pid=$!
for _ in $(seq 1 100); do curl -sf "$base/health" >/dev/null && break; sleep 0.1; done
post() { curl -sf -X POST -H 'Content-Type: application/json' -d "$2" "$base$1"; }
post /api/settings/cast/install '' >/dev/null
post /api/addons/cast/start '' >/dev/null
post /api/directories "{\"path\":\"$work/videos\"}" >/dev/null
curl -sf "$base/api/cast/devices" >/dev/null  # the first list scans

now() { date +%s.%N; }
cast_times=()
probe_times=()
for i in $(seq 1 "$runs"); do
  start=$(now)
  post /api/cast/play "{\"image_id\":1,\"device_id\":\"chromecast-b1\",\"file_path\":\"$clip\"}" >/dev/null
  first=$(tail -n 1 "$work/chromecast.log" | python3 -c 'import json,sys; print(json.load(sys.stdin)["fetches"][0]["first_byte_at"])')
  cast_times+=("$(python3 -c "print($first - $start)")")
  start=$(now)
  ffprobe -v error -show_entries format=format_name:stream=codec_name,profile,level,pix_fmt,width,height,avg_frame_rate \
    -select_streams v:0 -of json "$clip" >/dev/null
  ffprobe -v error -select_streams a:0 -show_entries stream=codec_name -of csv=p=0 "$clip" >/dev/null
  probe_times+=("$(python3 -c "print($(now) - $start)")")
done
python3 - "${cast_times[*]}" "${probe_times[*]}" <<'PY'
import statistics, sys
cast = [float(x) for x in sys.argv[1].split()]
probe = [float(x) for x in sys.argv[2].split()]
c, p = statistics.median(cast), statistics.median(probe)
print(f"play to first media byte: median {c * 1000:.1f} ms over {len(cast)} runs")
print(f"two bare ffprobe runs:    median {p * 1000:.1f} ms")
print(f"ratio: {c / p:.2f}x")
PY
