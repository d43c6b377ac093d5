#pragma once
// Writes tiny networks in the two formats the face engine reads from its
// model files: TensorFlow GraphDef (binary) and Caffe (text description plus
// binary NetParameter weights). Only the protobuf wire format is needed, so
// the encoder is written out here; field numbers are those of the public
// schemas.
#include <cstdint>
#include <string>
#include <vector>

namespace netkit {

// Protobuf wire format.
class ProtoWriter {
 public:
  void Varint(int field, uint64_t value);
  void Bytes(int field, const std::string& value);
  void Message(int field, const ProtoWriter& message) { Bytes(field, message.data_); }
  void Float(int field, float value);
  void PackedFloats(int field, const std::vector<float>& values);
  void PackedVarints(int field, const std::vector<int64_t>& values);
  const std::string& data() const { return data_; }

 private:
  void Tag(int field, int wireType);
  void RawVarint(uint64_t value);
  std::string data_;
};

// A TensorFlow graph of float tensors in NHWC order.
class TfGraph {
 public:
  // Input of shape {batch, height, width, channels}; -1 for "any".
  std::string Placeholder(const std::string& name, const std::vector<int64_t>& shape);
  std::string ConstFloat(const std::string& name, const std::vector<int64_t>& shape, const std::vector<float>& values);
  std::string ConstInt32(const std::string& name, const std::vector<int64_t>& shape,
                         const std::vector<int32_t>& values);
  // Kernel given as {height, width, in, out}.
  std::string Conv2D(const std::string& name, const std::string& input, const std::string& kernel, int stride);
  std::string BiasAdd(const std::string& name, const std::string& input, const std::string& bias);
  std::string AvgPool(const std::string& name, const std::string& input, int size);
  std::string Reshape(const std::string& name, const std::string& input, const std::string& shape);
  std::string MatMul(const std::string& name, const std::string& a, const std::string& b);
  std::string Softmax(const std::string& name, const std::string& input);
  std::string Serialize() const;

  // input -> average pool over `pool` x `pool` pixels -> {batch, channels}.
  std::string PoolFlat(const std::string& scope, const std::string& input, int pool, int channels);
  // Dense layer "<scope>/MatMul" with its bias (weights {in, out}, row-major).
  std::string Dense(const std::string& scope, const std::string& input, int in, int out,
                    const std::vector<float>& weights, const std::vector<float>& bias);

 private:
  ProtoWriter graph_;
};

// Caffe weights: per layer, its blobs (shape and values).
struct CaffeBlob {
  std::vector<int64_t> shape;
  std::vector<float> values;
};
struct CaffeLayer {
  std::string name;
  std::string type;
  std::vector<CaffeBlob> blobs;
};
std::string CaffeWeights(const std::string& netName, const std::vector<CaffeLayer>& layers);

// Values from a fixed seed, for weights that must differ but repeat.
std::vector<float> SeededValues(size_t count, uint32_t seed, float scale);

// The fixed outputs of the test networks (see TestModelBlocks).
inline constexpr float kStage1Regression[4] = {0.5f, -0.5f, 0.25f, 0.25f};
inline constexpr float kStageScore = 0.905f;
inline constexpr float kStage2Regression[4] = {0.05f, 0.0f, 0.05f, 0.0f};
inline constexpr float kStage3Regression[4] = {-0.02f, 0.02f, 0.0f, 0.0f};
inline constexpr float kStage3Points[10] = {0.3f, 0.35f, 0.7f, 0.35f, 0.5f, 0.55f, 0.35f, 0.75f, 0.65f, 0.75f};
inline constexpr float kTwoPoints[4] = {0.1f, 0.2f, 0.9f, 0.8f};
inline constexpr float kQualityProbability = 0.9005f;
inline constexpr float kMaskProbability = 0.125f;
inline constexpr float kVisibleLiveProbability = 0.935f;
inline constexpr float kNearInfraredLiveProbability = 0.915f;

// Test networks with the names, inputs and outputs that each model file's
// blocks must have, in the file's block order. The classifiers put out fixed
// probabilities whatever the image; the detector's stage 1 finds a face
// where the centre of its 24 x 24 window is bright (a white spot on black);
// the recognisers a seeded linear map of the pooled face. Empty for an unknown model name.
std::vector<std::string> TestModelBlocks(const std::string& modelName);

}  // namespace netkit
