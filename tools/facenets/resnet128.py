"""A 128-value face descriptor network in the engine's Caffe form (not the one shipped).

Source: the 128-value face descriptor network of the face-api npm package
(MIT licence), a TF.js weight manifest. That network takes a 150 x 150 RGB
face chip, subtracts a mean colour and divides by 255; the engine feeds a
five-point aligned 112 x 112 face in RGB as (pixel - 127.5) / 128. The
Caffe network built here bridges the two:

- resample: the chip is cut from the aligned face and scaled to 150 x 150
  by two fixed linear maps (one per axis, bilinear, edges repeated), run as
  InnerProduct layers along the last axis with a Permute between them;
- normalise: (pixel - mean) / 255 from the engine's (pixel - 127.5) / 128
  is a per-channel affine map, folded into the first convolution (exact: it
  pads nothing, and the resampling keeps constants);
- convolution bias and the following per-channel scale layer fold into one
  convolution; a down-sampling block's shortcut (2 x 2 average pool, then
  zero channels) is one 2 x 2 convolution; where the source pads a block's
  output with a zero row and column to meet its shortcut, the block's last
  convolution pads by two, a Slice drops the leading row and column and a
  fixed mask zeroes the trailing ones;
- output: the 128 values as layer `fc1_scale`, less a given centre.

The conversion is exact, but this network was trained for Euclidean
distances: its descriptors of all faces lie in a narrow cone, so the
engine's cosine scores any two faces alike unless a centre taken from a
population of faces is subtracted, and no such population comes with the
packages. recognition.py builds FaceRecog from another network.
"""
import pathlib

import numpy as np

import caffenet
import tfjs
from caffenet import Enum

PACKAGE = "vladmandic-face-api-1.7.15"
MANIFEST = "model/face_recognition_model-weights_manifest.json"

ALIGNED = 112  # the engine's aligned face
CHIP = 150  # the source network's input
MEAN_RGB = (122.782, 117.001, 104.298)
PIXEL_DIVISOR = 255.0
ENGINE_MEAN, ENGINE_SCALE = 127.5, 1.0 / 128.0

# The engine's alignment template (left eye, right eye, nose, mouth left, mouth right).
TEMPLATE = np.array([(38.2946, 51.6953), (73.5318, 51.5014), (56.0252, 71.7366),
                     (41.5493, 92.3655), (70.7299, 92.2041)])
# The source package's chip around eye and mouth centres: side = eye-to-mouth
# distance / 0.45, the centroid of the three centres at (0.5, 0.43) of the side.
CHIP_REL_X, CHIP_REL_Y, CHIP_REL_SCALE = 0.5, 0.43, 0.45

BLOCKS = [("conv32_1", False), ("conv32_2", False), ("conv32_3", False),
          ("conv64_down", True), ("conv64_1", False), ("conv64_2", False), ("conv64_3", False),
          ("conv128_down", True), ("conv128_1", False), ("conv128_2", False),
          ("conv256_down", True), ("conv256_1", False), ("conv256_2", False),
          ("conv256_down_out", True)]


def chip_box():
    """(left, top, side) of the source network's chip in the aligned face's pixels."""
    eyes = TEMPLATE[0:2]
    mouth = TEMPLATE[3:5].mean(axis=0)
    side = np.mean([np.linalg.norm(mouth - e) for e in eyes]) / CHIP_REL_SCALE
    centre = np.vstack([eyes, mouth]).mean(axis=0)
    return centre[0] - CHIP_REL_X * side, centre[1] - CHIP_REL_Y * side, side


def resample_matrix(start, side, n_in=ALIGNED, n_out=CHIP):
    """Bilinear map (n_out x n_in) from pixels [start, start + side) of an axis to n_out pixels."""
    m = np.zeros((n_out, n_in))
    for o in range(n_out):
        src = start + (o + 0.5) * side / n_out - 0.5
        i0 = int(np.floor(src))
        f = src - i0
        for i, w in ((i0, 1.0 - f), (i0 + 1, f)):
            m[o, min(max(i, 0), n_in - 1)] += w
    return m


def load_weights(npm_dir):
    npm_dir = pathlib.Path(npm_dir)
    folder = npm_dir / PACKAGE
    if not folder.is_dir():
        found = sorted(npm_dir.glob("vladmandic-face-api-*"))
        if not found:
            raise FileNotFoundError(f"no {PACKAGE} under {npm_dir}")
        folder = found[-1]
    root = folder / "package" if (folder / "package").is_dir() else folder
    return tfjs.read_manifest(root / MANIFEST)


