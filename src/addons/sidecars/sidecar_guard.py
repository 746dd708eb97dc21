"""The guard of a sidecar the program starts: it serves only this machine's own caller.

A request must name the host as 127.0.0.1:<port> (no other name reaches it through DNS
rebinding), and every route but /health must carry the launch's token, which the program
hands over in VARNICA_SIDECAR_TOKEN.
"""
import hmac
import os
import sys

from fastapi.responses import JSONResponse

TOKEN_HEADER = "x-varnica-sidecar-token"


def launch_token() -> str:
    return os.environ.get("VARNICA_SIDECAR_TOKEN", "")


def guard(app, open_paths=("/health",)):
    """Refuses, on `app`, every request that does not come from the program's own client."""
    argv = sys.argv
    port = argv[argv.index("--port") + 1] if "--port" in argv[:-1] else ""
    expected_host = f"127.0.0.1:{port}"
    token = launch_token()

    @app.middleware("http")
    async def only_our_caller(request, call_next):
        if request.headers.get("host", "") != expected_host:
            return JSONResponse({"detail": "Forbidden host"}, status_code=403)
        if request.url.path not in open_paths:
            sent = request.headers.get(TOKEN_HEADER, "")
            if not token or not hmac.compare_digest(sent.encode(), token.encode()):
                return JSONResponse({"detail": "Missing or invalid sidecar token"}, status_code=401)
        return await call_next(request)
