"""Test stand-in for insightface.app.FaceAnalysis.

A face is a solid square of the colour BGR (0, 200, age): each such region is one
detection, in the raster order of its first pixel, with the age its red value gives and
gender 1 for odd ages. The pack folder must exist as the real class would leave it.
"""
import os

import cv2
import numpy as np

FACE_BLUE, FACE_GREEN = 0, 200
created = []


class Face(dict):
    __getattr__ = dict.get


class FaceAnalysis:
    def __init__(self, name="buffalo_l", root="~/.insightface", providers=None, **kwargs):
        folder = os.path.join(os.path.expanduser(root), "models", name)
        if not os.path.isdir(folder) or not any(f.endswith(".onnx") for f in os.listdir(folder)):
            raise FileNotFoundError(f"no model pack at {folder}")
        created.append({"name": name, "root": root, "providers": providers})

    def prepare(self, ctx_id=0, det_size=(640, 640)):
        self.det_size = det_size

    def get(self, img):
        mask = ((img[:, :, 0] == FACE_BLUE) & (img[:, :, 1] == FACE_GREEN)).astype(np.uint8)
        count, _, stats, _ = cv2.connectedComponentsWithStats(mask, connectivity=4)
        faces = []
        for i in range(1, count):
            x, y, w, h = (int(v) for v in stats[i][:4])
            age = int(img[y + h // 2, x + w // 2, 2])
            faces.append(Face(bbox=np.array([x, y, x + w, y + h], dtype=np.float32),
                              det_score=np.float32(0.98765), age=age, gender=age % 2))
        return faces
