import asyncio
import os


# What the tests' responder sends after its answers to one search.
END_OF_ANSWERS = b"VARNICA-STANDIN-END\r\n"


class _Listener(asyncio.DatagramProtocol):
    def __init__(self, callback):
        self.callback = callback
        self.tasks = []
        self.answered = asyncio.Event()

    def datagram_received(self, data, addr):
        if data == END_OF_ANSWERS:
            self.answered.set()
            return
        lines = data.decode(errors="replace").split("\r\n")
        if not lines or not lines[0].startswith("HTTP/1.1 200"):
            return
        headers = {}
        for line in lines[1:]:
            name, sep, value = line.partition(":")
            if sep:
                headers[name.strip().upper()] = value.strip()
        self.tasks.append(asyncio.ensure_future(self.callback(headers)))


async def async_search(async_callback, timeout=4, search_target="ssdp:all", source=None, target=None):
    where = os.environ.get("VARNICA_CAST_STANDIN_SSDP", "")
    if target is None and not where:
        return
    host, port = target if target else (where.rsplit(":", 1)[0], int(where.rsplit(":", 1)[1]))
    loop = asyncio.get_running_loop()
    transport, listener = await loop.create_datagram_endpoint(lambda: _Listener(async_callback),
                                                              local_addr=("127.0.0.1", 0))
    try:
        message = ("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n"
                   f"MX: {int(timeout)}\r\nST: {search_target}\r\n\r\n")
        transport.sendto(message.encode(), (host, port))
        # Until the responder has said all, however loaded the machine; the search's own
        # time-out is for an address where nobody answers.
        try:
            await asyncio.wait_for(listener.answered.wait(), timeout)
        except asyncio.TimeoutError:
            pass
        if listener.tasks:
            await asyncio.gather(*listener.tasks)
    finally:
        transport.close()
