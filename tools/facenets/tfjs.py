"""Reads TensorFlow.js graph models (model JSON plus weight shards) into a
dict of float32 arrays by weight name; quantised weights are dequantised."""
import json
import pathlib

import numpy as np

_DTYPES = {"float32": np.float32, "int32": np.int32, "uint8": np.uint8, "uint16": np.uint16, "float16": np.float16}


def read(model_json):
    model_json = pathlib.Path(model_json)
    described = json.loads(model_json.read_text())
    weights = {}
    for group in described["weightsManifest"]:
        data = b"".join((model_json.parent / p).read_bytes() for p in group["paths"])
        at = 0
        for w in group["weights"]:
            shape = tuple(w["shape"])
            count = int(np.prod(shape)) if shape else 1
            q = w.get("quantization")
            dtype = _DTYPES[q["dtype"] if q else w["dtype"]]
            raw = np.frombuffer(data, dtype=dtype, count=count, offset=at)
            at += count * np.dtype(dtype).itemsize
            if q and "scale" in q:
                raw = raw.astype(np.float32) * q["scale"] + q.get("min", 0.0)
            dtype = np.float32 if w["dtype"] == "float32" else _DTYPES[w["dtype"]]
            weights[w["name"]] = raw.astype(dtype).reshape(shape)
    return described["modelTopology"], weights
