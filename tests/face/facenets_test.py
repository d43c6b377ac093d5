"""The network tools: TF.js weights read back, graphs converted to the Caffe
form that OpenCV runs, checked against the source graph evaluated in numpy.

usage: facenets_test.py TOOLS_DIR [NPM_DIR]
NPM_DIR holds the unpacked npm packages; without it the trained networks'
cases skip.
"""
import base64
import json
import pathlib
import sys
import tempfile
import unittest

import cv2
import numpy as np

sys.path.insert(0, sys.argv[1])
NPM = pathlib.Path(sys.argv[2]) if len(sys.argv) > 2 and sys.argv[2] else None
del sys.argv[1:]

import detection  # noqa: E402
import liveness  # noqa: E402
import packages  # noqa: E402
import recognition  # noqa: E402
import tfjs  # noqa: E402
import tflite  # noqa: E402


def engine_blob(rgb):
    """The engine's recognition input: RGB, (pixel - 127.5) / 128, NCHW."""
    return cv2.dnn.blobFromImage(np.ascontiguousarray(rgb[:, :, ::-1]), 1 / 128, (112, 112),
                                 (127.5, 127.5, 127.5), True, False)


def run(net, blob, output):
    cv_net = cv2.dnn.readNetFromCaffe(net.description(), net.weights())
    cv_net.setInput(blob)
    return cv_net.forward(output)


# The trained cascade and liveness classifier, as their packages hold them.
EXPO = (NPM or pathlib.Path()) / packages.EXPO / "package"
HUMAN = (NPM or pathlib.Path()) / packages.HUMAN / "package" / "models"
ASSETS = EXPO / "android" / "src" / "main" / "assets"


# ---- plain numpy runs of the trained networks (NHWC, one image) ----

