/*
 * Opens and makes enciphered model files. Reading goes from the table entry to a path, the whole
 * file, tag and check byte, deciphering, and at last the blocks; a failure on the way gives the
 * model's own code and leaves no blocks. Packing runs the other way: FrameBlocks builds the plain
 * text, SealModelFile enciphers it and sets the check byte. Both directions share XorExcept and
 * the eight-byte header, so a change of layout must be made on both sides.
 */
#include "model_file.h"

#include <openssl/crypto.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "cryvel.h"
#include "platform/files.h"

namespace oculen {

// Entries must stand in the order of the ModelId values, because Model uses the id as an index and
// does not compare the id field.
const std::array<ModelSpec, 7> kModels = {{
    {ModelId::FaceDetect, "FaceDetect", "%s/QARVEN_V5.0.0_FaceDetect.model", 3, false, 24},
    {ModelId::FaceQuality, "FaceQuality", "%s/QARVEN_V5.0.0_FaceQuality.model", 1, false, 25},
    {ModelId::FaceRecog, "FaceRecog", "%s/QARVEN_V5.0.0_FaceRecog.model", 2, true, 26},
    {ModelId::LivenessDetect, "LivenessDetect", "%s/QARVEN_V5.0.0_LivenessDetect.model", 2, false, 24},
    {ModelId::FaceMaskDetect, "FaceMaskDetect", "%s/QARVEN_V5.0.0_FaceMaskDetect.model", 1, false, 25},
    {ModelId::FaceMaskAlign, "FaceMaskAlign", "%s/QARVEN_V5.0.0_FaceMaskAlign.model", 1, false, 25},
    {ModelId::FaceMaskRecog, "FaceMaskRecog", "%s/QARVEN_V5.0.0_FaceMaskRecog.model", 2, true, 26},
}};

const ModelSpec& Model(ModelId id) { return kModels[static_cast<size_t>(id)]; }

const ModelSpec* ModelByName(const std::string& name) {
  for (const ModelSpec& m : kModels)
    if (name == m.name) return &m;
  return nullptr;
}

uint8_t XorExcept(const uint8_t* data, size_t size, size_t skip) {
  // Eight bytes at a time: the gallery search checks every record per call.
  uint64_t wide = 0;
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t w;
    std::memcpy(&w, data + i, 8);
    wide ^= w;
  }
  uint8_t x = 0;
  // Folds the eight lanes into one byte; XOR does not depend on order, so the result is the same
  // on either byte order.
  for (int shift = 0; shift < 64; shift += 8) x ^= uint8_t(wide >> shift);
  for (; i < size; ++i) x ^= data[i];
  // A second XOR cancels the skipped byte. For bytes 1, 2, 7 with skip 2 the loops give 4, and 4 ^
  // 7 = 3, which is 1 ^ 2.
  if (skip < size) x ^= data[skip];
  return x;
}

ModelKey::~ModelKey() { OPENSSL_cleanse(text_.data(), text_.size()); }

bool ModelKey::Set(const std::string& text) {
  // The old key goes before the new text is judged, so a refused text leaves the object empty and
  // invalid.
  OPENSSL_cleanse(text_.data(), text_.size());
  valid_ = false;
  if (text.size() != kModelKeyLength) return false;
  for (char c : text)
    if (c < 0x20 || c > 0x7e) return false;
  std::memcpy(text_.data(), text.data(), kModelKeyLength);
  text_[kModelKeyLength] = '\0';
  valid_ = true;
  return true;
}

bool ModelKey::Read(const char* folder) {
  // Cleared first, so that a failed read does not leave an earlier key counted as valid.
  valid_ = false;
  if (!folder) return false;
  // The key and an optional line end; anything longer is not a key.
  std::vector<uint8_t> file;
  if (qv::fs::ReadRegularFile((std::filesystem::path(folder) / kModelKeyFile).string(), kModelKeyLength + 2, file) !=
      qv::fs::ReadStatus::kOk)
    return false;
  size_t n = file.size();
  const char* buf = reinterpret_cast<const char*>(file.data());
  // The line feed must go before the carriage return, or the "\r" of a "\r\n" ending would stay in
  // the key and make it too long.
  if (n > 0 && buf[n - 1] == '\n') --n;
  if (n > 0 && buf[n - 1] == '\r') --n;
  std::string text(buf, n);
  bool ok = Set(text);
  OPENSSL_cleanse(file.data(), file.size());
  OPENSSL_cleanse(text.data(), text.size());
  return ok;
}

std::string ModelPath(const char* folder, const ModelSpec& spec) {
  if (!folder) return {};
  char path[kPathBufferSize];
  int n = std::snprintf(path, sizeof path, spec.pathFormat, folder);
  // snprintf returns the length it wanted to write, so 256 or more means the path was cut; the
  // longest that fits is 255 characters.
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) return {};
  return std::string(path, static_cast<size_t>(n));
}

