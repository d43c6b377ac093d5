"""Caffe networks as the face engine loads them: a text description and binary weights.

Layers are added in order; each has its parameters (written into the text
as nested messages) and its weight blobs (written into the NetParameter
binary, matched to the description by layer name).
"""
import numpy as np

from pbwire import Proto

# Field numbers of the public Caffe schema.
_NET_NAME, _NET_LAYER = 1, 100
_LAYER_NAME, _LAYER_TYPE, _LAYER_BOTTOM, _LAYER_TOP, _LAYER_BLOBS = 1, 2, 3, 4, 7
_BLOB_DATA, _BLOB_SHAPE = 5, 7
_SHAPE_DIM = 1


class Enum(str):
    """A value written unquoted in the text, such as MAX or SUM."""


def _value(v):
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, Enum):
        return str(v)
    if isinstance(v, str):
        return '"' + v.replace("\\", "\\\\").replace('"', '\\"') + '"'
    if isinstance(v, float):
        return repr(v)
    return str(int(v))


def _message(fields, indent):
    """Text of a message given as {field: value | list | dict}."""
    pad = "  " * indent
    lines = []
    for key, value in fields.items():
        for item in value if isinstance(value, list) else [value]:
            if isinstance(item, dict):
                lines.append(f"{pad}{key} {{")
                lines.extend(_message(item, indent + 1))
                lines.append(f"{pad}}}")
            else:
                lines.append(f"{pad}{key}: {_value(item)}")
    return lines


class Net:
    def __init__(self, name):
        self.name = name
        self.layers = []

    def add(self, name, type_, bottoms, tops, params=None, blobs=()):
        """Adds a layer; returns its first top."""
        self.layers.append({
            "name": name, "type": type_, "bottom": list(bottoms), "top": list(tops),
            "params": params or {}, "blobs": [np.asarray(b, dtype=np.float32) for b in blobs],
        })
        return tops[0] if tops else None

    def description(self):
        lines = [f"name: {_value(self.name)}"]
        for layer in self.layers:
            fields = {"name": layer["name"], "type": layer["type"], "bottom": layer["bottom"], "top": layer["top"]}
            fields.update(layer["params"])
            lines.append("layer {")
            lines.extend(_message(fields, 1))
            lines.append("}")
        return ("\n".join(lines) + "\n").encode()

    def weights(self):
        net = Proto().bytes(_NET_NAME, self.name)
        for layer in self.layers:
            if not layer["blobs"]:
                continue
            msg = Proto().bytes(_LAYER_NAME, layer["name"]).bytes(_LAYER_TYPE, layer["type"])
            for blob in layer["blobs"]:
                shape = Proto().packed_varints(_SHAPE_DIM, blob.shape)
                msg.message(_LAYER_BLOBS, Proto().packed_floats(_BLOB_DATA, blob.ravel()).message(_BLOB_SHAPE, shape))
            net.message(_NET_LAYER, msg)
        return net.data()
