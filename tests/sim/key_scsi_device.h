#pragma once
// The key's CD-ROM personality, whichever side runs its model: INQUIRY is
// answered with the key's identity, and the vendor commands D1 (a command
// out) and D0 (its answer in) go to the subclass.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/scsi.h"

namespace sim {

// INQUIRY bytes 8..35 of the key.
inline constexpr char kKeyScsiIdentity[] = "KDW     Touch Safe 7400 1.00";

class KeyScsiFrames : public qv::dev::ScsiDevice {
 public:
  KeyScsiFrames(qv::dev::ScsiClass cls, std::string identity) : cls_(cls), identity_(std::move(identity)) {}

  qv::dev::ScsiResult execute(const uint8_t* cdb, size_t cdbLen, qv::dev::ScsiDir dir, uint8_t* buf, size_t len,
                              int timeoutMs) final {
    using qv::dev::ScsiDir;
    using qv::dev::ScsiError;
    if (cdbLen == 6 && cdb[0] == 0x12 && dir == ScsiDir::In && len >= 36) {
      std::memset(buf, ' ', 36);
      buf[0] = cls_ == qv::dev::ScsiClass::CdRom ? 5 : 0;
      std::memcpy(buf + 8, identity_.data(), std::min<size_t>(identity_.size(), 28));
      return {true, 36, ScsiError::None};
    }
    if (cdbLen != 10) return {false, 0, ScsiError::Other};
    size_t announced = static_cast<size_t>(cdb[7] | cdb[8] << 8);
    if (cdb[0] == 0xD1 && dir == ScsiDir::Out && announced == len) return command(cdb, buf, len, timeoutMs);
    if (cdb[0] == 0xD0 && dir == ScsiDir::In && announced == len) return answer(buf, len);
    return {false, 0, ScsiError::Other};
  }

 protected:
  // The 10-byte command block and the APDU of a D1 command.
  virtual qv::dev::ScsiResult command(const uint8_t* cdb, const uint8_t* apdu, size_t len, int timeoutMs) = 0;
  // A D0 poll for the last command's answer.
  virtual qv::dev::ScsiResult answer(uint8_t* buf, size_t len) = 0;

  // As much of the answer as fits; the answer is gone afterwards.
  static qv::dev::ScsiResult Deliver(std::vector<uint8_t>& answer, uint8_t* buf, size_t len) {
    size_t n = std::min(len, answer.size());
    if (n) std::memcpy(buf, answer.data(), n);
    answer.clear();
    return {true, n, qv::dev::ScsiError::None};
  }

 private:
  qv::dev::ScsiClass cls_;
  std::string identity_;
};

}  // namespace sim
