"""Face detection, quality and two-point landmark networks from trained
three-stage cascade weights (TensorFlow Lite files), rewritten as the graphs
that the face engine loads.

What differs between the trained networks and what the engine expects, and
how it is folded in:
- The networks were trained on transposed images (rows and columns swapped):
  every kernel is transposed spatially instead, which gives the same values
  on upright images; the heads already speak of image x and y.
- They take red, green, blue; the engine feeds blue, green, red: the first
  kernel's input channels are reversed. The pixel normalisation is the same.
- Their PReLU is written in the form the reader fuses into its own PReLU
  layer (and so into the convolution before it); their dense layers stay
  matrix products (the first on the flattened map, weights reordered to the
  upright map).
- The landmark head gives x0..x4, y0..y4; the engine wants x0, y0 .. x4, y4.
- Stage 1: see proposal_graph.
"""
import pathlib
import re
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import tflite  # noqa: E402
from tfgraph import Graph  # noqa: E402


class Weights:
    """The layers of one trained network by their short names (conv1, prelu1 ...)."""

    def __init__(self, path):
        model = tflite.read(path)
        self.kernels, self.alphas, self.pools = {}, {}, []
        for op in model.operators:
            consts = [model.tensors[i] for i in op.inputs if i >= 0 and model.tensors[i].data is not None]
            if op.op in ("CONV_2D", "FULLY_CONNECTED"):
                name = re.match(r"[a-z]+/([^/]+)/", consts[0].name).group(1)
                self.kernels[name] = (consts[0].data, consts[1].data)
            elif op.op == "MUL" and consts:
                name = re.match(r"[a-z]+/([^/]+)/", consts[0].name).group(1).lower()
                self.alphas[name] = consts[0].data
            elif op.op == "MAX_POOL_2D":
                o = op.options
                self.pools.append((o["filter_h"], o["stride_h"], o["padding"]))

    def kernel(self, name, spatial=None):
        """HWIO kernel, transposed spatially for upright images, and its bias.
        Dense layers after a map take `spatial` = the map's side."""
        w, b = self.kernels[name]
        if w.ndim == 2:
            w = w.reshape(w.shape[0], spatial, spatial, -1)
        return w.transpose(2, 1, 3, 0).astype(np.float32), b.astype(np.float32)

    def dense(self, name):
        w, b = self.kernels[name]
        return w.T.astype(np.float32), b.astype(np.float32)


def _first(weights, name):
    k, b = weights.kernel(name)
    return k[:, :, ::-1, :], b  # blue, green, red in


def _features(g, w, side, convs, dense):
    """Crops of `side` pixels -> the flat feature vector before the heads:
    conv -> PReLU -> (pool) for each (conv, prelu, pool index or None), then
    the dense layer (matrix, prelu) on the 3 x 3 map flattened as rows,
    columns, channels (the order in which the reader flattens), its trained
    weights reordered to match: one matrix product per batch, where a
    convolution over the whole map runs crop by crop."""
    x = g.placeholder("input_image", [-1, side, side, 3])
    for i, (conv, prelu, pool) in enumerate(convs):
        k, b = _first(w, conv) if i == 0 else w.kernel(conv)
        x = g.prelu(prelu, g.conv(conv, x, k, b), w.alphas[prelu])
        if pool is not None:
            size, stride, padding = w.pools[pool]
            x = g.pool("pool%d" % (pool + 1), "MaxPool", x, size, stride, padding)
    name, prelu = dense
    k, b = w.kernel(name, 3)  # upright height x width x channels x out
    x = g.reshape("flat", x, [-1, k.shape[0] * k.shape[1] * k.shape[2]])
    return g.prelu(prelu, g.matmul(name, x, k.reshape(-1, k.shape[3]), b), w.alphas[prelu])


def _refine_features(g, rnet):
    return _features(g, rnet, 24, [("conv1", "prelu1", 0), ("conv2", "prelu2", 1), ("conv3", "prelu3", None)],
                     ("conv4", "prelu4"))


def _output_features(g, onet):
    return _features(g, onet, 48, [("conv1", "prelu1", 0), ("conv2", "prelu2", 1), ("conv3", "prelu3", 2),
                                   ("conv4", "prelu4", None)], ("conv5", "prelu5"))


def refine_graph(rnet: Weights):
    """24 x 24 crops -> "cls_fc/Softmax" (background, face), "bbox_fc/MatMul"
    (corner offsets in units of the box, as the engine applies them)."""
    g = Graph()
    x = _refine_features(g, rnet)
    g.softmax("cls_fc/Softmax", g.matmul("cls_fc/MatMul", x, *rnet.dense("conv5-1")))
    g.matmul("bbox_fc/MatMul", x, *rnet.dense("conv5-2"))
    return g.serialize()


