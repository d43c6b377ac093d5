#pragma once
// Result codes of the key library beyond the SAR_ codes of the public header:
// the plain 14 of a few paths and the HID read codes that reach callers as
// they are.
#include <cstdint>

#include "tessik.h"

namespace tessik {

using Rc = uint32_t;

constexpr Rc kRcNoMemory = 14;  // out of memory, command or output area too small, bad handle of some families
constexpr Rc kRcHidTimeout = static_cast<Rc>(-3);
constexpr Rc kRcHidReadError = static_cast<Rc>(-9);
constexpr Rc kRcHidNoDevice = static_cast<Rc>(-10);
constexpr Rc kRcHidShortReport = static_cast<Rc>(-12);

// Thread's last error as the bad-handle paths set it.
constexpr uint32_t kLastErrorBadHandle = 0x80090001u;
constexpr uint32_t kLastErrorNoMemory = 8;
void SetLastError(uint32_t e);
uint32_t GetLastError();

}  // namespace tessik
