"""Builds TensorFlow GraphDef graphs (binary) from a small set of float ops.

Only ops that the network library's TensorFlow reader takes are offered;
tensors are NHWC, convolution kernels HWIO. Field numbers are those of the
public GraphDef schema.
"""
import numpy as np

from pbwire import Proto

DT_FLOAT = 1
DT_INT32 = 3


def _shape(dims):
    shape = Proto()
    for d in dims:
        shape.message(2, Proto().varint(1, d))
    return shape


def _tensor(array):
    array = np.ascontiguousarray(array)
    dtype = DT_INT32 if array.dtype.kind in "iu" else DT_FLOAT
    array = array.astype("<i4" if dtype == DT_INT32 else "<f4")
    t = Proto().varint(1, dtype).message(2, _shape(array.shape))
    if dtype == DT_INT32 and array.ndim == 0:
        return t.packed_varints(7, [int(array)])  # scalars are read from int_val
    return t.bytes(4, array.tobytes())


class Attr:
    """Values of a node's attributes."""

    @staticmethod
    def type(dtype):
        return Proto().varint(6, dtype)

    @staticmethod
    def ints(values):
        return Proto().message(1, Proto().packed_varints(3, values))

    @staticmethod
    def i(value):
        return Proto().varint(3, value)

    @staticmethod
    def s(text):
        return Proto().bytes(2, text)

    @staticmethod
    def b(flag):
        return Proto().varint(5, 1 if flag else 0)

    @staticmethod
    def shape(dims):
        return Proto().message(7, _shape(dims))

    @staticmethod
    def tensor(array):
        return Proto().message(8, _tensor(array))


