/*
 * Reads the EMV data of a chip card and returns the chosen items as text groups of a letter, a
 * three-digit count and a value. ReadIcCardInfo drives the steps in a fixed order: list the
 * applications, select the first that answers, start it, read its records, then ask singly for
 * tags still missing. CardSession does the exchanges and keeps the latest answer in one buffer, so
 * each step copies what it needs before the next command. The parsers and text builders work on
 * bytes or tables alone and need no card. Errors travel as numbers, either the card's status word
 * or a local code, and become GBK text only at the end.
 */
#include "emv.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "id_card.h"
#include "modules.h"
#include "reader_log.h"
#include "transport.h"

namespace nymbra::emv {

namespace {

struct SwText {
  int code;
  const char* text;
};

// Local error codes and card status words share this one list, so a single lookup serves any
// step's result. The texts are UTF-8 here; ErrorText converts them.
constexpr SwText kSwErrorTable[] = {
    {0x4001, "应答数据长度错误."},
    {0x4002, "TLV数据包错误."},
    {0x4003, "TLV标识错误."},
    {0x4010, "接收应答超时."},
    {0x4011, "接收应答包头错误."},
    {0x4012, "应答包头错误."},
    {0x4013, "接收包体错误."},
    {0x4014, "校验和错误."},
    {0x1001, "不支持接触式用户卡."},
    {0x1002, "接触式用户卡未插到位."},
    {0x1004, "接触式用户卡未上电."},
    {0x1005, "接触式用户卡上电失败."},
    {0x1006, "操作接触式用户卡数据无回应"},
    {0x1007, "操作接触式用户卡数据出现错误."},
    {0x3001, "不支持非接触用户卡."},
    {0x3005, "非接触用户卡激活失败."},
    {0x3006, "操作非接触式用户卡数据无回应."},
    {0x3007, "操作非接触式用户卡数据出现错误"},
    {0x3009, "有多张卡在感应区."},
    {0x3008, "设置卡Halt状态失败."},
    {0x6200, "无信息提供."},
    {0x6281, "回送的数据可能有错."},
    {0x6282, "文件长度小于Le."},
    {0x6283, "选择的文件无效."},
    {0x6284, "FCI 格式与P2 指定的不符."},
    {0x6300, "认证失败."},
    {0x6400, "状态标志位未变."},
    {0x6581, "内存错误."},
    {0x6700, "长度错误."},
    {0x6882, "不支持安全报文."},
    {0x6900, "不能处理."},
    {0x6901, "命令不接受(无效状态)."},
    {0x6981, "命令与文件结构不相容."},
    {0x6982, "不满足安全状态."},
    {0x6983, "验证方法锁定."},
    {0x6984, "引用数据无效."},
    {0x6985, "使用条件不满足."},
    {0x6986, "不满足命令执行的条件(非当前EF)"},
    {0x6987, "安全报文数据项丢失."},
    {0x6988, "安全信息数据对象不正确."},
    {0x6A80, "数据域参数不正确."},
    {0x6A81, "功能不支持."},
    {0x6A82, "未找到文件."},
    {0x6A83, "未找到记录."},
    {0x6A84, "文件中存储空间不够."},
    {0x6A86, "P1 和P2 参数不正确."},
    {0x6A88, "引用数据找不到."},
    {0x6B00, "参数错误(偏移地址超出了EF)."},
    {0x6F00, "数据无效."},
    {0x9301, "金额不足."},
    {0x9302, "MAC 无效."},
    {0x9303, "应用永久锁住."},
    {0x9401, "金额不足."},
    {0x9402, "交易计数器到达最大值."},
    {0x9403, "密钥索引不支持."},
    {0x9406, "所需MAC 不可用"},
    {0x6E00, "不支持的类:CLA 错."},
    {0x6D00, "不支持的指令代码."},
    {0x6600, "接收通讯超时."},
    {0x6601, "接收字符奇偶错."},
    {0x6602, "校验和不对."},
    {0x6603, "当前DF 文件无FCI."},
    {0x6604, "当前DF 下无SF 或KF."},
};
static_assert(std::size(kSwErrorTable) == 63);

// The order here is the order of the table entries, and so of the groups in BuildTagText and of
// the requests in GetData. The letter is what callers name a tag by.
constexpr struct {
  uint16_t tag;
  char letter;
} kTags[] = {
    {0x5A, 'A'},   {0x5F20, 'B'}, {0x9F62, 'C'}, {0x9F61, 'D'}, {0x57, 'E'},   {0x9F1F, 'F'},
    {0x9F79, 'G'}, {0x9F77, 'H'}, {0x5F24, 'I'}, {0x5F34, 'J'}, {0x9F6D, 'K'}, {0x9F78, 'L'},
};
// InitTagTable reads one row for each table entry, so a missing row would make it read past the
// end.
static_assert(std::size(kTags) == std::tuple_size_v<TagTable>);

// Values the terminal gives for PDOL tags; numeric ones are fitted to the
// length the card asks for from the left, the others from the right.
struct PdolValue {
  uint16_t tag;
  bool numeric;
  std::vector<uint8_t> value;
};

// The digits are upper case, and RecordSummary relies on that when it strips the pad 'F'.
std::string HexOf(const uint8_t* b, size_t n) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    s += digits[b[i] >> 4];
    s += digits[b[i] & 15];
  }
  return s;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A formatted message whose format text is UTF-8, as GBK.
template <typename... Args>
std::string GbkText(const char* utf8Format, Args... args) {
  // Only the format is converted here; string arguments must already be GBK, or the result mixes
  // two encodings.
  std::string fmt = Utf8ToGbk(utf8Format);
  // The first call only measures. The second needs one byte more for the terminator, which
  // pop_back then removes from the text.
  int n = std::snprintf(nullptr, 0, fmt.c_str(), args...);
  if (n < 0) return {};
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), fmt.c_str(), args...);
  out.pop_back();
  return out;
}

