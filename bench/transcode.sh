#!/usr/bin/env bash
# Times an HLS transcode of a 30 s 1080p HEVC clip through the program (POST play to its
# answer, and to #EXT-X-ENDLIST in the served playlist) beside FFmpeg alone running the
# argument list the program logged (to its first segment: playlist and segment_0.ts over
# 1000 bytes; to its exit). Prints both, their ratios, the probe and peak times and the
# cores. Figures only.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${VARNICA_BUILD_DIR:-$root/build}"
"$root/scripts/build" varnica >/dev/null

work="$(mktemp -d)"
trap 'kill ${app_pid:-} 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/data" "$work/xdg" "$work/media" "$work/tmp" "$work/alone"
now() { date +%s.%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }

# The clip the tests make: two seconds of HEVC repeated with exact 1001/30000 s stamps.
clip="$work/media/hevc-1080p.mp4"
ffmpeg -v error -y -f lavfi -i testsrc=size=1920x1080:rate=30000/1001 -frames:v 60 \
  -pix_fmt yuv420p -c:v libx265 -preset ultrafast -x265-params log-level=error:bframes=0 \
  -f hevc "$work/part.hevc"
for _ in $(seq 15); do cat "$work/part.hevc"; done >"$work/whole.hevc"
ffmpeg -v error -y -i "$work/whole.hevc" -f lavfi -i sine=frequency=440:sample_rate=48000 \
  -t 30.03 -c:v copy -bsf:v "setts=pts=N*1001:dts=N*1001:time_base=1/30000:duration=1001" \
  -c:a aac -video_track_timescale 30000 "$clip"

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
TMPDIR="$work/tmp" XDG_CONFIG_HOME="$work/xdg" XDG_RUNTIME_DIR="$work/xdg" XDG_STATE_HOME="$work/xdg" \
  VARNICA_DISABLE_SINGLE_INSTANCE=1 VARNICA_PORTABLE_DATA="$work/data" VARNICA_PORT="$port" \
  "$build_dir/varnica" --headless >"$work/app.log" 2>&1 &
app_pid=$!
for _ in $(seq 1 200); do
  curl -sf "http://127.0.0.1:$port/health" >/dev/null && break
  sleep 0.1
done
/usr/bin/python3 - "$work/data/library.db" "$work/media" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.execute("INSERT INTO watch_directories (path) VALUES (?)", (sys.argv[2],))
db.commit()
PY

base="http://127.0.0.1:$port"
t0=$(now)
answer=$(curl -sf -X POST -H 'content-type: application/json' \
  -d "{\"file_path\": \"$clip\"}" "$base/api/settings/transcode/play")
t_answer=$(now)
# When the program's FFmpeg started, from its start time in clock ticks since boot.
ff_child=$(pgrep -P "$app_pid" -x ffmpeg | head -1)
t_spawn=$(awk -v hz="$(getconf CLK_TCK)" -v now="$(now)" -v up="$(cut -d' ' -f1 /proc/uptime)" \
  '{ printf "%.3f", now - up + $22 / hz }' "/proc/$ff_child/stat")
url=$(printf '%s' "$answer" | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["stream_url"])')
until curl -sf "$base$url" | grep -q '#EXT-X-ENDLIST'; do sleep 0.05; done
t_end=$(now)
line=$(grep -m1 'Starting FFmpeg: ' "$work/app.log")
out_dir=$(ls -d "$work"/tmp/transcode_*/hls)
curl -sf -X POST "$base/api/settings/transcode/stop" >/dev/null

# FFmpeg alone with the same arguments, writing into its own folder.
read -r -a args <<<"$(printf '%s' "${line#*Starting FFmpeg: }" | sed "s|$out_dir|$work/alone|g")"
a0=$(now)
"${args[@]}" </dev/null >/dev/null 2>&1 &
ff_pid=$!
until [ -f "$work/alone/playlist.m3u8" ] && [ "$(stat -c %s "$work/alone/segment_0.ts" 2>/dev/null || echo 0)" -gt 1000 ]; do
  sleep 0.02
done
a_first=$(now)
wait "$ff_pid"
a_end=$(now)

timed() { local s; s=$(now); "$@" >/dev/null 2>&1 || true; secs "$s" "$(now)"; }
probe_video=$(timed ffprobe -v error -select_streams v:0 -show_entries stream=width,height,duration,avg_frame_rate -of json "$clip")
probe_audio=$(timed ffprobe -v error -select_streams a:0 -show_entries stream=codec_type -of csv=p=0 "$clip")
peak=$(timed ffmpeg -i "$clip" -vn -af volumedetect -t 15 -f null -)

p_answer=$(secs "$t0" "$t_answer"); p_end=$(secs "$t0" "$t_end")
f_first=$(secs "$a0" "$a_first"); f_end=$(secs "$a0" "$a_end")
echo "cores: $(nproc), load $(cut -d" " -f1-3 /proc/loadavg)"
echo "program: answer ${p_answer} s, #EXT-X-ENDLIST ${p_end} s, FFmpeg started after $(secs "$t0" "$t_spawn") s"
echo "ffmpeg alone: first segment ${f_first} s, exit ${f_end} s"
awk -v fe="$f_end" -v pe="$p_end" -v ff="$f_first" -v pa="$p_answer" 'BEGIN {
  printf "encode speed vs ffmpeg alone: %.2fx\nfirst segment vs ffmpeg alone: %.2fx\n", fe / pe, ff / pa }'
echo "ffprobe (video question) ${probe_video} s, ffprobe (audio question) ${probe_audio} s, peak ${peak} s"
grep -o 'Ready after [0-9.]*s' "$work/app.log" | head -1
