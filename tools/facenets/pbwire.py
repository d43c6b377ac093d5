"""Protobuf wire format: enough to write TensorFlow graphs and Caffe weights.

Field numbers are those of the public schemas; the callers name them.
"""
import struct

import numpy as np


def _varint(value):
    if value < 0:
        value += 1 << 64  # negative int64 fields take ten bytes
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


class Proto:
    """One message, built field by field in the order written."""

    def __init__(self):
        self._parts = []

    def _tag(self, field, wire_type):
        self._parts.append(_varint((field << 3) | wire_type))

    def varint(self, field, value):
        self._tag(field, 0)
        self._parts.append(_varint(int(value)))
        return self

    def bytes(self, field, data):
        if isinstance(data, str):
            data = data.encode()
        self._tag(field, 2)
        self._parts.append(_varint(len(data)))
        self._parts.append(bytes(data))
        return self

    def message(self, field, message):
        return self.bytes(field, message.data())

    def float32(self, field, value):
        self._tag(field, 5)
        self._parts.append(struct.pack("<f", float(value)))
        return self

    def packed_floats(self, field, values):
        return self.bytes(field, np.asarray(values, dtype="<f4").tobytes())

    def packed_varints(self, field, values):
        return self.bytes(field, b"".join(_varint(int(v)) for v in values))

    def data(self):
        return b"".join(self._parts)
