"""Reader of TF.js models: named arrays from a weight manifest's shards.

A manifest is a JSON list of groups; each group names its shard files
("paths", read one after another as one byte stream) and its weights in the
order they lie there. A weight with "quantization" is stored as uint8 or
uint16 codes q meaning q * scale + min (or, with the float16 kind, half
floats). Float weights come back as float32, integer ones as int32.
"""
import json
import pathlib

import numpy as np

_DTYPES = {"float32": "<f4", "int32": "<i4", "uint8": "u1", "uint16": "<u2", "float16": "<f2"}


class ManifestError(ValueError):
    pass


def _weight(entry, stream, offset):
    shape = [int(d) for d in entry["shape"]]
    count = int(np.prod(shape, dtype=np.int64))
    quant = entry.get("quantization")
    stored = quant["dtype"] if quant else entry["dtype"]
    if stored not in _DTYPES:
        raise ManifestError(f"{entry['name']}: unsupported dtype {stored}")
    dtype = np.dtype(_DTYPES[stored])
    end = offset + count * dtype.itemsize
    if end > len(stream):
        raise ManifestError(f"{entry['name']}: runs past the end of its shards")
    raw = np.frombuffer(stream, dtype=dtype, count=count, offset=offset)
    if quant and stored in ("uint8", "uint16"):
        values = raw.astype(np.float64) * float(quant["scale"]) + float(quant.get("min", 0.0))
    else:
        values = raw
    out = np.int32 if entry["dtype"] == "int32" else np.float32
    return values.astype(out).reshape(shape), end


def read_manifest(path):
    """{name: float32 array} for every weight of the manifest at `path`."""
    path = pathlib.Path(path)
    return _read_groups(path, json.loads(path.read_text()))


def read(model_json):
    """(model topology, weights) of a TF.js model JSON with its weight manifest."""
    model_json = pathlib.Path(model_json)
    spec = json.loads(model_json.read_text())
    return spec["modelTopology"], _read_groups(model_json, spec["weightsManifest"])


def read_graph_model(path):
    """(nodes, weights) of a TF.js graph model: its GraphDef nodes as JSON and its weights."""
    path = pathlib.Path(path)
    model = json.loads(path.read_text())
    if model.get("format") != "graph-model":
        raise ManifestError(f"{path.name}: not a graph model")
    return model["modelTopology"]["node"], _read_groups(path, model["weightsManifest"])


def _read_groups(path, groups):
    weights = {}
    for group in groups:
        stream = b"".join((path.parent / p).read_bytes() for p in group["paths"])
        offset = 0
        for entry in group["weights"]:
            weights[entry["name"]], offset = _weight(entry, stream, offset)
        if offset != len(stream):
            raise ManifestError(f"{path.name}: {len(stream) - offset} bytes left over in its shards")
    return weights
