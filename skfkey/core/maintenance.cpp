// Maintenance of the key's security chip and serial number, and the JOV_
// functions that work with device paths and application and container
// numbers instead of handles.
#include <algorithm>
#include <string>

#include "apps.h"
#include "crypto.h"
#include "qv_export.h"

using namespace tessik;

namespace {

// Sends maintenance commands to the key and answers queries by device path, name or number. The
// SKF_ functions pass a command byte, with operands where needed, through Maintenance, which
// checks the handle and runs one exchange on a channel of its own. The JOV_ list functions run a
// list command and let SplitIntoSlots turn the answer into the caller's table. The remaining JOV_
// functions translate a name into the key's 16-bit number or use such numbers directly, and no
// application or container handle is created on the way.
constexpr uint8_t kInsChipEnable = 0xF0;
constexpr uint8_t kInsChipSs = 0xF1;
constexpr uint8_t kInsSetSerial = 0xF2;
constexpr uint8_t kInsFormat = 0xF3;
constexpr int kFormatTimeoutMs = 25000;

// Operands the key's firmware expects, so that a stray command of the same
// byte does nothing.
constexpr uint8_t kGuardEnable[2] = {0x5A, 0xA5};
// Shares command byte 0xF0 with the plain enable; only the order of the two operand bytes tells
// the key which one is meant.
constexpr uint8_t kGuardSecondBoot[2] = {0xA5, 0x5A};
constexpr uint8_t kGuardFormat[2] = {0xC3, 0x3C};

constexpr size_t kJovSlot = 64;
constexpr size_t kJovListArea = 1024;

// A null data pointer sends the command without operands. The shared_ptr returned by Device lives
// until RunCommand returns, so a handle released meanwhile on another thread does not free the
// device during the exchange.
Rc Maintenance(DEVHANDLE hDev, uint8_t ins, const std::vector<uint8_t>* data, int timeoutMs = kDefaultTimeoutMs) {
  if (DeviceRemoved(hDev)) return SAR_DEVICE_REMOVED;
  KeyChannel ch;
  return RunCommand(ch, Device(hDev).get(), Command(ins, data), nullptr, {timeoutMs, timeoutMs});
}

// Unlike Guarded, which wraps the exported functions, this one sends a command with its two
// operand bytes.
Rc Guarded2(DEVHANDLE hDev, uint8_t ins, const uint8_t guard[2], int timeoutMs = kDefaultTimeoutMs) {
  std::vector<uint8_t> data(guard, guard + 2);
  return Maintenance(hDev, ins, &data, timeoutMs);
}

// A list answer into 64-byte slots: every zero-terminated name before the
// final byte. *count on entry, when positive, is the number of slots.
Rc SplitIntoSlots(const std::vector<uint8_t>& answer, char (*slots)[kJovSlot], INT32* count) {
  if (answer.size() > kJovListArea) return kRcNoMemory;
  std::vector<std::string> names;
  std::string name;
  // Writing i + 1 < size instead of i < size - 1 keeps an empty answer from underflowing. The
  // bytes A 0 B C 0 0 give the names A and BC, and the last byte is not looked at. Characters
  // without a zero before that last byte yield no name.
  for (size_t i = 0; i + 1 < answer.size(); ++i) {
    if (answer[i]) {
      name += static_cast<char>(answer[i]);
    } else {
      names.push_back(name);
      name.clear();
    }
  }
  // A name and its zero must fit a slot, and the table must hold every name.
  for (const auto& n : names)
    if (n.size() >= kJovSlot) return SAR_NAMELENERR;
  // Tested before any slot is written, so a refused call leaves the table as it was. Three names
  // against a count of 2 return SAR_BUFFER_TOO_SMALL with the count set to 3, and the caller can
  // retry with that. A count of 0 or less skips the test, so the table must then hold every name.
  if (*count > 0 && names.size() > static_cast<size_t>(*count)) {
    *count = static_cast<INT32>(names.size());
    return SAR_BUFFER_TOO_SMALL;
  }
  // The longest name accepted above has 63 characters, which with its zero fills the 64-byte slot
  // exactly.
  for (size_t i = 0; i < names.size(); ++i) std::memcpy(slots[i], names[i].c_str(), names[i].size() + 1);
  *count = static_cast<INT32>(names.size());
  return SAR_OK;
}

}  // namespace