// The format must take the code first, as an unsigned hex number, and the text second, as a
// string; the compiler cannot check this through the converted format.
std::string ErrorText(const char* utf8Format, int code) {
  return GbkText(utf8Format, static_cast<unsigned>(code), Utf8ToGbk(SwErrorText(code)).c_str());
}

// The TLVs directly inside a template value, in order; false at a TLV that
// cannot be parsed.
template <typename Fn>
bool Walk(const uint8_t* data, size_t n, Fn&& each) {
  size_t at = 0;
  while (at < n) {
    Tlv t;
    size_t size = ParseTlv(data + at, n - at, t);
    if (size == 0) return false;
    // Stopping early counts as success. A callback that stops because of an error must record it
    // itself, as ParsePpseFci does in r.
    if (!each(t)) return true;
    at += size;
  }
  return true;
}

// The proprietary template of an FCI: behind the DF name, A5 must follow.
int FciProprietary(const Tlv& fci, Tlv& a5) {
  if (fci.tag != kTagFci) return kTagError;
  Tlv name;
  size_t first = ParseTlv(fci.value, fci.length, name);
  if (first == 0) return kTlvError;
  // Nothing behind the name means the template is absent, a tag error; bytes that do not parse are
  // a TLV error.
  if (ParseTlv(fci.value + first, fci.length - first, a5) == 0) return fci.length == first ? kTagError : kTlvError;
  return a5.tag == kTagFciProprietary ? 0 : kTagError;
}

// One card session: the APDU exchange and the steps on top of it.
class CardSession {
 public:
  CardSession() = default;
  // A copy would leave a second buffer of card data behind; with one owner the destructor's wipe
  // covers it.
  CardSession(const CardSession&) = delete;
  CardSession& operator=(const CardSession&) = delete;
  ~CardSession() { explicit_bzero(answer_, sizeof answer_); }

