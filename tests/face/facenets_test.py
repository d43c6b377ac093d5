"""The converted face networks compute what the trained ones do: each graph,
run by the network library, against a plain numpy run of the trained
network on the same pixels (with the trained network's own input
conventions: transposed red, green, blue for the cascade, 0 .. 1 red, green,
blue for the liveness classifier).

usage: facenets_test.py TOOLS_DIR EXPO_PACKAGE_DIR HUMAN_MODELS_DIR
Exits 77 (skipped) when the weight packages are not there.
"""
import pathlib
import sys
import unittest

import cv2
import numpy as np

TOOLS, EXPO, HUMAN = (pathlib.Path(a) for a in sys.argv[1:4])
ASSETS = EXPO / "android" / "src" / "main" / "assets"
if not (ASSETS / "pnet.tflite").exists() or not (HUMAN / "liveness.json").exists():
    print("weight packages not found: skipped")
    sys.exit(77)
sys.path.insert(0, str(TOOLS))
import detection  # noqa: E402
import liveness  # noqa: E402
import tflite  # noqa: E402
import tfjs  # noqa: E402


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


def engine_blob(bgr):
    return cv2.dnn.blobFromImage(bgr, 0.0078125, None, (127.5,) * 3, False, False)


def mean2(x):
    h, w = x.shape[0] // 2, x.shape[1] // 2
    return x[:2 * h, :2 * w].reshape(h, 2, w, 2, -1).mean((1, 3))


MODELS = {n: tflite.read(ASSETS / (n + ".tflite")) for n in ("pnet", "rnet", "onet")}
WEIGHTS = {n: detection.Weights(ASSETS / (n + ".tflite")) for n in ("pnet", "rnet", "onet")}


def picture(h, w, seed):
    """Smooth shapes and noise: any pixels do, the networks are compared."""
    rng = np.random.default_rng(seed)
    small = rng.integers(0, 256, (h // 8 + 2, w // 8 + 2, 3)).astype(np.uint8)
    img = cv2.resize(small, (w, h), interpolation=cv2.INTER_CUBIC).astype(np.int32)
    return np.clip(img + rng.integers(-20, 21, (h, w, 3)), 0, 255).astype(np.uint8)


def net(graph):
    return cv2.dnn.readNetFromTensorflow(graph)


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
                    n.setInput(engine_blob(crop), "input_image")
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
            self.net.setInput(engine_blob(level), "input_image")
            self.scores, self.regs = self.net.forward(["conv5_1/Conv2D", "conv5_2/Conv2D"])
            x = cascade_input(level).transpose(1, 0, 2)  # upright
            half = mean2(x)
            with self.subTest(size=(h, w), anchor=0):
                prob, reg = pnet(half)
                self.check(0, lambda r, c: prob[:r, :c, 1], lambda r, c: reg[:r, :c], 1.0)
            for anchor, repeat, rate, window, first in ((1, 5, 2, 19.2, 4), (2, 3, 1, 16.0, 3)):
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
                self.net.setInput(engine_blob(picture(h, 30, 0)), "input_image")
                scores, regs = self.net.forward(["conv5_1/Conv2D", "conv5_2/Conv2D"])
                self.assertEqual(scores.shape[1:], (8, -(-(h // 2) // 2) - 5, 3))
                self.assertEqual(regs.shape[1:], (16, -(-(h // 2) // 2) - 5, 3))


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
                n.setInput(engine_blob(face))  # unnamed, default output
                got = n.forward().ravel()
                small = cv2.resize(face.astype(np.float32), (64, 64), interpolation=cv2.INTER_LINEAR)
                small = mean2(small.astype(np.float64))
                want = trained(small[:, :, ::-1] / 255)
                np.testing.assert_allclose(got, want[::-1], atol=1e-3)  # live second


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
