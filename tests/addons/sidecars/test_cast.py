"""The cast sidecar through its HTTP routes, served by uvicorn, over the stand-in
pychromecast and async-upnp-client: a loopback SSDP responder, a fake DLNA renderer speaking
SOAP and stand-in Chromecasts that fetch what they are told to play from a loopback host."""
import json
import os
import subprocess
import sys
import xml.etree.ElementTree as ET

import pychromecast
import pytest

from cast_receivers import FakeRenderer, SsdpResponder, renderer_response

SCRIPT = "cast_app.py"
USN = "uuid:abc::urn:schemas-upnp-org:device:MediaRenderer:1"
CHROMECAST = {"uuid": "1234-5678", "friendly_name": "Kitchen", "model_name": "Chromecast Ultra",
              "host": "127.0.0.1", "port": 8009}


@pytest.fixture
def renderer():
    r = FakeRenderer()
    yield r
    r.close()


@pytest.fixture
def cast(start_sidecar, renderer, tmp_path):
    """start(responses=None, chromecasts=(), **env): the sidecar with the renderer on SSDP."""
    responders = []

    def start(responses=None, chromecasts=(), **env):
        responder = SsdpResponder([renderer_response(renderer)] if responses is None else responses)
        responders.append(responder)
        pychromecast.scans = 0
        sidecar = start_sidecar(SCRIPT, VARNICA_CAST_STANDIN_SSDP=f"127.0.0.1:{responder.port}",
                                VARNICA_CAST_STANDIN_CHROMECASTS=json.dumps(list(chromecasts)),
                                VARNICA_CAST_STANDIN_LOG=str(tmp_path / "chromecast.log"), **env)
        sidecar.responder = responder
        return sidecar

    yield start
    for r in responders:
        r.close()


def chromecast_log(tmp_path):
    path = tmp_path / "chromecast.log"
    return [json.loads(line) for line in path.read_text().splitlines()] if path.exists() else []


def test_ssdp_responses_become_devices_once_each(cast, renderer):
    location = renderer.url
    responses = [
        renderer_response(renderer),
        renderer_response(renderer),  # the same USN again in one search
        {"USN": "uuid:plain", "LOCATION": "http://127.0.0.1/desc.xml", "SERVER": "UPnP/1.0"},
        {"USN": "uuid:named", "LOCATION": "http://127.0.0.1:7000/d.xml", "_FRIENDLY_NAME": "Bedroom",
         "SERVER": "UPnP/1.0 DLNADOC/1.50"},
        {"USN": "uuid:nolocation", "SERVER": "X/1"},
        {"USN": "", "LOCATION": "http://127.0.0.1:7001/d.xml"},
    ]
    sidecar = cast(responses=responses)
    devices = sidecar.client.get("/devices").json()["devices"]
    assert devices == [
        {"id": "dlna-uuid:abc", "name": "Linux/4.9 UPnP/1.0 DLNADOC/1.50 Renderer/2.1", "type": "dlna",
         "model": "Renderer/2.1", "ip": "127.0.0.1", "port": int(location.split(":")[2].split("/")[0]),
         "location": location},
        {"id": "dlna-uuid:plain", "name": "UPnP/1.0", "type": "dlna", "model": "DLNA Renderer",
         "ip": "127.0.0.1", "port": 80, "location": "http://127.0.0.1/desc.xml"},
        {"id": "dlna-uuid:named", "name": "Bedroom", "type": "dlna", "model": "DLNA Renderer",
         "ip": "127.0.0.1", "port": 7000, "location": "http://127.0.0.1:7000/d.xml"},
    ]


@pytest.mark.parametrize("shape", ["14", "9"])
def test_chromecasts_are_listed_in_both_library_shapes_and_the_list_is_cached(cast, shape):
    bare = dict(CHROMECAST, uuid="9", model_name=None, host="127.0.0.3", port=8010)
    sidecar = cast(chromecasts=[CHROMECAST, bare], VARNICA_CAST_STANDIN_SHAPE=shape)
    c = sidecar.client
    devices = c.get("/devices").json()["devices"]
    assert devices[:2] == [
        {"id": "chromecast-1234-5678", "name": "Kitchen", "type": "chromecast", "model": "Chromecast Ultra",
         "ip": "127.0.0.1", "port": 8009, "location": ""},
        {"id": "chromecast-9", "name": "Kitchen", "type": "chromecast", "model": "Chromecast",
         "ip": "127.0.0.3", "port": 8010, "location": ""},
    ]
    assert devices[2]["id"] == "dlna-uuid:abc"
    assert c.get("/devices").json()["devices"] == devices
    assert (pychromecast.scans, sidecar.responder.searches) == (1, 1)
    assert c.post("/devices/refresh").json()["devices"] == devices
    assert (pychromecast.scans, sidecar.responder.searches) == (2, 2)


