/*
 * Builds small neural networks as protobuf bytes without a protobuf library. Everything rests on
 * one append-only buffer: a nested message is filled in its own writer and then copied into its
 * parent behind a length, so it must be complete before it is added. The graph's node methods
 * append to such a buffer and return a node name, which the caller passes on as the input of a
 * later node; nothing here checks that the name exists or is used only once. TestModelBlocks picks
 * the network builders by model name and returns their finished blocks.
 */
#include "netkit.h"

#include <cmath>
#include <cstring>
#include <random>

namespace netkit {

// ---- protobuf wire format ----

void ProtoWriter::RawVarint(uint64_t value) {
  // Seven bits go out per byte, lowest first, with the top bit set on all but the last: 300
  // becomes 0xAC 0x02. Values below 128 skip the loop, so zero still takes one byte, and a full
  // 64-bit value takes ten.
  while (value >= 0x80) {
    data_.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  data_.push_back(static_cast<char>(value));
}

// The field number sits above three bits of wire type, so field 1 with type 2 gives 0x0A. From
// field 16 on this takes more than one byte: field 100 with type 2 is 802, written as 0xA2 0x06.
void ProtoWriter::Tag(int field, int wireType) { RawVarint(uint64_t(field) << 3 | uint64_t(wireType)); }

void ProtoWriter::Varint(int field, uint64_t value) {
  Tag(field, 0);
  RawVarint(value);
}

void ProtoWriter::Bytes(int field, const std::string& value) {
  Tag(field, 2);
  RawVarint(value.size());
  data_ += value;
}

void ProtoWriter::Float(int field, float value) {
  Tag(field, 5);
  char b[4];
  // The bytes are copied in host order, which is the order the format wants on a little-endian
  // machine. PackedFloats and Tensor rely on the same match.
  std::memcpy(b, &value, 4);
  data_.append(b, 4);
}

void ProtoWriter::PackedFloats(int field, const std::vector<float>& values) {
  std::string raw(values.size() * 4, '\0');
  // An empty vector's data() may be null, which memcpy must not be given even for zero bytes. The
  // field is still written, with length 0.
  if (!values.empty()) std::memcpy(raw.data(), values.data(), raw.size());
  Bytes(field, raw);
}

void ProtoWriter::PackedVarints(int field, const std::vector<int64_t>& values) {
  ProtoWriter inner;
  // Negative values keep their 64-bit two's complement form, with no zigzag step, so -1 takes ten
  // bytes. The inner writer is needed because the total length must precede the values.
  for (int64_t v : values) inner.RawVarint(static_cast<uint64_t>(v));
  Bytes(field, inner.data_);
}

// ---- TensorFlow GraphDef ----
// GraphDef.node = 1; NodeDef: name 1, op 2, input 3, attr 5 (map: key 1,
// value 2); AttrValue: list 1 (ListValue: i 3), s 2, b 5, type 6, shape 7,
// tensor 8; TensorProto: dtype 1, tensor_shape 2, tensor_content 4;
// TensorShapeProto.dim 2 (size 1).

namespace {

constexpr int kFloat = 1;  // DT_FLOAT
constexpr int kInt32 = 3;  // DT_INT32

// Collects one NodeDef. Setters return the node for chaining and append at once, so Input calls
// must follow the operator's input order.
class Node {
 public:
  Node(const std::string& name, const std::string& op) {
    node_.Bytes(1, name);
    node_.Bytes(2, op);
  }
  Node& Input(const std::string& input) {
    node_.Bytes(3, input);
    return *this;
  }
  Node& Attr(const std::string& key, const ProtoWriter& value) {
    ProtoWriter entry;
    entry.Bytes(1, key);
    entry.Message(2, value);
    node_.Message(5, entry);
    return *this;
  }
  Node& Type(const std::string& key, int type) {
    ProtoWriter v;
    v.Varint(6, static_cast<uint64_t>(type));
    return Attr(key, v);
  }
  Node& Text(const std::string& key, const std::string& text) {
    ProtoWriter v;
    v.Bytes(2, text);
    return Attr(key, v);
  }
  Node& Bool(const std::string& key, bool b) {
    ProtoWriter v;
    // false is written out as 0: the field is one of several alternatives in AttrValue, and
    // leaving it out would mean that no value was set.
    v.Varint(5, b ? 1 : 0);
    return Attr(key, v);
  }
  Node& Ints(const std::string& key, const std::vector<int64_t>& ints) {
    ProtoWriter list, v;
    list.PackedVarints(3, ints);
    v.Message(1, list);
    return Attr(key, v);
  }
  const ProtoWriter& proto() const { return node_; }

 private:
  ProtoWriter node_;
};

ProtoWriter Shape(const std::vector<int64_t>& dims) {
  ProtoWriter shape;
  // An unknown size of -1 passes through the cast unchanged in its bits, and an empty list gives
  // an empty message, the shape of a scalar.
  for (int64_t d : dims) {
    ProtoWriter dim;
    dim.Varint(1, static_cast<uint64_t>(d));
    shape.Message(2, dim);
  }
  return shape;
}

// The bytes must match the product of dims times the element size, which is not compared here:
// floats of shape {24, 24, 3, 8} need 13824 * 4 = 55296 bytes.
ProtoWriter Tensor(int dtype, const std::vector<int64_t>& dims, const void* data, size_t bytes) {
  ProtoWriter t;
  t.Varint(1, static_cast<uint64_t>(dtype));
  t.Message(2, Shape(dims));
  t.Bytes(4, std::string(static_cast<const char*>(data), bytes));
  return t;
}

}  // namespace

// Copies the node's bytes into the graph, so it has to come after the last setter; later changes
// to the node would not reach the graph.
#define ADD(node) graph_.Message(1, (node).proto())

std::string TfGraph::Placeholder(const std::string& name, const std::vector<int64_t>& shape) {
  Node n(name, "Placeholder");
  n.Type("dtype", kFloat);
  ProtoWriter v;
  v.Message(7, Shape(shape));
  n.Attr("shape", v);
  ADD(n);
  return name;
}

std::string TfGraph::ConstFloat(const std::string& name, const std::vector<int64_t>& shape,
                                const std::vector<float>& values) {
  Node n(name, "Const");
  n.Type("dtype", kFloat);
  ProtoWriter v;
  v.Message(8, Tensor(kFloat, shape, values.data(), values.size() * sizeof(float)));
  n.Attr("value", v);
  ADD(n);
  return name;
}

std::string TfGraph::ConstInt32(const std::string& name, const std::vector<int64_t>& shape,
                                const std::vector<int32_t>& values) {
  Node n(name, "Const");
  n.Type("dtype", kInt32);
  ProtoWriter v;
  v.Message(8, Tensor(kInt32, shape, values.data(), values.size() * sizeof(int32_t)));
  n.Attr("value", v);
  ADD(n);
  return name;
}

std::string TfGraph::Conv2D(const std::string& name, const std::string& input, const std::string& kernel, int stride) {
  Node n(name, "Conv2D");
  // Strides follow the NHWC order, so batch and channels keep 1. Without padding, a side of n
  // pixels gives (n - kernel) / stride + 1 cells, rounded down: 48 pixels with a 24-pixel kernel
  // and stride 4 give 7.
  n.Input(input).Input(kernel).Type("T", kFloat).Ints("strides", {1, stride, stride, 1});
  n.Text("padding", "VALID").Text("data_format", "NHWC");
  ADD(n);
  return name;
}

std::string TfGraph::BiasAdd(const std::string& name, const std::string& input, const std::string& bias) {
  Node n(name, "BiasAdd");
  n.Input(input).Input(bias).Type("T", kFloat).Text("data_format", "NHWC");
  ADD(n);
  return name;
}

std::string TfGraph::AvgPool(const std::string& name, const std::string& input, int size) {
  Node n(name, "AvgPool");
  // The stride equals the window, so windows never overlap, and with VALID padding a remainder at
  // the right or bottom edge is dropped.
  n.Input(input).Type("T", kFloat).Ints("ksize", {1, size, size, 1}).Ints("strides", {1, size, size, 1});
  n.Text("padding", "VALID").Text("data_format", "NHWC");
  ADD(n);
  return name;
}

std::string TfGraph::Reshape(const std::string& name, const std::string& input, const std::string& shape) {
  Node n(name, "Reshape");
  n.Input(input).Input(shape).Type("T", kFloat).Type("Tshape", kInt32);
  ADD(n);
  return name;
}

std::string TfGraph::MatMul(const std::string& name, const std::string& a, const std::string& b) {
  Node n(name, "MatMul");
  n.Input(a).Input(b).Type("T", kFloat).Bool("transpose_a", false).Bool("transpose_b", false);
  ADD(n);
  return name;
}

std::string TfGraph::Softmax(const std::string& name, const std::string& input) {
  Node n(name, "Softmax");
  n.Input(input).Type("T", kFloat);
  ADD(n);
  return name;
}

#undef ADD

std::string TfGraph::PoolFlat(const std::string& scope, const std::string& input, int pool, int channels) {
  std::string pooled = AvgPool(scope + "/pool", input, pool);
  // The -1 lets the runtime work out the row count. There is one row per image only if `pool`
  // covers the whole image; a 96-pixel side pooled by 48 would give four rows for each.
  std::string shape = ConstInt32(scope + "/shape", {2}, {-1, channels});
  return Reshape(scope + "/flat", pooled, shape);
}

std::string TfGraph::Dense(const std::string& scope, const std::string& input, int in, int out,
                           const std::vector<float>& weights, const std::vector<float>& bias) {
  // The weight from input i to output o sits at i * out + o, so `weights` needs in * out values
  // and `bias` needs `out`.
  std::string w = ConstFloat(scope + "/weights", {in, out}, weights);
  std::string b = ConstFloat(scope + "/bias", {out}, bias);
  std::string mm = MatMul(scope + "/MatMul", input, w);
  BiasAdd(scope + "/BiasAdd", mm, b);
  return mm;
}

std::string TfGraph::Serialize() const { return graph_.data(); }

// ---- Caffe NetParameter ----
// NetParameter: name 1, layer 100; LayerParameter: name 1, type 2, blobs 7;
// BlobProto: data 5 (packed), shape 7; BlobShape.dim 1 (packed).

std::string CaffeWeights(const std::string& netName, const std::vector<CaffeLayer>& layers) {
  ProtoWriter net;
  net.Bytes(1, netName);
  for (const CaffeLayer& l : layers) {
    ProtoWriter layer;
    layer.Bytes(1, l.name);
    layer.Bytes(2, l.type);
    // Blob order is kept because Caffe takes blobs by position; an InnerProduct layer expects its
    // weights first, then its bias.
    for (const CaffeBlob& b : l.blobs) {
      ProtoWriter blob, shape;
      shape.PackedVarints(1, b.shape);
      blob.PackedFloats(5, b.values);
      blob.Message(7, shape);
      layer.Message(7, blob);
    }
    net.Message(100, layer);
  }
  return net.data();
}

std::vector<float> SeededValues(size_t count, uint32_t seed, float scale) {
  // The standard fixes the generator's sequence but not how the distribution maps it to floats, so
  // values repeat with the same standard library and may differ with another. The range includes
  // -scale and excludes scale.
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-scale, scale);
  std::vector<float> v(count);
  for (float& x : v) x = dist(gen);
  return v;
}

// ---- test networks of the seven model files ----

namespace {

// Logits of a two-way softmax whose second value is p.
std::vector<float> TwoWay(float p) { return {0.0f, std::log(p / (1.0f - p))}; }

std::vector<float> Zeros(size_t n) { return std::vector<float>(n, 0.0f); }

// Cascade stage 1: fully convolutional, one 24 x 24 window every 4 pixels.
// Anchor 0's face logit is 8 x the mean of the window's centre 2 x 2 pixels
// (blob values) - 4: a face (p >= 0.6) where those pixels average 198 or
// more, none on black. The other anchors never fire. The regression is
// fixed by the biases: kStage1Regression for every cell.
std::string Stage1() {
  TfGraph g;
  std::string in = g.Placeholder("input_image", {-1, -1, -1, 3});
  std::vector<float> kernel(24 * 24 * 3 * 8, 0.0f);
  // The kernel is laid out as height, width, input channel, output channel, and the + 1 selects
  // output 1, anchor 0's face logit. The first weight set is at ((11 * 24 + 11) * 3 + 0) * 8 + 1 =
  // 6601. Four pixels times three channels make 12 weights, which sum to 8.
  for (int y : {11, 12})
    for (int x : {11, 12})
      for (int ch = 0; ch < 3; ++ch) kernel[size_t(((y * 24 + x) * 3 + ch) * 8 + 1)] = 8.0f / 12.0f;
  // Each anchor has a pair of logits, the face logit second. A p of 0.6 needs a logit of ln 1.5,
  // about 0.405, hence a mean of about 0.551 in blob values. A logit of -20 leaves p near 2e-9.
  std::vector<float> scores = {0.0f, -4.0f, 0.0f, -20.0f, 0.0f, -20.0f, 0.0f, -20.0f};
  std::string k1 = g.ConstFloat("conv5_1/weights", {24, 24, 3, 8}, kernel);
  std::string b1 = g.ConstFloat("conv5_1/biases", {8}, scores);
  g.BiasAdd("conv5_1/BiasAdd", g.Conv2D("conv5_1/Conv2D", in, k1, 4), b1);
  std::vector<float> regression(16, 0.0f);
  for (int a = 0; a < 4; ++a)
    for (int i = 0; i < 4; ++i) regression[size_t(4 * a + i)] = kStage1Regression[i];
  // A zero kernel with the same size and stride as the first keeps both output grids aligned cell
  // by cell, while the image adds nothing to the regression.
  std::string k2 = g.ConstFloat("conv5_2/weights", {24, 24, 3, 16}, Zeros(24 * 24 * 3 * 16));
  std::string b2 = g.ConstFloat("conv5_2/biases", {16}, regression);
  g.BiasAdd("conv5_2/BiasAdd", g.Conv2D("conv5_2/Conv2D", in, k2, 4), b2);
  return g.Serialize();
}

// Cascade stages 2 and 3: whatever the crop, face score kStageScore and the
// stage's regression; stage 3 also the key points kStage3Points.
std::string Stage(int side, bool landmarks) {
  TfGraph g;
  std::string in = g.Placeholder("input_image", {-1, side, side, 3});
  // Pooling over the full side leaves one row of three channel means per crop, so the dense layers
  // below have 3 inputs whatever the side.
  std::string flat = g.PoolFlat("features", in, side, 3);
  const float* reg = landmarks ? kStage3Regression : kStage2Regression;
  g.Softmax("cls_fc/Softmax", g.Dense("cls_fc", flat, 3, 2, Zeros(6), TwoWay(kStageScore)));
  // The zero weights cancel the input, so the node bbox_fc/BiasAdd yields exactly the four values
  // of `reg`.
  g.Dense("bbox_fc", flat, 3, 4, Zeros(12), std::vector<float>(reg, reg + 4));
  if (landmarks)
    g.Dense("landmark_fc", flat, 3, 10, Zeros(30), std::vector<float>(kStage3Points, kStage3Points + 10));
  return g.Serialize();
}

// `softmax` is the output node's full name and is not put under `scope`, so it must differ from
// the names Dense creates there.
std::string Classifier(int side, const std::string& scope, const std::string& softmax, float p) {
  TfGraph g;
  std::string in = g.Placeholder("input_image", {-1, side, side, 3});
  std::string flat = g.PoolFlat("features", in, side, 3);
  g.Softmax(softmax, g.Dense(scope, flat, 3, 2, Zeros(6), TwoWay(p)));
  return g.Serialize();
}

std::string TwoPointLandmarks() {
  TfGraph g;
  std::string in = g.Placeholder("input_image", {-1, 48, 48, 3});
  std::string flat = g.PoolFlat("features", in, 48, 3);
  // Twelve weights are 3 channel means times 4 outputs; being zero, they leave landmark_fc/BiasAdd
  // equal to kTwoPoints.
  g.Dense("landmark_fc", flat, 3, 4, Zeros(12), std::vector<float>(kTwoPoints, kTwoPoints + 4));
  return g.Serialize();
}

// Liveness: unnamed input, one output tail.
std::string Liveness(int channels, float p) {
  TfGraph g;
  std::string in = g.Placeholder("input", {-1, 112, 112, channels});
  std::string flat = g.PoolFlat("features", in, 112, channels);
  // The weight count follows the channels: 6 for a colour input, 2 for a single channel.
  g.Softmax("prob", g.Dense("live_fc", flat, channels, 2, Zeros(size_t(channels) * 2), TwoWay(p)));
  return g.Serialize();
}

// Recogniser: 112 x 112 RGB face, 14 x 14 average pools (3 x 8 x 8 values),
// then a seeded dense layer of 128 values named `output`.
std::vector<std::string> Recogniser(const std::string& output, uint32_t seed) {
  std::string description =
      "name: \"recognition\"\n"
      "layer { name: \"data\" type: \"Input\" top: \"data\"\n"
      "  input_param { shape { dim: 1 dim: 3 dim: 112 dim: 112 } } }\n"
      "layer { name: \"pool\" type: \"Pooling\" bottom: \"data\" top: \"pool\"\n"
      "  pooling_param { pool: AVE kernel_size: 14 stride: 14 } }\n"
      "layer { name: \"" + output + "\" type: \"InnerProduct\" bottom: \"pool\" top: \"" + output + "\"\n"
      "  inner_product_param { num_output: 128 } }\n";
  // Caffe matches weights to the description by layer name, so both use `output`. The weight shape
  // is outputs by inputs, where 192 is 3 * 8 * 8. The bias takes seed + 1 so that it does not
  // repeat the start of the weights' sequence.
  CaffeLayer fc{output, "InnerProduct",
                {{{128, 192}, SeededValues(128 * 192, seed, 0.1f)}, {{128}, SeededValues(128, seed + 1, 0.01f)}}};
  return {description, CaffeWeights("recognition", {fc})};
}

}  // namespace

// Names are compared exactly, case included. Callers rely on the block order: the three detector
// stages in turn, colour before single-channel liveness, and description before weights for the
// recognisers.
std::vector<std::string> TestModelBlocks(const std::string& modelName) {
  if (modelName == "FaceDetect") return {Stage1(), Stage(24, false), Stage(48, true)};
  if (modelName == "FaceQuality") return {Classifier(24, "softmax", "softmax/Softmax", kQualityProbability)};
  if (modelName == "FaceRecog") return Recogniser("fc1_scale", 7);
  if (modelName == "LivenessDetect")
    return {Liveness(3, kVisibleLiveProbability), Liveness(1, kNearInfraredLiveProbability)};
  if (modelName == "FaceMaskDetect") return {Classifier(48, "mask_fc", "Softmax", kMaskProbability)};
  if (modelName == "FaceMaskAlign") return {TwoPointLandmarks()};
  if (modelName == "FaceMaskRecog") return Recogniser("pre_fc1", 11);
  return {};
}

}  // namespace netkit
