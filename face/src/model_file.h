#pragma once
// Enciphered model files: "QV_V5.0", a check byte, then cipher text whose
// plain text is a run of blocks, each a 32-bit little-endian length and its
// bytes. The key that opens them is a setting kept with the model folder.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace oculen {

inline constexpr char kModelTag[] = "QV_V5.0";
inline constexpr size_t kTagSize = 7;
inline constexpr size_t kModelHeaderSize = 8;
inline constexpr size_t kPathBufferSize = 256;

// The model key: 17 printable ASCII characters in this file of the folder.
inline constexpr char kModelKeyFile[] = "model.key";
inline constexpr size_t kModelKeyLength = 17;

enum class ModelId { FaceDetect, FaceQuality, FaceRecog, LivenessDetect, FaceMaskDetect, FaceMaskAlign, FaceMaskRecog };

struct ModelSpec {
  ModelId id;
  const char* name;
  const char* pathFormat;
  int blockCount;
  bool caffe;  // blocks: description text, then weights; else TensorFlow graphs
  int failureCode;
};

// In loading order.
extern const std::array<ModelSpec, 7> kModels;
const ModelSpec& Model(ModelId id);
// nullptr for an unknown name.
const ModelSpec* ModelByName(const std::string& name);

// XOR of every byte but the one at `skip` (the check byte of model files and
// face features).
uint8_t XorExcept(const uint8_t* data, size_t size, size_t skip);

// The key setting; the text is wiped when the object goes.
class ModelKey {
 public:
  ModelKey() = default;
  ModelKey(const ModelKey&) = delete;
  ModelKey& operator=(const ModelKey&) = delete;
  ~ModelKey();
  // Reads the key file of the folder; false when it is missing or malformed.
  bool Read(const char* folder);
  bool Set(const std::string& text);
  bool valid() const { return valid_; }
  const char* text() const { return text_.data(); }

 private:
  std::array<char, kModelKeyLength + 1> text_{};
  bool valid_ = false;
};

using DecryptFn = int (*)(const char* key, const unsigned char* in, int inLen, unsigned char* out, int* outLen);
using Blocks = std::vector<std::vector<uint8_t>>;

// "%s/<file>" of the model in a 256-byte buffer; empty when it does not fit.
std::string ModelPath(const char* folder, const ModelSpec& spec);

// Reads, checks and deciphers the model's file and cuts out its blocks.
// 0, or the model's failure code for a missing, damaged or wrongly keyed
// file. `decrypt` is the cipher routine (replaceable for tests).
int ReadModelBlocks(const char* folder, const ModelSpec& spec, const ModelKey& key, Blocks& blocks,
                    DecryptFn decrypt = nullptr);

// Packing, for the tools: the framed plain text and the whole file.
std::vector<uint8_t> FrameBlocks(const std::vector<std::string>& blocks);
bool SealModelFile(const std::vector<uint8_t>& plain, const char* key, std::vector<uint8_t>& file);
// Sets the check byte of a file image (after a tool changed its bytes).
void SetCheckByte(std::vector<uint8_t>& file);

}  // namespace oculen
