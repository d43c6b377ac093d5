#pragma once
// The networks of the face engine and their loaders: each loader reads its
// model file and answers 0 or the model's failure code.
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include <initializer_list>
#include <utility>
#include <vector>

#include "model_file.h"

namespace oculen {

// Output names that the engine's steps run forward to.
inline constexpr char kStage1Scores[] = "conv5_1/Conv2D";
inline constexpr char kStage1Boxes[] = "conv5_2/Conv2D";
inline constexpr char kStageScores[] = "cls_fc/Softmax";
inline constexpr char kStageBoxes[] = "bbox_fc/MatMul";
inline constexpr char kLandmarks[] = "landmark_fc/MatMul";
inline constexpr char kQualityOutput[] = "softmax/Softmax";
inline constexpr char kMaskOutput[] = "Softmax";
inline constexpr char kRecognitionOutput[] = "fc1_scale";
inline constexpr char kMaskRecognitionOutput[] = "pre_fc1";

struct Network {
  cv::dnn::Net net;
  // Kept for a network that runs on inputs of changing size (stage 1 on the
  // pyramid's levels): the library sets a network up anew whenever its input
  // shape changes, which for stage 1 costs as much as the passes of its
  // smaller levels, so each size gets a copy of its own, read from the graph.
  std::vector<uint8_t> graph;
  std::vector<std::pair<cv::Size, cv::dnn::Net>> bySize;
};

// The net to run `network` on an input of `size`: its copy for that size when
// it keeps its graph, else its one net.
cv::dnn::Net& NetForSize(Network& network, cv::Size size);

// The three stages of the detection cascade.
struct FaceDetector {
  Network stages[3];
};

struct LivenessNets {
  Network visible;
  Network nearInfrared;
  cv::Mat work;  // receives each forward pass's output
};

// A network read from memory, or false when the library rejects the bytes,
// yields an empty network, or the network lacks one of `outputs`.
bool ReadTfNetwork(const std::vector<uint8_t>& graph, std::initializer_list<const char*> outputs, Network& out);
bool ReadCaffeNetwork(const std::vector<uint8_t>& description, const std::vector<uint8_t>& weights,
                      std::initializer_list<const char*> outputs, Network& out);

int LoadFaceDetector(const char* folder, const ModelKey& key, FaceDetector& detector);
int LoadLivenessNets(const char* folder, const ModelKey& key, LivenessNets& nets);
// FaceQuality, FaceRecog, FaceMaskDetect, FaceMaskAlign and FaceMaskRecog.
int LoadNetwork(ModelId id, const char* folder, const ModelKey& key, Network& network);

}  // namespace oculen
