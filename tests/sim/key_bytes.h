#pragma once
// Byte helpers of the key simulator: big-endian fields and answers that end
// in a status word sent low byte first.
#include <cstdint>
#include <vector>

namespace sim {

inline std::vector<uint8_t> Answer(uint16_t sw, std::vector<uint8_t> data = {}) {
  data.push_back(static_cast<uint8_t>(sw));
  data.push_back(static_cast<uint8_t>(sw >> 8));
  return data;
}
inline uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t U32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}
inline void Put16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x >> 8));
  v.push_back(static_cast<uint8_t>(x));
}
inline void Put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<uint8_t>(x >> s));
}

}  // namespace sim
