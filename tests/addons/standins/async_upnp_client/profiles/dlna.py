import enum
import xml.etree.ElementTree as ET

AVT = "urn:schemas-upnp-org:service:AVTransport:1"
RC = "urn:schemas-upnp-org:service:RenderingControl:1"


class TransportState(enum.Enum):
    PLAYING = "PLAYING"
    PAUSED_PLAYBACK = "PAUSED_PLAYBACK"
    STOPPED = "STOPPED"
    TRANSITIONING = "TRANSITIONING"
    NO_MEDIA_PRESENT = "NO_MEDIA_PRESENT"


def _seconds(text):
    try:
        h, m, s = (text or "").split(":")
        return int(h) * 3600 + int(m) * 60 + float(s)
    except ValueError:
        return None


class DmrDevice:
    def __init__(self, device, event_handler=None):
        self.device = device
        self.transport_state = None
        self.media_position = None
        self.media_duration = None
        self.volume_level = None
        self.media_title = None

    def _call(self, service, name, **kwargs):
        return self.device.service(service).action(name).async_call(InstanceID=0, **kwargs)

    async def async_set_transport_uri(self, media_url, media_title, meta_data=None):
        await self._call(AVT, "SetAVTransportURI", CurrentURI=media_url, CurrentURIMetaData=meta_data or "")

    async def async_play(self):
        await self._call(AVT, "Play", Speed="1")

    async def async_pause(self):
        await self._call(AVT, "Pause")

    async def async_stop(self):
        await self._call(AVT, "Stop")

    async def async_set_volume_level(self, volume):
        await self._call(RC, "SetVolume", Channel="Master", DesiredVolume=int(round(volume * 100)))

    async def async_update(self):
        info = await self._call(AVT, "GetTransportInfo")
        state = info.get("CurrentTransportState", "")
        self.transport_state = TransportState(state) if state in TransportState.__members__ else None
        position = await self._call(AVT, "GetPositionInfo")
        self.media_position = _seconds(position.get("RelTime"))
        self.media_duration = _seconds(position.get("TrackDuration"))
        meta = position.get("TrackMetaData") or ""
        self.media_title = None
        if meta:
            title = ET.fromstring(meta).find(".//{http://purl.org/dc/elements/1.1/}title")
            self.media_title = title.text if title is not None else None
        volume = await self._call(RC, "GetVolume", Channel="Master")
        self.volume_level = int(volume.get("CurrentVolume", "0")) / 100
