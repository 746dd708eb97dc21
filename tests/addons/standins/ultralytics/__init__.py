"""Test stand-in for ultralytics.YOLO: a person is a region of the colour BGR (0, 100, 0)."""
from types import SimpleNamespace

import cv2
import numpy as np
import torch

loaded = []


class YOLO:
    def __init__(self, path):
        with open(path, "rb"):
            pass
        loaded.append(path)

    def __call__(self, img, verbose=True):
        mask = ((img[:, :, 0] == 0) & (img[:, :, 1] == 100) & (img[:, :, 2] == 0)).astype(np.uint8)
        count, _, stats, _ = cv2.connectedComponentsWithStats(mask, connectivity=4)
        boxes = [[x, y, x + w, y + h] for x, y, w, h, _ in (stats[i] for i in range(1, count))]
        xyxy = torch.tensor(boxes, dtype=torch.float32).reshape(-1, 4)
        return [SimpleNamespace(boxes=SimpleNamespace(cls=torch.zeros(len(boxes)), xyxy=xyxy))]
