#!/usr/bin/env bash
# Frames per second through the SVP sidecar's two paths on a 1280x720, 30 s clip at 23.976
# fps with AAC, each against FFmpeg alone with the same encoder arguments, and the stand-in
# vspipe's own rate (decode | vspipe > null). The sidecar runs on Debian's Python over the
# test stand-ins (tests/addons/standins), so the figures measure the pipeline around the
# interpolation, not SVPflow itself. Figures only.
#   HLS path:     POST /svp/play -> the playlist shows #EXT-X-ENDLIST
#   session path: POST /svp/sessions -> "ended", acknowledging each piece as a player does
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${BENCH_SECONDS:-30}"
work="$(mktemp -d)"
trap 'kill ${sidecar_pid:-} 2>/dev/null || true; rm -rf "$work"' EXIT

sidecars="$root/src/addons/sidecars"
standins="$root/tests/addons/standins"
mkdir -p "$work/addon" "$work/plugins" "$work/snapshots" "$work/tmp"
chmod 700 "$work/snapshots"
for f in "$sidecars"/svp_*.py; do
  name="$(basename "$f")"
  cp "$f" "$work/addon/${name#svp_}"
done
cp "$sidecars/sidecar_guard.py" "$work/addon/"
: >"$work/plugins/libsvpflow1.so"
: >"$work/plugins/libsvpflow2.so"

clip="$work/clip.mp4"
ffmpeg -v error -f lavfi -i "testsrc2=s=1280x720:r=24000/1001:d=$seconds" \
  -f lavfi -i "sine=frequency=440:d=$seconds" -c:v libx264 -preset veryfast -pix_fmt yuv420p \
  -c:a aac -shortest "$clip"
frames=$(ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets \
  -of csv=p=0 "$clip")

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
token="bench-$(od -An -tx8 -N8 /dev/urandom | tr -d ' ')"
(cd "$work/addon" && TMPDIR="$work/tmp" PYTHONPATH="$standins" VARNICA_SIDECAR_TOKEN="$token" \
  VARNICA_VSPIPE="$standins/vspipe" VARNICA_SVP_PLUGIN_PATH="$work/plugins" \
  VARNICA_SVP_SNAPSHOT_ROOT="$work/snapshots" \
  exec /usr/bin/python3 -m uvicorn app:app --port "$port" --host 127.0.0.1 --log-level warning) \
  >"$work/sidecar.log" 2>&1 &
sidecar_pid=$!

now() { date +%s.%N; }
rate() { python3 -c "print(f'{$1 / ($3 - $2):.1f}')"; }

# FFmpeg alone, with the HLS path's encoder arguments.
start=$(now)
ffmpeg -v error -y -i "$clip" -map 0:v -map 0:a? -vf "pad=ceil(iw/2)*2:ceil(ih/2)*2" \
  -c:v libx264 -preset ultrafast -tune zerolatency -crf 23 -c:a aac -b:a 192k -g 120 -keyint_min 60 \
  -f hls -hls_time 4 -hls_list_size 0 -hls_flags append_list+split_by_time \
  -hls_segment_filename "$work/tmp/alone_%03d.ts" "$work/tmp/alone.m3u8"
hls_alone=$(rate "$frames" "$start" "$(now)")

# FFmpeg alone, with the session path's encoder arguments.
start=$(now)
ffmpeg -v error -y -i "$clip" -map 0:v -map 0:a? -c:v libx264 -preset ultrafast -tune zerolatency \
  -profile:v high -level:v 5.2 -pix_fmt yuv420p -g 24 -keyint_min 24 -sc_threshold 0 -c:a aac \
  -b:a 192k -shortest -movflags frag_keyframe+empty_moov+default_base_moof -f mp4 - >/dev/null
session_alone=$(rate "$frames" "$start" "$(now)")

# The stand-in's own rate: raw frames through the HLS script and out as YUV4MPEG2.
script="$work/tmp/standin.vpy"
(cd "$work/addon" && VARNICA_SVP_PLUGIN_PATH="$work/plugins" /usr/bin/python3 -c "
import sys, app
open(sys.argv[1], 'w').write(app.generate_vspipe_stdin_script(1280, 720, 24000, 1001, $frames))
" "$script")
start=$(now)
ffmpeg -v error -i "$clip" -an -f rawvideo -pix_fmt yuv420p - |
  VARNICA_SVP_PLUGIN_PATH="$work/plugins" "$standins/vspipe" --requests 1 -c y4m "$script" - >/dev/null
standin=$(rate "$frames" "$start" "$(now)")

read -r hls session < <(/usr/bin/python3 - "$port" "$token" "$clip" "$frames" "$work/snapshots" <<'EOF'
import hashlib, sys, time
import httpx

port, token, clip, frames, snapshots = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
client = httpx.Client(base_url=f"http://127.0.0.1:{port}", headers={"x-varnica-sidecar-token": token},
                      timeout=600)
for _ in range(200):
    try:
        client.get("/health")
        break
    except httpx.TransportError:
        time.sleep(0.05)

start = time.monotonic()
stream = client.post("/svp/play", json={"file_path": clip}).json()
while "#EXT-X-ENDLIST" not in client.get(stream["stream_url"]).text:
    time.sleep(0.05)
hls = frames / (time.monotonic() - start)
client.post("/svp/stop", json={})

graph = b"""
import os
core.std.LoadPlugin(path=os.environ["VARNICA_SVP_PLUGIN_PATH"] + "/libsvpflow1.so")
core.std.LoadPlugin(path=os.environ["VARNICA_SVP_PLUGIN_PATH"] + "/libsvpflow2.so")
s = core.svp1.Super(video_in, "{gpu:0}")
v = core.svp1.Analyse(s["clip"], s["data"], video_in, "{gpu:0}")
core.svp2.SmoothFps(video_in, s["clip"], s["data"], v["clip"], v["data"], "{}", src=video_in,
                    fps=container_fps).set_output()
"""
path = f"{snapshots}/graph-1.vpy"
open(path, "wb").write(graph)
start = time.monotonic()
session = client.post("/svp/sessions", json={
    "protocol_version": 1, "generation": 1, "file_path": clip,
    "graph": {"kind": "manager_snapshot", "revision": 1, "snapshot_path": path,
              "snapshot_sha256": hashlib.sha256(graph).hexdigest()}}).json()["session_id"]
cursor, ended = -1, False
while not ended:
    batch = client.get(f"/svp/sessions/{session}/events", params={"after": cursor}).json()
    cursor = batch["next_cursor"]
    for event in batch["events"]:
        if event["type"] == "segment_ready":
            seg = event["segment"]
            client.get(f"/svp/sessions/{session}/segments/1/{seg['filename']}")
            client.request("DELETE", f"/svp/sessions/{session}/segments",
                           json={"protocol_version": 1, "generation": 1, "sequence": seg["sequence"]})
        ended = ended or event["type"] in ("ended", "terminal_error")
    time.sleep(0.02)
session_rate = frames / (time.monotonic() - start)
print(f"{hls:.1f} {session_rate:.1f}")
EOF
)

echo "clip: 1280x720, $frames frames at 23.976 fps with AAC"
echo "HLS path:      $hls frames/s; FFmpeg alone $hls_alone frames/s; ratio $(python3 -c "print(f'{$hls / $hls_alone:.2f}')")"
echo "session path:  $session frames/s; FFmpeg alone $session_alone frames/s; ratio $(python3 -c "print(f'{$session / $session_alone:.2f}')")"
echo "stand-in vspipe alone: $standin frames/s"
