"""Reads TensorFlow Lite model files (flatbuffers) into plain Python records.

Only what converting small convolutional networks needs: tensors with their
shapes and weights (quantised ones dequantised to float32), and the operators
with their builtin options. Field numbers follow the public schema.
"""
import pathlib
import struct
from dataclasses import dataclass, field

import numpy as np

# Builtin operator codes of the schema that the converters look at.
OPS = {0: "ADD", 1: "AVERAGE_POOL_2D", 2: "CONCATENATION", 3: "CONV_2D", 4: "DEPTHWISE_CONV_2D",
       6: "DEQUANTIZE", 9: "FULLY_CONNECTED", 14: "LOGISTIC", 17: "MAX_POOL_2D", 18: "MUL",
       19: "RELU", 21: "RELU6", 22: "RESHAPE", 23: "RESIZE_BILINEAR", 25: "SOFTMAX", 28: "TANH", 34: "PAD",
       39: "TRANSPOSE", 40: "MEAN", 41: "SUB", 42: "DIV", 43: "SQUEEZE", 45: "STRIDED_SLICE",
       47: "EXP", 49: "SPLIT", 53: "CAST", 54: "PRELU", 58: "LESS", 59: "NEG", 62: "GREATER_EQUAL",
       74: "SUM", 82: "REDUCE_MAX", 83: "PACK", 97: "RESIZE_NEAREST_NEIGHBOR", 98: "LEAKY_RELU",
       101: "ABS", 117: "HARD_SWISH"}

_DTYPES = {0: np.float32, 1: np.float16, 2: np.int32, 3: np.uint8, 4: np.int64, 7: np.int16, 9: np.int8}


