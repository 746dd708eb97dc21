"""Test stand-in for faster_whisper.WhisperModel.

A model waits for the file <WHISPER_STANDIN_GATE>/<its size> when that variable is set, so
a test can connect before a job starts; likewise the n-th transcription waits for
<WHISPER_STANDIN_TRANSCRIPTION_GATE>/transcription-<n>. transcribe() reads the WAV it gets and answers, per call, a cue "Line <n>" from 0.5 s to
1.5 s of the chunk and a segment of white space only, after WHISPER_STANDIN_DELAY seconds.
Every model made (with the model host it would download from) and every transcription is
recorded.
"""
import io
import os
import time
import wave
from collections import namedtuple

Segment = namedtuple("Segment", "start end text")
TranscriptionInfo = namedtuple("TranscriptionInfo", "language duration")

models = []
endpoints = []  # the model host the Hugging Face client would use, per model made
transcriptions = []


def _wait_for(gate, name):
    waited = 0.0
    while gate and not os.path.exists(os.path.join(gate, name)) and waited < 120:
        time.sleep(0.01)
        waited += 0.01


class WhisperModel:
    def __init__(self, model_size_or_path, device="auto", compute_type="default", **kwargs):
        self.args = (model_size_or_path, device, compute_type)
        _wait_for(os.environ.get("WHISPER_STANDIN_GATE"), model_size_or_path)
        models.append(self.args)
        endpoints.append(os.environ.get("HF_ENDPOINT"))

    def transcribe(self, audio, language=None, task="transcribe", beam_size=5, vad_filter=False,
                   suppress_tokens=(-1,), **kwargs):
        # A WAV from a pipe has no length in its header: count the bytes after "data".
        data = audio.read()
        with wave.open(io.BytesIO(data), "rb") as wav:
            bytes_per_second = wav.getframerate() * wav.getsampwidth() * wav.getnchannels()
        seconds = round((len(data) - data.index(b"data") - 8) / bytes_per_second, 3)
        _wait_for(os.environ.get("WHISPER_STANDIN_TRANSCRIPTION_GATE"), f"transcription-{len(transcriptions) + 1}")
        transcriptions.append({"language": language, "task": task, "beam_size": beam_size,
                               "vad_filter": vad_filter, "suppress_tokens": suppress_tokens,
                               "seconds": seconds})
        time.sleep(float(os.environ.get("WHISPER_STANDIN_DELAY", "0")))
        n = len(transcriptions)
        segments = [Segment(0.5, 1.5, f" Line {n} "), Segment(2.0, 2.5, "   ")]
        return iter(segments), TranscriptionInfo(language or "en", seconds)