class Graph:
    """A graph written node by node; every method returns the new node's name."""

    def __init__(self):
        self.nodes = []  # (name, serialised NodeDef)
        self.names = set()

    def node(self, name, op, inputs=(), **attrs):
        if name in self.names:
            raise ValueError("duplicate node " + name)
        self.names.add(name)
        n = Proto().bytes(1, name).bytes(2, op)
        for i in inputs:
            n.bytes(3, i)
        for key in sorted(attrs):
            n.message(5, Proto().bytes(1, key).message(2, attrs[key]))
        self.nodes.append((name, n.data()))
        return name

    def placeholder(self, name, shape):
        return self.node(name, "Placeholder", dtype=Attr.type(DT_FLOAT), shape=Attr.shape(shape))

    def const(self, name, array):
        array = np.asarray(array)
        dtype = DT_INT32 if array.dtype.kind in "iu" else DT_FLOAT
        return self.node(name, "Const", dtype=Attr.type(dtype), value=Attr.tensor(array))

    def conv(self, name, x, kernel, bias=None, stride=1, padding="VALID"):
        """Conv2D "<name>" (HWIO kernel) and its BiasAdd, zero when not given
        (the reader fuses the BiasAdd into the layer named after the Conv2D,
        so that name gives the biased output)."""
        k = self.const(name + "/weights", np.asarray(kernel, np.float32))
        if bias is None:
            bias = np.zeros(np.shape(kernel)[3], np.float32)
        out = self.node(name, "Conv2D", [x, k], T=Attr.type(DT_FLOAT), strides=Attr.ints([1, stride, stride, 1]),
                        padding=Attr.s(padding), data_format=Attr.s("NHWC"))
        b = self.const(name + "/bias", np.asarray(bias, np.float32))
        return self.node(name + "/BiasAdd", "BiasAdd", [out, b], T=Attr.type(DT_FLOAT), data_format=Attr.s("NHWC"))

    def dilated_conv(self, name, x, kernel, bias, rate, stride=1):
        """Conv2D "<name>" with holes of `rate` between the taps, written as
        the SpaceToBatchND / BatchToSpaceND pair that the reader turns into a
        dilation (it ignores a dilations attribute); VALID padding. The
        reader keeps the stride (in input pixels) as given."""
        if rate == 1:
            return self.conv(name, x, kernel, bias, stride)
        block = self.const(name + "/block", np.array([rate, rate], np.int32))
        zeros = self.const(name + "/zeros", np.zeros((2, 2), np.int32))
        spread = self.node(name + "/SpaceToBatchND", "SpaceToBatchND", [x, block, zeros], T=Attr.type(DT_FLOAT),
                           Tblock_shape=Attr.type(DT_INT32), Tpaddings=Attr.type(DT_INT32))
        k = self.const(name + "/weights", np.asarray(kernel, np.float32))
        y = self.node(name, "Conv2D", [spread, k], T=Attr.type(DT_FLOAT), strides=Attr.ints([1, stride, stride, 1]),
                      padding=Attr.s("VALID"), data_format=Attr.s("NHWC"))
        y = self.node(name + "/BatchToSpaceND", "BatchToSpaceND", [y, block, zeros], T=Attr.type(DT_FLOAT),
                      Tblock_shape=Attr.type(DT_INT32), Tcrops=Attr.type(DT_INT32))
        b = self.const(name + "/bias", np.asarray(bias, np.float32))
        return self.node(name + "/BiasAdd", "BiasAdd", [y, b], T=Attr.type(DT_FLOAT), data_format=Attr.s("NHWC"))

    def crop(self, name, x, first, last):
        """Rows and columns `first` .. size - 1 - `last` (StridedSlice; the
        reader takes a negative end from the far edge)."""
        edge = -last if last else 1 << 30
        begin = self.const(name + "/begin", np.array([0, first, first, 0], np.int32))
        end = self.const(name + "/end", np.array([1 << 30, edge, edge, 1 << 30], np.int32))
        strides = self.const(name + "/strides", np.ones(4, np.int32))
        return self.node(name, "StridedSlice", [x, begin, end, strides], T=Attr.type(DT_FLOAT),
                         Index=Attr.type(DT_INT32), begin_mask=Attr.i(0), end_mask=Attr.i(0))

    def upsample(self, name, x, factor):
        """Each pixel repeated factor x factor times."""
        f = np.array(factor, np.int32)
        return self.node(name, "ResizeNearestNeighbor", [x, self.const(name + "/fy", f), self.const(name + "/fx", f)],
                         T=Attr.type(DT_FLOAT), align_corners=Attr.b(False))

    def matmul(self, name, x, weights, bias=None):
        """MatMul "<name>" with weights {in, out}, with its BiasAdd when a bias is given."""
        w = self.const(name + "/weights", np.asarray(weights, np.float32))
        out = self.node(name, "MatMul", [x, w], T=Attr.type(DT_FLOAT), transpose_a=Attr.b(False),
                        transpose_b=Attr.b(False))
        if bias is None:
            return out
        b = self.const(name + "/bias", np.asarray(bias, np.float32))
        return self.node(name + "/BiasAdd", "BiasAdd", [out, b], T=Attr.type(DT_FLOAT), data_format=Attr.s("NHWC"))

    def pool(self, name, op, x, size, stride, padding="VALID"):
        return self.node(name, op, [x], T=Attr.type(DT_FLOAT), ksize=Attr.ints([1, size, size, 1]),
                         strides=Attr.ints([1, stride, stride, 1]), padding=Attr.s(padding),
                         data_format=Attr.s("NHWC"))

    def unary(self, name, op, x):
        return self.node(name, op, [x], T=Attr.type(DT_FLOAT))

    def binary(self, name, op, a, b):
        return self.node(name, op, [a, b], T=Attr.type(DT_FLOAT))

    def scale(self, name, x, factors):
        """x times a per-channel constant."""
        return self.binary(name, "Mul", x, self.const(name + "/factor", np.asarray(factors, np.float32)))

    def prelu(self, name, x, alpha):
        """Parametric ReLU written as relu(x) + (-alpha) * relu(-x), the form the
        reader fuses into one per-channel PReLU layer (other forms of it trip
        the reader's pattern matching)."""
        negative = self.unary(name + "/Relu_1", "Relu", self.unary(name + "/Neg", "Neg", x))
        scaled = self.binary(name + "/mul", "Mul", self.const(name + "/alpha", -np.asarray(alpha, np.float32)),
                             negative)
        return self.binary(name + "/add", "Add", self.unary(name + "/Relu", "Relu", x), scaled)

    def reshape(self, name, x, shape):
        return self.node(name, "Reshape", [x, self.const(name + "/shape", np.asarray(shape, np.int32))],
                         T=Attr.type(DT_FLOAT), Tshape=Attr.type(DT_INT32))

    def softmax(self, name, x):
        return self.unary(name, "Softmax", x)

    def serialize(self, count=None):
        """The GraphDef bytes; `count` keeps only the first nodes (to find the
        node that a reader refuses)."""
        graph = Proto()
        for _, n in self.nodes[:count]:
            graph.bytes(1, n)
        return graph.data()
