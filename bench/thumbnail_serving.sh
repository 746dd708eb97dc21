#!/usr/bin/env bash
# Serves 1000 WebP thumbnails through the program's /thumbnails and through nginx (same
# files, another loopback port) and prints the requests per second of both under wrk with the
# same threads and connections, and their ratio. Figures only.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${VARNICA_BUILD_DIR:-$root/build}"
threads="${BENCH_THREADS:-2}"
connections="${BENCH_CONNECTIONS:-32}"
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
trap 'kill ${app_pid:-} ${nginx_pid:-} 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/data/thumbnails" "$work/nginx" "$work/xdg"
vips gaussnoise "$work/seed.png" 400 300 >/dev/null
vips copy "$work/seed.png" "$work/seed.webp[lossless]" >/dev/null
for i in $(seq 1 1000); do cp "$work/seed.webp" "$work/data/thumbnails/$(printf '%016x' "$i").webp"; done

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

rate() { wrk -t"$threads" -c"$connections" -d"$duration" -s "$work/random.lua" "$1" | awk '/Requests\/sec/ {print $2}'; }
ours=$(rate "http://127.0.0.1:$app_port")
theirs=$(rate "http://127.0.0.1:$nginx_port")
echo "threads=$threads connections=$connections duration=$duration files=1000 size=$(stat -c %s "$work/seed.webp")B"
echo "varnica /thumbnails: $ours requests/s"
echo "nginx:               $theirs requests/s"
awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "ratio varnica/nginx: %.2f\n", a / b }'
