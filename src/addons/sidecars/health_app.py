"""A sidecar that so far answers only its health route.

It serves only this machine's own callers: a request must name the host as
127.0.0.1:<port>, and every route but /health needs the launch's token.
"""
import hmac
import os
import sys

from fastapi import FastAPI, Request
from fastapi.responses import JSONResponse

TOKEN = os.environ.get("VARNICA_SIDECAR_TOKEN", "")
PORT = sys.argv[sys.argv.index("--port") + 1] if "--port" in sys.argv[:-1] else ""
EXPECTED_HOST = f"127.0.0.1:{PORT}"

app = FastAPI()


@app.middleware("http")
async def only_our_caller(request: Request, call_next):
    if request.headers.get("host", "") != EXPECTED_HOST:
        return JSONResponse({"detail": "Forbidden host"}, status_code=403)
    if request.url.path != "/health":
        sent = request.headers.get("x-varnica-sidecar-token", "")
        if not TOKEN or not hmac.compare_digest(sent.encode(), TOKEN.encode()):
            return JSONResponse({"detail": "Missing or invalid sidecar token"}, status_code=401)
    return await call_next(request)


@app.get("/health")
def health():
    return {"status": "ok"}
