"""Stand-in pychromecast for the cast sidecar's tests: no mDNS. The devices "on the network"
are those of VARNICA_CAST_STANDIN_CHROMECASTS (a JSON list of uuid, friendly_name,
model_name, host, port and optionally the duration it reports for what it plays, 60 s by
default). Each acts as a receiver: on play it fetches the media URL from the program (a byte
range; for HLS the playlist and its first segment) from its own host address, and appends what
it did (plays, seeks, stops), one JSON line each, to VARNICA_CAST_STANDIN_LOG.

VARNICA_CAST_STANDIN_SHAPE "9" describes devices as pychromecast 9 does (device,
socket_client); any other value as 13 and later do (cast_info).
"""
import json
import os
import re
import time
from types import SimpleNamespace
from urllib.parse import urljoin, urlparse

__version__ = "14.0.10"
scans = 0
connected = []


def _log(record):
    path = os.environ.get("VARNICA_CAST_STANDIN_LOG")
    if path:
        with open(path, "a", encoding="utf-8") as out:
            out.write(json.dumps(record) + "\n")


def _known():
    return json.loads(os.environ.get("VARNICA_CAST_STANDIN_CHROMECASTS", "[]"))


def _fetch(url, source, byte_range=None):
    """GET from `source` (the receiver's own address); status, headers and body."""
    import http.client
    parsed = urlparse(url)
    conn = http.client.HTTPConnection(parsed.hostname, parsed.port or 80, timeout=60,
                                      source_address=(source, 0))
    headers = {"Range": byte_range} if byte_range else {}
    conn.request("GET", parsed.path + (f"?{parsed.query}" if parsed.query else ""), headers=headers)
    response = conn.getresponse()
    body = response.read(1)
    first_byte_at = time.time()
    body += response.read()
    conn.close()
    headers = {name.lower(): value for name, value in response.getheaders()}
    return response.status, dict(headers, first_byte_at=first_byte_at), body


def receive(url, content_type, source):
    """What a receiver fetches when told to play `url`; the fetches as records."""
    fetches = []
    if "mpegurl" in content_type.lower():
        status, _, body = _fetch(url, source)
        fetches.append({"url": url, "status": status})
        segments = [line for line in body.decode(errors="replace").splitlines()
                    if line and not line.startswith("#")]
        if status == 200 and segments:
            segment = urljoin(url, segments[0])
            status, _, body = _fetch(segment, source)
            fetches.append({"url": segment, "status": status, "bytes": len(body)})
    else:
        status, headers, body = _fetch(url, source, "bytes=0-1023")
        fetches.append({"url": url, "status": status, "bytes": len(body),
                        "first_byte_at": headers["first_byte_at"],
                        "content_range": headers.get("content-range", ""),
                        "content_type": headers.get("content-type", "")})
    return fetches


class _MediaController:
    def __init__(self, cast):
        self._cast = cast
        self.status = None

    def play_media(self, url, content_type, title=None, autoplay=True, stream_type="BUFFERED", **extra):
        fetches = receive(url, content_type, self._cast.host)
        self.status = SimpleNamespace(player_state="PLAYING", current_time=0, duration=self._cast.duration, title=title)
        _log({"event": "play", "uuid": self._cast.uuid, "url": url, "content_type": content_type,
              "title": title, "stream_type": stream_type, "fetches": fetches})

    def block_until_active(self, timeout=None):
        pass

    def enable_subtitle(self, track):
        pass

    def pause(self):
        self.status.player_state = "PAUSED"

    def play(self):
        self.status.player_state = "PLAYING"

    def seek(self, seconds):
        self.status.current_time = seconds
        _log({"event": "seek", "uuid": self._cast.uuid, "seconds": seconds})

    def stop(self):
        if self.status:
            self.status.player_state = "IDLE"
        _log({"event": "stop", "uuid": self._cast.uuid})


class Chromecast:
    def __init__(self, info):
        self.uuid = info["uuid"]
        self.host = info["host"]
        self.duration = float(info.get("duration", 60.0))
        info = dict(info, port=int(info.get("port", 8009)))
        if os.environ.get("VARNICA_CAST_STANDIN_SHAPE") == "9":
            self.device = SimpleNamespace(friendly_name=info["friendly_name"], model_name=info.get("model_name"))
            self.socket_client = SimpleNamespace(host=info["host"], port=info["port"])
        else:
            self.cast_info = SimpleNamespace(friendly_name=info["friendly_name"], model_name=info.get("model_name"),
                                             host=info["host"], port=info["port"])
        self.media_controller = _MediaController(self)
        self.status = SimpleNamespace(volume_level=0.5)

    def wait(self, timeout=None):
        pass

    def set_volume(self, level):
        self.status.volume_level = level

    def disconnect(self, timeout=None):
        pass


class _Browser:
    def stop_discovery(self):
        pass


def get_chromecasts(timeout=None, **kwargs):
    global scans
    scans += 1
    return [Chromecast(info) for info in _known()], _Browser()


def get_chromecast_from_host(host, tries=None, retry_wait=None, timeout=None, **kwargs):
    address, port, uuid, _model, name = host
    for info in _known():
        if str(info["uuid"]) == str(uuid) and info["host"] == address:
            cast = Chromecast(info)
            connected.append((address, port, uuid, name))
            return cast
    raise OSError(f"Failed to connect to Chromecast {address}:{port}")
