"""Cast sidecar: finds Chromecasts (pychromecast) and DLNA media renderers (SSDP through
async-upnp-client) on the local network and drives one playback session on one of them.

It never reads files: the program hands it URLs that the receiver fetches from the program.
Started by the program it serves only the program (sidecar_guard).
"""
import asyncio
import logging
import re
import time
from typing import Optional
from urllib.parse import urlparse

from fastapi import FastAPI, HTTPException
from pydantic import BaseModel

from sidecar_guard import guard

logging.basicConfig(level=logging.INFO, format="%(asctime)s [%(name)s] %(message)s")
logger = logging.getLogger("cast")

try:
    import pychromecast

    HAS_PYCHROMECAST = True
except Exception:  # noqa: BLE001 - any import failure means no Chromecast support
    pychromecast = None
    HAS_PYCHROMECAST = False

try:
    from async_upnp_client.aiohttp import AiohttpRequester
    from async_upnp_client.client_factory import UpnpFactory
    from async_upnp_client.profiles.dlna import DmrDevice
    from async_upnp_client.search import async_search

    HAS_UPNP = True
except Exception:  # noqa: BLE001
    HAS_UPNP = False

CACHE_TTL = 30
SCAN_WAIT = 15
CHROMECAST_SCAN_TIMEOUT = 10
SSDP_TIMEOUT = 5
MEDIA_RENDERER = "urn:schemas-upnp-org:device:MediaRenderer:1"
AVTRANSPORT = "urn:schemas-upnp-org:service:AVTransport:1"

_CONTENT_TYPES = {
    ".mp4": "video/mp4", ".m4v": "video/mp4", ".webm": "video/webm", ".mkv": "video/x-matroska",
    ".avi": "video/x-msvideo", ".mov": "video/quicktime", ".ts": "video/mp2t",
    ".mp3": "audio/mpeg", ".flac": "audio/flac", ".wav": "audio/wav", ".ogg": "audio/ogg",
    ".jpg": "image/jpeg", ".jpeg": "image/jpeg", ".png": "image/png", ".gif": "image/gif",
    ".webp": "image/webp",
}
# A media type as a receiver's protocolInfo carries it: type "/" subtype, RFC 6838 tokens.
_MEDIA_TYPE = re.compile(r"[A-Za-z0-9][A-Za-z0-9!#$&^_.+-]{0,126}/[A-Za-z0-9][A-Za-z0-9!#$&^_.+-]{0,126}")

app = FastAPI(title="Cast Sidecar")
guard(app)


class PlayRequest(BaseModel):
    device_id: str
    media_url: str
    content_type: Optional[str] = None
    title: Optional[str] = None
    subtitle_url: Optional[str] = None
    image_id: Optional[int] = None


class ControlRequest(BaseModel):
    action: str
    value: Optional[float] = None


_cache = {"devices": [], "time": 0.0, "scanning": False, "event": asyncio.Event()}
_cache["event"].set()
_session = {"backend": None, "device_id": None, "device": None}


def _device(id_, name, type_, model, ip, port, location=""):
    return {"id": id_, "name": name, "type": type_, "model": model, "ip": ip, "port": port,
            "location": location}


def _first(*candidates):
    """The first value that is present, reading dotted attribute paths off objects."""
    for obj, path in candidates:
        value = obj
        for part in path.split("."):
            value = getattr(value, part, None)
            if value is None:
                break
        if value not in (None, ""):
            return value
    return None


def _chromecast_record(cc):
    # pychromecast 13 and later describe a device in cast_info; older ones in device and
    # socket_client.
    name = _first((cc, "cast_info.friendly_name"), (cc, "device.friendly_name"), (cc, "name"))
    model = _first((cc, "cast_info.model_name"), (cc, "device.model_name")) or "Chromecast"
    host = _first((cc, "cast_info.host"), (cc, "socket_client.host"), (cc, "host")) or ""
    port = _first((cc, "cast_info.port"), (cc, "socket_client.port"), (cc, "port")) or 8009
    return _device(f"chromecast-{cc.uuid}", name or "", "chromecast", model, str(host), int(port))


