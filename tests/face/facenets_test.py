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

import recognition  # noqa: E402
import resnet128  # noqa: E402
import tfjs  # noqa: E402


def engine_blob(rgb):
    """The engine's recognition input: RGB, (pixel - 127.5) / 128, NCHW."""
    return cv2.dnn.blobFromImage(np.ascontiguousarray(rgb[:, :, ::-1]), 1 / 128, (112, 112),
                                 (127.5, 127.5, 127.5), True, False)


def run(net, blob, output):
    cv_net = cv2.dnn.readNetFromCaffe(net.description(), net.weights())
    cv_net.setInput(blob)
    return cv_net.forward(output)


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
            embedding = cv_net.forward(recognition.EMBEDDING).ravel()
            cv_net.setInput(blob)
            feature = cv_net.forward("fc1_scale").ravel()
            want = recognition.reference_forward(nodes, weights, blob.transpose(0, 2, 3, 1)).ravel()
            error = np.abs(embedding - want).max() / np.abs(want).max()
            print(f"recognition: largest difference {np.abs(embedding - want).max():.2e} ({error:.1e} of the largest value)")
            self.assertLess(error, 1e-5)
            p, _ = recognition.projection(nodes, weights)
            np.testing.assert_allclose(feature, p @ want, atol=1e-4 * np.abs(want).max())
            self.assertEqual(feature.size, 128)
            outputs.append(feature / np.linalg.norm(feature))
        # The trained network tells noise from a blank image (the source graph as
        # it is scores them alike).
        self.assertLess(float(outputs[0] @ outputs[1]), 0.95)

    def test_residual_descriptor_network(self):
        w = resnet128.load_weights(NPM)
        net = resnet128.caffe_net(w, np.zeros(128))
        rgb = np.random.default_rng(2).integers(0, 256, (1, 112, 112, 3))
        got = run(net, engine_blob(rgb[0].astype(np.uint8)), "fc1_scale").ravel()
        want = resnet128.reference_forward(w, resnet128.chip_from_aligned(rgb))[0]
        print(f"residual descriptor: largest difference {np.abs(got - want).max():.2e}")
        np.testing.assert_allclose(got, want, atol=1e-5)


if __name__ == "__main__":
    unittest.main(verbosity=2)
