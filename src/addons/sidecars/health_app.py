"""A sidecar that so far answers only its health route."""
from fastapi import FastAPI

from sidecar_guard import guard

app = FastAPI()
guard(app)


@app.get("/health")
def health():
    return {"status": "ok"}
