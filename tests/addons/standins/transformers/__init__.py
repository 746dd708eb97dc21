"""Test stand-in for the transformers auto classes that load MiVOLO.

from_pretrained records its arguments. The model's age is the face input's median red
value plus one (so it differs from InsightFace's), its gender class 1 when a body input
holds anything but zeros.
"""
from types import SimpleNamespace

import torch

calls = []


class _Model:
    def to(self, device):
        self.device = device
        return self

    def eval(self):
        return self

    def __call__(self, faces_input, body_input):
        age = float(faces_input[0, 0].median()) + 1.2
        with_body = bool(body_input.abs().sum() > 0)
        return SimpleNamespace(age_output=torch.tensor([age]),
                               gender_class_idx=torch.tensor([1 if with_body else 0]))


class _Processor:
    def __call__(self, images):
        return {"pixel_values": torch.tensor(images[0]).permute(2, 0, 1)[None].float()}


class AutoModelForImageClassification:
    @staticmethod
    def from_pretrained(repo, revision=None, trust_remote_code=False, **kwargs):
        calls.append(("model", repo, revision, trust_remote_code))
        return _Model()


class AutoImageProcessor:
    @staticmethod
    def from_pretrained(repo, revision=None, trust_remote_code=False, **kwargs):
        calls.append(("processor", repo, revision, trust_remote_code))
        return _Processor()