def test_dlna_play_sends_escaped_didl_and_the_renderer_fetches_a_range(cast, renderer, host):
    host.routes["/media/a.mkv?x=1&y=2"] = (206, {"Content-Range": "bytes 0-1023/5000"}, b"m" * 1024)
    c = cast().client
    url = host.url + "/media/a.mkv?x=1&y=2"
    answer = c.post("/play", json={"device_id": "dlna-uuid:abc", "media_url": url, "title": "Tom & <Jerry>"})
    assert answer.status_code == 200, answer.text
    assert answer.json() == {"success": True, "device_id": "dlna-uuid:abc",
                             "device_name": "Linux/4.9 UPnP/1.0 DLNADOC/1.50 Renderer/2.1",
                             "device_type": "dlna", "device_host": "127.0.0.1", "media_url": url}
    state = renderer.state
    assert state["uri"] == url  # the transport URI itself is not escaped
    meta = state["metadata"]
    assert "<dc:title>Tom &amp; &lt;Jerry&gt;</dc:title>" in meta
    assert f'<res protocolInfo="http-get:*:video/x-matroska:*">{url.replace("&", "&amp;")}</res>' in meta
    root = ET.fromstring(meta)
    assert root.tag == "{urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/}DIDL-Lite"
    assert [a["action"] for a in state["actions"]] == ["SetAVTransportURI", "Play"]
    assert state["fetches"][0]["status"] == 206
    assert host.requested == ["/media/a.mkv?x=1&y=2"]

    status = c.get("/status").json()
    assert status == {"status": "playing", "active": True, "position": 0, "current_time": 0,
                      "duration": 120, "volume": 0.3, "title": "Tom & <Jerry>",
                      "device_id": "dlna-uuid:abc", "device_name": "Linux/4.9 UPnP/1.0 DLNADOC/1.50 Renderer/2.1"}


@pytest.mark.parametrize("url, body, content_type, title", [
    ("/v/CLIP.MKV", {"image_id": 42}, "video/x-matroska", "Varnica #42"),
    ("/v/stream.m3u8", {"title": "Named", "image_id": 42}, "video/mp4", "Named"),
    ("/v/noext", {}, "video/mp4", "Varnica Cast"),
    ("/v/a.mov", {"image_id": 0, "content_type": "application/x-mpegURL"}, "application/x-mpegURL",
     "Varnica Cast"),
    ("/v/a.webm", {"title": ""}, "video/webm", "Varnica Cast"),
])
def test_content_type_and_title_rules(cast, renderer, host, url, body, content_type, title):
    c = cast().client
    assert c.post("/play", json={"device_id": "dlna-uuid:abc", "media_url": host.url + url, **body}).status_code == 200
    assert renderer.state["content_type"] == content_type
    assert renderer.state["title"] == title


def test_controls_on_a_renderer(cast, renderer, host):
    c = cast().client
    assert c.post("/control", json={"action": "pause"}).status_code == 409
    assert c.post("/control", json={"action": "pause"}).json() == {"detail": "No active cast session"}
    assert c.post("/play", json={"device_id": "dlna-uuid:abc", "media_url": host.url + "/a.mp4"}).status_code == 200
    cases = [
        ({"action": "seek", "value": 3725.9}, 200, ("Seek", {"InstanceID": "0", "Unit": "REL_TIME", "Target": "01:02:05"})),
        ({"action": "volume", "value": 1.7}, 200, ("SetVolume", {"InstanceID": "0", "Channel": "Master", "DesiredVolume": "100"})),
        ({"action": "volume", "value": -0.2}, 200, ("SetVolume", {"InstanceID": "0", "Channel": "Master", "DesiredVolume": "0"})),
        ({"action": "pause"}, 200, ("Pause", {"InstanceID": "0"})),
        ({"action": "play"}, 200, ("Play", {"InstanceID": "0", "Speed": "1"})),
        ({"action": "seek"}, 400, "Seek requires a value"),
        ({"action": "volume"}, 400, "Volume requires a value"),
        ({"action": "rewind"}, 400, "Unknown action: rewind"),
    ]
    for body, status, expected in cases:
        before = len(renderer.state["actions"])
        answer = c.post("/control", json=body)
        assert answer.status_code == status, body
        if status == 400:
            assert answer.json() == {"detail": expected}
            assert len(renderer.state["actions"]) == before
        else:
            last = renderer.state["actions"][-1]
            assert (last["action"], last["args"]) == expected
    state = c.post("/control", json={"action": "pause"}).json()
    assert state == {"state": "paused", "current_time": 3725, "duration": 120, "volume": 0.0,
                     "title": "Varnica Cast"}
    assert c.post("/control", json={"action": "seek", "value": "x"}).status_code == 422
    assert c.post("/stop").json() == {"success": True, "status": "idle"}
    assert renderer.state["actions"][-1]["action"] == "Stop"
    assert c.get("/status").json() == {"status": "idle", "active": False, "current_time": 0, "duration": 0,
                                       "volume": 0, "title": None, "device_id": None, "device_name": None}
    assert c.post("/stop").json() == {"success": True, "status": "idle"}


