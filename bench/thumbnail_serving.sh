#!/usr/bin/env bash
# Serves 1000 thumbnails of 12 KB and then of 100 KB through the program's /thumbnails and
# through nginx (same files, another loopback port) and prints the requests per second of both
# under wrk with the same threads and connections, and their ratio; then the rates of /health
# and of the first page of GET /api/images over a small library. Figures only.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${VARNICA_BUILD_DIR:-$root/build}"
threads="${BENCH_THREADS:-4}"
connections="${BENCH_CONNECTIONS:-64}"
duration="${BENCH_DURATION:-10s}"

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
trap 'kill ${app_pid:-} ${nginx_pid:-} 2>/dev/null || true; rm -rf "$work"' EXIT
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

cat >"$work/random.lua" <<'LUA'
request = function()
  return wrk.format("GET", string.format("/thumbnails/%016x.webp", math.random(1, 1000)))
end
LUA

# The requests per second of one wrk run; a run with errors or answers other than 2xx/3xx
# stops the bench instead of printing a rate of error pages.
rate() {
  local out
  out=$(wrk -t"$threads" -c"$connections" -d"$duration" ${2:+-s "$2"} "$1")
  if grep -qE 'Non-2xx|Socket errors' <<<"$out"; then
    echo "wrk on $1 met failures:" >&2
    echo "$out" >&2
    exit 1
  fi
  awk '/Requests\/sec/ {print $2}' <<<"$out"
}
echo "cores=$(nproc) wrk threads=$threads connections=$connections duration=$duration files=1000"
for size in 12288 102400; do
  make_thumbnails "$size"
  ours=$(rate "http://127.0.0.1:$app_port" "$work/random.lua")
  theirs=$(rate "http://127.0.0.1:$nginx_port" "$work/random.lua")
  awk -v s="$size" -v a="$ours" -v b="$theirs" 'BEGIN {
    printf "%6d B  varnica /thumbnails %9.0f/s  nginx %9.0f/s  ratio %.2f\n", s, a, b, a / b }'
done

curl -sf -X POST -H 'Content-Type: application/json' -d "{\"path\":\"$work/pictures\"}" \
  "http://127.0.0.1:$app_port/api/directories" >/dev/null
for _ in $(seq 1 100); do
  curl -sf "http://127.0.0.1:$app_port/api/images?per_page=50" | grep -q '"total":20' && break
  sleep 0.2
done
echo "varnica /health:            $(rate "http://127.0.0.1:$app_port/health")/s"
echo "varnica /api/images (20):   $(rate "http://127.0.0.1:$app_port/api/images?per_page=50")/s"