def _scan_chromecasts():
    devices = []
    try:
        casts, browser = pychromecast.get_chromecasts(timeout=CHROMECAST_SCAN_TIMEOUT)
        for cc in casts:
            devices.append(_chromecast_record(cc))
        if hasattr(browser, "stop_discovery"):
            browser.stop_discovery()
        else:
            pychromecast.discovery.stop_discovery(browser)
        logger.info(f"Found {len(devices)} Chromecast(s)")
    except Exception as e:  # noqa: BLE001 - a failed scan lists fewer devices
        logger.warning(f"Chromecast scan failed: {e}")
    return devices


async def _discover_chromecasts():
    if not HAS_PYCHROMECAST:
        return []
    return await asyncio.to_thread(_scan_chromecasts)


def _server_model(server):
    for word in reversed(server.split()):
        lower = word.lower()
        if not lower.startswith("upnp/") and not lower.startswith("dlnadoc/"):
            return word
    return "DLNA Renderer"


def _dlna_record(headers, seen):
    """The device of one SSDP response, or None for a response to drop."""
    usn = str(headers.get("USN", "") or "")
    location = str(headers.get("LOCATION", "") or "")
    server = str(headers.get("SERVER", "") or "")
    friendly = str(headers.get("_FRIENDLY_NAME", "") or "")
    if not location:
        return None
    parsed = urlparse(location)
    ip = parsed.hostname or ""
    port = parsed.port or 80
    key = usn.split("::", 1)[0] if "::" in usn else usn
    if not key or key in seen:
        return None
    seen.add(key)
    name = friendly or server or f"DLNA Renderer ({ip})"
    return _device(f"dlna-{key}", name, "dlna", _server_model(server), ip, port, location)


async def _discover_dlna():
    if not HAS_UPNP:
        return []
    devices, seen = [], set()

    async def on_response(headers):
        try:
            record = _dlna_record(headers, seen)
            if record:
                devices.append(record)
        except Exception as e:  # noqa: BLE001
            logger.debug(f"Error parsing SSDP response: {e}")

    try:
        await async_search(async_callback=on_response, timeout=SSDP_TIMEOUT,
                           search_target=MEDIA_RENDERER)
        logger.info(f"Found {len(devices)} DLNA renderer(s)")
    except Exception as e:  # noqa: BLE001
        logger.warning(f"DLNA scan failed: {e}")
    return devices


async def _run_scan():
    _cache["scanning"] = True
    _cache["event"] = asyncio.Event()
    try:
        found = await asyncio.gather(_discover_chromecasts(), _discover_dlna(), return_exceptions=True)
        devices = []
        for part in found:
            if not isinstance(part, BaseException):
                devices.extend(part)
        return devices
    finally:
        _cache["scanning"] = False
        _cache["event"].set()


async def get_devices():
    if _cache["scanning"]:
        try:
            await asyncio.wait_for(_cache["event"].wait(), SCAN_WAIT)
        except asyncio.TimeoutError:
            pass
    if time.monotonic() - _cache["time"] > CACHE_TTL and not _cache["scanning"]:
        _cache["devices"] = await _run_scan()
        _cache["time"] = time.monotonic()
    return list(_cache["devices"])


async def refresh_devices():
    _cache["devices"] = await _run_scan()
    _cache["time"] = time.monotonic()
    return list(_cache["devices"])


def _guess_content_type(url):
    last = urlparse(url).path.rsplit("/", 1)[-1]
    dot = last.rfind(".")
    return _CONTENT_TYPES.get(last[dot:].lower(), "video/mp4") if dot >= 0 else "video/mp4"