def conv(x, w_hwio, b, stride=1, padding="VALID"):
    kh, kw = w_hwio.shape[:2]
    if padding == "SAME":
        x = np.pad(x, ((kh // 2, kh // 2), (kw // 2, kw // 2), (0, 0)))
    oh, ow = (x.shape[0] - kh) // stride + 1, (x.shape[1] - kw) // stride + 1
    out = np.zeros((oh, ow, w_hwio.shape[3]))
    for i in range(kh):
        for j in range(kw):
            out += x[i:i + stride * (oh - 1) + 1:stride, j:j + stride * (ow - 1) + 1:stride] @ w_hwio[i, j]
    return out + b


def maxpool(x, k, s, padding):
    if padding == "SAME":
        oh, ow = -(-x.shape[0] // s), -(-x.shape[1] // s)
        ph, pw = max((oh - 1) * s + k - x.shape[0], 0), max((ow - 1) * s + k - x.shape[1], 0)
        x = np.pad(x, ((ph // 2, ph - ph // 2), (pw // 2, pw - pw // 2), (0, 0)), constant_values=-np.inf)
    oh, ow = (x.shape[0] - k) // s + 1, (x.shape[1] - k) // s + 1
    out = np.full((oh, ow, x.shape[2]), -np.inf)
    for i in range(k):
        for j in range(k):
            out = np.maximum(out, x[i:i + s * (oh - 1) + 1:s, j:j + s * (ow - 1) + 1:s])
    return out


def run_tflite(model, image):
    """The trained network's operators in order; its outputs."""
    values = {model.inputs[0]: image}

    def v(i):
        return model.tensors[i].data if model.tensors[i].data is not None else values[i]

    for op in model.operators:
        ins = [v(i) for i in op.inputs if i >= 0]
        o = op.options
        if op.op == "CONV_2D":
            r = conv(ins[0], ins[1].transpose(1, 2, 3, 0), ins[2], o["stride_h"], o["padding"])
        elif op.op == "MAX_POOL_2D":
            r = maxpool(ins[0], o["filter_h"], o["stride_h"], o["padding"])
        elif op.op == "FULLY_CONNECTED":
            r = ins[0].reshape(-1) @ ins[1].T + ins[2]
        else:
            r = {"RELU": lambda a: np.maximum(a[0], 0), "NEG": lambda a: -a[0], "MUL": lambda a: a[0] * a[1],
                 "ADD": lambda a: a[0] + a[1], "SUB": lambda a: a[0] - a[1], "EXP": lambda a: np.exp(a[0]),
                 "DIV": lambda a: a[0] / a[1], "REDUCE_MAX": lambda a: a[0].max(-1, keepdims=True),
                 "SUM": lambda a: a[0].sum(-1, keepdims=True)}[op.op](ins)
        values[op.outputs[0]] = r
    return [values[i] for i in model.outputs]


def cascade_input(bgr):
    """What the trained cascade takes: red, green, blue, (x - 127.5) / 128, transposed."""
    return ((bgr[:, :, ::-1].astype(np.float64) - 127.5) / 128).transpose(1, 0, 2)


def pnet(x_upright):
    """Probabilities and corner offsets of the proposal network, upright."""
    prob, reg = run_tflite(MODELS["pnet"], x_upright.transpose(1, 0, 2))
    return prob.transpose(1, 0, 2), reg.transpose(1, 0, 2)


def cascade_blob(bgr):
    return cv2.dnn.blobFromImage(bgr, 0.0078125, None, (127.5,) * 3, False, False)


def mean2(x):
    h, w = x.shape[0] // 2, x.shape[1] // 2
    return x[:2 * h, :2 * w].reshape(h, 2, w, 2, -1).mean((1, 3))


HAVE_CASCADE = (ASSETS / "pnet.tflite").exists() and (HUMAN / "liveness.json").exists()
MODELS = {n: tflite.read(ASSETS / (n + ".tflite")) for n in ("pnet", "rnet", "onet")} if HAVE_CASCADE else {}
WEIGHTS = {n: detection.Weights(ASSETS / (n + ".tflite")) for n in ("pnet", "rnet", "onet")} if HAVE_CASCADE else {}


def picture(h, w, seed):
    """Smooth shapes and noise: any pixels do, the networks are compared."""
    rng = np.random.default_rng(seed)
    small = rng.integers(0, 256, (h // 8 + 2, w // 8 + 2, 3)).astype(np.uint8)
    img = cv2.resize(small, (w, h), interpolation=cv2.INTER_CUBIC).astype(np.int32)
    return np.clip(img + rng.integers(-20, 21, (h, w, 3)), 0, 255).astype(np.uint8)


def net(graph):
    return cv2.dnn.readNetFromTensorflow(graph)


@unittest.skipUnless(HAVE_CASCADE, "no trained cascade")
class RefinementAndOutput(unittest.TestCase):
    def test_stages_match_the_trained_networks(self):
        cases = [  # graph, trained, side, outputs
            (detection.refine_graph(WEIGHTS["rnet"]), "rnet", 24, ["cls_fc/Softmax", "bbox_fc/MatMul"]),
            (detection.output_graph(WEIGHTS["onet"]), "onet", 48,
             ["cls_fc/Softmax", "bbox_fc/MatMul", "landmark_fc/MatMul"]),
            (detection.quality_graph(WEIGHTS["rnet"]), "rnet", 24, ["softmax/Softmax"]),
            (detection.two_point_graph(WEIGHTS["onet"]), "onet", 48, ["landmark_fc/MatMul"]),
        ]
        for graph, trained, side, outputs in cases:
            n = net(graph)
            for seed in range(3):
                with self.subTest(trained=trained, outputs=len(outputs), seed=seed):
                    crop = picture(side, side, seed)
                    want = run_tflite(MODELS[trained], cascade_input(crop))
                    if trained == "onet":  # x0..x4, y0..y4 -> x0, y0 .. x4, y4
                        want[2] = np.stack([want[2][:5], want[2][5:]], 1).reshape(-1)
                        if outputs == ["landmark_fc/MatMul"]:  # the two points of the five
                            want = [want[2] @ detection.two_point_map()]
                    n.setInput(cascade_blob(crop), "input_image")
                    got = n.forward(outputs)
                    for g, w in zip(got, want):
                        np.testing.assert_allclose(g.ravel(), np.ravel(w), atol=2e-5)

    def test_two_points_follow_the_five(self):
        # The five template points themselves give the two-point template.
        five = detection.FIVE_POINT_TEMPLATE.reshape(-1)
        np.testing.assert_allclose(five @ detection.two_point_map(), [8, 0, 120, 112], atol=1e-9)
        # And the map moves, turns and scales with the points.
        angle, scale, shift = 0.3, 1.7, np.array([11.0, -4.0])
        rot = scale * np.array([[np.cos(angle), -np.sin(angle)], [np.sin(angle), np.cos(angle)]])
        moved = detection.FIVE_POINT_TEMPLATE @ rot.T + shift
        two = detection.TWO_POINT_TEMPLATE @ rot.T + shift
        np.testing.assert_allclose(moved.reshape(-1) @ detection.two_point_map(), two.reshape(-1), atol=1e-9)


@unittest.skipUnless(HAVE_CASCADE, "no trained cascade")
class Proposals(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.net = net(detection.proposal_graph(WEIGHTS["pnet"]))

    def check(self, anchor, prob, reg, rho):
        """Each cell's face probability and its regression in the engine's terms."""
        scores, regs = self.scores, self.regs
        rows, cols = scores.shape[2:]
        p = 1 / (1 + np.exp(scores[0, 2 * anchor] - scores[0, 2 * anchor + 1]))
        np.testing.assert_allclose(p, prob(rows, cols), atol=2e-5)
        d = reg(rows, cols)
        np.testing.assert_allclose(regs[0, 4 * anchor], 5 * rho * (d[..., 0] + d[..., 2]), atol=1e-4)
        np.testing.assert_allclose(regs[0, 4 * anchor + 1], 5 * rho * (d[..., 1] + d[..., 3]), atol=1e-4)
        # The logarithm is a fit: a hundredth of a unit is 0.2 % of the size.
        np.testing.assert_allclose(regs[0, 4 * anchor + 2], 5 * np.log(rho * (1 + d[..., 2] - d[..., 0])), atol=0.03)

    def test_every_anchor_matches_the_trained_network(self):
        for h, w in [(60, 75), (61, 70), (62, 83), (63, 64)]:  # every remainder of 4
            level = picture(h, w, h)
            self.net.setInput(cascade_blob(level), "input_image")
            self.scores, self.regs = self.net.forward(["conv5_1/Conv2D", "conv5_2/Conv2D"])
            x = cascade_input(level).transpose(1, 0, 2)  # upright
            half = mean2(x)
            with self.subTest(size=(h, w), anchor=0):
                prob, reg = pnet(half)
                self.check(0, lambda r, c: prob[:r, :c, 1], lambda r, c: reg[:r, :c], 1.0)
            with self.subTest(size=(h, w), anchor=1):  # not run: no cell passes any threshold
                self.assertLess((1 / (1 + np.exp(self.scores[0, 2] - self.scores[0, 3]))).max(), 1e-6)
            for anchor, repeat, rate, window, first in ((2, 3, 1, 16.0, 3),):
                with self.subTest(size=(h, w), anchor=anchor):
                    image = mean2(np.repeat(np.repeat(half, repeat, 0), repeat, 1))
                    # The window starting at pixel (first + repeat * r, first + repeat * c),
                    # the network spread by `rate`: the plain network on every rate-th pixel.
                    step = 2 * rate
                    runs = {}

                    def at(q, image=image, rate=rate, step=step, runs=runs):
                        qy, qx = q
                        key = (qy % step, qx % step)
                        if key not in runs:
                            sub = image[key[0] % rate::rate, key[1] % rate::rate][key[0] // rate:, key[1] // rate:]
                            runs[key] = pnet(sub)
                        prob, reg = runs[key]
                        return prob[qy // step, qx // step], reg[qy // step, qx // step]

                    def grid(r, c, i, repeat=repeat, at=at, first=first):
                        return np.array([[at((first + repeat * y, first + repeat * z))[i] for z in range(c)]
                                         for y in range(r)])

                    self.check(anchor, lambda r, c: grid(r, c, 0)[..., 1], lambda r, c: grid(r, c, 1),
                               window / (24 * detection.ANCHOR_STEP ** anchor))
            with self.subTest(size=(h, w), anchor=3):
                prob, reg = pnet(x)
                self.check(3, lambda r, c: prob[3::2, 3::2][:r, :c, 1], lambda r, c: reg[3::2, 3::2][:r, :c],
                           12.0 / (24 * detection.ANCHOR_STEP ** 3))

    def test_cells_follow_the_level_size(self):
        # ceil(floor(H / 2) / 2) - 5 cells, the grid of 24-pixel windows at
        # stride 4, down to the smallest level the engine makes (24 pixels).
        for h in (24, 25, 26, 27, 40, 97):
            with self.subTest(height=h):
                self.net.setInput(cascade_blob(picture(h, 30, 0)), "input_image")
                scores, regs = self.net.forward(["conv5_1/Conv2D", "conv5_2/Conv2D"])
                self.assertEqual(scores.shape[1:], (8, -(-(h // 2) // 2) - 5, 3))
                self.assertEqual(regs.shape[1:], (16, -(-(h // 2) // 2) - 5, 3))


@unittest.skipUnless(HAVE_CASCADE, "no trained cascade")
class Liveness(unittest.TestCase):
    def test_live_score_matches_the_trained_classifier(self):
        _, w = tfjs.read(HUMAN / "liveness.json")
        s = "StatefulPartitionedCall/sequential_1/"

        def trained(rgb01):
            x = rgb01
            for i in (1, 2, 3, 4):
                x = np.maximum(conv(x, w[s + "conv2d_%d/Conv2D/ReadVariableOp" % i],
                                    w[s + "conv2d_%d/BiasAdd/ReadVariableOp" % i], padding="SAME"), 0)
                bn = s + "batch_normalization_%d/FusedBatchNormV3/" % i
                x = x * w[bn + "Scaled"] + w[bn + "Offset"]
                if i in (2, 4):
                    x = maxpool(x, 2, 2, "VALID")
            x = np.maximum(x.reshape(-1) @ w[s + "dense_1/MatMul/ReadVariableOp"] +
                           w[s + "dense_1/BiasAdd/ReadVariableOp"], 0)
            x = x * w[s + "batch_normalization_5/batchnorm/mul"] + w[s + "batch_normalization_5/batchnorm/sub"]
            x = x @ w[s + "dense_2/MatMul/ReadVariableOp"] + w[s + "dense_2/BiasAdd/ReadVariableOp"]
            e = np.exp(x - x.max())
            return e / e.sum()

        n = net(liveness.visible_graph(HUMAN))
        for seed in range(3):
            with self.subTest(seed=seed):
                face = picture(112, 112, seed)
                n.setInput(cascade_blob(face))  # unnamed, default output
                got = n.forward().ravel()
                small = cv2.resize(face.astype(np.float32), (64, 64), interpolation=cv2.INTER_LINEAR)
                small = mean2(small.astype(np.float64))
                want = trained(small[:, :, ::-1] / 255)
                np.testing.assert_allclose(got, want[::-1], atol=1e-3)  # live second



class WeightManifest(unittest.TestCase):
    def write(self, folder, weights, data):
        (folder / "w.bin").write_bytes(data)
        (folder / "m.json").write_text(json.dumps([{"paths": ["w.bin"], "weights": weights}]))
        return folder / "m.json"

    def test_dequantises_and_keeps_order(self):
        with tempfile.TemporaryDirectory() as d:
            path = self.write(pathlib.Path(d), [
                {"name": "q", "shape": [2, 2], "dtype": "float32",
                 "quantization": {"dtype": "uint8", "scale": 0.5, "min": -1.0}},
                {"name": "f", "shape": [2], "dtype": "float32"},
            ], bytes([0, 1, 2, 255]) + np.array([1.5, -2.0], "<f4").tobytes())
            w = tfjs.read_manifest(path)
        np.testing.assert_array_equal(w["q"], [[-1.0, -0.5], [0.0, 126.5]])
        np.testing.assert_array_equal(w["f"], [1.5, -2.0])

    def test_shards_of_the_wrong_length_are_refused(self):
        entry = [{"name": "f", "shape": [2], "dtype": "float32"}]
        for data in (b"\0" * 4, b"\0" * 12):
            with self.subTest(length=len(data)), tempfile.TemporaryDirectory() as d:
                with self.assertRaises(tfjs.ManifestError):
                    tfjs.read_manifest(self.write(pathlib.Path(d), entry, data))


def _attr_s(text):
    return {"s": base64.b64encode(text.encode()).decode()}


def _conv_node(name, op, x, kernel, stride, padding, relu=False):
    fused = ["BiasAdd", "Relu"] if relu else ["BiasAdd"]
    return {"name": name, "op": op, "input": [x, name + "/k", name + "/b"], "attr": {
        "strides": {"list": {"i": ["1", str(stride), str(stride), "1"]}},
        "padding": _attr_s(padding), "dilations": {"list": {"i": ["1", "1", "1", "1"]}},
        "fused_ops": {"list": {"s": [base64.b64encode(f.encode()).decode() for f in fused]}}}}


def _prelu_nodes(name, x, relu_node=True):
    """relu(x) + c * (x - |x|) as the source graphs spell it."""
    first = name + "/relu" if relu_node else x
    nodes = [{"name": name + "/abs", "op": "Abs", "input": [x]},
             {"name": name + "/sub", "op": "Sub", "input": [x, name + "/abs"]},
             {"name": name + "/mul_1", "op": "Mul", "input": [name + "/sub", name + "/c"]},
             {"name": name, "op": "Add", "input": [first, name + "/mul_1"]}]
    if relu_node:
        nodes.insert(0, {"name": name + "/relu", "op": "Relu", "input": [x]})
    return nodes


class GraphConversion(unittest.TestCase):
    """A small graph with every layer kind and padding case of the trained network."""

    def graph(self):
        rng = np.random.default_rng(3)
        nodes = [{"name": "x", "op": "Placeholder"},
                 # "SAME" with stride 2 on an even side: padding on the far edge only
                 _conv_node("c0", "_FusedConv2D", "x", None, 2, "SAME"),
                 *_prelu_nodes("p0", "c0"),
                 # a depthwise convolution whose fused Relu sits before the PReLU
                 _conv_node("d1", "FusedDepthwiseConv2dNative", "p0", None, 2, "SAME", relu=True),
                 *_prelu_nodes("p1", "d1", relu_node=False),
                 _conv_node("c2", "_FusedConv2D", "p1", None, 1, "SAME"),
                 {"name": "sum", "op": "Add", "input": ["c2", "p1"]},
                 _conv_node("c3", "_FusedConv2D", "sum", None, 1, "VALID")]
        weights = {"c0/k": rng.normal(0, 0.5, (3, 3, 3, 4)), "c0/b": rng.normal(0, 0.1, 4),
                   "p0/c": rng.normal(0, 0.5, 4),
                   "d1/k": rng.normal(0, 0.5, (3, 3, 4, 1)), "d1/b": rng.normal(0, 0.1, 4),
                   "p1/c": rng.normal(0, 0.5, 4),
                   "c2/k": rng.normal(0, 0.5, (1, 1, 4, 4)), "c2/b": rng.normal(0, 0.1, 4),
                   "c3/k": rng.normal(0, 0.5, (3, 3, 4, 5)), "c3/b": rng.normal(0, 0.1, 5)}
        return {n["name"]: n for n in nodes}, {k: v.astype(np.float32) for k, v in weights.items()}

    def test_caffe_net_computes_the_graph(self):
        nodes, weights = self.graph()
        net, top, channels, side = recognition.convert(nodes, weights, "c3")
        self.assertEqual((channels, side), (5, 26))
        rgb = np.random.default_rng(4).integers(0, 256, (112, 112, 3)).astype(np.uint8)
        blob = engine_blob(rgb)
        got = run(net, blob, top)
        want = recognition.reference_forward(nodes, weights, blob.transpose(0, 2, 3, 1), target="c3")
        np.testing.assert_allclose(got, want.transpose(0, 3, 1, 2), atol=1e-4)
        # p1 spelled out: PReLU of the depthwise convolution's pre-activation, slope -2c.
        p0 = recognition.reference_forward(nodes, weights, blob.transpose(0, 2, 3, 1), target="p0")
        pre = recognition._conv_nhwc(p0, weights["d1/k"], 2, "SAME", True) + weights["d1/b"]
        p1 = np.maximum(pre, 0) - 2.0 * weights["p1/c"] * np.minimum(pre, 0)
        np.testing.assert_allclose(run(net, blob, "p1"), p1.transpose(0, 3, 1, 2), atol=1e-4)

    def test_narrow_maps_and_folded_convolutions(self):
        # 14 and 7 wide maps run widened by zero columns; "SAME" with stride 2
        # on 14 also pads the far edges only, here on the input of the 1 x 1
        # convolution c3 before the PReLU p3 that d2 reads. The plain 1 x 1
        # convolution c1 folds into c2, which reads it alone.
        rng = np.random.default_rng(5)
        nodes = [{"name": "x", "op": "Placeholder"},
                 _conv_node("c0", "_FusedConv2D", "x", None, 8, "VALID"),
                 _conv_node("c1", "_FusedConv2D", "c0", None, 1, "VALID"),
                 _conv_node("c2", "_FusedConv2D", "c1", None, 1, "SAME", relu=True),
                 _conv_node("d1", "FusedDepthwiseConv2dNative", "c2", None, 1, "SAME", relu=True),
                 _conv_node("c3", "_FusedConv2D", "d1", None, 1, "SAME", relu=True),
                 *_prelu_nodes("p3", "c3", relu_node=False),
                 _conv_node("d2", "FusedDepthwiseConv2dNative", "p3", None, 2, "SAME"),
                 _conv_node("d3", "FusedDepthwiseConv2dNative", "d2", None, 1, "SAME"),
                 # the PReLU of a widened depthwise convolution, ahead of its cut
                 *_prelu_nodes("p4", "d3")]
        weights = {"c0/k": rng.normal(0, 0.5, (1, 1, 3, 4)), "c1/k": rng.normal(0, 0.5, (1, 1, 4, 6)),
                   "c2/k": rng.normal(0, 0.5, (1, 1, 6, 4)), "c3/k": rng.normal(0, 0.5, (1, 1, 4, 5)),
                   "p3/c": rng.normal(0, 0.5, 5), "p4/c": rng.normal(0, 0.5, 5)}
        for name in ("c0", "c1", "c2", "c3", "d1", "d2", "d3"):
            channels = weights[name + "/k"].shape[-1] if name[0] == "c" else (5 if name != "d1" else 4)
            if name[0] == "d":
                weights[name + "/k"] = rng.normal(0, 0.5, (3, 3, channels, 1))
            weights[name + "/b"] = rng.normal(0, 0.1, channels)
        nodes = {n["name"]: n for n in nodes}
        weights = {k: v.astype(np.float32) for k, v in weights.items()}
        blob = engine_blob(rng.integers(0, 256, (112, 112, 3)).astype(np.uint8))
        for name, channels, side in (("c2", 4, 14), ("d1", 4, 14), ("d2", 5, 7), ("d3", 5, 7), ("p4", 5, 7)):
            with self.subTest(layer=name):
                net, top, got_channels, got_side = recognition.convert(nodes, weights, name)
                self.assertEqual((got_channels, got_side), (channels, side))
                want = recognition.reference_forward(nodes, weights, blob.transpose(0, 2, 3, 1), target=name)
                np.testing.assert_allclose(run(net, blob, top), want.transpose(0, 3, 1, 2), atol=1e-4)
        self.assertNotIn("c1", [layer["name"] for layer in net.layers])

    def test_prelu_reads_pre_activation_and_slope(self):
        # The trained slope is -2c; a convolution's fused Relu before the pattern
        # is not applied (its output is the pre-activation).
        nodes, weights = self.graph()
        for add, x, c in (("p0", "c0", "p0/c"), ("p1", "d1", "p1/c")):
            with self.subTest(add=add):
                got_x, slope = recognition.prelu_pattern(nodes, weights, nodes[add])
                self.assertEqual(got_x, x)
                np.testing.assert_allclose(slope, -2.0 * weights[c])
        self.assertIsNone(recognition.prelu_pattern(nodes, weights, nodes["sum"]))

    def test_same_padding(self):
        for size, kernel, stride, want in ((112, 3, 2, (56, 0, 1)), (56, 3, 1, (56, 1, 1)),
                                           (7, 3, 2, (4, 1, 1)), (14, 1, 1, (14, 0, 0))):
            with self.subTest(size=size, kernel=kernel, stride=stride):
                self.assertEqual(recognition.same_padding(size, kernel, stride), want)


@unittest.skipUnless(NPM and NPM.is_dir(), "no npm packages")
class TrainedNetworks(unittest.TestCase):
    def test_recognition_network(self):
        nodes, weights = recognition.load_graph(NPM)
        blocks = recognition.build(NPM)["FaceRecog"]
        cv_net = cv2.dnn.readNetFromCaffe(blocks[0], blocks[1])
        rng = np.random.default_rng(1)
        outputs = []
        for rgb in (rng.integers(0, 256, (112, 112, 3)).astype(np.uint8), np.full((112, 112, 3), 128, np.uint8)):
            blob = engine_blob(rgb)
            cv_net.setInput(blob)
            feature = cv_net.forward("fc1_scale").ravel()
            want = recognition.reference_forward(nodes, weights, blob.transpose(0, 2, 3, 1)).ravel()
            # The embedding itself is folded into fc1_scale: compare its projection.
            p, _ = recognition.projection(nodes, weights)
            error = np.abs(feature - p @ want).max() / np.abs(p @ want).max()
            print(f"recognition: largest difference {np.abs(feature - p @ want).max():.2e} "
                  f"({error:.1e} of the largest value)")
            self.assertLess(error, 1e-5)
            np.testing.assert_allclose(feature, p @ want, atol=1e-4 * np.abs(want).max())
            self.assertEqual(feature.size, 128)
            outputs.append(feature / np.linalg.norm(feature))
        # The trained network tells noise from a blank image (the source graph as
        # it is scores them alike).
        self.assertLess(float(outputs[0] @ outputs[1]), 0.95)


if __name__ == "__main__":
    unittest.main(verbosity=2)
