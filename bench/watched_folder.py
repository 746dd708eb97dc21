"""Watched-folder benchmark through the real program: the import of many small real pictures
(PNG and JPEG, 256x256, made here) with files/s per 10,000; a rescan of the same unchanged
folder beside `find -printf '%s %T@'` over it; and the time from a file dropped into the
folder to its listing, over 20 drops. Prints figures only.

    watched_folder.py PROGRAM [--files N] [--drops N] [--keep DIR]
"""
import argparse
import json
import multiprocessing
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

from PIL import Image

SIZE = 256
DEBOUNCE_S = 1.5  # the watcher's default quiet period


def write_picture(args):
    folder, n, ext = args
    # A smooth gradient with a small per-file mark: compresses like a real small picture and
    # no two files are alike, so every one is imported.
    image = Image.linear_gradient("L").resize((SIZE, SIZE)).convert("RGB")
    image.putpixel((n % SIZE, n // SIZE % SIZE), (n % 251, n // 251 % 251, 7))
    image.putpixel((5, 5), (n // 63001 % 251, 3, 9))
    r, g, b = image.split()
    image = Image.merge("RGB", (r, g.point(lambda v: (v + n) % 256), b.rotate(n % 360)))
    path = os.path.join(folder, "s%06d.%s" % (n, ext))
    image.save(path, "PNG" if ext == "png" else "JPEG", **({} if ext == "png" else {"quality": 85}))


def make_pictures(folder, first, count):
    os.makedirs(folder, exist_ok=True)
    jobs = [(folder, n, "png" if n % 2 == 0 else "jpg") for n in range(first, first + count)]
    with multiprocessing.Pool() as pool:
        pool.map(write_picture, jobs, chunksize=256)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Program:
    def __init__(self, executable, work):
        self.port = free_port()
        self.base = "http://127.0.0.1:%d" % self.port
        run = os.path.join(work, "run")
        os.makedirs(run, mode=0o700, exist_ok=True)
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env.update(VARNICA_PORTABLE_DATA=os.path.join(work, "data"), VARNICA_PORT=str(self.port),
                   XDG_RUNTIME_DIR=run, XDG_CONFIG_HOME=os.path.join(work, "config"))
        self.log = open(os.path.join(work, "program.log"), "w")
        self.process = subprocess.Popen([executable, "--headless"], env=env, stdout=self.log,
                                        stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 60
        while True:
            try:
                self.get("/health")
                break
            except OSError:
                if time.monotonic() > deadline or self.process.poll() is not None:
                    sys.exit("the program did not answer /health")
                time.sleep(0.05)

    def request(self, method, target, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + target, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=60) as answer:
            return json.load(answer)

    def get(self, target):
        return self.request("GET", target)

    def post(self, target, body):
        return self.request("POST", target, body)

    def total(self, query=""):
        return self.get("/api/images?per_page=1" + query)["total"]

    def queue_idle(self):
        by_status = self.get("/api/library/queue")["by_status"]
        return not by_status.get("pending") and not by_status.get("processing")

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=60)
        self.log.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--files", type=int, default=100_000)
    parser.add_argument("--drops", type=int, default=20)
    parser.add_argument("--keep", help="folder for the pictures and data, kept afterwards")
    options = parser.parse_args()
    work = options.keep or tempfile.mkdtemp(prefix="watched_folder.")
    folder = os.path.join(work, "pictures")
    step = 10_000 if options.files >= 20_000 else max(1, options.files // 10)
    try:
        load = os.getloadavg()[0]
        print("cores=%d load=%.1f files=%d (PNG and JPEG %dx%d)"
              % (os.cpu_count(), load, options.files, SIZE, SIZE))
        started = time.monotonic()
        if not os.path.isdir(folder) or len(os.listdir(folder)) < options.files:
            shutil.rmtree(folder, ignore_errors=True)
            make_pictures(folder, 0, options.files)
        for name in os.listdir(folder):  # a kept folder's earlier drops would be listed at once
            if int(name[1:7]) >= options.files:
                os.remove(os.path.join(folder, name))
        print("pictures made in %.1f s" % (time.monotonic() - started))
        shutil.rmtree(os.path.join(work, "data"), ignore_errors=True)

        program = Program(options.program, work)
        added = program.post("/api/directories", {"path": folder, "auto_tag": False})
        directory = "&directory_id=%d" % added["id"]
        t0 = last = time.monotonic()
        mark = step
        print("import:")
        while True:
            listed = program.total(directory)
            now = time.monotonic()
            while listed >= mark:
                print("  %7d listed: %6.0f files/s over the last %d (%.1f s in all)"
                      % (mark, step / (now - last), step, now - t0))
                last, mark = now, mark + step
            if listed >= options.files:
                break
            time.sleep(0.05)
        while not program.queue_idle():  # thumbnails and metadata still queued
            time.sleep(0.1)
        print("  listed in %.1f s, queue idle after %.1f s" % (last - t0, time.monotonic() - t0))

        find = time.monotonic()
        subprocess.run(["find", folder, "-printf", "%s %T@\n"], stdout=subprocess.DEVNULL,
                       check=True)
        find = time.monotonic() - find
        rescan = time.monotonic()
        program.post("/api/directories/%d/scan" % added["id"], {})
        while not program.queue_idle():
            time.sleep(0.02)
        rescan = time.monotonic() - rescan
        print("rescan of the unchanged folder: %.2f s; find -printf '%%s %%T@': %.2f s; "
              "ratio %.1f (aim <= 3)" % (rescan, find, rescan / find))

        drops = []
        staging = os.path.join(work, "staging")
        make_pictures(staging, options.files, options.drops)
        for name in sorted(os.listdir(staging)):
            dropped = time.monotonic()
            os.rename(os.path.join(staging, name), os.path.join(folder, name))
            while program.total(directory + "&filename=" + name) < 1:
                if time.monotonic() - dropped > 30:
                    sys.exit("dropped file %s never listed" % name)
                time.sleep(0.01)
            drops.append(time.monotonic() - dropped)
            time.sleep(DEBOUNCE_S)  # each drop on a quiet folder
        p50 = statistics.median(drops)
        print("drop to listed over %d drops: p50 %.2f s, min %.2f s, max %.2f s (aim 1.8 s); "
              "after the %.1f s debounce: p50 %.2f s (aim < 0.3 s)"
              % (len(drops), p50, min(drops), max(drops), DEBOUNCE_S, p50 - DEBOUNCE_S))
        program.stop()
    finally:
        if not options.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