QV_EXPORT ULONG SKF_Z32Enable(DEVHANDLE hDev) {
  return Guarded([&] { return Guarded2(hDev, kInsChipEnable, kGuardEnable); });
}

QV_EXPORT ULONG SKF_Z32EnableSecondBoot(DEVHANDLE hDev) {
  return Guarded([&] { return Guarded2(hDev, kInsChipEnable, kGuardSecondBoot); });
}

// The four header bytes only.
QV_EXPORT ULONG SKF_Z32SS(DEVHANDLE hDev) {
  return Guarded([&] { return Maintenance(hDev, kInsChipSs, nullptr); });
}

// A null serial is accepted only with length 0, which sends an empty operand.
QV_EXPORT ULONG SKF_SetDevSn(DEVHANDLE hDev, BYTE* pbSn, ULONG ulLen) {
  return Guarded([&]() -> Rc {
    if (DeviceRemoved(hDev)) return SAR_DEVICE_REMOVED;
    if (!pbSn && ulLen) return SAR_INVALIDPARAMERR;
    // The length is checked before the copy, so an oversized ulLen is refused without reading the
    // caller's buffer.
    if (Rc rc = CheckCommandData(ulLen, false); rc != SAR_OK) return rc;
    std::vector<uint8_t> data(pbSn, pbSn + ulLen);
    return Maintenance(hDev, kInsSetSerial, &data);
  });
}

QV_EXPORT ULONG SKF_Format(DEVHANDLE hDev) {
  // Formatting gets 25 seconds for both timeouts of the exchange in place of the default.
  return Guarded([&] { return Guarded2(hDev, kInsFormat, kGuardFormat, kFormatTimeoutMs); });
}

// The count is only written here, unlike in the list functions below, and stays untouched when no
// key is found.
QV_EXPORT ULONG JOV_EnumDev(char paths[16][260], INT32* count) {
  return Guarded([&]() -> Rc {
    if (!paths || !count) return SAR_INVALIDPARAMERR;
    // CD-ROM keys only when no HID key is present.
    auto found = FindHidKeys();
    if (found.empty()) found = FindScsiKeys();
    if (found.empty()) return SAR_FAIL;
    size_t n = std::min(found.size(), kMaxPaths);
    for (size_t i = 0; i < n; ++i) {
      // A longer path is cut so that its closing zero still fits the row.
      size_t len = std::min(found[i].size(), kMaxPathLength - 1);
      std::memcpy(paths[i], found[i].data(), len);
      paths[i][len] = 0;
    }
    *count = static_cast<INT32>(n);
    return SAR_OK;
  });
}

// A null or all-ones handle gives SAR_FAIL here, not SAR_DEVICE_REMOVED.
QV_EXPORT ULONG JOV_CloseKey(DEVHANDLE hDev) {
  if (DeviceRemoved(hDev)) return SAR_FAIL;
  return SKF_DisConnectDev(hDev);
}

QV_EXPORT ULONG JOV_EnumApp(DEVHANDLE hDev, char names[][64], INT32* count) {
  return Guarded([&]() -> Rc {
    if (DeviceRemoved(hDev)) return SAR_FAIL;
    if (!names || !count) return SAR_INVALIDPARAMERR;
    KeyChannel ch;
    std::vector<uint8_t> answer;
    Rc rc = RunCommand(ch, Device(hDev).get(), Command(kInsListApps, nullptr, 0), &answer);
    if (rc != SAR_OK) return rc;
    // The count is read as well as written, so the caller must set it to the number of slots
    // before the call.
    return SplitIntoSlots(answer, names, count);
  });
}

