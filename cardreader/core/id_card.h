#pragma once
// Identity cards read through the reader's security module: the card's
// 256-byte UCS-2 text in one of three layouts, the encoded photo and the
// fingerprint block, kept as GBK texts for the getters.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "modules.h"

namespace nymbra {

struct IdCardInfo {
  char name[31];
  char sex[2];
  char nation[15];
  char birth[11];
  char address[75];
  char id[19];
  char department[35];
  char startDate[17];
  char endDate[17];
  uint8_t photo[1024];
  uint8_t finger[1024];
  uint16_t textLength;
  uint16_t photoLength;
  uint16_t fingerLength;
  char englishName[61];
  char nationality[4];
  char cardVersion[3];
  char cardType[2];
  char reserved[4];
  char issueCount[5];
  char passNumber[19];
};

// Results of reading.
enum IdCardCode : int {
  kBadPort = -101,
  kModeFailed = -102,
  kSamIdFailed = -103,
  kFindFailed = -104,
  kSelectFailed = -105,
  kReadTimeout = -110,
  kNoTextOrPhoto = -10,
};

inline constexpr size_t kCardText = 256;

class CIDCardModule : public CNonPacket {
 public:
  IdCardInfo info{};

  CIDCardModule() = default;
  // The last card is personal data: nothing of it stays in freed memory.
  ~CIDCardModule() override { Clear(); }
  CIDCardModule(const CIDCardModule&) = delete;
  CIDCardModule& operator=(const CIDCardModule&) = delete;

  int ReadIdCard(int port, int64_t timeoutMs);
  int ReadBaseInfo();
  // Fills info from one reply of the read command (three big-endian lengths,
  // text, photo, fingerprints): 0 or kNoTextOrPhoto.
  int TakeReadReply(const uint8_t* data, size_t n);
  void Clear();
};

// The process-wide module.
CIDCardModule& IdCardModule();

// UCS-2 little-endian characters [from, to) of text as GBK; trimmed of
// trailing blanks when trim is set; "" when not valid UCS-2 or when the GBK
// form needs more than capacity - 1 bytes.
std::string FieldToGbk(const uint8_t* text, size_t from, size_t to, bool trim, size_t capacity);

// UTF-8 text as GBK; "" when it has no GBK form.
std::string Utf8ToGbk(std::string_view utf8);

// The library's own directory ("" when unknown or longer than 300 characters).
const std::string& LibraryDirectory();
// Writes the photo beside the library and decodes it with the photo decoder
// there: 0 and path (photo.bmp), -1 file not written (or an earlier photo.bmp
// not removable), -2 no decoder, -3 the decode failed or wrote no picture.
int DecodePhoto(const uint8_t* photo, std::string& path);

}  // namespace nymbra
