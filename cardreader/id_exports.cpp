// Identity cards: the read, the getters over the last card, and the security
// module's and reader's own commands.
#include <cstdlib>
#include <cstring>
#include <string>

#include "id_card.h"
#include "nation_table.h"
#include "nymbra.h"
#include "qv_export.h"
#include "transport.h"

using nymbra::IdCardModule;

namespace {

// Returns a reference into the shared module. The getters below make no copy of its texts, so a
// caller that wants to keep one past another read needs its own copy.
const nymbra::IdCardInfo& Info() { return IdCardModule().info; }

// One SAM or reader command with reply data: 0, 1 status, -1 transport.
int Query(nymbra::Command c, uint8_t* out, uint16_t* length) {
  // A null argument gives the same -1 as a failed transport, before anything is sent.
  if (!out || !length) return -1;
  uint8_t sw[3] = {};
  if (nymbra::Transact(c, 0, nullptr, sw, length, out) != nymbra::kOk) return -1;
  // The exchange itself worked here. The third status byte decides between 0 and 1.
  return sw[2] == nymbra::kSwSuccess ? 0 : 1;
}

}  // namespace

QV_EXPORT int Qv_ReadIDCard(int port, int timeoutSeconds) {
  // Widened before the multiplication: 3,000,000 seconds are 3,000,000,000 ms, more than a 32-bit
  // int holds.
  return IdCardModule().ReadIdCard(port, static_cast<int64_t>(timeoutSeconds) * 1000);
}

QV_EXPORT const char* Qv_IDCard_GetName() { return Info().name; }
QV_EXPORT const char* Qv_IDCard_GetEnglisName() { return Info().englishName; }
QV_EXPORT const char* Qv_IDCard_GetBirthday() { return Info().birth; }
QV_EXPORT const char* Qv_IDCard_GetAddress() { return Info().address; }
QV_EXPORT const char* Qv_IDCard_GetID() { return Info().id; }
QV_EXPORT const char* Qv_IDCard_GetDepartment() { return Info().department; }
QV_EXPORT const char* Qv_IDCard_GetStartDate() { return Info().startDate; }
QV_EXPORT const char* Qv_IDCard_GetEndDate() { return Info().endDate; }
QV_EXPORT const char* Qv_IDCard_GetCardVersionNum() { return Info().cardVersion; }
QV_EXPORT const char* Qv_IDCard_GetAreaCode() { return Info().nationality; }
QV_EXPORT const char* Qv_IDCard_GetPassportNum() { return Info().passNumber; }
QV_EXPORT const char* Qv_IDCard_GetIssueCount() { return Info().issueCount; }

// The alias below refers to this function by its linker symbol, in a string, so a rename here must
// be made there too.
QV_EXPORT const char* Qv_IDCard_GetReserve() { return ""; }
// The same function under its second name.
extern "C" QV_VISIBLE const char* Qv_IDCard_GetAppAddress1() __attribute__((alias("Qv_IDCard_GetReserve")));

QV_EXPORT const char* Qv_IDCard_GetSex() {
  // GBK of 男 and 女; nothing when no card has been read.
  if (!Info().sex[0]) return "";
  return std::strcmp(Info().sex, "1") == 0 ? "\xC4\xD0" : "\xC5\xAE";
}

QV_EXPORT const char* Qv_IDCard_GetNation() {
  // One string for each thread keeps the returned pointer valid after the return, until the same
  // thread calls again.
  static thread_local std::string name;
  const char* code = Info().nation;
  name.clear();
  // Takes exactly two digits: "01" becomes 1, while "1" fails at its terminator before code[2] is
  // read. Anything else leaves the cleared, empty name.
  if (code[0] >= '0' && code[0] <= '9' && code[1] >= '0' && code[1] <= '9' && !code[2])
    name = nymbra::Utf8ToGbk(qv::card::NationName((code[0] - '0') * 10 + (code[1] - '0')));
  return name.c_str();
}

