"""Receivers for the cast tests, on loopback only: an SSDP responder that answers a unicast
M-SEARCH with the configured responses, and a fake DLNA media renderer that speaks SOAP
(AVTransport, RenderingControl) and, told to play, fetches the media URL from the program
the way a renderer does (a byte range; for HLS the playlist and its first segment).

Run as a program it starts both, prints {"ssdp": port, "renderer": description URL} on one
line and serves until killed (its starter gives it /dev/null for input, so it cannot wait on that). GET /_state on the renderer answers what it was
told and what it fetched; POST /_state {"transport": ...} changes its transport state.
"""
import json
import socket
import sys
import threading
import xml.etree.ElementTree as ET
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "standins"))
from pychromecast import receive  # noqa: E402  the stand-in receivers fetch alike
from async_upnp_client.search import END_OF_ANSWERS  # noqa: E402

AVT = "urn:schemas-upnp-org:service:AVTransport:1"
RC = "urn:schemas-upnp-org:service:RenderingControl:1"
DESCRIPTION = """<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0"><specVersion><major>1</major><minor>0</minor></specVersion>
<device><deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType>
<friendlyName>Living Room TV</friendlyName><UDN>uuid:abc</UDN><serviceList>
<service><serviceType>{avt}</serviceType><controlURL>/avt</controlURL></service>
<service><serviceType>{rc}</serviceType><controlURL>/rc</controlURL></service>
</serviceList></device></root>""".format(avt=AVT, rc=RC)


def _clock(seconds):
    total = int(seconds)
    return f"{total // 3600}:{total % 3600 // 60:02d}:{total % 60:02d}"


class SsdpResponder:
    """Answers every M-SEARCH for a MediaRenderer with each of `responses` (header dicts), then
    with the stand-in search's end-of-answers datagram."""

    def __init__(self, responses):
        self.responses = responses
        self.searches = 0
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                data, addr = self.sock.recvfrom(4096)
            except OSError:
                return
            text = data.decode(errors="replace")
            if not text.startswith("M-SEARCH") or "MediaRenderer" not in text:
                continue
            self.searches += 1
            for headers in self.responses:
                lines = ["HTTP/1.1 200 OK", "CACHE-CONTROL: max-age=1800", "EXT:"]
                lines += [f"{k}: {v}" for k, v in headers.items()]
                self.sock.sendto(("\r\n".join(lines) + "\r\n\r\n").encode(), addr)
            self.sock.sendto(END_OF_ANSWERS, addr)

    def close(self):
        self.sock.close()


class FakeRenderer:
    def __init__(self):
        self.state = {"transport": "NO_MEDIA_PRESENT", "uri": "", "metadata": "", "position": 0,
                      "volume": 30, "actions": [], "fetches": []}
        owner = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                if self.path == "/description.xml":
                    return self._send(200, DESCRIPTION, "text/xml")
                if self.path == "/_state":
                    return self._send(200, json.dumps(owner.state), "application/json")
                self._send(404, "", "text/plain")

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0))).decode()
                if self.path == "/_state":
                    owner.state["transport"] = json.loads(body)["transport"]
                    return self._send(200, "{}", "application/json")
                action = self.headers.get("SOAPACTION", "").strip('"').rsplit("#", 1)[-1]
                args = {}
                for element in ET.fromstring(body).iter():
                    if element.tag.endswith(action):
                        args = {child.tag: child.text or "" for child in element}
                out = owner.act(action, args)
                if out is None:
                    return self._send(500, "", "text/xml")
                service = AVT if self.path == "/avt" else RC
                values = "".join(f"<{k}>{v}</{k}>" for k, v in out.items())
                self._send(200, '<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/">'
                           f'<s:Body><u:{action}Response xmlns:u="{service}">{values}</u:{action}Response>'
                           "</s:Body></s:Envelope>", "text/xml")

            def _send(self, status, text, content_type):
                data = text.encode()
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/description.xml"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def act(self, action, args):
        from xml.sax.saxutils import escape
        s = self.state
        if action not in ("GetTransportInfo", "GetPositionInfo", "GetVolume"):
            s["actions"].append({"action": action, "args": args})
        if action == "SetAVTransportURI":
            s.update(uri=args["CurrentURI"], metadata=args["CurrentURIMetaData"], transport="STOPPED")
            try:
                root = ET.fromstring(s["metadata"])
                res = root.find(".//{urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/}res")
                s["content_type"] = res.get("protocolInfo").split(":")[2]
                s["title"] = root.find(".//{http://purl.org/dc/elements/1.1/}title").text
            except (ET.ParseError, AttributeError) as e:
                s["didl_error"] = str(e)
            return {}
        if action == "Play":
            s["transport"] = "PLAYING"
            if s["uri"] and not s["fetches"]:
                try:
                    s["fetches"] = receive(s["uri"], s.get("content_type", ""), "127.0.0.1")
                except OSError as e:
                    s["fetches"] = [{"url": s["uri"], "error": str(e)}]
            return {}
        if action in ("Pause", "Stop"):
            s["transport"] = "PAUSED_PLAYBACK" if action == "Pause" else "STOPPED"
            return {}
        if action == "Seek":
            h, m, sec = args["Target"].split(":")
            s["position"] = int(h) * 3600 + int(m) * 60 + int(sec)
            return {}
        if action == "SetVolume":
            s["volume"] = int(args["DesiredVolume"])
            return {}
        if action == "GetTransportInfo":
            return {"CurrentTransportState": s["transport"], "CurrentTransportStatus": "OK"}
        if action == "GetPositionInfo":
            return {"RelTime": _clock(s["position"]), "TrackDuration": "0:02:00",
                    "TrackMetaData": escape(s["metadata"])}
        if action == "GetVolume":
            return {"CurrentVolume": s["volume"]}
        return None

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def renderer_response(renderer, usn="uuid:abc::urn:schemas-upnp-org:device:MediaRenderer:1"):
    return {"USN": usn, "LOCATION": renderer.url, "ST": "urn:schemas-upnp-org:device:MediaRenderer:1",
            "SERVER": "Linux/4.9 UPnP/1.0 DLNADOC/1.50 Renderer/2.1"}


if __name__ == "__main__":
    renderer = FakeRenderer()
    responder = SsdpResponder([renderer_response(renderer)])
    print(json.dumps({"ssdp": responder.port, "renderer": renderer.url}), flush=True)
    threading.Event().wait()
