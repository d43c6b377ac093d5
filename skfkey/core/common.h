#pragma once
// Pieces every export family shares: big-endian fields, bounded name
// lengths, the output rules and the guard that turns a failed allocation
// into the library's code.
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "apdu.h"
#include "handles.h"

namespace tessik {

inline void PutU16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x >> 8));
  v.push_back(static_cast<uint8_t>(x));
}
inline void PutU32(std::vector<uint8_t>& v, uint32_t x) {
  for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<uint8_t>(x >> s));
}
inline void PutBytes(std::vector<uint8_t>& v, const void* p, size_t n) {
  if (n) v.insert(v.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
}
inline uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t GetU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Length of a caller's name, looking no further than limit + 1 characters.
inline size_t NameLength(const char* s, size_t limit) { return strnlen(s, limit + 1); }

// A list of zero-terminated names ends with one more zero; an empty answer
// or a lone zero is an empty list.
inline bool WellFormedList(const std::vector<uint8_t>& a) {
  return a.empty() || (a.back() == 0 && (a.size() == 1 || a[a.size() - 2] == 0));
}

// Results of varying length: *size gets the length needed; a null buffer or
// a size of 0 asks for that length only; a given buffer too small for it is
// SAR_BUFFER_TOO_SMALL.
inline Rc Deliver(const uint8_t* data, size_t n, void* out, uint32_t* size) {
  if (!size) return SAR_INVALIDPARAMERR;
  uint32_t capacity = *size;
  *size = static_cast<uint32_t>(n);
  if (!out || capacity == 0) return SAR_OK;
  if (capacity < n) return SAR_BUFFER_TOO_SMALL;
  if (n) std::memcpy(out, data, n);
  return SAR_OK;
}

// A container handle resolved: the record and the device it works on (null
// when the device was closed: the exchange then fails).
struct ContainerUse {
  std::shared_ptr<ContainerRecord> con;
  std::shared_ptr<KeyDevice> dev;
};
// SAR_FAIL with last error 0x80090001 for a bad handle, SAR_DEVICE_REMOVED.
Rc UseContainer(HCONTAINER h, ContainerUse* u);
// The container-information command; *type its first answer byte.
Rc QueryContainerType(KeyChannel& ch, const ContainerUse& u, uint8_t* type);

template <class F>
Rc Guarded(F&& f) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    SetLastError(kLastErrorNoMemory);
    return kRcNoMemory;
  }
}

}  // namespace tessik