def folded_conv(w, prefix):
    """Caffe kernel (out, in, kh, kw) and bias of a source conv + bias + per-channel scale."""
    k = w[prefix + "/conv/filters"].astype(np.float64)
    s = w[prefix + "/scale/weights"].astype(np.float64)
    kernel = k.transpose(3, 2, 0, 1) * s[:, None, None, None]
    bias = w[prefix + "/conv/bias"] * s + w[prefix + "/scale/biases"]
    return kernel, bias


def fold_input_normalisation(kernel, bias):
    """Folds (pixel - mean) / 255 of pixels given as (pixel - 127.5) / 128 into the first kernel."""
    gain = 1.0 / (ENGINE_SCALE * PIXEL_DIVISOR)
    shift = (ENGINE_MEAN - np.asarray(MEAN_RGB)) / PIXEL_DIVISOR
    return kernel * gain, bias + np.einsum("oikl,i->o", kernel, shift)


def _conv_params(out, kernel, stride, pad):
    return {"convolution_param": {"num_output": out, "kernel_size": kernel, "stride": stride, "pad": pad}}


def _shapes():
    """Side of the feature map entering each block, for the chip size."""
    side = (CHIP - 7) // 2 + 1
    side = (side - 3) // 2 + 1
    sides = []
    for _, down in BLOCKS:
        sides.append(side)
        if down:
            side = side // 2
    return sides, side


def caffe_net(w, centre):
    net = caffenet.Net("recognition")
    top = net.add("data", "Input", [], ["data"],
                  {"input_param": {"shape": {"dim": [1, 3, ALIGNED, ALIGNED]}}})

    left, top_y, side = chip_box()
    along_x = resample_matrix(left, side)
    along_y = resample_matrix(top_y, side)
    swap = {"permute_param": {"order": [0, 1, 3, 2]}}
    top = net.add("chip_x", "InnerProduct", [top], ["chip_x"],
                  {"inner_product_param": {"num_output": CHIP, "bias_term": False, "axis": 3}}, [along_x])
    top = net.add("chip_t", "Permute", [top], ["chip_t"], swap)
    top = net.add("chip_y", "InnerProduct", [top], ["chip_y"],
                  {"inner_product_param": {"num_output": CHIP, "bias_term": False, "axis": 3}}, [along_y])
    top = net.add("chip", "Permute", [top], ["chip"], swap)

    kernel, bias = fold_input_normalisation(*folded_conv(w, "conv32_down"))
    top = net.add("conv32_down", "Convolution", [top], ["conv32_down"],
                  _conv_params(32, 7, 2, 0), [kernel, bias])
    top = net.add("conv32_down_relu", "ReLU", [top], [top])
    top = net.add("pool", "Pooling", [top], ["pool"],
                  {"pooling_param": {"pool": Enum("MAX"), "kernel_size": 3, "stride": 2, "ceil_mode": False}})

    sides, _ = _shapes()
    channels = 32
    for (name, down), side in zip(BLOCKS, sides):
        k1, b1 = folded_conv(w, name + "/conv1")
        k2, b2 = folded_conv(w, name + "/conv2")
        out = k1.shape[0]
        x = top
        h = net.add(name + "/conv1", "Convolution", [x], [name + "/conv1"],
                    _conv_params(out, 3, 2 if down else 1, 0 if down else 1), [k1, b1])
        h = net.add(name + "/conv1_relu", "ReLU", [h], [h])
        # A down block on an even side gives one row and column fewer than its shortcut;
        # the source pads them with zeros after the block's last convolution.
        short = down and side % 2 == 0
        h = net.add(name + "/conv2", "Convolution", [h], [name + "/conv2"],
                    _conv_params(out, 3, 1, 2 if short else 1), [k2, b2])
        if short:
            n = side // 2
            for axis, tag in ((2, "y"), (3, "x")):
                net.add(f"{name}/crop_{tag}", "Slice", [h], [f"{name}/lead_{tag}", f"{name}/crop_{tag}"],
                        {"slice_param": {"axis": axis, "slice_point": 1}})
                h = f"{name}/crop_{tag}"
            mask = np.zeros((n, n))
            mask[:n - 1, :n - 1] = 1.0
            h = net.add(name + "/pad", "Scale", [h], [name + "/pad"],
                        {"scale_param": {"axis": 2, "num_axes": 2, "bias_term": False}}, [mask])
        if down:
            pool = np.zeros((out, channels, 2, 2))
            pool[np.arange(channels), np.arange(channels)] = 0.25
            x = net.add(name + "/shortcut", "Convolution", [x], [name + "/shortcut"],
                        {"convolution_param": {"num_output": out, "kernel_size": 2, "stride": 2,
                                               "bias_term": False}}, [pool])
        top = net.add(name + "/sum", "Eltwise", [h, x], [name + "/sum"],
                      {"eltwise_param": {"operation": Enum("SUM")}})
        top = net.add(name + "/relu", "ReLU", [top], [top])
        channels = out

    top = net.add("avg", "Pooling", [top], ["avg"], {"pooling_param": {"pool": Enum("AVE"), "global_pooling": True}})
    fc = w["fc"].astype(np.float64)
    net.add("fc1_scale", "InnerProduct", [top], ["fc1_scale"],
            {"inner_product_param": {"num_output": fc.shape[1]}}, [fc.T, -np.asarray(centre, dtype=np.float64)])
    return net


