#!/usr/bin/env bash
# The desktop window on a private Xvfb display, its page driven by WebKitWebDriver: the mean
# time of BENCH_CALLS (default 500) IPC round trips (get_app_version) against the page's
# fetch of /health, one after another; then a BENCH_MIB (default 512) MiB video handed over
# by a later launch, read whole from /api/direct-files/{token} against `cat` of the same
# (cached) file. Prints the figures and both ratios. Figures only.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${VARNICA_BUILD_DIR:-$root/build}"
"$root/scripts/build" varnica >/dev/null
"$root/scripts/build-frontend" >/dev/null

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 - "$build_dir/varnica" "$work" "${BENCH_CALLS:-500}" "${BENCH_MIB:-512}" <<'PY'
import http.client, json, os, socket, subprocess, sys, time

program, work, calls, mib = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
children = []

def start(args, env=None, **kw):
    p = subprocess.Popen(args, env=env, **kw)
    children.append(p)
    return p

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]

def until(what, check, limit=120):
    end = time.monotonic() + limit
    while True:
        got = check()
        if got:
            return got
        if time.monotonic() > end:
            sys.exit(f"no {what} within {limit} s")
        time.sleep(0.05)

try:
    r, w = os.pipe()
    start(["Xvfb", "-displayfd", str(w), "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
          pass_fds=(w,))
    os.close(w)
    display = ":" + os.read(r, 16).decode().strip()
    with open(f"{work}/bus.conf", "w") as f:
        f.write(f"""<busconfig><type>session</type><listen>unix:dir={work}</listen>
<auth>EXTERNAL</auth><policy context="default"><allow send_destination="*" eavesdrop="true"/>
<allow eavesdrop="true"/><allow own="*"/></policy></busconfig>""")
    bus = start(["dbus-daemon", f"--config-file={work}/bus.conf", "--nofork", "--print-address=1"],
                stdout=subprocess.PIPE)
    address = bus.stdout.readline().decode().strip()
    port = free_port()
    env = dict(os.environ, DISPLAY=display, DBUS_SESSION_BUS_ADDRESS=address, WAYLAND_DISPLAY="",
               HOME=work, XDG_CONFIG_HOME=f"{work}/config", XDG_DATA_HOME=f"{work}/xdg",
               XDG_STATE_HOME=f"{work}/state", XDG_RUNTIME_DIR=f"{work}/runtime",
               VARNICA_PORTABLE_DATA=f"{work}/data", VARNICA_PORT=str(port),
               WEBKIT_DISABLE_COMPOSITING_MODE="1", NO_AT_BRIDGE="1")
    os.makedirs(f"{work}/runtime", mode=0o700)
    start(["openbox"], env=env, stderr=subprocess.DEVNULL)
    driver_port = free_port()
    start(["WebKitWebDriver", f"--port={driver_port}"], env=env, stdout=subprocess.DEVNULL,
          stderr=subprocess.DEVNULL)

    def driver(method, path, body=None):
        c = http.client.HTTPConnection("127.0.0.1", driver_port, timeout=600)
        # The driver keeps a connection its client closed; asked to, it closes its side.
        c.request(method, path, json.dumps(body) if body is not None else None,
                  {"Content-Type": "application/json", "Connection": "close"})
        answer = json.loads(c.getresponse().read() or b"{}")
        c.close()
        return answer.get("value")

    def driver_up():
        try:
            return driver("GET", "/status") is not None
        except OSError:
            return False

    until("WebDriver", driver_up)
    session = driver("POST", "/session", {"capabilities": {"alwaysMatch": {
        "webkitgtk:browserOptions": {"binary": program, "args": ["--automation"]},
        "timeouts": {"script": 600000}}}})["sessionId"]

    def run(script, args=(), asynchronous=False):
        kind = "async" if asynchronous else "sync"
        return driver("POST", f"/session/{session}/execute/{kind}", {"script": script, "args": list(args)})

    until("page with the shell object", lambda: run(
        "return location.origin === arguments[0] && document.readyState === 'complete' && "
        "!!window.__VARNICA_SHELL__;", [f"http://127.0.0.1:{port}"]) is True)
    timed = run("""
const [n, done] = arguments;
const time = async (f) => { for (let i = 0; i < 20; i++) await f();
  const t = performance.now(); for (let i = 0; i < n; i++) await f(); return (performance.now() - t) / n; };
(async () => done([
  await time(() => window.__VARNICA_SHELL__.invoke('get_app_version')),
  await time(() => fetch('/health').then(r => r.text())),
]))();""", [calls], asynchronous=True)
    ipc, fetch = timed
    print(f"IPC round trip (get_app_version): {ipc * 1000:.0f} us mean of {calls}")
    print(f"page fetch of /health:            {fetch * 1000:.0f} us mean of {calls}")
    print(f"IPC / fetch:                      {ipc / fetch:.2f} (aim <= 1)")

    # Raw 1280x720 4:2:0 frames make a video file of the asked size quickly.
    frames = -(-mib * 1024 * 1024 // (1280 * 720 * 3 // 2))
    video = f"{work}/big.mkv"
    subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=1280x720:rate=25",
                    "-frames:v", str(frames), "-c:v", "rawvideo", "-pix_fmt", "yuv420p",
                    "-allow_raw_vfw", "1", "-y", video],
                   check=True)
    size = os.path.getsize(video)
    subprocess.run([program, video], env=env, check=True, stdout=subprocess.DEVNULL)
    path = until("video from the direct-file route", lambda: run(
        "const v = document.querySelector('video');"
        "return v && v.currentSrc.includes('/api/direct-files/') ? new URL(v.currentSrc).pathname : null;"))
    run("document.querySelector('video').pause(); return true;")

    def read_route():
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
        c.request("GET", path)
        r = c.getresponse()
        got = 0
        while chunk := r.read(1 << 20):
            got += len(chunk)
        c.close()
        return got

    def best(f, n=3):
        times = []
        for _ in range(n):
            t = time.perf_counter()
            f()
            times.append(time.perf_counter() - t)
        return min(times)

    subprocess.run(["cat", video], stdout=subprocess.DEVNULL, check=True)  # into the page cache
    cat = best(lambda: subprocess.run(["cat", video], stdout=subprocess.DEVNULL, check=True))
    route = best(lambda: read_route() == size or sys.exit("the route gave a short body"))
    mibs = size / 1048576
    print(f"direct file {mibs:.0f} MiB over /api/direct-files: {mibs / route:.0f} MiB/s")
    print(f"cat of the same file:                    {mibs / cat:.0f} MiB/s")
    print(f"route / cat:                             {cat / route:.2f} (aim >= 0.7)")
    driver("DELETE", f"/session/{session}")
finally:
    for p in reversed(children):
        p.terminate()
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()
PY