namespace {

// The whole file, or false when it cannot be read as a regular file whose
// cipher text fits the cipher routine's 32-bit length.
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& content) {
  // The header is added to the limit because it is not deciphered: what remains after it is at
  // most INT_MAX bytes and fits the int length.
  return qv::fs::ReadRegularFile(path, size_t(INT_MAX) + kModelHeaderSize, content) == qv::fs::ReadStatus::kOk &&
         !content.empty();
}

uint32_t LoadLe32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

int ReadModelBlocks(const char* folder, const ModelSpec& spec, const ModelKey& key, Blocks& blocks,
                    DecryptFn decrypt) {
  const int code = spec.failureCode;
  blocks.clear();
  std::string path = ModelPath(folder, spec);
  if (path.empty()) return code;
  std::vector<uint8_t> file;
  if (!ReadWholeFile(path, file)) return code;
  if (file.size() <= kModelHeaderSize || std::memcmp(file.data(), kModelTag, kTagSize) != 0 ||
      file[kTagSize] != XorExcept(file.data(), file.size(), kTagSize))
    return code;
  if (!key.valid()) return code;

  // The cipher text gets its own copy so that the file buffer can take the plain text. That buffer
  // is eight bytes longer than the cipher text.
  std::vector<uint8_t> cipher(file.begin() + kModelHeaderSize, file.end());
  int plainLength = 0;
  // The deciphering's own verdict and length decide: a wrong key or a damaged
  // file must not reach the network parser as "plain text".
  int r = (decrypt ? decrypt : des3_decrypt_data)(key.text(), cipher.data(), static_cast<int>(cipher.size()),
                                                  file.data(), &plainLength);
  cipher = {};
  if (r != 0 || plainLength < 0 || static_cast<size_t>(plainLength) > file.size() - kModelHeaderSize) {
    // The buffer may already hold part of the plain text, so it is wiped on this way out too.
    OPENSSL_cleanse(file.data(), file.size());
    return code;
  }
  const size_t plainSize = static_cast<size_t>(plainLength);
  size_t offset = 0;
  for (int i = 0; i < spec.blockCount; ++i) {
    // offset never passes plainSize, so the subtraction cannot wrap. With 9 plain bytes, a first
    // block of 5 uses 4 + 5 and leaves 0, so a second block ends the loop here and the count check
    // below fails.
    if (plainSize - offset < 4) break;
    size_t n = LoadLe32(file.data() + offset);
    offset += 4;
    // Compares with what is left instead of adding n to offset, so a huge length cannot overflow
    // the test.
    if (n > plainSize - offset) break;
    blocks.emplace_back(file.begin() + static_cast<ptrdiff_t>(offset),
                        file.begin() + static_cast<ptrdiff_t>(offset + n));
    offset += n;
  }
  OPENSSL_cleanse(file.data(), file.size());
  if (blocks.size() != static_cast<size_t>(spec.blockCount)) {
    blocks.clear();
    return code;
  }
  return 0;
}

std::vector<uint8_t> FrameBlocks(const std::vector<std::string>& blocks) {
  std::vector<uint8_t> plain;
  for (const std::string& b : blocks) {
    uint32_t n = static_cast<uint32_t>(b.size());
    // Low byte first, as LoadLe32 reads it: a length of 300 becomes 44, 1, 0, 0.
    for (int i = 0; i < 4; ++i) plain.push_back(static_cast<uint8_t>(n >> (8 * i)));
    plain.insert(plain.end(), b.begin(), b.end());
  }
  return plain;
}

void SetCheckByte(std::vector<uint8_t>& file) {
  if (file.size() > kTagSize) file[kTagSize] = XorExcept(file.data(), file.size(), kTagSize);
}

bool SealModelFile(const std::vector<uint8_t>& plain, const char* key, std::vector<uint8_t>& file) {
  if (plain.size() > size_t(INT_MAX) - CRYVEL_OVERHEAD) return false;
  file.assign(kModelHeaderSize + plain.size() + CRYVEL_OVERHEAD, 0);
  std::memcpy(file.data(), kModelTag, kTagSize);
  int written = 0;
  if (des3_encrypt_data(key, plain.data(), static_cast<int>(plain.size()), file.data() + kModelHeaderSize,
                        static_cast<int>(file.size() - kModelHeaderSize), &written) != 0)
    return false;
  // Cut to the length really written before the check byte is set, because the reader takes the
  // XOR over the whole file.
  file.resize(kModelHeaderSize + static_cast<size_t>(written));
  SetCheckByte(file);
  return true;
}

}  // namespace oculen
