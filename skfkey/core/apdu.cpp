/*
 * Builds key commands as bytes, sends them and turns the key's answers into data and a SAR code.
 * RunCommand drives the path: BuildApdu serialises an ApduSpec, usually made by Command,
 * KeyExchange carries it, SplitAnswer parts data from status, and MapStatus translates a status
 * other than 9000. The byte areas for this belong to the calling thread and are wiped after use.
 * The Base64 and byte-order helpers stand apart from that path and keep no state.
 */
#include "apdu.h"

#include <cstring>
#include <string.h>

namespace tessik {

namespace {

// Writes big-endian and moves the caller's pointer on. Width 3 puts a zero byte in front, so
// 0x0102 becomes 00 01 02; a width other than 2 or 3 writes nothing, which must stay in step with
// FieldWidth.
void PutField(uint8_t*& p, uint16_t value, uint16_t width) {
  if (width == 3) *p++ = 0;
  if (width == 2 || width == 3) {
    *p++ = static_cast<uint8_t>(value >> 8);
    *p++ = static_cast<uint8_t>(value);
  }
}

size_t FieldWidth(uint16_t width) { return width == 2 || width == 3 ? width : 0; }

// Both ends of the range are inclusive.
struct StatusRow {
  uint16_t first;
  uint16_t last;
  Rc code;
};

// One row per status word or range; anything else is SAR_FAIL.
constexpr StatusRow kStatusMap[] = {
    {0x9000, 0x9000, SAR_OK},
    {0x63C0, 0x63CF, SAR_PIN_INCORRECT},
    {0x6581, 0x6581, kRcNoMemory},
    {0x6A9E, 0x6A9E, kRcNoMemory},
    {0x6E01, 0x6E01, kRcNoMemory},
    {0x6700, 0x6700, SAR_INDATALENERR},
    {0x6C00, 0x6C00, SAR_INDATALENERR},
    {0x6C03, 0x6C03, SAR_INDATALENERR},
    {0x6982, 0x6982, SAR_USER_NOT_LOGGED_IN},
    {0x6983, 0x6983, SAR_PIN_LOCKED},
    {0x6984, 0x6984, SAR_INDATAERR},
    {0x6985, 0x6986, SAR_NOTSUPPORTYETERR},
    {0x6A81, 0x6A81, SAR_NOTSUPPORTYETERR},
    {0x6988, 0x6988, SAR_OBJERR},
    {0x698A, 0x698A, SAR_OBJERR},
    {0x6A91, 0x6A91, SAR_OBJERR},
    {0x6A94, 0x6A94, SAR_OBJERR},
    {0x6E02, 0x6E02, SAR_OBJERR},
    {0x6A80, 0x6A80, SAR_INVALIDPARAMERR},
    {0x6A86, 0x6A86, SAR_INVALIDPARAMERR},
    {0x6A84, 0x6A84, SAR_NO_ROOM},
    {0x6A88, 0x6A88, SAR_INVALIDHANDLEERR},
    {0x6A89, 0x6A89, SAR_APPLICATION_EXISTS},
    {0x6A8B, 0x6A8B, SAR_APPLICATION_NOT_EXISTS},
    {0x6A8C, 0x6A8C, SAR_KEYNOTFOUNTERR},
    {0x6A95, 0x6A95, SAR_KEYNOTFOUNTERR},
    {0x6A9F, 0x6A9F, SAR_KEYNOTFOUNTERR},
    {0x6A92, 0x6A92, SAR_FILE_ALREADY_EXIST},
    {0x6A93, 0x6A93, SAR_FILE_NOT_EXIST},
    {0x6A96, 0x6A96, SAR_CERTNOTFOUNTERR},
    {0x6A97, 0x6A97, SAR_WRITEFILEERR},
    {0x6A98, 0x6A98, SAR_HASHNOTEQUALERR},
    {0x6A99, 0x6A99, SAR_KEYINFOTYPEERR},
    {0x6A9D, 0x6A9D, SAR_HASHOBJERR},
    {0x6B00, 0x6B00, SAR_FILEERR},
    {0x6E00, 0x6E00, SAR_UNKNOWNERR},
};

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives -1 for a character outside the alphabet, '=' included. Zero is sorted out first because
// strchr would find the string's terminator and yield 64.
int Sextet(char c) {
  const char* at = c ? std::strchr(kAlphabet, c) : nullptr;
  return at ? static_cast<int>(at - kAlphabet) : -1;
}

}  // namespace

void Wipe(void* p, size_t n) {
  if (p && n) explicit_bzero(p, n);
}

// Clears size() bytes and leaves the size as it is.
void Wipe(std::vector<uint8_t>& v) { Wipe(v.data(), v.size()); }

// The spec borrows the vector's bytes, so the vector must stay alive and unmoved until the command
// is sent. SendWithMac relies on this: it writes the MAC into the data after the spec is made. A
// negative le leaves the field out, whereas 0 sends it as zeros.
ApduSpec Command(uint8_t ins, const std::vector<uint8_t>* data, int le, uint8_t p1, uint8_t p2) {
  ApduSpec s;
  s.ins = ins;
  s.p1 = p1;
  s.p2 = p2;
  if (data) {
    s.data = data->data();
    s.dataLength = static_cast<uint32_t>(data->size());
    s.lc = static_cast<uint16_t>(data->size());
    s.lcWidth = 3;
  }
  if (le >= 0) {
    s.le = static_cast<uint16_t>(le);
    s.leWidth = data ? 2 : 3;
  }
  return s;
}

Rc BuildApdu(const ApduSpec* spec, uint8_t* out, uint16_t* length) {
  if (!spec) return SAR_FAIL;
  // Two data bytes with a three-byte Lc and a two-byte Le make 4 + 3 + 2 + 2 = 11.
  size_t total = 4 + FieldWidth(spec->lcWidth) + spec->dataLength + FieldWidth(spec->leWidth);
  if (length) *length = static_cast<uint16_t>(total);
  if (total > 0xFFFF || !out || !length) return kRcNoMemory;
  uint8_t* p = out;
  *p++ = spec->cla;
  *p++ = spec->ins;
  *p++ = spec->p1;
  *p++ = spec->p2;
  PutField(p, spec->lc, spec->lcWidth);
  if (spec->dataLength) std::memcpy(p, spec->data, spec->dataLength);
  p += spec->dataLength;
  PutField(p, spec->le, spec->leWidth);
  return SAR_OK;
}

// *data points into the answer, so it lasts no longer than that buffer. The bytes 01 02 00 90 give
// two data bytes and status 9000; 83 69 gives no data and 6983. A success status followed by one
// extra byte is also accepted, and that byte is dropped.
Rc SplitAnswer(const uint8_t* answer, size_t length, const uint8_t** data, size_t* dataLength, uint16_t* status) {
  if (!answer || length < 2) return SAR_FAIL;
  *data = answer;
  if (answer[length - 2] == 0x00 && answer[length - 1] == 0x90) {
    *status = kStatusOk;
    *dataLength = length - 2;
  } else if (length >= 3 && answer[length - 3] == 0x00 && answer[length - 2] == 0x90) {
    *status = kStatusOk;
    *dataLength = length - 3;
  } else {
    *status = static_cast<uint16_t>(answer[length - 1] << 8 | answer[length - 2]);
    *dataLength = length - 2;
  }
  return SAR_OK;
}

Rc MapStatus(uint16_t status) {
  for (const auto& row : kStatusMap)
    if (status >= row.first && status <= row.last) return row.code;
  return SAR_FAIL;
}

size_t KeyBase64Encode(char* out, size_t capacity, const uint8_t* data, size_t length) {
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  size_t need = (length + 2) / 3 * 4;
  if (!out || capacity < need) return 0;
  size_t o = 0;
  for (size_t i = 0; i < length; i += 3) {
    // The single byte 4D gives v = 4D0000, sextets 19 and 16, hence "TQ==".
    uint32_t v = static_cast<uint32_t>(data[i]) << 16;
    if (i + 1 < length) v |= static_cast<uint32_t>(data[i + 1]) << 8;
    if (i + 2 < length) v |= data[i + 2];
    out[o++] = kAlphabet[v >> 18 & 63];
    out[o++] = kAlphabet[v >> 12 & 63];
    out[o++] = i + 1 < length ? kAlphabet[v >> 6 & 63] : '=';
    out[o++] = i + 2 < length ? kAlphabet[v & 63] : '=';
  }
  return o;
}

size_t KeyBase64Decode(size_t length, const char* text, uint8_t* out, size_t capacity) {
  if (!text || length == 0 || length % 4 != 0) return 0;
  size_t pad = 0;
  if (text[length - 1] == '=') ++pad;
  if (text[length - 2] == '=') ++pad;
  size_t need = length / 4 * 3 - pad;
  if (!out || capacity < need) return 0;
  // The whole text is checked before anything is written, so malformed text leaves out untouched.
  // An '=' anywhere but in the counted padding fails here.
  for (size_t i = 0; i < length - pad; ++i)
    if (Sextet(text[i]) < 0) return 0;
  size_t o = 0;
  for (size_t i = 0; i < length; i += 4) {
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      int s = i + k < length - pad ? Sextet(text[i + k]) : 0;
      v = v << 6 | static_cast<uint32_t>(s);
    }
    // Padding counts as zero bits, and need stops the loop before bytes that come from it: "TQ=="
    // has need = 1 and yields just 4D.
    for (size_t k = 0; k < 3 && o < need; ++k) out[o++] = static_cast<uint8_t>(v >> (16 - 8 * k));
  }
  return o;
}

