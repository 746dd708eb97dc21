#!/usr/bin/env bash
# Times HLS transcodes of a 30 s 1080p HEVC clip through the program beside FFmpeg alone
# running the argument list the program logged, in rounds taken in turn (see
# bench/transcode_rounds.py): the program from POST play to its answer and to
# #EXT-X-ENDLIST in its playlist, FFmpeg alone from its spawn to its first segment (playlist
# and segment_0.ts over 1000 bytes) and to #EXT-X-ENDLIST, both watched the same way.
# Prints every round, the medians and their ratios, the probe and peak times and the cores.
# TRANSCODE_ROUNDS sets the number of rounds (default 5); KEEP_WORK names a file to keep the
# program's log in. Figures only.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${VARNICA_BUILD_DIR:-$root/build}"
# VARNICA_PROGRAM runs a given binary (say, a copy of an earlier build) instead of building.
program="${VARNICA_PROGRAM:-}"
if [ -z "$program" ]; then
  "$root/scripts/build" varnica >/dev/null
  program="$build_dir/varnica"
fi

work="$(mktemp -d)"
trap 'kill ${app_pid:-} 2>/dev/null || true; [ -n "${KEEP_WORK:-}" ] && cp "$work/app.log" "$KEEP_WORK"; rm -rf "$work"' EXIT
mkdir -p "$work/data" "$work/xdg" "$work/media" "$work/tmp"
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
  "$program" --headless >"$work/app.log" 2>&1 &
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

# Start-up work (the encoder-capability runs) is over before the first round.
for _ in $(seq 1 600); do
  grep -q 'Hardware caps' "$work/app.log" && break
  sleep 0.1
done

/usr/bin/python3 "$root/bench/transcode_rounds.py" "$port" "$app_pid" "$clip" "$work" \
  "${TRANSCODE_ROUNDS:-5}"

timed() { local s; s=$(now); "$@" >/dev/null 2>&1 || true; secs "$s" "$(now)"; }
probe=$(timed ffprobe -v error -show_entries stream=codec_type,width,height,duration,avg_frame_rate:format=duration -of json "$clip")
peak=$(timed ffmpeg -i "$clip" -vn -af volumedetect -t 15 -f null -)

echo "cores: $(nproc), load $(cut -d" " -f1-3 /proc/loadavg)"
echo "ffprobe (the source probe) ${probe} s, peak ${peak} s (each alone, once)"
grep -o 'Ready after [0-9.]*s' "$work/app.log" | head -1
