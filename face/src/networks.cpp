#include "networks.h"

#include <exception>

namespace oculen {
namespace {

bool HasOutputs(const cv::dnn::Net& net, std::initializer_list<const char*> outputs) {
  if (net.empty()) return false;
  for (const char* name : outputs)
    if (net.getLayerId(name) < 0) return false;
  return true;
}

// One pass on a blank square image through the default input and output, so
// the first detection does not pay for the network's set-up.
bool Prime(cv::dnn::Net& net, int side) {
  try {
    cv::Mat image(side, side, CV_8UC3, cv::Scalar::all(0));
    cv::Mat blob = cv::dnn::blobFromImage(image, 1.0, cv::Size(), cv::Scalar(), false, false, CV_32F);
    net.setInput(blob, "", 1.0, cv::Scalar());
    net.forward();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

bool ReadTfNetwork(const std::vector<uint8_t>& graph, std::initializer_list<const char*> outputs, Network& out) {
  out.net = cv::dnn::Net();
  if (graph.empty()) return false;
  try {
    cv::dnn::Net net =
        cv::dnn::readNetFromTensorflow(reinterpret_cast<const char*>(graph.data()), graph.size(), nullptr, 0);
    if (!HasOutputs(net, outputs)) return false;
    out.net = net;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool ReadCaffeNetwork(const std::vector<uint8_t>& description, const std::vector<uint8_t>& weights,
                      std::initializer_list<const char*> outputs, Network& out) {
  out.net = cv::dnn::Net();
  if (description.empty() || weights.empty()) return false;
  try {
    cv::dnn::Net net = cv::dnn::readNetFromCaffe(reinterpret_cast<const char*>(description.data()),
                                                 description.size(), reinterpret_cast<const char*>(weights.data()),
                                                 weights.size());
    if (!HasOutputs(net, outputs)) return false;
    out.net = net;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

int LoadFaceDetector(const char* folder, const ModelKey& key, FaceDetector& detector) {
  const ModelSpec& spec = Model(ModelId::FaceDetect);
  Blocks blocks;
  int r = ReadModelBlocks(folder, spec, key, blocks);
  if (r != 0) return r;
  FaceDetector loaded;
  if (!ReadTfNetwork(blocks[0], {kStage1Scores, kStage1Boxes}, loaded.stages[0]) ||
      !ReadTfNetwork(blocks[1], {kStageScores, kStageBoxes}, loaded.stages[1]) ||
      !ReadTfNetwork(blocks[2], {kStageScores, kStageBoxes, kLandmarks}, loaded.stages[2]) ||
      !Prime(loaded.stages[1].net, 24) || !Prime(loaded.stages[2].net, 48))
    return spec.failureCode;
  detector = loaded;
  return 0;
}

int LoadLivenessNets(const char* folder, const ModelKey& key, LivenessNets& nets) {
  const ModelSpec& spec = Model(ModelId::LivenessDetect);
  Blocks blocks;
  int r = ReadModelBlocks(folder, spec, key, blocks);
  if (r != 0) return r;
  LivenessNets loaded;
  // Both are read through their default output.
  if (!ReadTfNetwork(blocks[0], {}, loaded.visible) || !ReadTfNetwork(blocks[1], {}, loaded.nearInfrared))
    return spec.failureCode;
  nets = loaded;
  return 0;
}

int LoadNetwork(ModelId id, const char* folder, const ModelKey& key, Network& network) {
  const ModelSpec& spec = Model(id);
  Blocks blocks;
  int r = ReadModelBlocks(folder, spec, key, blocks);
  if (r != 0) return r;
  Network loaded;
  bool ok = false;
  switch (id) {
    case ModelId::FaceQuality: ok = ReadTfNetwork(blocks[0], {kQualityOutput}, loaded); break;
    case ModelId::FaceMaskDetect: ok = ReadTfNetwork(blocks[0], {kMaskOutput}, loaded); break;
    case ModelId::FaceMaskAlign: ok = ReadTfNetwork(blocks[0], {kLandmarks}, loaded); break;
    case ModelId::FaceRecog: ok = ReadCaffeNetwork(blocks[0], blocks[1], {kRecognitionOutput}, loaded); break;
    case ModelId::FaceMaskRecog:
      ok = ReadCaffeNetwork(blocks[0], blocks[1], {kMaskRecognitionOutput}, loaded);
      break;
    default: break;
  }
  if (!ok) return spec.failureCode;
  network = loaded;
  return 0;
}

}  // namespace oculen