// Gives 0 for any other type text, an empty one included.
QV_EXPORT int Qv_IDCard_GetIDCardType() {
  if (std::strcmp(Info().cardType, "I") == 0) return 1;
  if (std::strcmp(Info().cardType, "J") == 0) return 2;
  return 0;
}

QV_EXPORT void Qv_IDCard_GetPhotoData(uint8_t* photo) {
  // Copies the whole array whatever the card held, so the caller's buffer must be as large as the
  // photo field.
  if (photo) std::memcpy(photo, Info().photo, sizeof Info().photo);
}

QV_EXPORT int Qv_IDCard_GetFingerData(uint8_t* finger) {
  if (!finger || Info().fingerLength == 0) return 0;
  // fingerLength only tells whether there is data. The copy is of the full field, and the caller's
  // buffer must have room for it.
  std::memcpy(finger, Info().finger, sizeof Info().finger);
  return 1;
}

QV_EXPORT int Qv_IDCard_GetPhotoFile(char* path) {
  std::string out;
  // Decodes even when path is null, and the decoder's result is returned either way.
  int r = nymbra::DecodePhoto(Info().photo, out);
  if (path) {
    // The longest path handed over has NYMBRA_PATH_SIZE - 1 characters, which leaves room for the
    // terminator copied below. A longer one becomes an empty text.
    if (out.size() >= NYMBRA_PATH_SIZE) out.clear();
    std::memcpy(path, out.c_str(), out.size() + 1);
  }
  return r;
}

QV_EXPORT int Qv_GetIdCardUid(uint8_t* uid, uint16_t* length) {
  if (!uid || !length) return -1;
  uint8_t reply[NYMBRA_UID_SIZE + 2] = {};
  // Starts as the size of the buffer and is read afterwards as the length of the reply.
  uint16_t len = sizeof reply;
  int r = Query(nymbra::kIdCardUid, reply, &len);
  if (r != 0) return r;
  // The reply ends in two bytes that are not the identifier.
  uint16_t n = len >= 2 ? static_cast<uint16_t>(len - 2) : 0;
  // A reply of 10 bytes gives an 8-byte identifier. uid and length are untouched when the query
  // fails.
  std::memcpy(uid, reply, n);
  *length = n;
  return 0;
}

QV_EXPORT int Qv_ReadSAMVInfo(uint8_t* info, uint16_t* length) { return Query(nymbra::kSamId, info, length); }
QV_EXPORT int Qv_CheckSAMVStatus(uint8_t* info, uint16_t* length) { return Query(nymbra::kSamStatus, info, length); }
QV_EXPORT int Qv_ReadModuleInfo(uint8_t* info, uint16_t* length) { return Query(nymbra::kModuleInfo, info, length); }

QV_EXPORT int Qv_ResetSAMV() {
  uint8_t sw[3] = {};
  if (nymbra::Transact(nymbra::kSamReset, 0, nullptr, sw, nullptr, nullptr) != nymbra::kOk) return -1;
  return sw[2] == nymbra::kSwSuccess ? 0 : 1;
}

// Sends the same command as Qv_ResetSAMV, but to the device behind the handle. An unknown handle
// and a failed transport both give -1.
QV_EXPORT int QV_ResetDevice(NymbraHandle handle) {
  auto dev = nymbra::DeviceOfHandle(handle);
  if (!dev) return -1;
  uint8_t sw[3] = {};
  if (nymbra::TransactOnHandle(dev.get(), nymbra::kSamReset, 0, nullptr, sw, nullptr, nullptr) != nymbra::kOk)
    return -1;
  return sw[2] == nymbra::kSwSuccess ? 0 : 1;
}

QV_EXPORT int Qv_SetSpeed(const uint8_t* speed) {
  if (!speed) return -1;
  uint8_t sw[3] = {};
  // One byte is sent, so speed needs to point at no more than that.
  if (nymbra::Transact(nymbra::kSetSpeed, 1, speed, sw, nullptr, nullptr) != nymbra::kOk) return -1;
  // Success has its own status value for this command, not the kSwSuccess the others compare with.
  return sw[2] == nymbra::kSwSpeedSet ? 0 : 1;
}
