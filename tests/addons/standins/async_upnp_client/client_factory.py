import xml.etree.ElementTree as ET
from urllib.parse import urljoin
from xml.sax.saxutils import escape

DEVICE_NS = "{urn:schemas-upnp-org:device-1-0}"


class UpnpAction:
    def __init__(self, service, name):
        self.service = service
        self.name = name

    async def async_call(self, **kwargs):
        args = "".join(f"<{k}>{escape(str(v))}</{k}>" for k, v in kwargs.items())
        body = ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
                's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
                f'<u:{self.name} xmlns:u="{self.service.service_type}">{args}</u:{self.name}>'
                "</s:Body></s:Envelope>")
        headers = {"Content-Type": 'text/xml; charset="utf-8"',
                   "SOAPAction": f'"{self.service.service_type}#{self.name}"'}
        status, _, text = await self.service.requester.async_http_request(
            "POST", self.service.control_url, headers, body)
        if status != 200:
            raise RuntimeError(f"SOAP {self.name} failed with status {status}")
        root = ET.fromstring(text)
        out = {}
        for response in root.iter():
            if response.tag.endswith(f"{self.name}Response"):
                for child in response:
                    out[child.tag] = child.text or ""
        return out


class UpnpService:
    def __init__(self, requester, service_type, control_url):
        self.requester = requester
        self.service_type = service_type
        self.control_url = control_url

    def action(self, name):
        return UpnpAction(self, name)


class UpnpDevice:
    def __init__(self, requester, location, root):
        device = root.find(f"{DEVICE_NS}device")
        self.device_url = location
        self.friendly_name = device.findtext(f"{DEVICE_NS}friendlyName")
        self.udn = device.findtext(f"{DEVICE_NS}UDN")
        self.services = {}
        for service in device.iter(f"{DEVICE_NS}service"):
            service_type = service.findtext(f"{DEVICE_NS}serviceType")
            control = urljoin(location, service.findtext(f"{DEVICE_NS}controlURL"))
            self.services[service_type] = UpnpService(requester, service_type, control)

    def service(self, service_type):
        return self.services[service_type]


class UpnpFactory:
    def __init__(self, requester):
        self.requester = requester

    async def async_create_device(self, description_url):
        status, _, text = await self.requester.async_http_request("GET", description_url)
        if status != 200:
            raise RuntimeError(f"Device description failed with status {status}")
        return UpnpDevice(self.requester, description_url, ET.fromstring(text))
