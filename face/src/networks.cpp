/*
 * Turns deciphered model blocks into OpenCV networks and hands out the one to run. LoadModel is
 * the common path: it reads the blocks, lets a small builder parse them into a fresh object, and
 * replaces the caller's object only on success. Parsing errors that the library throws become
 * false in the readers, then the model's failure code in LoadModel. NetForSize serves the running
 * side, keeping one copy per input size for networks that hold on to their graph.
 */
#include "networks.h"

#include <exception>

namespace oculen {
namespace {

// An empty list asks only for a non-empty network, which is how the liveness networks are checked.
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
  // Emptied first, so a failed read does not leave an earlier network in place; graph and bySize
  // are not touched here.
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

cv::dnn::Net& NetForSize(Network& network, cv::Size size) {
  // Without a kept graph no copies can be made, so the one net serves each size and is set up
  // again when the shape changes.
  if (network.graph.empty()) return network.net;
  for (auto& [known, net] : network.bySize)
    if (known == size) return net;
  // Images of many sizes: the oldest copy goes (a copy holds a few MB of
  // work areas; a camera's frames need four).
  constexpr size_t kMaxSizes = 8;
  // Copies are appended, so the front is the one made first, even if it was used a moment ago.
  if (network.bySize.size() == kMaxSizes) network.bySize.erase(network.bySize.begin());
  cv::dnn::Net net = cv::dnn::readNetFromTensorflow(reinterpret_cast<const char*>(network.graph.data()),
                                                    network.graph.size(), nullptr, 0);
  // The reference points into the vector: use it before the next call, which may erase or move the
  // entries.
  return network.bySize.emplace_back(size, net).second;
}

namespace {

// Reads the model's blocks and builds its object from them; the object is
// replaced only when the whole model is usable.
template <typename T, typename Build>
int LoadModel(ModelId id, const char* folder, const ModelKey& key, T& out, Build build) {
  const ModelSpec& spec = Model(id);
  Blocks blocks;
  int r = ReadModelBlocks(folder, spec, key, blocks);
  if (r != 0) return r;
  T loaded;
  // After a 0 from ReadModelBlocks there are exactly blockCount blocks, so the builders index them
  // without a check. A builder that needs one more block needs a higher count in kModels.
  if (!build(blocks, loaded)) return spec.failureCode;
  // Assigning the whole object also drops per-size copies that were read from an earlier graph.
  out = loaded;
  return 0;
}

}  // namespace

int LoadFaceDetector(const char* folder, const ModelKey& key, FaceDetector& detector) {
  return LoadModel(ModelId::FaceDetect, folder, key, detector, [](const Blocks& b, FaceDetector& d) {
    if (!ReadTfNetwork(b[0], {kStage1Scores, kStage1Boxes}, d.stages[0])) return false;
    // Marks stage 1 as the network with changing input sizes: a non-empty graph is what makes
    // NetForSize keep copies.
    d.stages[0].graph = b[0];
    // 24 and 48 are the crop sides that Refine feeds to these stages. Stage 1 is not primed, since
    // it runs on copies that do not exist yet. A failed pass fails the whole load.
    return ReadTfNetwork(b[1], {kStageScores, kStageBoxes}, d.stages[1]) &&
           ReadTfNetwork(b[2], {kStageScores, kStageBoxes, kLandmarks}, d.stages[2]) &&
           Prime(d.stages[1].net, 24) && Prime(d.stages[2].net, 48);
  });
}

int LoadLivenessNets(const char* folder, const ModelKey& key, LivenessNets& nets) {
  // Both are read through their default output.
  return LoadModel(ModelId::LivenessDetect, folder, key, nets, [](const Blocks& b, LivenessNets& n) {
    return ReadTfNetwork(b[0], {}, n.visible) && ReadTfNetwork(b[1], {}, n.nearInfrared);
  });
}

int LoadNetwork(ModelId id, const char* folder, const ModelKey& key, Network& network) {
  return LoadModel(id, folder, key, network, [id](const Blocks& b, Network& n) {
    switch (id) {
      case ModelId::FaceQuality: return ReadTfNetwork(b[0], {kQualityOutput}, n);
      case ModelId::FaceMaskDetect: return ReadTfNetwork(b[0], {kMaskOutput}, n);
      case ModelId::FaceMaskAlign: return ReadTfNetwork(b[0], {kLandmarks}, n);
      case ModelId::FaceRecog: return ReadCaffeNetwork(b[0], b[1], {kRecognitionOutput}, n);
      case ModelId::FaceMaskRecog: return ReadCaffeNetwork(b[0], b[1], {kMaskRecognitionOutput}, n);
      // The detector and liveness models have loaders of their own; their ids end here and give
      // their failure code.
      default: return false;
    }
  });
}

}  // namespace oculen