  // 0 (first TLV of the answer in first; tag 0 when the answer has no data),
  // kExchangeFailed, kAnswerLength, kTlvError, or the card's status word.
  int ExchangeApdu(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, size_t n, const uint8_t* data, Tlv& first) {
    first = {};
    if (n > kMaxApduData || (n && !data)) return kExchangeFailed;
    // The command is the four header bytes, then a length byte and data if there are any, then a
    // zero for the expected length. 14 bytes of data make 4 + 1 + 14 + 1 = 20; without data it is
    // 5.
    std::vector<uint8_t> apdu = {cla, ins, p1, p2};
    if (n) {
      apdu.push_back(static_cast<uint8_t>(n));
      apdu.insert(apdu.end(), data, data + n);
    }
    apdu.push_back(0x00);
    WriteReaderLog("apdu send:%s", HexOf(apdu.data(), apdu.size()).c_str());
    uint16_t len = 0;
    if (CICCardModule().Apdu(apdu.data(), static_cast<uint16_t>(apdu.size()), answer_, &len) != 0)
      return kExchangeFailed;
    if (len < 2) return kAnswerLength;
    // The status word is the last two bytes, high byte first: 6A 83 becomes 0x6A83. The check
    // before this keeps the indexes from going below zero.
    int sw = answer_[len - 2] << 8 | answer_[len - 1];
    // The status word only: the answer's data is the card's.
    WriteReaderLog("apdu recv:%04X", static_cast<unsigned>(sw));
    if (len > kAnswerKept) return kAnswerLength;
    if (sw != kSwOk) return sw;
    // A bare success word is not an error: first stays empty, and callers that need data find out
    // by checking its tag.
    if (len > 2 && ParseTlv(answer_, len - 2u, first) == 0) return kTlvError;
    return 0;
  }

  int Select(const uint8_t* name, size_t n, Tlv& a5) {
    Tlv fci;
    int r = ExchangeApdu(kClaIso, kInsSelect, 0x04, 0x00, n, name, fci);
    if (r != 0) return r;
    return FciProprietary(fci, a5);
  }

  // The name goes out without its terminating zero. An error from the card and one from parsing
  // come back through the same number.
  int SelectPpse(std::vector<std::vector<uint8_t>>& aids) {
    Tlv fci;
    int r = ExchangeApdu(kClaIso, kInsSelect, 0x04, 0x00, std::strlen(kPpseName),
                         reinterpret_cast<const uint8_t*>(kPpseName), fci);
    if (r != 0) return r;
    return ParsePpseFci(fci, aids);
  }

  int SelectApplication(const std::vector<uint8_t>& aid, std::vector<uint8_t>& pdol,
                        std::vector<uint8_t>& discretionary) {
    Tlv fci;
    int r = ExchangeApdu(kClaIso, kInsSelect, 0x04, 0x00, aid.size(), aid.data(), fci);
    if (r != 0) return r;
    return ParseAppFci(fci, pdol, discretionary);
  }

  int GetProcessingOptions(const std::vector<uint8_t>& data, std::vector<uint8_t>& afl) {
    Tlv answer;
    int r = ExchangeApdu(kClaProprietary, kInsGpo, 0x00, 0x00, data.size(), data.data(), answer);
    if (r != 0) return r;
    if (answer.tag != kTagGpoFormat1) return kTagError;
    // The entries start behind the two profile bytes, and an incomplete last one is dropped: a
    // length of 13 gives (13 - 2) / 4 * 4 = 8 bytes, two entries.
    if (answer.length < 2) return kTlvError;
    // Behind the two bytes of the interchange profile, 4 bytes an entry.
    afl.assign(answer.value + 2, answer.value + 2 + (answer.length - 2) / 4 * 4);
    return 0;
  }

