"""The visible-light liveness network from a trained small classifier (a
TensorFlow.js graph model: four 3 x 3 convolutions with ReLU and batch
normalisation, two max pools, two dense layers, a two-way softmax on a
32 x 32 red, green, blue face scaled to 0 .. 1), rewritten as the graph the
face engine loads: one 112 x 112 aligned face, blue, green, red, (x - 127.5)
/ 128, as the single unnamed input; the softmax as the only output, its
second value the live score.

- The engine's normalisation and channel order are undone by a 1 x 1
  convolution, the face is brought to 32 x 32 by a bilinear resize to 64 and
  a 2 x 2 mean (less aliasing than one resize).
- Batch normalisations become 1 x 1 convolutions (folding them into the next
  kernel would be wrong at the zero-padded borders).
- The flattening dense layer becomes an 8 x 8 convolution over the map.
- Its first class is the live one (real faces of the sample photos score
  0.93 .. 1.0 there, a shirt 0.3): the two classes are swapped so that the
  engine's second value is the live score.
"""
import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import tfjs  # noqa: E402
from tfgraph import Graph, Attr, DT_FLOAT  # noqa: E402

_SCOPE = "StatefulPartitionedCall/sequential_1/"


def visible_graph(models_dir: pathlib.Path):
    _, w = tfjs.read(pathlib.Path(models_dir) / "liveness.json")

    def get(name):
        return w[_SCOPE + name]

    g = Graph()
    x = g.placeholder("input", [-1, 112, 112, 3])
    # pixel / 255 = (128 * v + 127.5) / 255, channels reversed.
    k = np.zeros((1, 1, 3, 3), np.float32)
    for c in range(3):
        k[0, 0, 2 - c, c] = 128.0 / 255.0
    x = g.conv("rgb", x, k, np.full(3, 127.5 / 255.0, np.float32))
    size = g.const("resize/size", np.array([64, 64], np.int32))
    x = g.node("resize", "ResizeBilinear", [x, size], T=Attr.type(DT_FLOAT), align_corners=Attr.b(False),
               half_pixel_centers=Attr.b(True))
    x = g.pool("shrink", "AvgPool", x, 2, 2)

    def batchnorm(name, x, scale, offset):
        return g.conv(name, x, np.diag(scale).astype(np.float32)[None, None], offset)

    for i in (1, 2, 3, 4):
        x = g.conv("conv%d" % i, x, get("conv2d_%d/Conv2D/ReadVariableOp" % i),
                   get("conv2d_%d/BiasAdd/ReadVariableOp" % i), padding="SAME")
        x = g.unary("conv%d/Relu" % i, "Relu", x)
        bn = "batch_normalization_%d/FusedBatchNormV3/" % i
        x = batchnorm("bn%d" % i, x, get(bn + "Scaled"), get(bn + "Offset"))
        if i in (2, 4):
            x = g.pool("pool%d" % (i // 2), "MaxPool", x, 2, 2)
    dense = get("dense_1/MatMul/ReadVariableOp")  # {8 * 8 * 32, 64}, rows in h, w, c order
    x = g.conv("dense1", x, dense.reshape(8, 8, 32, -1), get("dense_1/BiasAdd/ReadVariableOp"))
    x = g.unary("dense1/Relu", "Relu", x)
    x = batchnorm("bn5", x, get("batch_normalization_5/batchnorm/mul"), get("batch_normalization_5/batchnorm/sub"))
    x = g.conv("dense2", x, get("dense_2/MatMul/ReadVariableOp")[None, None, :, ::-1],
               get("dense_2/BiasAdd/ReadVariableOp")[::-1])
    g.softmax("live/Softmax", g.reshape("live/flat", x, [-1, 2]))
    return g.serialize()
