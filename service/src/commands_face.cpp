// Face commands. The face engine is one process-wide object without a lock of
// its own, so every face command runs under this file's lock.
#include <cstring>
#include <vector>

#include "base64.h"
#include "card.h"
#include "command_lock.h"
#include "commands.h"
#include "fileio.h"
#include "log.h"
#include "platform/files.h"
#include "results.h"

namespace selvane {
namespace {

CommandLock gFaceLock;

constexpr size_t kFeatureSize = 520;
constexpr size_t kFeatureChars = 696;
constexpr size_t kPhotoChars = 51816;
constexpr int kMaxFaces = 100;
constexpr size_t kWorkBufferSize = 102400;
constexpr size_t kMaxPathChars = 255;
// Image files and decoded pixels that a page may hand us are bounded.
constexpr size_t kMaxImageFile = 64u << 20;
constexpr uint64_t kMaxPixels = 64ull << 20;
constexpr int kDetectionFailed = 13;

// Feature of the largest face of an encoded image.
int FeatureFromEncoded(const Backends& b, const uint8_t* data, size_t size, uint8_t* feature) {
  int width = 0, height = 0;
  if (b.imageDecode(data, static_cast<int>(size), nullptr, &width, &height) < 0) return -3;
  if (width <= 0 || height <= 0 || uint64_t(width) * uint64_t(height) > kMaxPixels) return -3;
  std::vector<uint8_t> pixels(size_t(width) * size_t(height) * 3, 0);
  int r = b.imageDecode(data, static_cast<int>(size), pixels.data(), &width, &height);
  if (r < 0) return r;

  std::vector<QVFACEINFOEX> faces(kMaxFaces);
  std::memset(faces.data(), 0, faces.size() * sizeof(QVFACEINFOEX));
  int count = kMaxFaces;
  std::vector<uint8_t> work(kWorkBufferSize, 0);
  r = b.detectFaceRGB(pixels.data(), width, height, faces.data(), &count, work.data());
  if (r != 0) return r;
  // A detection that reports no face must not yield an empty "feature".
  if (count < 1) return kDetectionFailed;
  if (count > kMaxFaces) count = kMaxFaces;
  if (count > 1) {
    int best = 0;
    int64_t bestArea = int64_t(faces[0].width) * faces[0].height;
    for (int i = 1; i < count; ++i) {
      int64_t area = int64_t(faces[i].width) * faces[i].height;
      if (area > bestArea) {
        best = i;
        bestArea = area;
      }
    }
    faces[0] = faces[best];
    count = 1;
  }
  // The reply carries exactly one 520-byte feature.
  if (b.getFeatureSize() != static_cast<int>(kFeatureSize)) return -3;
  std::vector<uint8_t> out(kFeatureSize, 0);
  r = b.extractFeatureRGB(pixels.data(), width, height, faces.data(), count, work.data(), out.data());
  if (r != 0) return r;
  std::memcpy(feature, out.data(), kFeatureSize);
  return 0;
}

// Reads a regular file of a sane size; -2 missing or empty, -3 too large.
int ReadImageFile(const std::string& path, std::vector<uint8_t>& content) {
  if (path.empty() || path.size() > kMaxPathChars) return -2;
  switch (qv::fs::ReadRegularFile(path, kMaxImageFile, content)) {
    case qv::fs::ReadStatus::kOk: return content.empty() ? -2 : 0;
    case qv::fs::ReadStatus::kTooLarge: return -3;
    default: return -2;
  }
}

int ReplyFeature(const uint8_t* feature, std::string& reply) {
  reply = Base64Text(feature, kFeatureSize);
  return 0;
}

}  // namespace

std::string ModelFolder() {
  std::string exe = ExeDirectory();
  auto slash = exe.rfind('/');
  std::string parent = slash == std::string::npos ? std::string() : exe.substr(0, slash);
  return parent + "/QARVENModelsV5";
}

int FaceAlgIni(const CommandContext& c, std::string&) {
  CommandLockHold hold(gFaceLock);
  if (!hold) return kBusy;
  std::string folder = ModelFolder();
  return c.backends.initAlg(folder.c_str());
}

int FaceAlgFree(const CommandContext& c, std::string&) {
  CommandLockHold hold(gFaceLock);
  if (!hold) return kBusy;
  return c.backends.freeAlg();
}

int EnrollIDPhoto(const CommandContext& c, std::string& reply) {
  std::vector<uint8_t> photo(kIdPhotoBmpSize, 0);
  if (!Base64DecodeExact(c.request.data, 0, kPhotoChars, photo.data(), photo.size())) return -3;
  uint8_t feature[kFeatureSize] = {};
  CommandLockHold hold(gFaceLock);
  if (!hold) return kBusy;
  int r = FeatureFromEncoded(c.backends, photo.data(), photo.size(), feature);
  return r != 0 ? r : ReplyFeature(feature, reply);
}

int FaceEnroll(const CommandContext& c, std::string& reply) {
  // Read under the lock: files of up to 64 MiB, one at a time.
  CommandLockHold hold(gFaceLock);
  if (!hold) return kBusy;
  std::vector<uint8_t> file;
  int r = ReadImageFile(c.request.data, file);
  if (r != 0) return r;
  uint8_t feature[kFeatureSize] = {};
  r = FeatureFromEncoded(c.backends, file.data(), file.size(), feature);
  return r != 0 ? r : ReplyFeature(feature, reply);
}

int FaceMatch(const CommandContext& c, std::string&) {
  uint8_t first[kFeatureSize] = {};
  uint8_t second[kFeatureSize] = {};
  const std::string& d = c.request.data;
  if (!Base64DecodeExact(d, 0, kFeatureChars, first, sizeof first) ||
      !Base64DecodeExact(d, kFeatureChars, kFeatureChars, second, sizeof second))
    return -3;
  float score = 0.0f;
  CommandLockHold hold(gFaceLock);
  if (!hold) return kBusy;
  if (c.backends.matchFeature(first, second, &score) != 0) return -1;
  return score > 0.76f ? 0 : -1;
}

}  // namespace selvane