def test_play_refusals(cast, renderer, host):
    c = cast().client
    assert c.post("/play", json={"device_id": "dlna-uuid:abc", "media_url": host.url + "/a.mp4"}).status_code == 200
    unknown = c.post("/play", json={"device_id": "dlna-nobody", "media_url": host.url + "/a.mp4"})
    assert (unknown.status_code, unknown.json()) == (404, {"detail": "Device not found: dlna-nobody"})
    assert renderer.state["actions"][-1]["action"] == "Stop"  # the earlier session ended first
    assert c.get("/status").json()["active"] is False
    for content_type in ['video/mp4" x="', "video", "video/mp4 ", "a/b/c", "<x>/y"]:
        refused = c.post("/play", json={"device_id": "dlna-uuid:abc", "media_url": host.url + "/a.mp4",
                                        "content_type": content_type})
        assert refused.status_code == 422, content_type
    assert c.post("/play", json={"media_url": "x"}).status_code == 422
    assert c.post("/play", json={"device_id": "dlna-uuid:abc", "media_url": "x", "image_id": "many"}).status_code == 422


def test_chromecast_session(cast, host, tmp_path):
    host.routes["/a.mp4"] = (206, {"Content-Range": "bytes 0-1023/2048"}, b"v" * 1024)
    host.routes["/hls/playlist.m3u8"] = (200, {}, b"#EXTM3U\n#EXTINF:2,\nsegment_0.ts\n")
    host.routes["/hls/segment_0.ts"] = (200, {}, b"t" * 2000)
    c = cast(chromecasts=[CHROMECAST]).client
    answer = c.post("/play", json={"device_id": "chromecast-1234-5678", "media_url": host.url + "/a.mp4",
                                   "content_type": "video/mp4", "title": "Clip"}).json()
    assert answer["device_type"] == "chromecast" and answer["device_host"] == "127.0.0.1"
    assert pychromecast.connected[-1] == ("127.0.0.1", 8009, "1234-5678", "Kitchen")
    played = chromecast_log(tmp_path)[-1]
    assert (played["content_type"], played["title"], played["stream_type"]) == ("video/mp4", "Clip", "BUFFERED")
    assert played["fetches"][0]["status"] == 206
    c.post("/control", json={"action": "seek", "value": 12.5})
    assert c.post("/control", json={"action": "pause"}).json() == {
        "state": "paused", "current_time": 12.5, "duration": 60.0, "volume": 0.5, "title": "Clip"}
    assert c.post("/control", json={"action": "volume", "value": 3}).json()["volume"] == 1.0
    assert c.get("/status").json()["status"] == "paused"

    c.post("/play", json={"device_id": "chromecast-1234-5678", "media_url": host.url + "/hls/playlist.m3u8",
                          "content_type": "application/x-mpegURL"})
    log = chromecast_log(tmp_path)
    assert log[-2]["event"] == "stop"  # the earlier session ended first
    assert [f["url"] for f in log[-1]["fetches"]] == [host.url + "/hls/playlist.m3u8", host.url + "/hls/segment_0.ts"]


def test_without_pychromecast_only_dlna_is_found(cast, monkeypatch):
    monkeypatch.setitem(sys.modules, "pychromecast", None)
    sidecar = cast(chromecasts=[CHROMECAST])
    assert sidecar.client.get("/health").json() == {"status": "ok", "chromecast": False, "dlna": True}
    assert [d["id"] for d in sidecar.client.get("/devices").json()["devices"]] == ["dlna-uuid:abc"]


def test_the_guard_wants_the_token_and_our_host(cast):
    sidecar = cast()
    assert sidecar.client.get("/devices", headers={"x-varnica-sidecar-token": "wrong"}).status_code == 401
    assert sidecar.client.get("/health", headers={"host": "evil.example:18006"}).status_code == 403


def test_debians_pychromecast_imports_and_async_upnp_client_is_absent():
    # The real libraries, not the stand-ins: only imported, never asked to search.
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    code = ("import sys; sys.path.insert(0, sys.argv[1]); sys.argv = ['uvicorn', '--port', '18006'];"
            "import cast_app, pychromecast; print(cast_app.HAS_PYCHROMECAST, cast_app.HAS_UPNP, pychromecast.__file__)")
    from conftest import SIDECAR_DIR
    out = subprocess.run([sys.executable, "-c", code, str(SIDECAR_DIR)], env=env, capture_output=True, text=True,
                         check=True).stdout.split()
    assert out[:2] == ["True", "False"]
    assert out[2].startswith("/usr/lib/python3/dist-packages/")