  int ReadAflRecords(const std::vector<uint8_t>& afl, TagTable& table, std::vector<std::pair<uint16_t, size_t>>& dols) {
    // An entry holds the file number in the upper five bits, the first record and the last record;
    // the fourth byte is not used here. 10 01 03 00 reads records 1 to 3 of file 2, with 2 << 3 |
    // 4 = 0x14 as the second parameter.
    for (size_t e = 0; e + 4 <= afl.size(); e += 4) {
      int sfi = afl[e] >> 3;
      // rec is an int so that a last record of 255 still ends the loop; a byte would wrap to 0.
      for (int rec = afl[e + 1]; rec <= afl[e + 2]; ++rec) {
        Tlv record;
        int r = ExchangeApdu(kClaIso, kInsReadRecord, static_cast<uint8_t>(rec), static_cast<uint8_t>(sfi << 3 | 4), 0,
                             nullptr, record);
        // A missing record ends only this entry's range and the next entry is still read. Any
        // other error ends the whole read.
        if (r == kSwNoRecord) break;
        if (r != 0) return r;
        if (record.tag != kTagRecord) return kTagError;
        WriteReaderLog("read rec:sfi=%d,rec=%d,ret_len=%d,ret_data=%s", sfi, rec, static_cast<int>(record.length),
                       RecordSummary(record.value, record.length).c_str());
        TakeRecord(record.value, record.length, table, dols);
      }
    }
    return 0;
  }

  // Must run after the records, since it asks only for entries still empty. A tag the card will
  // not give is logged and left empty; it does not fail the read.
  void GetData(TagTable& table) {
    for (EmvTagEntry& e : table) {
      if (e.length) continue;
      Tlv answer;
      // The tag travels in the two parameter bytes: 0x9F79 goes as 9F and 79, and the one-byte tag
      // 0x5A as 00 and 5A.
      int r = ExchangeApdu(kClaProprietary, kInsGetData, static_cast<uint8_t>(e.tag >> 8), static_cast<uint8_t>(e.tag),
                           0, nullptr, answer);
      if (r == 0 && answer.tag != e.tag) r = kTagError;
      if (r != 0) {
        WriteReaderLog("get data error,tag=%04x,result=%04x", e.tag, static_cast<unsigned>(r));
        continue;
      }
      e.length = static_cast<uint8_t>(answer.length);
      std::memcpy(e.value, answer.value, answer.length);
    }
  }

 private:
  // Overwritten by every exchange, so nothing may rely on an earlier answer's bytes once the next
  // command is sent.
  uint8_t answer_[CICCardModule::kApduAnswer] = {};
};

}  // namespace

const char* SwErrorText(int code) {
  for (const SwText& e : kSwErrorTable)
    if (e.code == code) return e.text;
  return "未知错误.";
}

// Value initialisation sets every length to 0, which the rest of the code takes as "not read yet".
TagTable InitTagTable() {
  TagTable t{};
  for (size_t i = 0; i < t.size(); ++i) {
    t[i].tag = kTags[i].tag;
    t[i].letter = kTags[i].letter;
  }
  return t;
}

// The count is in characters, not bytes: a 10-byte value of tag 5A becomes "A020" and 20 hex
// digits. Entries without a value give no group.
std::string BuildTagText(const TagTable& table) {
  std::string out;
  char head[8];
  for (const EmvTagEntry& e : table) {
    if (!e.length) continue;
    // This group's value also carries its tag and length. Ten bytes give "9F780A" plus 20 digits,
    // 26 characters, so the head is "L026".
    if (e.letter == 'L') {
      char lead[8];
      std::snprintf(lead, sizeof lead, "%04X%02X", e.tag, e.length);
      std::string text = lead + HexOf(e.value, e.length);
      std::snprintf(head, sizeof head, "%c%03d", e.letter, static_cast<int>(text.size()));
      out += head + text;
    } else {
      std::snprintf(head, sizeof head, "%c%03d", e.letter, e.length * 2);
      out += head + HexOf(e.value, e.length);
    }
  }
  return out;
}