class _Table:
    """A flatbuffer table at `pos` of `buf`."""

    def __init__(self, buf, pos):
        self.buf, self.pos = buf, pos
        vt = pos - struct.unpack_from("<i", buf, pos)[0]
        vt_len = struct.unpack_from("<H", buf, vt)[0]
        self._offsets = struct.unpack_from("<%dH" % ((vt_len - 4) // 2), buf, vt + 4)

    def _at(self, index):
        if index < len(self._offsets) and self._offsets[index]:
            return self.pos + self._offsets[index]
        return None

    def scalar(self, index, fmt, default=0):
        at = self._at(index)
        return default if at is None else struct.unpack_from("<" + fmt, self.buf, at)[0]

    def _target(self, index):
        at = self._at(index)
        return None if at is None else at + struct.unpack_from("<I", self.buf, at)[0]

    def table(self, index):
        at = self._target(index)
        return None if at is None else _Table(self.buf, at)

    def _vector(self, index):
        at = self._target(index)
        if at is None:
            return 0, 0
        return struct.unpack_from("<I", self.buf, at)[0], at + 4

    def vector(self, index, fmt):
        n, at = self._vector(index)
        return list(struct.unpack_from("<%d%s" % (n, fmt), self.buf, at)) if n else []

    def raw(self, index):
        n, at = self._vector(index)
        return bytes(self.buf[at:at + n])

    def tables(self, index):
        n, at = self._vector(index)
        return [_Table(self.buf, at + 4 * i + struct.unpack_from("<I", self.buf, at + 4 * i)[0]) for i in range(n)]

    def string(self, index):
        return self.raw(index).decode("utf-8", "replace")


@dataclass
class Tensor:
    name: str
    shape: tuple
    data: np.ndarray = None  # float32 weights (dequantised), None for activations


@dataclass
class Operator:
    op: str
    inputs: list
    outputs: list
    options: dict = field(default_factory=dict)


@dataclass
class Model:
    tensors: list
    operators: list
    inputs: list
    outputs: list

    def by_name(self, name):
        return next(i for i, t in enumerate(self.tensors) if t.name == name)


def _options(op, table):
    if table is None:
        return {}
    if op in ("CONV_2D", "DEPTHWISE_CONV_2D"):
        return {"padding": "SAME" if table.scalar(0, "b") == 0 else "VALID", "stride_w": table.scalar(1, "i"),
                "stride_h": table.scalar(2, "i"),
                "activation": table.scalar(3 if op == "CONV_2D" else 4, "b"),
                "dilation_w": table.scalar(4 if op == "CONV_2D" else 5, "i", 1),
                "dilation_h": table.scalar(5 if op == "CONV_2D" else 6, "i", 1),
                **({"multiplier": table.scalar(3, "i")} if op == "DEPTHWISE_CONV_2D" else {})}
    if op in ("MAX_POOL_2D", "AVERAGE_POOL_2D"):
        return {"padding": "SAME" if table.scalar(0, "b") == 0 else "VALID", "stride_w": table.scalar(1, "i"),
                "stride_h": table.scalar(2, "i"), "filter_w": table.scalar(3, "i"),
                "filter_h": table.scalar(4, "i"), "activation": table.scalar(5, "b")}
    if op == "FULLY_CONNECTED":
        return {"activation": table.scalar(0, "b"), "keep_num_dims": table.scalar(2, "B")}
    if op in ("ADD", "MUL", "SUB"):
        return {"activation": table.scalar(0, "b")}
    if op == "SOFTMAX":
        return {"beta": table.scalar(0, "f", 1.0)}
    if op == "CONCATENATION":
        return {"axis": table.scalar(0, "i"), "activation": table.scalar(1, "b")}
    if op == "RESHAPE":
        return {"new_shape": table.vector(0, "i")}
    return {}


def _tensor(t, buffers):
    shape = tuple(t.vector(0, "i"))
    dtype = _DTYPES.get(t.scalar(1, "b"), np.float32)
    raw = buffers[t.scalar(2, "I")].raw(0)
    data = None
    if raw:
        data = np.frombuffer(raw, dtype=dtype).reshape(shape)
        q = t.table(4)
        scale = q.vector(2, "f") if q is not None else []
        if scale and dtype != np.float32:
            zero = np.asarray(q.vector(3, "q") or [0], dtype=np.float32)
            axis = q.scalar(6, "i")
            bshape = [1] * len(shape)
            if len(scale) > 1:
                bshape[axis] = len(scale)
            data = (data.astype(np.float32) - zero.reshape(bshape if len(zero) > 1 else [1] * len(shape))) * \
                np.asarray(scale, dtype=np.float32).reshape(bshape if len(scale) > 1 else [1] * len(shape))
        data = np.asarray(data, dtype=np.float32) if data.dtype != np.int32 else data
    return Tensor(t.string(3), shape, data)


def read(path_or_bytes):
    buf = path_or_bytes if isinstance(path_or_bytes, (bytes, bytearray)) else pathlib.Path(path_or_bytes).read_bytes()
    model = _Table(buf, struct.unpack_from("<I", buf, 0)[0])
    codes = []
    for c in model.tables(1):
        deprecated, code = c.scalar(0, "b"), c.scalar(3, "i")
        codes.append(OPS.get(max(deprecated, code), "OP%d" % max(deprecated, code)))
    buffers = model.tables(4)
    graph = model.tables(2)[0]
    tensors = [_tensor(t, buffers) for t in graph.tables(0)]
    operators = []
    for o in graph.tables(3):
        op = codes[o.scalar(0, "I")]
        operators.append(Operator(op, o.vector(1, "i"), o.vector(2, "i"), _options(op, o.table(4))))
    # Weights that pass through DEQUANTIZE become plain float constants.
    for o in operators:
        if o.op == "DEQUANTIZE" and tensors[o.inputs[0]].data is not None:
            tensors[o.outputs[0]].data = tensors[o.inputs[0]].data.astype(np.float32)
    operators = [o for o in operators if o.op != "DEQUANTIZE"]
    return Model(tensors, operators, graph.vector(1, "i"), graph.vector(2, "i"))


if __name__ == "__main__":
    import sys
    m = read(sys.argv[1])
    for i in m.inputs:
        print("input", m.tensors[i].name, m.tensors[i].shape)
    for o in m.operators:
        # Constant inputs (weights) are marked with a star.
        ins = ", ".join("%s%s%s" % (m.tensors[i].name, list(m.tensors[i].shape),
                                    "*" if m.tensors[i].data is not None else "") for i in o.inputs if i >= 0)
        print(o.op, o.options, "(", ins, ") ->", [m.tensors[i].name for i in o.outputs],
              [m.tensors[i].shape for i in o.outputs])
    for i in m.outputs:
        print("output", m.tensors[i].name, m.tensors[i].shape)
