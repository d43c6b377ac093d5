// The identity-card reader driver on the card-reader library: a card read
// through the reader's security module, laid out again as the card's own
// record (UCS-2 text, photo, fingerprint features).
#include "ravik.h"
#include "qv_export.h"

#include <iconv.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "nation_table.h"
#include "nymbra.h"
#include "platform/hid.h"

namespace {

constexpr size_t kText = 256;
constexpr size_t kPhoto = 1024;
constexpr uint16_t kReaderVendor = 0x10C4;
constexpr uint16_t kReaderProduct = 0x0007;

// What a failure below the card meant: no reader attached, the reader held
// by another user (the card library waited for it in vain), or another
// failure, answered as the library's own code.
int ReaderFailure(int libraryCode) {
  for (const auto& info : qv::dev::Hid().enumerate()) {
    if (info.vendorId != kReaderVendor || info.productId != kReaderProduct) continue;
    // Without a wait, and behind those who wait for it.
    auto dev = qv::dev::Hid().open(info.path);
    return dev && dev->claimInTurn(0) == qv::dev::Claim::kHeld ? RAVIK_BUSY : libraryCode;
  }
  return RAVIK_NO_READER;
}

// GBK text into the UCS-2 little-endian field [from, to) of the card text,
// blank-padded as the card stores it; a text that does not convert stays blank.
void PutField(uint8_t* text, size_t from, size_t to, const std::string& gbk) {
  if (gbk.empty()) return;
  iconv_t cd = iconv_open("UTF-16LE", "GBK");
  if (cd == reinterpret_cast<iconv_t>(-1)) return;
  std::string in = gbk, out(gbk.size() * 2 + 4, '\0');
  char* ip = in.data();
  char* op = out.data();
  size_t il = in.size(), ol = out.size();
  size_t r = iconv(cd, &ip, &il, &op, &ol);
  iconv_close(cd);
  if (r == static_cast<size_t>(-1) || il != 0) return;
  out.resize(out.size() - ol);
  std::memcpy(text + from, out.data(), std::min(out.size(), to - from) & ~size_t{1});
}

std::string Utf8ToGbk(std::string_view utf8) {
  iconv_t cd = iconv_open("GBK", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return {};
  std::string in(utf8), out(utf8.size() * 2 + 4, '\0');
  char* ip = in.data();
  char* op = out.data();
  size_t il = in.size(), ol = out.size();
  size_t r = iconv(cd, &ip, &il, &op, &ol);
  iconv_close(cd);
  if (r == static_cast<size_t>(-1)) return {};
  out.resize(out.size() - ol);
  return out;
}

// The card's two-digit nation code of a name; blank when none has it.
std::string NationCode(const std::string& gbkName) {
  if (gbkName.empty()) return {};
  for (int code = 1; code <= 99; ++code) {
    std::string_view name = qv::card::NationName(code);
    if (!name.empty() && Utf8ToGbk(name) == gbkName) return {char('0' + code / 10), char('0' + code % 10)};
  }
  return {};
}

// The card stores the sex as a code: 1 male, 2 female.
std::string SexCode(const char* gbk) {
  if (!*gbk) return {};
  return std::strcmp(gbk, "\xC4\xD0") == 0 ? "1" : "2";
}

void FillText(uint8_t* text) {
  for (size_t i = 0; i < kText; i += 2) text[i] = ' ', text[i + 1] = 0;
  int type = Qv_IDCard_GetIDCardType();
  if (type == 1) {  // foreign permanent resident
    PutField(text, 0, 120, Qv_IDCard_GetEnglisName());
    PutField(text, 120, 122, SexCode(Qv_IDCard_GetSex()));
    PutField(text, 122, 152, Qv_IDCard_GetID());
    PutField(text, 152, 158, Qv_IDCard_GetAreaCode());
    PutField(text, 158, 188, Qv_IDCard_GetName());
    PutField(text, 220, 236, Qv_IDCard_GetBirthday());
    PutField(text, 236, 240, Qv_IDCard_GetCardVersionNum());
    PutField(text, 240, 248, Qv_IDCard_GetDepartment());
    PutField(text, 248, 250, "I");
  } else {
    PutField(text, 0, 30, Qv_IDCard_GetName());
    PutField(text, 30, 32, SexCode(Qv_IDCard_GetSex()));
    if (type == 0) PutField(text, 32, 36, NationCode(Qv_IDCard_GetNation()));
    PutField(text, 36, 52, Qv_IDCard_GetBirthday());
    PutField(text, 52, 122, Qv_IDCard_GetAddress());
    PutField(text, 122, 158, Qv_IDCard_GetID());
    PutField(text, 158, 188, Qv_IDCard_GetDepartment());
    if (type == 2) {
      PutField(text, 220, 238, Qv_IDCard_GetPassportNum());
      PutField(text, 238, 242, Qv_IDCard_GetIssueCount());
      PutField(text, 248, 250, "J");
    }
  }
  PutField(text, 188, 204, Qv_IDCard_GetStartDate());
  PutField(text, 204, 220, Qv_IDCard_GetEndDate());
}

}  // namespace

QV_EXPORT int Ravik_Setup(int port, int) {
  if (port != 0) return RAVIK_NO_READER;
  uint8_t status[64];
  uint16_t length = sizeof status;
  int r = Qv_CheckSAMVStatus(status, &length);
  return r < 0 ? ReaderFailure(r) : 0;
}

QV_EXPORT int Ravik_ReadCard(int port, int timeoutMs, uint8_t* card) {
  if (!card) return RAVIK_NO_READER;
  std::memset(card, 0, RAVIK_CARD_DATA_SIZE);
  int seconds = timeoutMs <= 0 ? 0 : (timeoutMs + 999) / 1000;
  int r = Qv_ReadIDCard(port, seconds);
  // The library's open failure: the reader stayed held by another user.
  if (r == -2) return RAVIK_BUSY;
  // The reader mode is the first command: it fails when no reader answers.
  if (r == -102) return ReaderFailure(r);
  if (r != 0) return r;
  FillText(card);
  Qv_IDCard_GetPhotoData(card + kText);
  if (Qv_IDCard_GetFingerData(card + kText + kPhoto) != 1) std::memset(card + kText + kPhoto, 0, 1024);
  return 0;
}

QV_EXPORT int Ravik_GetId(int port, uint8_t* buffer, uint32_t* length) {
  if (!buffer || !length) return RAVIK_NO_READER;
  uint32_t capacity = *length;
  *length = 0;
  if (port != 0) return RAVIK_NO_READER;
  uint8_t uid[NYMBRA_UID_SIZE];
  uint16_t n = 0;
  int r = Qv_GetIdCardUid(uid, &n);
  if (r < 0) return ReaderFailure(r);
  if (r != 0) return r;
  *length = std::min<uint32_t>(n, capacity);
  std::memcpy(buffer, uid, *length);
  return 0;
}
