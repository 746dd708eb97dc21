#!/usr/bin/env bash
# Tags BENCH_FILES (default 500) 1024x768 JPEGs twice in one run of the real program, with the
# Auto Tagger installed by an offline pip over wheels carrying the tests' stand-in runtime and
# model: once the whole road (re-tag request, queue tasks, sidecar, tags stored), once the same
# pictures posted straight to /predict (through the add-on proxy, which adds the launch token)
# by one client per queue worker. Prints both times, the cores and the ratio. Figures only.
# VARNICA_TASK_QUEUE_WORKERS sets the workers (and so the direct clients).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${VARNICA_BUILD_DIR:-$root/build}"
files="${BENCH_FILES:-500}"
workers="${VARNICA_TASK_QUEUE_WORKERS:-4}"
helpers="$root/tests/addons/python/auto_tagger"

"$root/scripts/build" varnica >/dev/null
/usr/bin/python3 -c 'import PIL, numpy, onnx' 2>/dev/null || "$root/scripts/install-deps"

work="$(mktemp -d)"
trap 'kill ${app_pid:-} 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/media" "$work/xdg" "$work/wheels"

PYTHONPATH="$helpers" /usr/bin/python3 - "$work" "$files" "$helpers" <<'PY'
import base64, hashlib, json, os, sys, zipfile
from multiprocessing import Pool
from PIL import Image, ImageDraw
import tagger_model

work, count, helpers = sys.argv[1], int(sys.argv[2]), sys.argv[3]

def picture(i):
    image = Image.linear_gradient("L").resize((1024, 768))
    colour = Image.new("RGB", (1024, 768), ((i * 37) % 256, (i * 91) % 256, (i * 53) % 256))
    picture = Image.blend(colour, Image.merge("RGB", (image, image.rotate(90), image)), 0.3)
    x, y = (i * 13) % 980, (i * 29) % 720  # a mark of its own, so no two files are alike
    ImageDraw.Draw(picture).rectangle((x, y, x + 40, y + 40), fill=(255 - i % 256, i % 256, 128))
    picture.save(f"{work}/media/p_{i:04}.jpg", quality=90)

with Pool(os.cpu_count()) as pool:
    pool.map(picture, range(count), chunksize=16)
tagger_model.write_model(f"{work}/data/models/tagger/vit-v3")

def wheel(name, version, requires=(), extras=(), files=None):
    dist = name.replace("-", "_")
    info = f"{dist}-{version}.dist-info"
    metadata = f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n"
    metadata += "".join(f"Provides-Extra: {e}\n" for e in extras)
    metadata += "".join(f"Requires-Dist: {r}\n" for r in requires)
    content = {f"{info}/METADATA": metadata.encode(),
               f"{info}/WHEEL": b"Wheel-Version: 1.0\nGenerator: bench\nRoot-Is-Purelib: true\nTag: py3-none-any\n"}
    content.update(files or {})
    record = "".join(f"{p},sha256={base64.urlsafe_b64encode(hashlib.sha256(d).digest()).rstrip(b'=').decode()},{len(d)}\n"
                     for p, d in content.items())
    content[f"{info}/RECORD"] = (record + f"{info}/RECORD,,\n").encode()
    with zipfile.ZipFile(f"{work}/wheels/{dist}-{version}-py3-none-any.whl", "w") as out:
        for path, data in content.items():
            out.writestr(path, data)

standin = {"onnxruntime/__init__.py": open(f"{helpers}/fake_onnxruntime.py", "rb").read()}
wheel("onnxruntime", "1.23.2", files=standin)
wheel("onnxruntime-gpu", "1.23.2", extras=("cuda", "cudnn"), files=standin,
      requires=('nvidia-cublas-cu12; extra == "cuda"', 'nvidia-cuda-runtime-cu12; extra == "cuda"',
                'nvidia-cudnn-cu12; extra == "cudnn"'))
