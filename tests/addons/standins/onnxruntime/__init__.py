"""Test stand-in for ONNX Runtime: only the provider list."""
__version__ = "1.20.0"


def get_available_providers():
    return ["CPUExecutionProvider"]