// Opens the application by name on the key just to learn its number, which stands in the two bytes
// from offset 8 of the answer. No handle is registered for it.
QV_EXPORT ULONG JOV_GetAppIndex(DEVHANDLE hDev, LPSTR szAppName, UINT16* index) {
  return Guarded([&]() -> Rc {
    if (DeviceRemoved(hDev)) return SAR_DEVICE_REMOVED;
    if (!szAppName || !index) return SAR_INVALIDPARAMERR;
    size_t n = NameLength(szAppName, kAppNameMax);
    if (n > kAppNameMax) return SAR_NAMELENERR;
    KeyChannel ch;
    std::vector<uint8_t> answer;
    if (Rc rc = OpenAppCommand(ch, Device(hDev).get(), szAppName, n, &answer); rc != SAR_OK) return rc;
    *index = GetU16(&answer[8]);
    return SAR_OK;
  });
}

QV_EXPORT ULONG JOV_EnumCon(DEVHANDLE hDev, INT32 appIndex, char names[][64], INT32* count) {
  return Guarded([&]() -> Rc {
    if (DeviceRemoved(hDev) || !names || !count) return SAR_FAIL;
    std::vector<uint8_t> data, answer;
    // Only the low 16 bits of the number reach the key: 65537 would ask for application 1.
    PutU16(data, static_cast<uint16_t>(appIndex));
    KeyChannel ch;
    Rc rc = RunCommand(ch, Device(hDev).get(), Command(kInsListContainers, &data), &answer);
    if (rc != SAR_OK) return rc;
    return SplitIntoSlots(answer, names, count);
  });
}

QV_EXPORT ULONG JOV_GetConIndex(DEVHANDLE hDev, INT32 appIndex, LPSTR szConName, UINT16* index) {
  return Guarded([&]() -> Rc {
    if (DeviceRemoved(hDev) || !szConName) return SAR_FAIL;
    if (!index) return SAR_INVALIDPARAMERR;
    size_t n = NameLength(szConName, kContainerNameMax);
    if (n > kContainerNameMax) return SAR_NAMELENERR;
    KeyChannel ch;
    KeyDevice* dev = Device(hDev).get();
    uint16_t app = static_cast<uint16_t>(appIndex);
    uint8_t type = 0;
    // The type is asked first because only an RSA container gets its number reported; any other
    // type ends in SAR_FAIL with *index unwritten.
    if (Rc rc = ContainerType(ch, dev, app, szConName, n, &type); rc != SAR_OK) return rc;
    if (type != kContainerRsa) return SAR_FAIL;
    return ContainerNumber(ch, dev, app, kInsOpenContainer, szConName, n, index);
  });
}

// No handle check: an unusable device fails in the exchange.
QV_EXPORT ULONG JOV_ReadCert(DEVHANDLE hDev, INT32 appIndex, INT32 conIndex, INT32 signFlag, unsigned char* cert,
                             INT32* certLen) {
  return Guarded([&]() -> Rc {
    if (!certLen) return SAR_INVALIDPARAMERR;
    KeyChannel ch;
    std::vector<uint8_t> answer;
    size_t at = 0;
    uint32_t length = 0;
    Rc rc = ExportCertCommand(ch, Device(hDev).get(), static_cast<uint16_t>(appIndex), static_cast<uint16_t>(conIndex),
                              signFlag != 0, &answer, &at, &length);
    if (rc != SAR_OK) return rc;
    // A negative capacity becomes 0 before the conversion, since -1 as uint32_t would claim about
    // 4 GB of room.
    uint32_t size = *certLen > 0 ? static_cast<uint32_t>(*certLen) : 0;
    rc = Deliver(answer.data() + at, length, cert, &size);
    *certLen = static_cast<INT32>(size);
    // By now *certLen holds the size Deliver left, on an error code as well as on success.
    return rc;
  });
}