// The output follows the order of letters, not of tagText. A letter named twice gives its group
// twice, and one without a group is passed over.
std::string ResultText(const std::string& tagText, const std::string& letters) {
  struct Group {
    char letter;
    size_t at, size;  // the whole group
  };
  std::vector<Group> groups;
  for (size_t i = 0; i + 4 <= tagText.size();) {
    size_t n = 0;
    bool digits = true;
    for (size_t d = 1; d <= 3; ++d) {
      char c = tagText[i + d];
      digits = digits && c >= '0' && c <= '9';
      n = n * 10 + static_cast<size_t>(c - '0');
    }
    // For a non-digit n is meaningless, so digits is tested first. A bad head or a count past the
    // end stops the scan, and the groups found before it remain usable.
    if (!digits || n > tagText.size() - i - 4) break;
    groups.push_back({tagText[i], i, 4 + n});
    i += 4 + n;
  }
  std::string out;
  for (char letter : letters) {
    const Group* g = nullptr;
    for (const Group& x : groups)
      if (x.letter == letter) {
        g = &x;
        break;
      }
    if (!g) continue;
    std::string whole = tagText.substr(g->at, g->size);
    std::string value = whole.substr(4);
    switch (letter) {
      // A card number of 19 digits fills ten bytes with its pad, so "A020" and 20 characters
      // become "A019" and 19. A 16-digit number passes unchanged as "A016".
      case 'A':
        // 19 digits and the pad F.
        out += value.size() == 20 ? "A019" + value.substr(0, 19) : whole;
        break;
      case 'B':
        // The value turns from hex back into characters while the head keeps the hex count: five
        // characters follow "B010". TakeCardNo therefore copies no more than the text still holds.
        out += whole.substr(0, 4);
        for (size_t i = 0; i + 1 < value.size(); i += 2)
          out += static_cast<char>(HexDigit(value[i]) << 4 | HexDigit(value[i + 1]));
        break;
      // The fixed head fits a value of one byte: "01" becomes "J003001", three characters with the
      // added zero. The buffer takes exactly these seven and the terminator.
      case 'J': {
        char j[8];
        std::snprintf(j, sizeof j, "J0030%s", value.c_str());
        out += j;
        break;
      }
      default:
        if (letter >= 'C' && letter <= 'L') out += whole;
    }
  }
  return out;
}

// Unlike in BuildTagText, the count is in bytes: a first name of 8 bytes gives "A008" and 16 hex
// digits. Letters go by position in the card's list.
std::string ApplicationList(const std::vector<std::vector<uint8_t>>& aids) {
  std::string out;
  char head[8];
  for (size_t i = 0; i < aids.size(); ++i) {
    std::snprintf(head, sizeof head, "%c%03d", static_cast<char>('A' + i), static_cast<int>(aids[i].size()));
    out += head + HexOf(aids[i].data(), aids[i].size());
  }
  return out;
}

// The values must follow the card's list exactly in order and length, since the answer carries no
// tags. An empty list is valid and gives just 83 00.
bool BuildPdolData(const uint8_t* pdol, size_t n, const uint8_t amount[6], std::vector<uint8_t>& out) {
  const std::vector<PdolValue> known = {
      {0x9A, true, {0x00, 0x00, 0x00}}, {0x9C, true, {0x01}},
      {0xDF69, false, {0x01}},          {0x5F2A, true, {0x01, 0x56}},
      {0x9F1A, true, {0x01, 0x56}},     {0x9F02, true, std::vector<uint8_t>(amount, amount + 6)},
      {0x9F66, false, {0x40}},          {0x9F7A, false, {0x00}},
  };
  std::vector<uint8_t> values;
  for (size_t at = 0; at < n;) {
    uint16_t tag = 0;
    size_t length = 0;
    size_t size = ParseDolEntry(pdol + at, n - at, tag, length);
    if (size == 0) return false;
    at += size;
    // What one command can carry bounds the data the card may ask for.
    if (values.size() + length + 2 > kMaxApduData) return false;
    // A tag not in known keeps its zeros. It must still take up its full length, or every later
    // field would shift.
    std::vector<uint8_t> field(length, 0);
    for (const PdolValue& k : known) {
      if (k.tag != tag) continue;
      size_t m = std::min(length, k.value.size());
      // Numeric values are aligned at the right end: 01 56 asked for in 3 bytes becomes 00 01 56.
      // The others are aligned at the left: 40 asked for in 4 bytes becomes 40 00 00 00.
      if (k.numeric)
        std::copy(k.value.end() - static_cast<long>(m), k.value.end(), field.end() - static_cast<long>(m));
      else
        std::copy(k.value.begin(), k.value.begin() + static_cast<long>(m), field.begin());
    }
    values.insert(values.end(), field.begin(), field.end());
  }
  // The bound in the loop counts these two bytes in, so the finished block still fits one command.
  out = {0x83, static_cast<uint8_t>(values.size())};
  out.insert(out.end(), values.begin(), values.end());
  return true;
}

