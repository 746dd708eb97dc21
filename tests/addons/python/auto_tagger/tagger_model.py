"""A tiny tagger model whose every probability is a known function of the picture's colours.

input ["batch", 448, 448, 3] (BGR, 0-255) -> mean over the pixels -> MatMul W -> Add b ->
Sigmoid, so label j scores sigmoid(W[:, j] . mean_bgr + b[j]). Run as a script it writes
the model into the folder given.
"""
import sys
from pathlib import Path

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

K = 8.0 / 255.0
# (row of selected_tags.csv, weights on mean B, G, R, bias). A row of two fields is
# skipped by the reader but keeps its index, so its column must never show up.
LABELS = [
    ("0,general,9,0", (0, 0, 0), 2.0),
    ("1,sensitive,9,0", (0, 0, 0), -2.0),
    ("2,questionable,9,0", (0, 0, 0), -3.0),
    ("3,explicit,9,0", (0, 0, 0), -4.0),
    ("4,red_theme,0,0", (0, 0, K), -4.0),
    ("5,green_theme,0,0", (0, K, 0), -4.0),
    ("6,blue_theme,0,0", (K, 0, 0), -4.0),
    ("7,bright,0,0", (K / 3, K / 3, K / 3), -4.0),
    ("8,short_row", (0, 0, 0), 5.0),
    ("9,crimson (character),4,0", (-1.5 * K, -1.5 * K, 1.5 * K), -2.0),
]


def weights():
    w = np.array([list(label[1]) for label in LABELS], dtype=np.float32).T
    b = np.array([label[2] for label in LABELS], dtype=np.float32)
    return w, b


def write_model(folder):
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    w, b = weights()
    count = len(LABELS)
    graph = helper.make_graph(
        [helper.make_node("ReduceMean", ["input"], ["mean"], axes=[1, 2], keepdims=0, name="mean"),
         helper.make_node("MatMul", ["mean", "W"], ["logits"], name="matmul"),
         helper.make_node("Add", ["logits", "b"], ["biased"], name="add"),
         helper.make_node("Sigmoid", ["biased"], ["output"], name="sigmoid")],
        "tagger",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, ["batch", 448, 448, 3])],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, ["batch", count])],
        [numpy_helper.from_array(w, "W"), numpy_helper.from_array(b, "b")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    onnx.save(model, str(folder / "model.onnx"))
    rows = ["tag_id,name,category,count"] + [label[0] for label in LABELS]
    (folder / "selected_tags.csv").write_text("\n".join(rows) + "\n", encoding="utf-8")
    return folder


def probabilities(rgb):
    """The model's output for a picture whose every pixel is `rgb`."""
    w, b = weights()
    mean_bgr = np.array(rgb[::-1], dtype=np.float32)
    logits = (mean_bgr @ w + b).astype(np.float32)
    return (1.0 / (1.0 + np.exp(-logits))).astype(np.float32)


if __name__ == "__main__":
    write_model(sys.argv[1])
