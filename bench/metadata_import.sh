#!/usr/bin/env bash
# Imports PNGs that carry an image generator's "parameters" chunk (default 2000 of 1024x1024)
# through the real program: a folder is added, its scan imports the files, and the queue makes
# the thumbnails and reads the settings. Prints, from the same run, the time until the last
# thumbnail was written and until the last prompt was listed, and how much later the prompts
# ended. Figures only. BENCH_FILES sets the count; VARNICA_TASK_QUEUE_WORKERS the workers.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${VARNICA_BUILD_DIR:-$root/build}"
files="${BENCH_FILES:-2000}"

"$root/scripts/build" varnica >/dev/null
/usr/bin/python3 -c 'import PIL' 2>/dev/null || "$root/scripts/install-deps"

work="$(mktemp -d)"
trap 'kill ${app_pid:-} 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/media" "$work/xdg"

/usr/bin/python3 - "$work/media" "$files" <<'PY'
import os, sys, time
from multiprocessing import Pool
from PIL import Image, ImageDraw, PngImagePlugin

folder, count = sys.argv[1], int(sys.argv[2])

def base():
    # Smooth gradients and soft shapes: compresses like a generated picture, not like noise.
    r = Image.linear_gradient("L").resize((1024, 1024))
    g = Image.radial_gradient("L").resize((1024, 1024))
    b = r.rotate(90)
    return Image.merge("RGB", (r, g, b))

BASE = base()

def write(i):
    image = BASE.copy()
    draw = ImageDraw.Draw(image)
    draw.ellipse((i % 700, (i * 7) % 700, i % 700 + 300, (i * 7) % 700 + 300), fill=(i % 256, 90, 200))
    info = PngImagePlugin.PngInfo()
    info.add_text("parameters",
                  f"a lighthouse on a cliff at dusk, number {i}\nNegative prompt: blurry, lowres\n"
                  f"Steps: 28, Sampler: DPM++ 2M Karras, CFG scale: 6.5, Seed: {1000 + i}, Model: sdxl_base")
    # A low compression level only makes the files quicker to write; decoding costs the same.
    image.save(os.path.join(folder, f"gen_{i:05}.png"), "PNG", pnginfo=info, compress_level=1)

start = time.monotonic()
with Pool(os.cpu_count()) as pool:
    pool.map(write, range(count), chunksize=16)
print(f"generated {count} PNGs (1024x1024) in {time.monotonic() - start:.1f} s")
PY

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
XDG_CONFIG_HOME="$work/xdg" XDG_RUNTIME_DIR="$work/xdg" VARNICA_DISABLE_SINGLE_INSTANCE=1 \
  VARNICA_PORTABLE_DATA="$work/data" VARNICA_PORT="$port" "$build_dir/varnica" --headless \
  >"$work/app.log" 2>&1 &
app_pid=$!

/usr/bin/python3 - "$port" "$work" "$files" <<'PY'
import json, os, sys, time, urllib.request

port, work, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
base = f"http://127.0.0.1:{port}"

def call(method, path, body=None):
    data = json.dumps(body).encode() if body is not None else None
    request = urllib.request.Request(base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request) as answer:
        return json.load(answer)

for _ in range(200):
    try:
        call("GET", "/health")
        break
    except OSError:
        time.sleep(0.05)

thumbnails = os.path.join(work, "data", "thumbnails")
start = time.monotonic()
directory = call("POST", "/api/directories",
                 {"path": os.path.join(work, "media"), "auto_tag": False})["id"]

def thumbnail_count():
    try:
        return sum(1 for e in os.scandir(thumbnails) if e.name.endswith(".webp"))
    except FileNotFoundError:
        return 0

def listed_prompts():
    n, page = 0, 1
    while True:
        got = call("GET", f"/api/images?directory_id={directory}&per_page=500&page={page}")
        n += sum(1 for i in got["images"] if i["prompt"])
        if page >= got["total_pages"]:
            return n
        page += 1

last_thumbnail = last_prompt = None
while last_thumbnail is None or last_prompt is None:
    now = time.monotonic() - start
    if last_thumbnail is None and thumbnail_count() >= count:
        last_thumbnail = now
    if last_prompt is None and listed_prompts() >= count:
        last_prompt = now
    time.sleep(0.5)  # the figures' resolution; listing every image costs the server too

queue = call("GET", "/api/library/queue")
print(f"{count} PNGs with parameters chunks, added as a folder (scan, then the queue's tasks)")
print(f"  last thumbnail written: {last_thumbnail:8.1f} s")
print(f"  last prompt listed:     {last_prompt:8.1f} s")
extra = last_prompt - last_thumbnail
print(f"  prompts after thumbnails: {extra:+.1f} s ({100 * extra / last_thumbnail:+.1f} % of the thumbnail time)")
print(f"  queue: {json.dumps(queue['by_status'], sort_keys=True)}")
PY