int ParsePpseFci(const Tlv& fci, std::vector<std::vector<uint8_t>>& aids) {
  aids.clear();
  Tlv a5;
  int r = FciProprietary(fci, a5);
  if (r != 0) return r;
  Tlv bf0c;
  if (ParseTlv(a5.value, a5.length, bf0c) == 0) return a5.length ? kTlvError : kTagError;
  if (bf0c.tag != kTagIssuerDiscretionary) return kTagError;
  // r carries a wrong tag out of the callback, while whole is false only when the list itself does
  // not parse.
  r = 0;
  bool whole = Walk(bf0c.value, bf0c.length, [&](const Tlv& t) {
    if (t.tag != kTagAppTemplate) {
      r = kTagError;
      return false;
    }
    // Takes the first application name of each template and cuts it to kMaxAid. The result of this
    // inner walk is not used, so damage inside a template costs at most that entry.
    Walk(t.value, t.length, [&](const Tlv& c) {
      if (c.tag != kTagAid) return true;
      aids.emplace_back(c.value, c.value + std::min(c.length, kMaxAid));
      return false;
    });
    return true;
  });
  if (!whole) return kTlvError;
  return r;
}

// Both outputs are cleared first, so nothing of an application tried before is left in them. A
// missing PDOL is no error: the empty list leads BuildPdolData to its shortest form.
int ParseAppFci(const Tlv& fci, std::vector<uint8_t>& pdol, std::vector<uint8_t>& discretionary) {
  pdol.clear();
  discretionary.clear();
  Tlv a5;
  int r = FciProprietary(fci, a5);
  if (r != 0) return r;
  bool whole = Walk(a5.value, a5.length, [&](const Tlv& t) {
    if (t.tag == kTagPdol) pdol.assign(t.value, t.value + t.length);
    if (t.tag == kTagIssuerDiscretionary) discretionary.assign(t.value, t.value + t.length);
    return true;
  });
  return whole ? 0 : kTlvError;
}

// The walk's result is not passed on: what stood before a damaged TLV is kept and the read
// continues.
void TakeRecord(const uint8_t* record, size_t n, TagTable& table, std::vector<std::pair<uint16_t, size_t>>& dols) {
  Walk(record, n, [&](const Tlv& t) {
    if (t.tag == kTagCdol1 || t.tag == kTagCdol2) {
      for (size_t at = 0; at < t.length;) {
        uint16_t tag = 0;
        size_t length = 0;
        size_t size = ParseDolEntry(t.value + at, t.length - at, tag, length);
        if (size == 0) break;
        dols.emplace_back(tag, length);
        at += size;
      }
    }
    // The first value found for a tag stays, since an entry with a length is not written again by
    // a later record.
    for (EmvTagEntry& e : table)
      if (e.tag == t.tag && e.length == 0) {
        e.length = static_cast<uint8_t>(t.length);
        std::memcpy(e.value, t.value, t.length);
      }
    return true;
  });
}

