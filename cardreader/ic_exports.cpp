// Contactless IC cards: find, activate, exchange APDUs, halt.
#include "modules.h"
#include "nymbra.h"
#include "qv_export.h"
#include "transport.h"

using nymbra::CICCardModule;

// Sends the mode as a single byte, so the int is narrowed first: 256 would go out as 0.
QV_EXPORT int Qv_FindICCard(int mode, uint8_t* answer, uint16_t* length) {
  uint8_t m = static_cast<uint8_t>(mode);
  return CICCardModule().Exchange(nymbra::kFindIcCard, 1, &m, answer, length, -1);
}

QV_EXPORT int Qv_DormantICCard() {
  return CICCardModule().Exchange(nymbra::kHaltIcCard, 0, nullptr, nullptr, nullptr, -1);
}

QV_EXPORT int Qv_ResetCardA(uint8_t* answer, uint16_t* length) {
  return CICCardModule().Exchange(nymbra::kResetCardA, 0, nullptr, answer, length, -1);
}

QV_EXPORT int Qv_ResetCardB(uint8_t* answer, uint16_t* length) {
  return CICCardModule().Exchange(nymbra::kResetCardB, 0, nullptr, answer, length, -1);
}

// The handle picks the device, and -1 comes back when it names none. dev stays in scope until the
// exchange returns, which keeps the raw pointer passed along valid.
QV_EXPORT int QV_NoCpuReset(NymbraHandle handle, uint8_t* answer, uint16_t* length) {
  auto dev = nymbra::DeviceOfHandle(handle);
  if (!dev) return -1;
  return CICCardModule().Exchange(nymbra::kResetCardA, 0, nullptr, answer, length, -1, dev.get());
}

QV_EXPORT int Qv_ExeApduCmd(const uint8_t* apdu, uint16_t apduLength, uint8_t* answer, uint16_t* length) {
  return CICCardModule().Apdu(apdu, apduLength, answer, length);
}

QV_EXPORT int QV_ExeApduCmdNoCpu(NymbraHandle handle, const uint8_t* apdu, uint16_t apduLength, uint8_t* answer,
                                 uint16_t* length) {
  // The arguments are checked before the handle is looked up, so -1 means a missing or empty APDU
  // and -2 an unknown handle.
  if (!apdu || apduLength == 0) return -1;
  auto dev = nymbra::DeviceOfHandle(handle);
  if (!dev) return -2;
  return CICCardModule().Apdu(apdu, apduLength, answer, length, dev.get());
}

QV_EXPORT int Qv_CloseICCard() {
  uint8_t off = 0;
  return CICCardModule().Exchange(nymbra::kReaderMode, 1, &off, nullptr, nullptr, -2);
}

QV_EXPORT int Qv_GetNonIcUID(uint8_t* uid, uint16_t* length) {
  if (!uid || !length) return -1;
  uint8_t answer[CICCardModule::kCardAnswer] = {};
  uint16_t len = 0;
  int r = Qv_FindICCard(0, answer, &len);
  if (r != 0) return r;
  // The find answer ends in three bytes that are not the identifier.
  uint16_t taken = len < 100 ? len : 100;
  // An answer of 7 bytes gives a 4-byte identifier, and one shorter than 3 gives length 0 instead
  // of wrapping around. With the cap of 100, at most 97 bytes reach uid.
  uint16_t n = taken >= 3 ? static_cast<uint16_t>(taken - 3) : 0;
  for (uint16_t i = 0; i < n; ++i) uid[i] = answer[i];
  *length = n;
  return 0;
}

QV_EXPORT int Qv_PowerOn(uint8_t* answer, uint16_t* length) {
  nymbra::ReaderHold hold;
  uint16_t len = 0;
  if (Qv_FindICCard(0, answer, &len) != 0) return -1;
  // The type B reset is tried when type A fails, and -2 means that both failed.
  if (Qv_ResetCardA(answer, &len) != 0 && Qv_ResetCardB(answer, &len) != 0) return -2;
  // Written on success alone, so a failed call leaves the caller's length as it was.
  if (length) *length = len;
  return 0;
}

QV_EXPORT int Qv_PowerOff() {
  nymbra::ReaderHold hold;
  int halt = Qv_DormantICCard();
  // Sent even when the halt failed. If both fail, the halt's -1 is the one reported.
  int mode = Qv_CloseICCard();
  if (halt != 0) return -1;
  return mode != 0 ? -2 : 0;
}