# ---- the source network as its package runs it (NHWC, for checking the conversion) ----

def _conv_nhwc(x, k, stride, same):
    kh = k.shape[0]
    if same:
        p = kh // 2
        x = np.pad(x, ((0, 0), (p, p), (p, p), (0, 0)))
    n, h, wd, c = x.shape
    oh, ow = (h - kh) // stride + 1, (wd - kh) // stride + 1
    out = np.zeros((n, oh, ow, k.shape[3]))
    for i in range(kh):
        for j in range(kh):
            patch = x[:, i:i + stride * (oh - 1) + 1:stride, j:j + stride * (ow - 1) + 1:stride, :]
            out += patch @ k[i, j]
    return out


def _layer(x, w, prefix, stride, relu, same):
    out = _conv_nhwc(x, w[prefix + "/conv/filters"].astype(np.float64), stride, same) + w[prefix + "/conv/bias"]
    out = out * w[prefix + "/scale/weights"] + w[prefix + "/scale/biases"]
    return np.maximum(out, 0) if relu else out


def _pool(x, size, stride, op):
    n, h, wd, c = x.shape
    oh, ow = (h - size) // stride + 1, (wd - size) // stride + 1
    parts = [x[:, i:i + stride * (oh - 1) + 1:stride, j:j + stride * (ow - 1) + 1:stride, :]
             for i in range(size) for j in range(size)]
    return np.max(parts, axis=0) if op == "max" else np.mean(parts, axis=0)


def reference_forward(w, chip_rgb):
    """Descriptor of 150 x 150 RGB chips (N, 150, 150, 3), pixel values 0..255, as the package computes it."""
    x = (np.asarray(chip_rgb, dtype=np.float64) - np.asarray(MEAN_RGB)) / PIXEL_DIVISOR
    x = _layer(x, w, "conv32_down", 2, True, False)
    x = _pool(x, 3, 2, "max")
    for name, down in BLOCKS:
        if not down:
            h = _layer(_layer(x, w, name + "/conv1", 1, True, True), w, name + "/conv2", 1, False, True)
            x = np.maximum(h + x, 0)
            continue
        h = _layer(_layer(x, w, name + "/conv1", 2, True, False), w, name + "/conv2", 1, False, True)
        pooled = _pool(x, 2, 2, "mean")
        if pooled.shape[1] != h.shape[1]:
            h = np.pad(h, ((0, 0), (0, 1), (0, 1), (0, 0)))
        pooled = np.pad(pooled, ((0, 0), (0, 0), (0, 0), (0, h.shape[3] - pooled.shape[3])))
        x = np.maximum(h + pooled, 0)
    return x.mean(axis=(1, 2)) @ w["fc"].astype(np.float64)


def chip_from_aligned(aligned_rgb):
    """The 150 x 150 chip the Caffe network cuts from aligned faces (N, 112, 112, 3)."""
    left, top, side = chip_box()
    mx, my = resample_matrix(left, side), resample_matrix(top, side)
    return np.einsum("yi,nijc,xj->nyxc", my, np.asarray(aligned_rgb, dtype=np.float64), mx)