for name, version in (("nvidia-cublas-cu12", "12.9.1.4"), ("nvidia-cuda-runtime-cu12", "12.9.79"),
                      ("nvidia-cudnn-cu12", "9.24.0.43"), ("huggingface-hub", "1.18.0"),
                      ("watchgod", "0.8.2"), ("httptools", "0.5.0")):
    wheel(name, version)
wheel("fastapi", "0.92.1", requires=("starlette",))
print(f"generated {count} JPEGs (1024x768), the model and the wheels")
PY

echo '{}' >"$work/no-cuda.json"
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
PATH="/usr/bin:$PATH" PIP_NO_INDEX=1 PIP_FIND_LINKS="$work/wheels" PIP_DISABLE_PIP_VERSION_CHECK=1 \
  VARNICA_ADDON_SYSTEM_PACKAGES=1 FAKE_ORT_CONFIG="$work/no-cuda.json" \
  VARNICA_TASK_QUEUE_WORKERS="$workers" \
  XDG_CONFIG_HOME="$work/xdg" XDG_RUNTIME_DIR="$work/xdg" VARNICA_DISABLE_SINGLE_INSTANCE=1 \
  VARNICA_PORTABLE_DATA="$work/data" VARNICA_PORT="$port" "$build_dir/varnica" --headless \
  >"$work/app.log" 2>&1 &
app_pid=$!

/usr/bin/python3 - "$port" "$work" "$files" "$workers" <<'PY'
import json, os, sys, time, urllib.request
from concurrent.futures import ThreadPoolExecutor

port, work, count, workers = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
base = f"http://127.0.0.1:{port}"

def call(method, path, body=None):
    data = json.dumps(body).encode() if body is not None else None
    headers = {"Content-Type": "application/json"} if data is not None else {}
    request = urllib.request.Request(base + path, data=data, method=method, headers=headers)
    with urllib.request.urlopen(request, timeout=1800) as answer:
        return json.load(answer)

for _ in range(400):
    try:
        call("GET", "/health")
        break
    except OSError:
        time.sleep(0.05)

call("POST", "/api/addons/auto-tagger/install")
call("POST", "/api/addons/auto-tagger/start")
directory = call("POST", "/api/directories", {"path": os.path.join(work, "media"), "auto_tag": False})["id"]

def listed():
    images, page = [], 1
    while True:
        got = call("GET", f"/api/images?directory_id={directory}&per_page=500&page={page}")
        images += got["images"]
        if page >= got["total_pages"]:
            return images
        page += 1

while len(images := listed()) < count:
    time.sleep(0.5)
def queue_idle():
    queue = call("GET", "/api/library/queue")["by_status"]
    return queue, not queue.get("pending") and not queue.get("processing")

while not queue_idle()[1]:  # thumbnails and probes of the import first
    time.sleep(0.5)
ids = [image["id"] for image in images]
paths = [image["file_path"] for image in images]

# The sidecar loads its model on the first prediction: load it before either timing.
call("POST", "/api/addons/auto-tagger/api/predict", {"file_path": paths[0]})

start = time.monotonic()
with ThreadPoolExecutor(workers) as pool:
    answers = list(pool.map(lambda p: call("POST", "/api/addons/auto-tagger/api/predict", {"file_path": p}), paths))
direct = time.monotonic() - start
assert all("tags" in a for a in answers)

start = time.monotonic()
call("POST", "/api/images/batch/retag", {"image_ids": ids})
while True:
    queue, idle = queue_idle()
    if idle:
        break
    time.sleep(0.2)  # the figure's resolution
road = time.monotonic() - start
tagged = sum(1 for image in listed() if image["tags"])

print(f"{count} JPEGs (1024x768), {workers} queue workers, {os.cpu_count()} cores")
print(f"  straight to /predict ({workers} clients): {direct:8.2f} s")
print(f"  whole road (retag, queue, sidecar, stored): {road:8.2f} s  ({tagged} pictures with tags)")
print(f"  ratio: {road / direct:.2f}x")
print(f"  queue: {json.dumps(queue, sort_keys=True)}")
PY
