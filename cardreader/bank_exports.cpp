// Bank cards: the card number read by EMV, the number cut out of a magnetic
// stripe's track text, the issuer prefix test and the transport stub.
#include <cstring>
#include <string>

#include "emv.h"
#include "nymbra.h"
#include "qv_export.h"
#include "transport.h"

namespace {

constexpr const char* kIssuerPrefixes[] = {
    "620062", "620529", "621095", "621096", "621098", "621285", "621599", "621622", "621674", "621797",
    "621798", "621799", "622150", "622151", "622181", "622188", "623698", "623699", "955100",
};

constexpr size_t kMaxTrackText = 200;
constexpr size_t kMaxCardNo = NYMBRA_CARD_NO_SIZE - 1;
constexpr size_t kMaxHolderName = NYMBRA_HOLDER_NAME_SIZE - 1;

void Wipe(std::string& s) { explicit_bzero(s.data(), s.size()); }

// Three decimal digits at text[at]; -1 when they are not there.
int Digits3(const std::string& text, size_t at) {
  if (text.size() < at + 3) return -1;
  int n = 0;
  for (size_t i = at; i < at + 3; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    n = n * 10 + (text[i] - '0');
  }
  return n;
}

// The card number and holder's name out of a result text beginning with the
// A group; -4 when it does not, or when a number longer than a card number
// could be would not fit the caller's buffer.
int TakeCardNo(const std::string& result, char* cardNo, char* name) {
  int n = result.empty() || result[0] != 'A' ? -1 : Digits3(result, 1);
  if (n < 0 || static_cast<size_t>(n) > kMaxCardNo || result.size() < 4 + static_cast<size_t>(n)) return -4;
  if (cardNo) {
    std::memcpy(cardNo, result.data() + 4, static_cast<size_t>(n));
    cardNo[n] = '\0';
  }
  if (!name) return 0;
  name[0] = '\0';
  size_t b = 4 + static_cast<size_t>(n);
  int m = b < result.size() && result[b] == 'B' ? Digits3(result, b + 1) : -1;
  if (m < 0 || static_cast<size_t>(m) > kMaxHolderName) return 0;
  std::memset(name, 0, static_cast<size_t>(m) + 1);
  size_t from = b + 4;
  size_t copy = from < result.size() ? std::min(result.size() - from, static_cast<size_t>(m)) : 0;
  std::memcpy(name, result.data() + from, copy);
  return 0;
}

}  // namespace

QV_EXPORT const char* ReadTrack(int, int, int, int) {
  // Each caller thread keeps its own text: another's read cannot change it
  // under the caller.
  static thread_local std::string text;
  Wipe(text);
  text.clear();
  // Power on, the EMV read and power off: one hold of the reader.
  nymbra::ReaderHold hold;
  uint8_t answer[NYMBRA_CARD_ANSWER_SIZE];
  uint16_t length = 0;
  Qv_PowerOff();
  if (Qv_PowerOn(answer, &length) != 0) return "";
  std::string apps, result, error;
  if (nymbra::emv::ReadIcCardInfo("A", apps, result, error) != 0) {
    Qv_PowerOff();
    return "";
  }
  if (result.size() > 4) text = result.substr(4);
  Wipe(result);
  if (Qv_PowerOff() != 0) {
    Wipe(text);
    text.clear();
  }
  return text.c_str();
}

QV_EXPORT int GetIcCardNo(int, int, int, char* cardNo, char* name) {
  nymbra::ReaderHold hold;
  uint8_t answer[NYMBRA_CARD_ANSWER_SIZE];
  uint16_t length = 0;
  Qv_PowerOff();
  if (Qv_PowerOn(answer, &length) != 0) return -1;
  std::string apps, result, error;
  if (nymbra::emv::ReadIcCardInfo("AB", apps, result, error) != 0) {
    Qv_PowerOff();
    return -2;
  }
  int r = TakeCardNo(result, cardNo, name);
  Wipe(result);
  // The card is halted on every way out.
  int off = Qv_PowerOff();
  if (r != 0) return r;
  return off != 0 ? -3 : 0;
}

QV_EXPORT int GetCardNo(const char* track, int trackNo, char* cardNo) {
  if (!track || !cardNo) return -10;
  std::string text(track, strnlen(track, kMaxTrackText));
  if (text.empty()) return -10;
  size_t sep = text.find_first_of("'<=>");
  if (sep == std::string::npos) {
    Wipe(text);
    return -1;
  }
  std::string part = text.substr(0, sep);
  Wipe(text);
  int r = 0;
  if (trackNo == 3) {
    if (part.compare(0, 2, "99") != 0 || part.size() < 2)
      r = -2;
    else
      part.erase(0, 2);
  } else if (trackNo != 2) {
    r = -3;
  }
  if (r == 0) {
    if (part.size() > kMaxCardNo) part.erase(0, part.size() - kMaxCardNo);
    std::memcpy(cardNo, part.c_str(), part.size() + 1);
  }
  Wipe(part);
  return r;
}

QV_EXPORT int CheckCardType(const char* cardNo) {
  if (!cardNo || strnlen(cardNo, 6) < 6) return -1;
  for (const char* prefix : kIssuerPrefixes)
    if (std::memcmp(cardNo, prefix, 6) == 0) return 0;
  return -1;
}

QV_EXPORT int MoveCard(int, int, int) { return 0; }
