"""Test stand-in for InsightFace: only the face analysis of insightface.app."""
__version__ = "0.7.3"
