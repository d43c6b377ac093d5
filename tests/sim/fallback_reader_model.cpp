/*
 * Plays a fingerprint reader driven by 10-byte SCSI command blocks. A request message leaves its
 * answer in reply_, and a separate command fetches it; the image and the calibration record are
 * read directly, without a request. The setters, the getters and execute take the same mutex, so a
 * test can change the finger or the image while another thread runs commands.
 */
#include "fallback_reader_model.h"

#include <algorithm>
#include <cstring>

namespace sim {

namespace {
// Low byte first: the bytes 03 E0 read as 0xE003.
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void Put16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}
std::vector<uint8_t> ReplyOf(uint16_t status, const uint8_t* data, size_t n) {
  std::vector<uint8_t> r;
  Put16(r, status);
  Put16(r, static_cast<uint16_t>(n));
  r.insert(r.end(), data, data + n);
  return r;
}
}  // namespace

FallbackReaderModel::FallbackReaderModel() : info(1024, 0), image_(92160, 200) {
  const char16_t text[] = u"FBR-640 SN 2023A0001234 rev 2";
  // Copies the UTF-16 text with its terminating zero; the rest of the block stays zero.
  std::memcpy(info.data(), text, sizeof text);
}

void FallbackReaderModel::setImage(const std::vector<uint8_t>& img) {
  std::lock_guard l(mu_);
  image_ = img;
  // Cuts or zero-fills to two halves of 46080 bytes, because the image command copies from either
  // half without checking the size.
  image_.resize(92160);
}

void FallbackReaderModel::setFinger(bool on) {
  std::lock_guard l(mu_);
  finger_ = on;
}

std::vector<std::vector<uint8_t>> FallbackReaderModel::messages() const {
  std::lock_guard l(mu_);
  return messages_;
}

std::array<uint8_t, 44> FallbackReaderModel::calibration() const {
  std::lock_guard l(mu_);
  return storedCalibration;
}

int FallbackReaderModel::imageReads() const {
  std::lock_guard l(mu_);
  return imageReads_;
}

qv::dev::ScsiResult FallbackReaderModel::execute(const uint8_t* cdb, size_t cdbLen, qv::dev::ScsiDir dir, uint8_t* buf,
                                                 size_t len) {
  using qv::dev::ScsiDir;
  using qv::dev::ScsiError;
  std::lock_guard l(mu_);
  const qv::dev::ScsiResult fail{false, 0, ScsiError::Other};
  // Bytes 7 and 8 of the block must repeat the buffer's length, low byte first: 00 B4 for 46080.
  if (cdbLen != 10 || Get16(cdb + 7) != len) return fail;
  switch (cdb[0]) {
    case 0x71: {  // request message
      if (dir != ScsiDir::Out || len < 4) return fail;
      messages_.emplace_back(buf, buf + len);
      const uint16_t cmd = Get16(buf), n = Get16(buf + 2);
      // Drops a reply nobody fetched, so it cannot pass for the answer to this request. When
      // silent, the next fetch succeeds with 0 bytes.
      reply_.clear();
      if (silent) return {true, len, ScsiError::None};
      if (cmd == 0xE003) {
        reply_ = ReplyOf(versionStatus, reinterpret_cast<const uint8_t*>(version.data()), version.size());
      } else if (cmd == 0xE010) {
        reply_ = ReplyOf(finger_ ? 0x3000 : 0x3001, nullptr, 0);
      } else if (cmd == 0xE023 && n == 2 && len >= 6 && Get16(buf + 4) < 4) {
        // Pages of 256 bytes: the last, 3, covers 768 to 1023.
        reply_ = ReplyOf(0x3000, info.data() + 256 * Get16(buf + 4), 256);
      } else if (cmd == 0xE026 && n == 44 && len >= 48) {
        std::memcpy(storedCalibration.data(), buf + 4, 44);
        reply_ = ReplyOf(0x3000, nullptr, 0);
      } else {
        reply_ = ReplyOf(0x3F00, nullptr, 0);
      }
      return {true, len, ScsiError::None};
    }
    case 0x72: {  // reply: nothing until one is ready
      if (dir != ScsiDir::In) return fail;
      const size_t n = std::min(len, reply_.size());
      if (n) std::memcpy(buf, reply_.data(), n);
      // One fetch uses up the reply, even if the buffer took only part of it.
      reply_.clear();
      return {true, n, ScsiError::None};
    }
    case 0x70: {  // image half
      if (dir != ScsiDir::In || imageFails) return fail;
      const size_t off = cdb[3] == 0 ? 0 : 46080;
      const size_t n = std::min({len, halfBytes, size_t{46080}});
      std::memcpy(buf, image_.data() + off, n);
      // Counted at the second half only, so reading both halves adds one.
      if (off) ++imageReads_;
      return {true, n, ScsiError::None};
    }
    case 0x73: {  // calibration record
      if (dir != ScsiDir::In || cdb[3] != 255) return fail;
      const size_t n = std::min(len, storedCalibration.size());
      std::memcpy(buf, storedCalibration.data(), n);
      return {true, n, ScsiError::None};
    }
    default:
      return fail;
  }
}

}  // namespace sim
