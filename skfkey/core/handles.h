#pragma once
// What stands behind the handles given to callers. Every handle, the device
// handle included, is an entry of one registry: slot, generation and type,
// mixed with a fixed mask. A value that no open produced, or one whose entry
// was released, is refused without touching memory.
#include <cstdint>
#include <memory>

#include "transport.h"

namespace tessik {

enum class HandleType : uint8_t { Application = 0, Container = 1, Object = 2, Device = 3 };

struct AppRecord {
  void* device = nullptr;  // the DEVHANDLE it was opened on
  char name[32] = {};
  uint32_t openInfo1 = 0;
  uint8_t openInfo2 = 0;
  uint8_t openInfo3 = 0;
  uint16_t openInfo4 = 0;
  uint16_t applicationId = 0;
};

struct ContainerRecord {
  AppRecord app;  // copied whole: the container outlives its application handle
  uint16_t applicationId = 0;
  char name[64] = {};
  uint16_t containerId = 0;  // the key's two bytes read big-endian
};

// A null or all-ones device handle counts as removed.
bool DeviceRemoved(const void* hDev);

// Registers a record and writes its handle; false (and *handle untouched)
// when no entry could be made.
bool MakeHandle(std::shared_ptr<void> record, HandleType type, void** handle);
// The record, or null for a handle of another type or none at all.
std::shared_ptr<void> CheckHandle(const void* handle, HandleType type);
template <class T>
std::shared_ptr<T> Check(const void* handle, HandleType type) {
  return std::static_pointer_cast<T>(CheckHandle(handle, type));
}
// Releases the entry; false when the handle was not valid for that type.
bool ReleaseHandle(const void* handle, HandleType type);

// Devices: the open key behind a DEVHANDLE.
std::shared_ptr<KeyDevice> Device(const void* hDev);

}  // namespace tessik
