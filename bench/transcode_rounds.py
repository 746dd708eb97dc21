"""Rounds of the transcode bench (bench/transcode.sh): the program's HLS transcode against
FFmpeg alone with the same arguments, timed the same way on both sides.

Each round copies the clip to a new name (so nothing learnt of an earlier round's file can
help), then runs the program and FFmpeg alone one after the other, the order alternating
from round to round (odd rounds: program first). One warm-up round of each comes first and
is not counted.

- Program: from just before POST /api/settings/transcode/play to its answer ("first
  segment", what the user waits for before playback starts) and to the moment the playlist
  in its output folder holds #EXT-X-ENDLIST ("complete"); the served playlist is then read
  once and must hold it too (its lag is printed).
- FFmpeg alone: from just before its spawn to the playlist and a segment_0.ts of over 1000
  bytes (the program's own readiness test) and to #EXT-X-ENDLIST in its playlist.

Both sides are watched by the same 5 ms loop in this process (no child process per look).
Prints every round and the medians, then the answer to a seek (the last round's file played
again from 10 s). Figures only.
"""
import http.client
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import time

port, app_pid, clip, work, rounds = (int(sys.argv[1]), int(sys.argv[2]), sys.argv[3],
                                     sys.argv[4], int(sys.argv[5]))
POLL = 0.005
HZ = os.sysconf("SC_CLK_TCK")
READY_BYTES = 1000


def request(method, path, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    headers = {"content-type": "application/json"} if body is not None else {}
    conn.request(method, path, body=json.dumps(body) if body is not None else None,
                 headers=headers)
    resp = conn.getresponse()
    data = resp.read()
    conn.close()
    if resp.status != 200:
        raise SystemExit(f"{method} {path}: {resp.status} {data[:200]!r}")
    return data


def has_endlist(playlist):
    try:
        with open(playlist, "rb") as f:
            return b"#EXT-X-ENDLIST" in f.read()
    except OSError:
        return False


def first_ready(folder):
    try:
        return (os.path.exists(os.path.join(folder, "playlist.m3u8"))
                and os.stat(os.path.join(folder, "segment_0.ts")).st_size > READY_BYTES)
    except OSError:
        return False


def ffmpeg_child_start(work_folder):
    """Start of the program's FFmpeg writing into `work_folder`, in CLOCK_BOOTTIME seconds
    (10 ms steps), or None. The program's other FFmpeg children (the probes it starts
    ahead) write elsewhere."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                cmdline = f.read()
        except OSError:
            continue
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        if comm == "ffmpeg" and int(fields[1]) == app_pid and work_folder.encode() in cmdline:
            return int(fields[19]) / HZ
    return None


def program_round(source, start_position=None):
    body = {"file_path": source}
    if start_position is not None:
        body["start_position"] = start_position
    boot0 = time.clock_gettime(time.CLOCK_BOOTTIME)
    t0 = time.monotonic()
    answer = json.loads(request("POST", "/api/settings/transcode/play", body))
    t_answer = time.monotonic()
    stream_id = answer["stream_id"]
    spawn = ffmpeg_child_start("transcode_" + stream_id[:8])
    folder = os.path.join(work, "tmp", "transcode_" + stream_id[:8], "hls")
    playlist = os.path.join(folder, "playlist.m3u8")
    while not has_endlist(playlist):
        time.sleep(POLL)
    t_end = time.monotonic()
    served = request("GET", answer["stream_url"])
    t_served = time.monotonic()
    if b"#EXT-X-ENDLIST" not in served:
        raise SystemExit("served playlist lacks #EXT-X-ENDLIST")
    with open(os.path.join(work, "app.log"), errors="replace") as f:
        line = re.search(r"\[Transcode " + stream_id + r"\] Starting FFmpeg: (.*)", f.read())
    request("POST", "/api/settings/transcode/stop")
    return {
        "answer": t_answer - t0,
        "end": t_end - t0,
        "served_lag": t_served - t_end,
        "spawn": None if spawn is None else spawn - boot0,
        "args": line.group(1).split(" "),
        "folder": folder,
    }


def alone_round(args):
    folder = os.path.join(work, "alone")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    playlist = os.path.join(folder, "playlist.m3u8")
    t0 = time.monotonic()
    child = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    t_first = None
    while True:
        if t_first is None and first_ready(folder):
            t_first = time.monotonic()
        if has_endlist(playlist):
            t_end = time.monotonic()
            break
        if child.poll() is not None and not has_endlist(playlist):
            raise SystemExit(f"FFmpeg alone exited with {child.returncode} before #EXT-X-ENDLIST")
        time.sleep(POLL)
    if t_first is None:
        t_first = t_end
    child.wait()
    t_exit = time.monotonic()
    return {"first": t_first - t0, "end": t_end - t0, "exit": t_exit - t0}


def alone_args(template, template_source, template_folder, source):
    folder = os.path.join(work, "alone")
    return [a.replace(template_folder, folder) if a != template_source else source
            for a in template]


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def fresh_copy(n):
    path = os.path.join(os.path.dirname(clip), f"round-{n}.mp4")
    shutil.copyfile(clip, path)
    return path


# Warm-up: learns the argument list and fills the caches for both sides.
source = fresh_copy(0)
warm = program_round(source)
template, template_source, template_folder = warm["args"], source, warm["folder"]
alone_round(alone_args(template, template_source, template_folder, source))

results = []
for n in range(1, rounds + 1):
    source = fresh_copy(n)
    args = alone_args(template, template_source, template_folder, source)
    if n % 2:
        p = program_round(source)
        a = alone_round(args)
    else:
        a = alone_round(args)
        p = program_round(source)
    results.append((p, a))
    spawn = "?" if p["spawn"] is None else f"{p['spawn']:.2f}"
    print(f"round {n} ({'program' if n % 2 else 'ffmpeg'} first, load {load()}): "
          f"program answer {p['answer']:.2f} s, complete {p['end']:.2f} s "
          f"(served {p['served_lag'] * 1000:.0f} ms later), FFmpeg started after {spawn} s; "
          f"ffmpeg alone first segment {a['first']:.2f} s, complete {a['end']:.2f} s, "
          f"exit {a['exit']:.2f} s; first {a['first'] / p['answer']:.2f}x, "
          f"encode {a['end'] / p['end']:.2f}x")


def med(values):
    return statistics.median(values)


spawns = [p["spawn"] for p, _ in results if p["spawn"] is not None]
print(f"medians of {rounds} rounds: program answer {med([p['answer'] for p, _ in results]):.2f} s, "
      f"complete {med([p['end'] for p, _ in results]):.2f} s, FFmpeg started after "
      f"{med(spawns) if spawns else float('nan'):.2f} s; ffmpeg alone first segment "
      f"{med([a['first'] for _, a in results]):.2f} s, complete "
      f"{med([a['end'] for _, a in results]):.2f} s")
print(f"first segment vs ffmpeg alone: "
      f"{med([a['first'] / p['answer'] for p, a in results]):.2f}x (median of rounds)")
print(f"encode speed vs ffmpeg alone: "
      f"{med([a['end'] / p['end'] for p, a in results]):.2f}x (median of rounds)")

# A seek: the last round's file played again from 10 s (the user-visible restart).
seek = program_round(source, 10.0)
spawn = "?" if seek["spawn"] is None else f"{seek['spawn']:.2f}"
print(f"seek (same file again from 10 s): answer {seek['answer']:.2f} s, FFmpeg started after "
      f"{spawn} s")