def quality_graph(rnet: Weights):
    """The refinement network's face probability as the quality score: it
    says how face-like a 24 x 24 crop of the box is, the only trained face
    measure at that input size here."""
    g = Graph()
    x = _refine_features(g, rnet)
    g.softmax("softmax/Softmax", g.matmul("cls_fc/MatMul", x, *rnet.dense("conv5-1")))
    return g.serialize()


def _interleave(w, b):
    """x0..x4, y0..y4 -> x0, y0 .. x4, y4 (columns of a dense layer)."""
    order = [j // 2 + 5 * (j % 2) for j in range(10)]
    return w[:, order], b[order]


def output_graph(onet: Weights):
    """48 x 48 crops -> "cls_fc/Softmax", "bbox_fc/MatMul", "landmark_fc/MatMul"."""
    g = Graph()
    x = _output_features(g, onet)
    g.softmax("cls_fc/Softmax", g.matmul("cls_fc/MatMul", x, *onet.dense("conv6-1")))
    g.matmul("bbox_fc/MatMul", x, *onet.dense("conv6-2"))
    g.matmul("landmark_fc/MatMul", x, *_interleave(*onet.dense("conv6-3")))
    return g.serialize()


# The two-point alignment maps key points 5 and 6 onto (8, 0) and (120, 112)
# of the aligned face, the five-point one maps the five key points onto this
# template; the similarity fitted from the template to the five points is
# linear in them, so the two points are a fixed 10 -> 4 map of the five.
FIVE_POINT_TEMPLATE = np.array([[38.2946, 51.6953], [73.5318, 51.5014], [56.0252, 71.7366],
                                [41.5493, 92.3655], [70.7299, 92.2041]])
TWO_POINT_TEMPLATE = np.array([[8.0, 0.0], [120.0, 112.0]])


def two_point_map():
    """M (10 x 4) with [x5, y5, x6, y6] = [x0, y0 .. x4, y4] @ M: the least-
    squares similarity p = a*t + b*perp(t) + c carrying the template t onto the
    points, applied to the two-point template."""
    t = FIVE_POINT_TEMPLATE
    # Unknowns (a, b, cx, cy): x = a*tx - b*ty + cx, y = b*tx + a*ty + cy.
    rows = []
    for tx, ty in t:
        rows += [[tx, -ty, 1, 0], [ty, tx, 0, 1]]
    solve = np.linalg.pinv(np.array(rows))  # 4 x 10: points -> parameters
    out = []
    for tx, ty in TWO_POINT_TEMPLATE:
        out += [[tx, -ty, 1, 0], [ty, tx, 0, 1]]
    return (np.array(out) @ solve).T  # 10 x 4


def two_point_graph(onet: Weights):
    """48 x 48 crop -> "landmark_fc/MatMul": points 5 and 6 as fractions of the
    crop, from the output stage's five key points. The engine scales both
    kinds of fractions alike (by the crop's side + 1 from its corner), and the
    map moves and scales with the points (the fit is a similarity), so it
    holds in fractions as in pixels."""
    g = Graph()
    x = _output_features(g, onet)
    w, b = _interleave(*onet.dense("conv6-3"))
    m = two_point_map()
    g.matmul("landmark_fc/MatMul", x, w @ m, b @ m)
    return g.serialize()


# ---- stage 1 ----

def _conv3(g, pnet, prefix, x, spread, stride):
    """conv3 (taps `spread` apart, every stride-th position) and its PReLU."""
    return g.prelu(prefix + "prelu3", g.dilated_conv(prefix + "conv3", x, *pnet.kernel("conv3"), spread, stride),
                   pnet.alphas["prelu3"])


def _dense_pnet(g, pnet, prefix, image, stride):
    """conv3's output of the proposal network at the windows starting at
    pixels stride * i of `image`: computed at every pixel up to conv2 (the
    first pooling loses its stride, so the later kernels get twice the
    spread), conv3 only where needed."""
    k1, b1 = _first(pnet, "conv1")
    x = g.prelu(prefix + "prelu1", g.conv(prefix + "conv1", image, k1, b1), pnet.alphas["prelu1"])
    x = g.pool(prefix + "pool1", "MaxPool", x, 2, 1)
    x = g.prelu(prefix + "prelu2", g.dilated_conv(prefix + "conv2", x, *pnet.kernel("conv2"), 2),
                pnet.alphas["prelu2"])
    return _conv3(g, pnet, prefix, x, 2, stride)


def _log1p_hinges():
    """ln(1 + u) as a + s*u + sum c_i * relu(u - t_i), fitted on -0.7 .. 1.5."""
    knots = np.array([-0.6, -0.45, -0.3, -0.15, 0.0, 0.2, 0.45, 0.8])
    u = np.linspace(-0.7, 1.5, 2000)
    basis = np.column_stack([np.ones_like(u), u] + [np.maximum(u - t, 0) for t in knots])
    coef = np.linalg.lstsq(basis, np.log1p(u), rcond=None)[0]
    return knots, coef


ANCHOR_STEP = 0.7937


# Anchor 1's cells: background and face logits that no threshold passes.
UNUSED_ANCHOR_LOGITS = (20.0, -20.0)


def _heads(pnet, branches):
    """The heads of every branch and what follows them, as maps on conv3's
    output, per branch (anchor, rho): the logits placed at the anchor's
    channels (1 x 1 kernel and bias); the corner offsets twice (x, -x: x =
    relu(x) - relu(-x) exactly) and the pre-activations of the logarithm's
    hinges of the two widths, all taken through one ReLU; and the regression
    channels from that ReLU. Both outputs are sums over the branches (the
    reader crashes on concatenations of convolution outputs); the constant
    terms ride on the first branch."""
    wc, bc = pnet.kernel("conv4-1")
    wr, br = pnet.kernel("conv4-2")
    wc, wr = wc[0, 0], wr[0, 0]  # 32 x 2, 32 x 4
    knots, coef = _log1p_hinges()
    n = len(knots)
    out = []
    for r, (anchor, rho) in enumerate(branches):
        ck = np.zeros((wc.shape[0], 8), np.float32)
        cb = np.zeros(8, np.float32)
        ck[:, 2 * anchor:2 * anchor + 2], cb[2 * anchor:2 * anchor + 2] = wc, bc
        hk = np.zeros((wc.shape[0], 8 + 2 * n), np.float32)
        hb = np.zeros(8 + 2 * n, np.float32)
        hk[:, 0:4], hb[0:4] = wr, br
        hk[:, 4:8], hb[4:8] = -wr, -br
        rk = np.zeros((8 + 2 * n, 16), np.float32)
        rb = np.zeros(16, np.float32)
        o = 4 * anchor
        for j, (lo, hi) in enumerate(((0, 2), (1, 3))):
            # Width u = d3 - d1 (v = d4 - d2) and its hinges relu(u - t_i).
            hinges = slice(8 + j * n, 8 + (j + 1) * n)
            hk[:, hinges] = (wr[:, hi] - wr[:, lo])[:, None]
            hb[hinges] = br[hi] - br[lo] - knots
            # dx = rho * (d1 + d3) / 2 / 0.1; dw = (a + s * u + sum c_i hinge_i + ln rho) / 0.2
            for sign, at in ((1, 0), (-1, 4)):
                rk[at + lo, o + j] = rk[at + hi, o + j] = sign * rho * 0.5 / 0.1
                rk[at + hi, o + 2 + j] = sign * coef[1] / 0.2
                rk[at + lo, o + 2 + j] = -sign * coef[1] / 0.2
            rk[hinges, o + 2 + j] = coef[2:] / 0.2
            rb[o + 2 + j] = (coef[0] + np.log(rho)) / 0.2
        if r == 0:
            cb[2:4] = UNUSED_ANCHOR_LOGITS
        out.append(((ck[None, None], cb), (hk[None, None], hb), (rk[None, None], rb)))
    return out


def proposal_graph(pnet: Weights):
    """A level image -> "conv5_1/Conv2D" (8 logits: background, face per
    anchor) and "conv5_2/Conv2D" (16 values: dx, dy, dw, dh per anchor).

    The trained proposal network sees a 12-pixel window every 2 pixels, one
    window per cell; the engine's cell (r, c) is the 24-pixel window at
    (4c, 4r) of the level image, with anchors of 24, 19, 15 and 12 pixels
    centred in it (at 4c + 11.5 in pixel-centre terms). Each anchor runs the
    network on the level image resampled so that its 12-pixel window is about
    the anchor's size, and takes the windows centred on the cells:
    - anchor 0: the image halved (2 x 2 mean); window (r, c) is the cell's.
    - anchor 1: not run; its cells score 0. Its windows (19.2 pixels) lie on
      a grid of 0.8 pixel, so it needs the network at every pixel of the
      image at 5/4, spread by 2: more work than the three others together,
      and on the sample photos at ten face sizes anchors 0 and 2 (24 and 16
      pixels, the next visited level a factor 2 away) find the same faces.
    - anchor 2: the image at 3/4 (halved, repeated 3 x 3, 2 x 2 mean), the
      network at every pixel (16-pixel window) up to conv2; windows 3c + 3.
    - anchor 3: the image itself: windows 2c + 3 (12 pixels) of the
      ordinary network (stride 2), conv3 at every other of its positions.
    The images of anchors 2 and 3 are cut so that the first picked window
    starts at their corner and every branch has the same number of cells
    for any level size (floor(H/2) = h rows give ceil(h/2) - 5 cells); conv3
    then runs at the picked windows alone (its stride).
    The regression (corner offsets x1, y1, x2, y2 as fractions of the window)
    becomes the engine's centre and size terms on the anchor box, with rho =
    window / anchor size: dx = rho * (d1 + d3) / 2 / 0.1, dw = ln(rho * (1 +
    d3 - d1)) / 0.2, the logarithm as a piecewise-linear fit.
    """
    g = Graph()
    image = g.placeholder("input_image", [-1, -1, -1, 3])
    k1, b1 = _first(pnet, "conv1")
    a1 = pnet.alphas["prelu1"]
    size, stride, padding = pnet.pools[0]
    assert (size, stride) == (2, 2)

    def tail(prefix, x, conv3_stride):
        x = g.prelu(prefix + "prelu2", g.conv(prefix + "conv2", x, *pnet.kernel("conv2")), pnet.alphas["prelu2"])
        return _conv3(g, pnet, prefix, x, 1, conv3_stride)

    features = {}  # anchor: (conv3's output at the cells, window / anchor size)

    # Anchor 0.
    half = g.pool("a0/half", "AvgPool", image, 2, 2)
    x = g.prelu("a0/prelu1", g.conv("a0/conv1", half, k1, b1), a1)
    x = g.pool("a0/pool1", "MaxPool", x, size, stride, padding)
    features[0] = (tail("a0/", x, 1), 1.0)

    # Anchor 2: windows from pixel 3 of the resampled image, cut so that
    # m pixels give floor((m - 16) / 3) + 1 cells.
    resampled = g.pool("a2/mean", "AvgPool", g.upsample("a2/repeat", half, 3), 2, 2)
    x = _dense_pnet(g, pnet, "a2/", g.crop("a2/cut", resampled, 3, 1), 3)
    features[2] = (x, 16.0 / (24 * ANCHOR_STEP ** 2))

    # Anchor 3: windows from pixel 6 (pooled position 3), cut so that the
    # first pooling (without padding) gives floor(n / 2) - 6 positions.
    x = g.prelu("a3/prelu1", g.conv("a3/conv1", g.crop("a3/cut", image, 6, 4), k1, b1), a1)
    x = g.pool("a3/pool1", "MaxPool", x, size, stride)
    features[3] = (tail("a3/", x, 2), 12.0 / (24 * ANCHOR_STEP ** 3))

    run = sorted(features)
    heads = _heads(pnet, [(a, features[a][1]) for a in run])
    cls, reg = [], []
    for anchor, (c, h, r) in zip(run, heads):
        x = features[anchor][0]
        cls.append(g.conv("a%d/cls" % anchor, x, *c))
        hinged = g.unary("a%d/heads/Relu" % anchor, "Relu", g.conv("a%d/heads" % anchor, x, *h))
        reg.append(g.conv("a%d/reg" % anchor, hinged, *r))
    for name, parts in (("conv5_1/Conv2D", cls), ("conv5_2/Conv2D", reg)):
        total = parts[0]
        for i, part in enumerate(parts[1:]):
            total = g.binary(name if i == len(parts) - 2 else "%s/add%d" % (name, i), "Add", total, part)
    return g.serialize()


def build(expo_dir: pathlib.Path, human_models_dir: pathlib.Path = None) -> dict:
    """Graphs per model name, in the model file's block order. The visible-
    light liveness graph (LivenessDetect's first block) comes from the other
    package's models when its folder is given; no trained near-infrared
    network exists, so its second block is not made here."""
    assets = pathlib.Path(expo_dir) / "android" / "src" / "main" / "assets"
    pnet, rnet, onet = (Weights(assets / n) for n in ("pnet.tflite", "rnet.tflite", "onet.tflite"))
    graphs = {
        "FaceDetect": [proposal_graph(pnet), refine_graph(rnet), output_graph(onet)],
        "FaceQuality": [quality_graph(rnet)],
        "FaceMaskAlign": [two_point_graph(onet)],
    }
    if human_models_dir is not None:
        import liveness
        graphs["LivenessDetect"] = [liveness.visible_graph(pathlib.Path(human_models_dir))]
    return graphs


if __name__ == "__main__":
    if len(sys.argv) not in (3, 4):
        sys.exit("usage: detection.py EXPO_PACKAGE_DIR OUT_DIR [HUMAN_MODELS_DIR]")
    out = pathlib.Path(sys.argv[2])
    out.mkdir(parents=True, exist_ok=True)
    human = pathlib.Path(sys.argv[3]) if len(sys.argv) == 4 else None
    for model, blocks in build(pathlib.Path(sys.argv[1]), human).items():
        for i, block in enumerate(blocks):
            path = out / ("%s.%d.pb" % (model, i + 1))
            path.write_bytes(block)
            print(path, len(block))