void ReverseBytes(uint8_t* buffer, size_t length) {
  for (size_t i = 0; i < length / 2; ++i) std::swap(buffer[i], buffer[length - 1 - i]);
}

namespace {

// The command and answer areas of a thread, made once: a fresh zeroed area
// of 64 KiB for each, every command, cost more than the rest of the host's
// work. What a command used of them is wiped after it, so they stay zero.
struct Areas {
  std::vector<uint8_t> cmd = std::vector<uint8_t>(kAnswerArea);
  std::vector<uint8_t> answer = std::vector<uint8_t>(kAnswerArea);
};

}  // namespace

// The answer is copied into *data before its area is wiped, as body points into that area.
Rc RunCommand(KeyChannel& ch, KeyDevice* dev, const ApduSpec& spec, std::vector<uint8_t>* data, Timeouts t) {
  if (data) data->clear();
  thread_local Areas areas;
  auto& cmd = areas.cmd;
  uint16_t cmdLength = 0;
  Rc rc = BuildApdu(&spec, cmd.data(), &cmdLength);
  if (rc != SAR_OK) return rc;  // nothing was written
  auto& answer = areas.answer;
  uint16_t answerLength = static_cast<uint16_t>(kAnswerArea);
  rc = KeyExchange(ch, dev, cmd.data(), cmdLength, t.send, answer.data(), &answerLength, t.recv);
  // Wiped before rc is looked at, so a failed exchange also leaves the area zero for the thread's
  // next command.
  Wipe(cmd.data(), cmdLength);
  if (rc == SAR_OK) {
    const uint8_t* body = nullptr;
    size_t bodyLength = 0;
    uint16_t status = 0;
    rc = SplitAnswer(answer.data(), answerLength, &body, &bodyLength, &status);
    if (rc == SAR_OK) {
      // Kept apart from the returned code because MapStatus folds 63C0 to 63CF into
      // SAR_PIN_INCORRECT; RetriesLeft reads the tries from here, 3 for 63C3.
      ch.lastStatus = status;
      if (status != kStatusOk) {
        rc = MapStatus(status);
      } else if (data) {
        data->assign(body, body + bodyLength);
      }
    }
  }
  Wipe(answer.data(), answerLength);
  return rc;
}

}  // namespace tessik
