import aiohttp


class AiohttpRequester:
    def __init__(self, timeout=5):
        self.timeout = timeout

    async def async_http_request(self, method, url, headers=None, body=None):
        async with aiohttp.ClientSession(timeout=aiohttp.ClientTimeout(total=self.timeout)) as session:
            async with session.request(method, url, headers=headers, data=body) as response:
                return response.status, dict(response.headers), await response.text()
