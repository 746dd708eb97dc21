"""Fixtures of the sidecar tests: a sidecar script loaded afresh and served by a real
uvicorn on a loopback port, a scripted loopback HTTP server (model host, image host), and
a check that a file rewritten while it is served always comes whole.

The script folder comes from VARNICA_SIDECAR_DIR; the library stand-ins lie on PYTHONPATH.
"""
import importlib.util
import os
import random
import re
import socket
import sys
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import httpx
import pytest
import uvicorn

SIDECAR_DIR = Path(os.environ.get("VARNICA_SIDECAR_DIR", Path(__file__).resolve().parents[3] / "src/addons/sidecars"))
TOKEN = "test-launch-token"
# The scripts import their guard module, which the program writes beside them.
sys.path.insert(0, str(SIDECAR_DIR))


def wait_until(check, what, limit=30.0):
    """Polls `check` until it is true; fails the test after `limit` seconds."""
    end = time.monotonic() + limit
    while not check():
        if time.monotonic() > end:
            pytest.fail(f"timed out waiting for {what}")
        time.sleep(0.01)


APPENDS_PER_FILE = 500


def _renamed_version(i):
    # Sizes vary and the last line names the version, so no cut or mix of two passes for one.
    return f"#v{i}\n".encode() + b"x" * (i * 7919 % 3001) + f"\n#end {i}\n".encode()


def _appended_version(count):
    return b"HEAD\n\n" + b"".join(f"line {n}\n\n".encode() for n in range(count))


def _replace(path, data):
    temp = path.with_name(f".{path.name}.tmp")
    temp.write_bytes(data)
    os.replace(temp, path)


def _append_next(path, i):
    # Now and then a fresh file starts the appends over, which keeps the file small.
    count = i % APPENDS_PER_FILE
    if count == 0:
        _replace(path, _appended_version(0))
        return
    with open(path, "ab") as f:
        f.write(f"line {count - 1}\n\n".encode())


def _claimed_rename(body):
    named = re.match(rb"#v(\d+)\n", body)
    return _renamed_version(int(named.group(1))) if named else None


def _claimed_append(body):
    return _appended_version(body.count(b"\n\n") - 1)


# writer -> (the file's first version, the next write, the whole version a body claims to be)
WRITERS = {"rename": (_renamed_version(0), lambda path, i: _replace(path, _renamed_version(i)),
                      _claimed_rename),
           "append": (_appended_version(0), _append_next, _claimed_append)}


def fetch_while_rewritten(get, path, writer, fetches=300):
    """Fetches `path` through `get` `fetches` times while a thread keeps rewriting it the
    WRITERS way named `writer`: every answer must be whole and one version of the file."""
    first, write_next, claimed = WRITERS[writer]
    path.write_bytes(first)
    done = threading.Event()

    def write():
        for i in range(1, 10**7):
            if done.is_set():
                return
            write_next(path, i)

    thread = threading.Thread(target=write, daemon=True)
    thread.start()
    try:
        for _ in range(fetches):
            answer = get()
            assert answer.status_code == 200, answer.text
            assert int(answer.headers["content-length"]) == len(answer.content)
            assert answer.content == claimed(answer.content), answer.content[-40:]
    finally:
        done.set()
        thread.join(30)


def free_port():
    """A port below the range the kernel hands out to outgoing connections: a port it picked
    could be handed out again, before the server binds it, as the local end of a request."""
    low = int(Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split()[0])
    if low > 4096:
        for _ in range(200):
            port = random.randrange(max(1024, low - 16384), low)
            with socket.socket() as s:
                try:
                    s.bind(("0.0.0.0", port))
                except OSError:
                    continue
                return port
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Host:
    """Answers GET paths from `routes`: path -> (status, headers, body bytes). Records paths."""

    def __init__(self):
        self.routes = {}
        self.requested = []
        owner = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                owner.requested.append(self.path)
                status, headers, body = owner.routes.get(self.path, (404, {}, b"not found"))
                self.send_response(status)
                for name, value in headers.items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def host():
    h = Host()
    yield h
    h.close()


class Sidecar:
    def __init__(self, module, port):
        self.module = module
        self.port = port
        self.client = httpx.Client(base_url=f"http://127.0.0.1:{port}",
                                   headers={"x-varnica-sidecar-token": TOKEN}, timeout=60)


@pytest.fixture
def start_sidecar(monkeypatch, tmp_path):
    """start_sidecar(script file name, **env) -> Sidecar, served until the test ends."""
    running = []

    def start(script, **env):
        for name, value in env.items():
            monkeypatch.setenv(name, value)
        monkeypatch.setenv("VARNICA_SIDECAR_TOKEN", TOKEN)
        monkeypatch.setenv("VARNICA_DATA_DIR", str(tmp_path / "data"))
        port = free_port()
        monkeypatch.setattr(sys, "argv", ["uvicorn", "app:app", "--port", str(port)])
        spec = importlib.util.spec_from_file_location(f"sidecar_{uuid.uuid4().hex}", SIDECAR_DIR / script)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        server = uvicorn.Server(uvicorn.Config(module.app, host="127.0.0.1", port=port, log_level="warning"))
        server.install_signal_handlers = lambda: None
        thread = threading.Thread(target=server.run, daemon=True)
        thread.start()
        wait_until(lambda: server.started, "the sidecar to listen")
        running.append((server, thread))
        return Sidecar(module, port)

    yield start
    for server, thread in running:
        # Event streams a test left open would hold a graceful shutdown.
        server.should_exit = server.force_exit = True
        thread.join(30)
