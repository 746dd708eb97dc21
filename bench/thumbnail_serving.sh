#!/usr/bin/env bash
# Serves 1000 thumbnails of 12 KB and then of 100 KB through the program's /thumbnails and
# through nginx (same files, another loopback port) and prints the 2xx answers per second of
# both under wrk with the same threads and connections, the failed requests, each server's CPU
# time per request, and the ratio of the rates; then the rates of /health and of the first
# page of GET /api/images over a small library. Figures only.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${VARNICA_BUILD_DIR:-$root/build}"
threads="${BENCH_THREADS:-4}"
connections="${BENCH_CONNECTIONS:-64}"
duration="${BENCH_DURATION:-10s}"
# Runs of each server, taken in turn; their medians are printed, so a burst of load from
# elsewhere on the machine that falls in one run sways neither side.
rounds="${BENCH_ROUNDS:-3}"

"$root/scripts/build" varnica >/dev/null
for tool in nginx wrk vips; do
  command -v "$tool" >/dev/null || missing="${missing:-} $tool"
done
if [ -n "${missing:-}" ]; then
  sudo_cmd=(); [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  pkgs=$(echo "$missing" | sed 's/vips/libvips-tools/')
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $pkgs >/dev/null
fi

work="$(mktemp -d)"
# mktemp's folder is private to its owner, and nginx's workers run as another user: without
# this they answer every request 403 and their rate means nothing.
chmod 755 "$work"
trap 'kill ${app_pid:-} ${nginx_pid:-} 2>/dev/null || true; wait; rm -rf "$work"' EXIT
mkdir -p "$work/data/thumbnails" "$work/nginx" "$work/xdg" "$work/pictures"
# Only the bytes' count matters to serving: the thumbnails are random bytes of the two sizes.
make_thumbnails() {
  for i in $(seq 1 1000); do
    head -c "$1" /dev/urandom >"$work/data/thumbnails/$(printf '%016x' "$i").webp"
  done
}
for i in $(seq 1 20); do vips black "$work/pictures/p$i.png" $((40 + i)) 30 >/dev/null; done

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
app_port=$(free_port)
nginx_port=$(free_port)

XDG_CONFIG_HOME="$work/xdg" XDG_RUNTIME_DIR="$work/xdg" VARNICA_DISABLE_SINGLE_INSTANCE=1 \
  VARNICA_PORTABLE_DATA="$work/data" VARNICA_PORT="$app_port" "$build_dir/varnica" >"$work/app.log" 2>&1 &
app_pid=$!

cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  # As Debian's own configuration serves files.
  sendfile on;
  tcp_nopush on;
  include /etc/nginx/mime.types;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/data;
  }
}
CONF
nginx -c "$work/nginx/nginx.conf" -g 'daemon off;' &
nginx_pid=$!

for _ in $(seq 1 100); do
  curl -sf "http://127.0.0.1:$app_port/health" >/dev/null && break
  sleep 0.1
done

# wrk counts only answers from 400 on as errors: every answer's status is checked here, and
# the answers other than 2xx of all threads are printed at the end.
cat >"$work/count.lua" <<'LUA'
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) failures = 0 end
function response(status, headers, body)
  if status < 200 or status > 299 then failures = failures + 1 end
end
function done(summary, latency, requests)
  local n = 0
  for _, t in ipairs(threads) do n = n + t:get("failures") end
  io.write(string.format("not 2xx: %d\n", n))
end
LUA
cat "$work/count.lua" - >"$work/random.lua" <<'LUA'
request = function()
  return wrk.format("GET", string.format("/thumbnails/%016x.webp", math.random(1, 1000)))
end
LUA

# CPU seconds (user and system) used so far by the given processes and their threads.
cpu_seconds() {
  local ticks=0 pid
  for pid in "$@"; do ticks=$((ticks + $(awk '{print $14 + $15}' "/proc/$pid/stat"))); done
  awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f", t / hz }'
}

# One wrk run against $1 (script $2) while the processes $3... serve it: "RATE FAILURES CPU_US",
# the 2xx answers per second, the requests that failed (an answer other than 2xx, or a socket
# error) and the server's CPU microseconds per request.
rate() {
  local url=$1 script=$2 out before after
  shift 2
  before=$(cpu_seconds "$@")
  out=$(wrk -t"$threads" -c"$connections" -d"$duration" ${script:+-s "$script"} "$url")
  after=$(cpu_seconds "$@")
  awk -v cpu="$(awk -v a="$before" -v b="$after" 'BEGIN { print b - a }')" '
    / requests in / { requests = $1; sub(/s,$/, "", $4); seconds = $4 }
    /^not 2xx: / { status = $3 }
    /Socket errors:/ { for (i = 4; i <= NF; i += 2) { v = $i; sub(/,/, "", v); socket += v } }
    END {
      bad = status + socket
      printf "%.0f %d %.1f\n", (requests - bad) / seconds, bad, cpu * 1e6 / requests }' <<<"$out"
}
program_pids() { echo "$app_pid"; }
nginx_pids() { echo "$nginx_pid" $(pgrep -P "$nginx_pid"); }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
echo "cores=$(nproc) load=$(cut -d' ' -f1-3 /proc/loadavg) wrk threads=$threads connections=$connections duration=$duration rounds=$rounds files=1000"
for size in 12288 102400; do
  make_thumbnails "$size"
  runs=()
  for _ in $(seq "$rounds"); do
    read -r a fa ca <<<"$(rate "http://127.0.0.1:$app_port" "$work/random.lua" $(program_pids))"
    read -r b fb cb <<<"$(rate "http://127.0.0.1:$nginx_port" "$work/random.lua" $(nginx_pids))"
    runs+=("$a $fa $ca $b $fb $cb")
  done
  column() { printf '%s\n' "${runs[@]}" | awk -v c="$1" '{ print $c }'; }
  failed() { column "$1" | awk '{ n += $1 } END { print n }'; }
  ratios=$(printf '%s\n' "${runs[@]}" | awk '{ print $1 / $4 }' | median)
  awk -v s="$size" -v a="$(column 1 | median)" -v b="$(column 4 | median)" -v r="$ratios" \
    -v fa="$(failed 2)" -v fb="$(failed 5)" -v ca="$(column 3 | median)" -v cb="$(column 6 | median)" 'BEGIN {
    printf "%6d B  varnica /thumbnails %9.0f/s (%d failed, %.1f us CPU each)  nginx %9.0f/s (%d failed, %.1f us CPU each)  ratio %.2f (median of the rounds)\n",
      s, a, fa, ca, b, fb, cb, r }'
done

curl -sf -X POST -H 'Content-Type: application/json' -d "{\"path\":\"$work/pictures\"}" \
  "http://127.0.0.1:$app_port/api/directories" >/dev/null
for _ in $(seq 1 100); do
  curl -sf "http://127.0.0.1:$app_port/api/images?per_page=50" | grep -q '"total":20' && break
  sleep 0.2
done
read -r health health_bad _ <<<"$(rate "http://127.0.0.1:$app_port/health" "$work/count.lua" $(program_pids))"
read -r images images_bad _ <<<"$(rate "http://127.0.0.1:$app_port/api/images?per_page=50" "$work/count.lua" $(program_pids))"
echo "varnica /health:            $health/s ($health_bad failed)"
echo "varnica /api/images (20):   $images/s ($images_bad failed)"
