#pragma once
// Bank cards read by EMV over the reader's APDU exchange: payment environment
// and application selection, processing options, records and GET DATA, and
// the library's compact text of the elements asked for.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tlv.h"

namespace nymbra::emv {

// Results.
enum EmvCode : int {
  kEmptyLetterList = -114,
  kSelectFailed = -1003,
  kGpoFailed = -1004,
  kReadFailed = -1005,
  kExchangeFailed = -1,    // below the card
  kAnswerLength = 0x4001,  // answer too short (or longer than kept)
  kTlvError = 0x4002,      // a TLV that cannot be parsed
  kTagError = 0x4003,      // an unexpected tag
};

inline constexpr int kSwOk = 0x9000;
inline constexpr int kSwNoRecord = 0x6A83;
inline constexpr int kSwNoFile = 0x6A82;

// Command bytes.
inline constexpr uint8_t kClaIso = 0x00, kClaProprietary = 0x80;
inline constexpr uint8_t kInsSelect = 0xA4, kInsGpo = 0xA8, kInsReadRecord = 0xB2, kInsGetData = 0xCA;

// Tags.
inline constexpr uint16_t kTagFci = 0x6F, kTagFciProprietary = 0xA5, kTagIssuerDiscretionary = 0xBF0C;
inline constexpr uint16_t kTagAppTemplate = 0x61, kTagAid = 0x4F, kTagPdol = 0x9F38;
inline constexpr uint16_t kTagGpoFormat1 = 0x80, kTagRecord = 0x70, kTagCdol1 = 0x8C, kTagCdol2 = 0x8D;
inline constexpr uint16_t kTagPan = 0x5A;

inline constexpr const char* kPpseName = "2PAY.SYS.DDF01";
// An answer is kept up to this size, status word included; longer ones are
// refused rather than cut (a cut answer has no status word).
inline constexpr size_t kAnswerKept = 300;
// APDU data that one reader frame carries (54 bytes less header, Lc and Le).
inline constexpr size_t kMaxApduData = 48;
inline constexpr size_t kMaxAid = 16;

struct EmvTagEntry {
  uint16_t tag;
  char letter;
  uint8_t length;
  uint8_t value[256];
};
using TagTable = std::array<EmvTagEntry, 12>;

TagTable InitTagTable();
// "%c%03d" and hex per entry A..K with a value, then the L group.
std::string BuildTagText(const TagTable& table);
// The result text for the letter list, groups found by walking the tag text.
std::string ResultText(const std::string& tagText, const std::string& letters);
// "%c%03d" and the identifier in hex per application.
std::string ApplicationList(const std::vector<std::vector<uint8_t>>& aids);
// Command data of GET PROCESSING OPTIONS (83, length, values) for a PDOL;
// false when the PDOL is malformed or its data does not fit one command.
bool BuildPdolData(const uint8_t* pdol, size_t n, const uint8_t amount[6], std::vector<uint8_t>& out);
// The UTF-8 status text of a code ("未知错误." when not in the table).
const char* SwErrorText(int code);
// The application identifiers of a payment environment's FCI (6F): 0 or
// kTagError / kTlvError.
int ParsePpseFci(const Tlv& fci, std::vector<std::vector<uint8_t>>& aids);
// PDOL and issuer discretionary data of an application's FCI.
int ParseAppFci(const Tlv& fci, std::vector<uint8_t>& pdol, std::vector<uint8_t>& discretionary);
// Stores a record's (70's value) table tags and DOL pairs; the walk ends at a
// TLV that cannot be parsed. A tag already holding a value keeps it.
void TakeRecord(const uint8_t* record, size_t n, TagTable& table, std::vector<std::pair<uint16_t, size_t>>& dols);
// A record's top-level tags and lengths for the log, the card number masked.
std::string RecordSummary(const uint8_t* record, size_t n);

// Reads a powered-on card: 0 and the result text, or a negative code and the
// error text (GBK). appList receives the payment environment's applications.
int ReadIcCardInfo(const std::string& letters, std::string& appList, std::string& result, std::string& error);

}  // namespace nymbra::emv