// Lists tags with their lengths in place of values, for example "5F24(3) 5F34(1)"; only the card
// number adds text, in the form MaskCardNumber gives it.
std::string RecordSummary(const uint8_t* record, size_t n) {
  std::string out;
  // Room for the longest item: a blank, 8 hex digits, two brackets, a 10-digit length and the
  // terminator make 22 bytes.
  char item[24];
  Walk(record, n, [&](const Tlv& t) {
    std::snprintf(item, sizeof item, "%s%X(%u)", out.empty() ? "" : " ", t.tag, static_cast<unsigned>(t.length));
    out += item;
    if (t.tag == kTagPan) {
      // The pad is stripped before masking so that it does not count as a digit of the number.
      // This copy is unmasked and is wiped once used.
      std::string digits = HexOf(t.value, t.length);
      while (!digits.empty() && digits.back() == 'F') digits.pop_back();
      out += "=" + MaskCardNumber(digits);
      explicit_bzero(digits.data(), digits.size());
    }
    return true;
  });
  return out;
}

// Returns 0 or the code of the stage that failed, with the details in error. appList is already
// filled if a later stage fails, whereas result is set only after all reads are done. The card
// must be powered before the call, as ReadTrack and GetIcCardNo do.
int ReadIcCardInfo(const std::string& letters, std::string& appList, std::string& result, std::string& error) {
  result.clear();
  error.clear();
  appList.clear();
  ReaderLogSession log;  // one open file for all lines of the read
  WriteReaderLog("%s", GbkText("开始获取IC卡信息, tagList:%s", letters.c_str()).c_str());
  if (letters.empty()) return kEmptyLetterList;
  // ReadTrack and GetIcCardNo already have a hold when they call, so the same thread must be able
  // to take it twice.
  ReaderHold hold;
  CardSession card;
  auto fail = [&](int code, const char* what, int r) {
    error = ErrorText(what, r);
    WriteReaderLog("%s", GbkText("获取IC卡信息失败,errMsg:%s", error.c_str()).c_str());
    return code;
  };

  std::vector<std::vector<uint8_t>> aids;
  int r = card.SelectPpse(aids);
  if (r != 0) return fail(kSelectFailed, "选择PPSE错误,错误码:%04x,信息:%s", r);
  appList = ApplicationList(aids);

  std::vector<uint8_t> pdol, discretionary;
  // With an empty list the loop never runs and r would still be 0 from the step before, letting
  // the read go on without an application.
  r = kSwNoFile;  // no application listed
  for (const auto& aid : aids)
    if ((r = card.SelectApplication(aid, pdol, discretionary)) == 0) break;
  if (r != 0) return fail(kSelectFailed, "选择应用错误,错误码:%04x,信息:%s", r);

  const uint8_t amount[6] = {};
  std::vector<uint8_t> gpoData, afl;
  // A list that cannot be answered is reported as a failed exchange, though no command is sent for
  // it.
  r = BuildPdolData(pdol.data(), pdol.size(), amount, gpoData) ? card.GetProcessingOptions(gpoData, afl)
                                                               : kExchangeFailed;
  if (r != 0) return fail(kGpoFailed, "应用初始化错误,错误码:%04x,信息:%s", r);

  TagTable table = InitTagTable();
  std::vector<std::pair<uint16_t, size_t>> dols;
  r = card.ReadAflRecords(afl, table, dols);
  if (r != 0) {
    // Records read before the failure may already have put the card number into the table, so this
    // way out wipes it too.
    explicit_bzero(&table, sizeof table);
    return fail(kReadFailed, "读IC卡信息错误,错误码:%04x,信息:%s", r);
  }
  card.GetData(table);
  std::string tagText = BuildTagText(table);
  result = ResultText(tagText, letters);
  // tagText and table hold every value read, including those the caller did not ask for. After the
  // wipes only the chosen groups in result remain, and wiping that is the caller's task.
  explicit_bzero(tagText.data(), tagText.size());
  explicit_bzero(&table, sizeof table);
  WriteReaderLog("%s", GbkText("获取IC卡信息成功,userInfo:%s", "").c_str());
  return 0;
}

}  // namespace nymbra::emv
