"""Watched-folder benchmark through the real program: the import of many small real pictures
(PNG and JPEG, 256x256, made here) with files/s per 10,000; a rescan of the same unchanged
folder beside `find -printf '%s %T@'` over it; and the time from a file dropped into the
folder to its listing, over 20 drops. Prints figures only.

    watched_folder.py PROGRAM [--files N] [--drops N] [--rescans N] [--keep DIR]
"""
import argparse
import hashlib
import json
import multiprocessing
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from datetime import datetime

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
    for bit in range(17):  # the number in black and white pixels: the mark above can vanish
        image.putpixel((bit, 0), (255, 255, 255) if n >> bit & 1 else (0, 0, 0))
    path = os.path.join(folder, "s%06d.%s" % (n, ext))
    image.save(path, "PNG" if ext == "png" else "JPEG", **({} if ext == "png" else {"quality": 85}))


def distinct_contents(folder):
    """How many different file contents the folder holds: the images the import lists, since
    a copy of known content becomes a second path of the same image."""
    digests = set()
    for name in os.listdir(folder):
        with open(os.path.join(folder, name), "rb") as f:
            digests.add(hashlib.sha1(f.read()).digest())
    return len(digests)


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
        # Another instance of the program on this machine must not take the run over.
        env.update(VARNICA_PORTABLE_DATA=os.path.join(work, "data"), VARNICA_PORT=str(self.port),
                   XDG_RUNTIME_DIR=run, XDG_CONFIG_HOME=os.path.join(work, "config"),
                   VARNICA_DISABLE_SINGLE_INSTANCE="1")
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

    def watch_tasks(self):
        """Reads the library event stream on a thread of its own; returns the list it fills
        with (arrival on this clock, type, task type, the program's own timestamp), and the
        stream to close."""
        seen = []
        opened = threading.Event()
        answer = urllib.request.urlopen(self.base + "/api/library/events", timeout=600)

        def read():
            opened.set()
            try:
                for line in answer:
                    if not line.startswith(b"data: "):
                        continue
                    event = json.loads(line[6:])
                    if event.get("type") in ("task_started", "task_completed"):
                        seen.append((time.monotonic(), event["type"],
                                     event["data"].get("task_type"), event["timestamp"]))
            except Exception:  # the caller closed the stream
                pass

        threading.Thread(target=read, daemon=True).start()
        opened.wait()
        return seen, answer

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=60)
        self.log.close()


def program_time(stamp):
    """An event's RFC 3339 timestamp (UTC, up to nanoseconds) as seconds since the epoch."""
    stamp = stamp.replace("Z", "+00:00")
    whole, _, rest = stamp[:-6].partition(".")
    seconds = datetime.fromisoformat(whole + stamp[-6:]).timestamp()
    return seconds + (float("0." + rest) if rest else 0.0)


def timed_rescan(program, directory_id):
    """Rescans the directory; returns (wall time from the request to the completion's
    task_completed event, the program's own time from the scan's start to that event, the
    scan task's own time, the completion task's own time)."""
    seen, stream = program.watch_tasks()
    started = time.monotonic()
    program.post("/api/directories/%d/scan" % directory_id, {})
    deadline = started + 600

    def find(kind, task_type):
        return next((e for e in seen if e[1] == kind and e[2] == task_type), None)

    while not find("task_completed", "complete_directory_imports"):
        if time.monotonic() > deadline:
            sys.exit("the rescan's import completion never finished")
        time.sleep(0.005)
    scan_start, scan_end = find("task_started", "scan_directory"), find("task_completed", "scan_directory")
    done_start = find("task_started", "complete_directory_imports")
    done_end = find("task_completed", "complete_directory_imports")
    stream.close()
    own = lambda a, b: program_time(b[3]) - program_time(a[3])
    return (done_end[0] - started, own(scan_start, done_end), own(scan_start, scan_end),
            own(done_start, done_end))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--files", type=int, default=100_000)
    parser.add_argument("--drops", type=int, default=20)
    parser.add_argument("--rescans", type=int, default=3)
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
        expected = distinct_contents(folder)
        print("pictures made in %.1f s, %d different contents"
              % (time.monotonic() - started, expected))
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
            while mark - step < expected and listed >= min(mark, expected):
                end = min(mark, expected)  # the last window ends at the last image
                print("  %7d listed: %6.0f files/s over the last %d (%.1f s in all)"
                      % (end, (end - mark + step) / max(now - last, 1e-6), end - mark + step,
                         now - t0))
                last, mark = now, mark + step
            if listed >= expected:
                break
            time.sleep(0.05)
        while not program.queue_idle():  # thumbnails and metadata still queued
            time.sleep(0.1)
        print("  listed in %.1f s, queue idle after %.1f s" % (last - t0, time.monotonic() - t0))

        for _ in range(options.rescans):
            find = time.monotonic()
            subprocess.run(["find", folder, "-printf", "%s %T@\n"], stdout=subprocess.DEVNULL,
                           check=True)
            find = time.monotonic() - find
            wall, own, scan, completion = timed_rescan(program, added["id"])
            print("rescan of the unchanged folder (load %.1f): %.3f s from the request, %.3f s "
                  "in the program (scan task %.3f s, import completion %.3f s); "
                  "find -printf '%%s %%T@': %.3f s; ratio %.1f from the request, %.1f in the "
                  "program (aim <= 3)" % (os.getloadavg()[0], wall, own, scan, completion, find,
                                          wall / find, own / find))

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
        print("drop to listed over %d drops: p50 %.2f s, min %.2f s, max %.2f s (aim < 1.7 s); "
              "after the %.1f s debounce: p50 %.2f s (aim < 0.2 s)"
              % (len(drops), p50, min(drops), max(drops), DEBOUNCE_S, p50 - DEBOUNCE_S))
        program.stop()
    finally:
        if not options.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