def _xml_escape(text):
    return (str(text).replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;").replace("'", "&apos;"))


def _didl_lite(title, url, content_type, subtitle_url=None):
    # The content type is escaped like every value: it comes from the caller.
    parts = [
        '<DIDL-Lite xmlns="urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/" '
        'xmlns:dc="http://purl.org/dc/elements/1.1/" '
        'xmlns:upnp="urn:schemas-upnp-org:metadata-1-0/upnp/">',
        '<item id="0" parentID="-1" restricted="1">',
        f"<dc:title>{_xml_escape(title)}</dc:title>",
        "<upnp:class>object.item.videoItem</upnp:class>",
        f'<res protocolInfo="http-get:*:{_xml_escape(content_type)}:*">{_xml_escape(url)}</res>',
    ]
    if subtitle_url:
        parts.append(f'<res protocolInfo="http-get:*:text/vtt:*">{_xml_escape(subtitle_url)}</res>')
    parts.append("</item></DIDL-Lite>")
    return "".join(parts)


def _rel_time(seconds):
    total = int(seconds)
    return f"{total // 3600:02d}:{total % 3600 // 60:02d}:{total % 60:02d}"


class ChromecastBackend:
    def __init__(self):
        self.cast = None
        self.media = None

    def _connect(self, host, port, name, uuid):
        self.cast = pychromecast.get_chromecast_from_host((host, port, uuid, None, name), tries=2,
                                                          timeout=10)
        self.cast.wait(timeout=10)
        self.media = self.cast.media_controller
        logger.info(f"[Chromecast] Connected to {host}:{port}")

    async def connect(self, host, port, name, uuid):
        await asyncio.to_thread(self._connect, host, port, name, uuid)

    def _play(self, url, content_type, title, subtitle_url):
        extra = {}
        if subtitle_url:
            extra = {"subtitles": subtitle_url, "subtitles_lang": "en-US", "subtitles_mime": "text/vtt"}
        self.media.play_media(url, content_type, title=title, autoplay=True, stream_type="BUFFERED",
                              **extra)
        self.media.block_until_active(timeout=30)
        if subtitle_url:
            self.media.enable_subtitle(1)
        logger.info(f"[Chromecast] Playing: {title or url}")

    async def play(self, url, content_type, title, subtitle_url):
        await asyncio.to_thread(self._play, url, content_type, title, subtitle_url)

    async def pause(self):
        await asyncio.to_thread(self.media.pause)

    async def resume(self):
        await asyncio.to_thread(self.media.play)

    async def seek(self, seconds):
        await asyncio.to_thread(self.media.seek, seconds)

    async def set_volume(self, level):
        await asyncio.to_thread(self.cast.set_volume, level)

    async def stop(self):
        await asyncio.to_thread(self.media.stop)

    async def disconnect(self):
        try:
            await asyncio.to_thread(self.cast.disconnect, timeout=5)
        except Exception:  # noqa: BLE001 - the connection is dropped either way
            pass

    async def status(self):
        states = {"PLAYING": "playing", "PAUSED": "paused", "IDLE": "idle", "BUFFERING": "buffering"}
        media = getattr(self.media, "status", None)
        device = getattr(self.cast, "status", None)
        return {
            "state": states.get(getattr(media, "player_state", None), "idle"),
            "current_time": (getattr(media, "current_time", 0) or 0) if media else 0,
            "duration": (getattr(media, "duration", 0) or 0) if media else 0,
            "volume": (getattr(device, "volume_level", 0) or 0) if device else 0,
            "title": getattr(media, "title", None) if media else None,
        }


class DLNABackend:
    def __init__(self):
        self.device = None
        self.factory = None

    async def connect(self, location):
        self.factory = UpnpFactory(AiohttpRequester())
        upnp_device = await self.factory.async_create_device(location)
        self.device = DmrDevice(upnp_device, event_handler=None)
        logger.info(f"[DLNA] Connected to {location}")

    async def play(self, url, content_type, title, subtitle_url):
        await self.device.async_set_transport_uri(url, title, _didl_lite(title, url, content_type, subtitle_url))
        await self.device.async_play()
        logger.info(f"[DLNA] Playing: {title}")

    async def pause(self):
        await self.device.async_pause()

    async def resume(self):
        await self.device.async_play()

    async def seek(self, seconds):
        # The target is sent as HH:MM:SS, whole seconds, as renderers expect REL_TIME.
        action = self.device.device.service(AVTRANSPORT).action("Seek")
        await action.async_call(InstanceID=0, Unit="REL_TIME", Target=_rel_time(seconds))

    async def set_volume(self, level):
        await self.device.async_set_volume_level(level)

    async def stop(self):
        await self.device.async_stop()

    async def disconnect(self):
        self.device = None

    async def status(self):
        try:
            await self.device.async_update()
        except Exception:  # noqa: BLE001 - the last known state is answered
            pass
        states = {"PLAYING": "playing", "PAUSED_PLAYBACK": "paused", "STOPPED": "idle",
                  "TRANSITIONING": "buffering", "NO_MEDIA_PRESENT": "idle"}
        transport = self.device.transport_state
        text = str(getattr(transport, "value", transport) or "").upper()
        return {
            "state": states.get(text, "idle"),
            "current_time": self.device.media_position or 0,
            "duration": self.device.media_duration or 0,
            "volume": self.device.volume_level or 0,
            "title": self.device.media_title,
        }


async def _end_session():
    backend = _session["backend"]
    if backend is not None:
        try:
            await backend.stop()
        except Exception as e:  # noqa: BLE001
            logger.warning(f"Error stopping playback: {e}")
        try:
            await backend.disconnect()
        except Exception as e:  # noqa: BLE001
            logger.warning(f"Error disconnecting: {e}")
    _session.update(backend=None, device_id=None, device=None)


@app.get("/health")
async def health():
    return {"status": "ok", "chromecast": HAS_PYCHROMECAST, "dlna": HAS_UPNP}


@app.get("/devices")
async def list_devices():
    return {"devices": await get_devices()}


@app.post("/devices/refresh")
async def rescan_devices():
    return {"devices": await refresh_devices()}


@app.post("/play")
async def play(req: PlayRequest):
    if req.content_type and not _MEDIA_TYPE.fullmatch(req.content_type):
        raise HTTPException(status_code=422, detail="content_type must be a type/subtype media type")
    await _end_session()
    device = next((d for d in await get_devices() if d["id"] == req.device_id), None)
    if device is None:
        raise HTTPException(status_code=404, detail=f"Device not found: {req.device_id}")
    if device["type"] == "chromecast":
        if not HAS_PYCHROMECAST:
            raise HTTPException(status_code=503, detail="pychromecast is not installed")
        backend = ChromecastBackend()
        uuid = device["id"][len("chromecast-"):] if device["id"].startswith("chromecast-") else None
        await backend.connect(device["ip"], device["port"] or 8009, device["name"], uuid)
    elif device["type"] == "dlna":
        if not HAS_UPNP:
            raise HTTPException(status_code=503, detail="async-upnp-client is not installed")
        backend = DLNABackend()
        await backend.connect(device["location"])
    else:
        raise HTTPException(status_code=400, detail=f"Unsupported device type: {device['type']}")
    content_type = req.content_type or _guess_content_type(req.media_url)
    if req.title:
        title = req.title
    elif req.image_id:
        title = f"Varnica #{req.image_id}"
    else:
        title = "Varnica Cast"
    await backend.play(req.media_url, content_type, title, req.subtitle_url)
    _session.update(backend=backend, device_id=device["id"], device=device)
    return {"success": True, "device_id": device["id"], "device_name": device["name"],
            "device_type": device["type"], "device_host": device["ip"], "media_url": req.media_url}


@app.post("/control")
async def control(req: ControlRequest):
    backend = _session["backend"]
    if backend is None:
        raise HTTPException(status_code=409, detail="No active cast session")
    if req.action == "pause":
        await backend.pause()
    elif req.action in ("resume", "play"):
        await backend.resume()
    elif req.action == "seek":
        if req.value is None:
            raise HTTPException(status_code=400, detail="Seek requires a value")
        await backend.seek(req.value)
    elif req.action == "volume":
        if req.value is None:
            raise HTTPException(status_code=400, detail="Volume requires a value")
        await backend.set_volume(min(1.0, max(0.0, req.value)))
    else:
        raise HTTPException(status_code=400, detail=f"Unknown action: {req.action}")
    return await backend.status()


@app.post("/stop")
async def stop():
    await _end_session()
    return {"success": True, "status": "idle"}


@app.get("/status")
async def status():
    backend = _session["backend"]
    if backend is None:
        return {"status": "idle", "active": False, "current_time": 0, "duration": 0, "volume": 0,
                "title": None, "device_id": None, "device_name": None}
    s = await backend.status()
    return {"status": s["state"], "active": True, "position": s["current_time"],
            "current_time": s["current_time"], "duration": s["duration"], "volume": s["volume"],
            "title": s["title"], "device_id": _session["device_id"],
            "device_name": _session["device"]["name"]}
