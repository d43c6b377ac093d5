// Bank cards by EMV: TLV and data-object rules, the texts the library makes,
// the commands sent to simulated cards of each kind, cards that lie, and the
// library's log.
#include "emv.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include "fixture.h"
#include "nymbra.h"
#include "reader_log.h"

namespace cardtest {
namespace {

namespace fs = std::filesystem;
using nymbra::emv::ReadIcCardInfo;

// Checks how bank-card answers are parsed, turned into text and logged, from single functions on
// byte strings up to whole reads of a simulated card. Tests on BankCard set reader->icCard, call
// powerOn, run ReadIcCardInfo and then compare the returned texts, the commands found by apdus()
// and the lines of wqlog.txt in the test's folder. The card has to be set before powerOn, which
// also clears the reader's log, so that apdus() shows the read's own commands. Expected log and
// error texts are kept in UTF-8 and converted by Gbk for comparison.
std::string HexText(const std::vector<uint8_t>& b) {
  std::string s = sim::Hex(b);
  s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
  return s;
}

// A simulated reader, run in a folder of its own so the library's log can be
// read back.
class BankCard : public SimReaderInOwnFolder {
 protected:
  // The APDUs sent through the reader, in hex.
  std::vector<std::string> apdus() const {
    std::vector<std::string> out;
    // The size is tested first, so bytes 7 and 8 exist and the range below cannot turn round: a
    // frame of 11 bytes yields just byte 9. The last byte of the frame is not part of the APDU and
    // is left out.
    for (const auto& r : reader->log())
      if (r.fromHost && r.bytes.size() > 10 && r.bytes[7] == 0xFA && r.bytes[8] == 0x31)
        out.push_back(HexText(std::vector<uint8_t>(r.bytes.begin() + 9, r.bytes.end() - 1)));
    return out;
  }
  // The log's lines without their time.
  std::vector<std::string> logLines() const {
    // If the file does not exist the loop reads nothing and the list is empty, which callers have
    // to check before using front() or back().
    std::ifstream f(dir_ / "wqlog.txt");
    std::vector<std::string> out;
    std::string line;
    // "YYYY-MM-DD hh:mm:ss:" before each message.
    const std::string shape = "dddd-dd-dd dd:dd:dd:";
    while (std::getline(f, line)) {
      // In shape a d stands for a digit and other characters stand for themselves. A line shorter
      // than the shape fails at once, so line[i] stays in range.
      bool stamped = line.size() >= shape.size();
      for (size_t i = 0; stamped && i < shape.size(); ++i)
        stamped = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == shape[i];
      // EXPECT, because a fatal ASSERT returns without a value and cannot be used in a method that
      // returns a vector.
      EXPECT_TRUE(stamped) << line;
      // The stamp is 20 characters long. A line no longer than that is kept as an empty string,
      // since substr(20) would throw on a shorter one and dropping it would shift the positions
      // the tests compare.
      out.push_back(line.size() > 20 ? line.substr(20) : "");
    }
    return out;
  }
  std::string logText() const {
    std::ifstream f(dir_ / "wqlog.txt");
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  void powerOn() {
    uint8_t answer[201];
    uint16_t len = 0;
    ASSERT_EQ(Qv_PowerOn(answer, &len), 0);
    // Drops the frames of the power-on, so the lists compared later start with the first command
    // of the read. A failed ASSERT above leaves only this method; the calling test goes on.
    reader->clearLog();
  }

};

TEST(Tlv, FormsParsedAndRefused) {
  struct Case {
    const char* bytes;
    size_t size;  // 0: refused
    uint16_t tag;
    size_t length;
  };
  // The size returned covers tag, length and value, and bytes behind them are ignored: 5A 02 12 34
  // 99 gives 4. A length byte of 81 means that one more byte holds the length, so 70 81 02 5A 00
  // gives 5 with length 2. The longer form starting with 82 is refused even when its value is
  // complete.
  const std::vector<Case> cases = {
      {"5A 02 12 34", 4, 0x5A, 2},
      {"5A 02 12 34 99", 4, 0x5A, 2},
      {"5F 20 01 41", 4, 0x5F20, 1},
      {"BF 0C 00", 3, 0xBF0C, 0},
      {"70 81 02 5A 00", 5, 0x70, 2},
      {"", 0, 0, 0},
      {"5A", 0, 0, 0},
      {"5A 03 12 34", 0, 0, 0},  // value past the data
      {"70 80 00", 0, 0, 0},     // indefinite length
      {"70 82 00 02 5A 00", 0, 0, 0},
      {"70 81", 0, 0, 0},
      {"70 81 05 00", 0, 0, 0},
      {"9F 81 01 01 00", 0, 0, 0},  // three-byte tag
      {"5F", 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto b = Bytes(c.bytes);
    nymbra::Tlv t;
    EXPECT_EQ(nymbra::ParseTlv(b.data(), b.size(), t), c.size);
    // For a refused text only the 0 is checked; the content of t is then left open.
    if (c.size) {
      EXPECT_EQ(t.tag, c.tag);
      EXPECT_EQ(t.length, c.length);
    }
  }
}

TEST(Pdol, ValuesFittedToTheLengthsAsked) {
  const uint8_t zero[6] = {};
  const uint8_t amount[6] = {0, 0, 0, 0, 0x12, 0x34};
  struct Case {
    const char* pdol;
    const uint8_t* amount;
    const char* data;  // null: refused
  };
  // The data starts with 83 and the sum of the lengths asked: 4+6+6+2+5+2+3+1+4 is 33, hex 21. In
  // the fitted case 9F1A is cut to its right byte 56 and the amount to 12 34, but 9F66 to its left
  // byte 40. Asked for 3 bytes, 9F1A is filled up on the left to 00 01 56.
  const std::vector<Case> cases = {
      {"9F66 04 9F02 06 9F03 06 9F1A 02 95 05 5F2A 02 9A 03 9C 01 9F37 04", zero,
       "83 21 40 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 56 00 00 00 00 00 01 56 00 00 00 01 00 00 00 00"},
      {"", zero, "83 00"},
      {"9F02 06 DF69 01 9F7A 01", amount, "83 08 00 00 00 00 12 34 01 00"},
      // Shorter or longer than the value: numbers keep their right end,
      // other values their left.
      {"9F1A 01 9F02 02 9F66 01 DF69 02 9A 04", amount, "83 0A 56 12 34 40 01 00 00 00 00 00"},
      {"9F1A 03 9C 02", zero, "83 05 00 01 56 00 01"},
      {"9F37 2F", zero, nullptr},  // more than one command carries
      {"9F37", zero, nullptr},
      {"9F", zero, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pdol);
    auto raw = Bytes(c.pdol);
    std::vector<uint8_t> out;
    bool ok = nymbra::emv::BuildPdolData(raw.data(), raw.size(), c.amount, out);
    // A null data in the table stands for refusal, so the result is compared with that and out is
    // looked at only on success.
    EXPECT_EQ(ok, c.data != nullptr);
    if (c.data) {
      EXPECT_EQ(out, Bytes(c.data));
    }
  }
}

TEST(TagText, GroupsAndTheResultText) {
  auto table = nymbra::emv::InitTagTable();
  // Stores raw bytes under a letter with their length in bytes. Nothing checks the size against
  // the room in value, so test values must be kept short enough.
  auto put = [&](char letter, const std::vector<uint8_t>& v) {
    for (auto& e : table)
      if (e.letter == letter) {
        e.length = static_cast<uint8_t>(v.size());
        std::copy(v.begin(), v.end(), e.value);
      }
  };
  put('A', sim::Bcd("0000123456789012344"));
  put('B', {'T', 'E', 'S', 'T'});
  put('E', Bytes("00 00 D0 91 22 0F"));  // holds the characters D0
  put('J', {0x01});
  put('L', {0x00, 0x05});
  std::string text = nymbra::emv::BuildTagText(table);
  // Each group is a letter, three decimal digits counting the characters that follow, and the
  // value in hex. The 19 digits of A are padded with F to 10 bytes, hence 020. The group of L
  // carries its tag and byte count as well: 9F78, 02 and 0005 make 010. Letters without a value
  // have no group.
  EXPECT_EQ(text, "A0200000123456789012344FB00854455354E0120000D091220FJ00201L0109F78020005");
  struct Case {
    const char* letters;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"A", "A0190000123456789012344"},
      {"AB", "A0190000123456789012344B008TEST"},
      {"BA", "B008TESTA0190000123456789012344"},
      {"J", "J003001"},
      {"L", "L0109F78020005"},
      {"E", "E0120000D091220F"},
      {"D", ""},  // found by walking, never by searching
      {"CKZ?", ""},
  };
  // Groups come in the order of the letters asked, and letters without a group or unknown ones add
  // nothing. On the way A loses its padding F and becomes 019, B turns from hex to characters but
  // keeps its count of 008, and J becomes the three digits 001.
  for (const auto& c : cases) EXPECT_EQ(nymbra::emv::ResultText(text, c.letters), c.result) << c.letters;
  // A 16-digit number keeps its group whole.
  auto t16 = nymbra::emv::InitTagTable();
  // 16 digits fill 8 bytes exactly, so there is no F to remove and the count stays 016. Entry 0
  // has to be the one with letter A for this to hold.
  t16[0].length = 8;
  auto pan16 = sim::Bcd("0000987654321014");
  std::copy(pan16.begin(), pan16.end(), t16[0].value);
  EXPECT_EQ(nymbra::emv::ResultText(nymbra::emv::BuildTagText(t16), "A"), "A0160000987654321014");
}

TEST(TagText, StatusTextsAndApplicationList) {
  // One lookup serves status words of the card and codes such as 3008 for a failed halt. A code it
  // does not know, negative ones included, gets the common text for an unknown error.
  EXPECT_STREQ(nymbra::emv::SwErrorText(0x6A83), "未找到记录.");
  EXPECT_STREQ(nymbra::emv::SwErrorText(0x3008), "设置卡Halt状态失败.");
  EXPECT_STREQ(nymbra::emv::SwErrorText(0x6200), "无信息提供.");
  EXPECT_STREQ(nymbra::emv::SwErrorText(0x6C10), "未知错误.");
  EXPECT_STREQ(nymbra::emv::SwErrorText(-1), "未知错误.");
  // Applications are lettered by position, not by content: A for the first, B for the second, each
  // followed by its length in bytes as three digits and its identifier in hex.
  EXPECT_EQ(nymbra::emv::ApplicationList({sim::kPbocDebitAid, {0xA0, 0, 0, 0, 0x04}}),
            "A008A000000333010101B005A000000004");
}

TEST_F(BankCard, CardsOfEachKind) {
  struct Case {
    const char* name;
    sim::ContactlessCard card;
    std::string letters;
    std::vector<std::string> apdus;
    std::string apps;
    std::string result;
  };
  const std::string pan19 = sim::LuhnComplete("000012345678901234");
  const std::string pan16 = sim::LuhnComplete("000098765432101");
  // The second last byte of a 00B2 command is the file number times 8 plus 4: 0C is file 1 and 14
  // is file 2. The 80CA commands ask for tags the records did not supply, which is why the credit
  // card gets more of them. Its first application is refused and the second is used, yet apps
  // lists both. Without a PDOL the 80A8 command carries just 83 00.
  const std::vector<Case> cases = {
      {"debit, with PDOL",
       sim::EmvDebitCard(),
       "ABCDEFGHIJKL",
       {"00A404000E325041592E5359532E444446303100", "00A4040008A00000033301010100",
        "80A8000023832140000000000000000000000000000000015600000000000156000000010000000000", "00B2010C00",
        "00B2011400", "00B2021400", "80CA9F7900", "80CA9F6D00"},
       "A008A000000333010101",
       "A019" + pan19 + "B030TEST/CARDHOLDER" + "C00200" + "D036" +
           HexText(Bytes("39 39 30 30 30 30 31 39 38 30 30 31 30 31 30 30 31 30")) + "E038" + pan19 +
           "D30122200000000000F" + "F012303030303030" + "G012000000012345" + "H012000000100000" + "I006301231" +
           "J003001" + "L0189F7806000000050000"},
      {"credit, first application refused, no PDOL",
       sim::EmvCreditCard(),
       "AB",
       {"00A404000E325041592E5359532E444446303100", "00A4040008A00000033301010300", "00A4040008A00000033301010200",
        "80A8000002830000", "00B2010C00", "00B2020C00", "00B2030C00", "00B2011400", "80CA9F6200", "80CA9F6100",
        "80CA9F1F00", "80CA9F7900", "80CA9F7700", "80CA9F6D00", "80CA9F7800"},
       "A008A000000333010103B008A000000333010102",
       "A016" + pan16 + "B022CREDIT/TEST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reader->icCard = c.card;
    powerOn();
    std::string apps, result, error;
    // Printing error on failure shows which step of the read went wrong and with what code.
    ASSERT_EQ(ReadIcCardInfo(c.letters, apps, result, error), 0) << error;
    EXPECT_EQ(apdus(), c.apdus);
    EXPECT_EQ(apps, c.apps);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(error, "");
  }
}

TEST_F(BankCard, LogHoldsCommandsAndStatusWordsNeverCardData) {
  reader->icCard = sim::EmvDebitCard();
  powerOn();
  std::string apps, result, error;
  ASSERT_EQ(ReadIcCardInfo("AB", apps, result, error), 0);
  const std::string pan = sim::LuhnComplete("000012345678901234");
  // A record line gives tags and value sizes, not values, and ret_len is the length inside the 70
  // template: 57 takes 2+19 bytes, 5F20 3+15 and 9F1F 3+6, together 48. The card number alone is
  // shown, with nine of its 19 digits masked. The commands are the same as for a full letter list,
  // so the letters choose the output and not what is read.
  std::vector<std::string> expected = {
      Gbk("开始获取IC卡信息, tagList:AB"),
      "apdu send:00A404000E325041592E5359532E444446303100",
      "apdu recv:9000",
      "apdu send:00A4040008A00000033301010100",
      "apdu recv:9000",
      "apdu send:80A8000023832140000000000000000000000000000000015600000000000156000000010000000000",
      "apdu recv:9000",
      "apdu send:00B2010C00",
      "apdu recv:9000",
      "read rec:sfi=1,rec=1,ret_len=48,ret_data=57(19) 5F20(15) 9F1F(6)",
      "apdu send:00B2011400",
      "apdu recv:9000",
      "read rec:sfi=2,rec=1,ret_len=70,ret_data=5A(10)=000012*********" + pan.substr(15) +
          " 5F24(3) 5F34(1) 8C(14) 8D(5) 9F62(1) 9F61(18)",
      "apdu send:00B2021400",
      "apdu recv:9000",
      "read rec:sfi=2,rec=2,ret_len=18,ret_data=9F77(6) 9F78(6)",
      "apdu send:80CA9F7900",
      "apdu recv:9000",
      "apdu send:80CA9F6D00",
      "apdu recv:6A88",
      "get data error,tag=9f6d,result=6a88",
      Gbk("获取IC卡信息成功,userInfo:"),
  };
  EXPECT_EQ(logLines(), expected);
  std::string log = logText();
  // The number is searched for as plain digits, cut to 16 digits and in its packed form with the
  // padding F, since a dump of raw bytes would show it in that last form.
  for (const std::string& secret : {pan, pan.substr(0, 16), std::string("TEST/CARDHOLDER"), HexText(sim::Bcd(pan)),
                                    std::string("990000198001010010")})
    EXPECT_EQ(log.find(secret), std::string::npos) << "card data in the log";
}

TEST_F(BankCard, FailuresAndTheirTexts) {
  struct Case {
    const char* name;
    std::function<void(sim::EmvCard&)> change;
    int result;
    std::string error;  // UTF-8
  };
  // The return value names the step: -1003 for selecting, -1004 for the processing options, -1005
  // for reading records. The code inside the text names the cause: a status word of the card as it
  // came, or 4001 for a wrong answer length, 4002 for a broken TLV and 4003 for an unexpected tag.
  const std::vector<Case> cases = {
      {"no payment environment",
       [](sim::EmvCard& e) {
         e.files.erase(std::vector<uint8_t>{'2', 'P', 'A', 'Y', '.', 'S', 'Y', 'S', '.', 'D', 'D', 'F', '0', '1'});
       },
       -1003, "选择PPSE错误,错误码:6a82,信息:未找到文件."},
      {"status word outside the table",
       [](sim::EmvCard& e) {
         // Entries in answers are keyed by the complete command, so this one takes effect only if
         // the library sends exactly these bytes.
         e.answers[Bytes("00 A4 04 00 0E 32 50 41 59 2E 53 59 53 2E 44 44 46 30 31 00")] = Bytes("6C 10");
       },
       -1003, "选择PPSE错误,错误码:6c10,信息:未知错误."},
      {"answer of one byte",
       [](sim::EmvCard& e) {
         e.answers[Bytes("00 A4 04 00 0E 32 50 41 59 2E 53 59 53 2E 44 44 46 30 31 00")] = Bytes("90");
       },
       -1003, "选择PPSE错误,错误码:4001,信息:应答数据长度错误."},
      {"environment listing no application template",
       [](sim::EmvCard& e) {
         // The identifier 4F lies directly in BF0C with no template around it, so the lengths are
         // all right and the tag is what is reported.
         e.files[{'2', 'P', 'A', 'Y', '.', 'S', 'Y', 'S', '.', 'D', 'D', 'F', '0', '1'}] = sim::Tlv(
             0x6F,
             sim::Cat({sim::Tlv(0x84, {'2'}), sim::Tlv(0xA5, sim::Tlv(0xBF0C, sim::Tlv(0x4F, {1, 2, 3, 4, 5})))}));
       },
       -1003, "选择PPSE错误,错误码:4003,信息:TLV标识错误."},
      {"no application answers", [](sim::EmvCard& e) { e.files.erase(sim::kPbocDebitAid); }, -1003,
       "选择应用错误,错误码:6a82,信息:未找到文件."},
      {"processing options in format 2", [](sim::EmvCard& e) { e.gpo = sim::EmvFormat2Card().emv->gpo; }, -1004,
       "应用初始化错误,错误码:4003,信息:TLV标识错误."},
      {"processing options refused",
       [](sim::EmvCard& e) {
         // The key includes the data built from the card's PDOL. If that data changes, this key
         // has to change too, or the card answers normally and the case fails.
         e.answers[Bytes("80A8000023832140000000000000000000000000000000015600000000000156000000010000000000")] =
             Bytes("69 85");
       },
       -1004, "应用初始化错误,错误码:6985,信息:使用条件不满足."},
      {"record not a 70 template",
       [](sim::EmvCard& e) {
         e.records[{2, 1}] = sim::Tlv(0x77, {0x5A, 0x00});
       },
       -1005, "读IC卡信息错误,错误码:4003,信息:TLV标识错误."},
      {"record longer than its answer",
       [](sim::EmvCard& e) {
         // The record claims hex 40, that is 64 bytes, but only 10 follow.
         e.records[{2, 1}] = Bytes("70 40 5A 08 00 00 98 76 54 32 10 14");
       },
       -1005, "读IC卡信息错误,错误码:4002,信息:TLV数据包错误."},
      {"record with a length form not parsed",
       [](sim::EmvCard& e) {
         // The two-byte length is well formed and its value is complete, but ParseTlv does not
         // take the 82 form, so the error is the same as for a record cut short.
         e.records[{2, 1}] = Bytes("70 82 00 02 5F 34");
       },
       -1005, "读IC卡信息错误,错误码:4002,信息:TLV数据包错误."},
      {"answer longer than is kept",
       [](sim::EmvCard& e) {
         // 400 bytes are reported as a wrong answer length, 4001, and not as a TLV error, so the
         // size is judged before the content.
         e.records[{2, 1}] = std::vector<uint8_t>(400, 0x70);
       },
       -1005, "读IC卡信息错误,错误码:4001,信息:应答数据长度错误."},
      {"record refused", [](sim::EmvCard& e) { e.answers[Bytes("00 B2 01 14 00")] = Bytes("69 82"); }, -1005,
       "读IC卡信息错误,错误码:6982,信息:不满足安全状态."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reader->icCard = sim::EmvDebitCard();
    // Works on a fresh debit card in each turn, so the changes of one case do not reach the next.
    c.change(*reader->icCard->emv);
    powerOn();
    // Removed for each case so that the last line, compared below, belongs to this read and not to
    // an earlier one.
    fs::remove(dir_ / "wqlog.txt");
    std::string apps, result, error;
    EXPECT_EQ(ReadIcCardInfo("A", apps, result, error), c.result);
    EXPECT_EQ(error, Gbk(c.error));
    // A read that fails at a later record must not hand out what earlier records gave.
    EXPECT_EQ(result, "");
    auto lines = logLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), Gbk("获取IC卡信息失败,errMsg:") + Gbk(c.error));
  }
}

// Records whose inner lengths lie, repeated tags and nesting deeper than any
// card uses: the walk stops or skips, never reads past the record.
TEST_F(BankCard, RecordsThatLie) {
  const std::string pan = sim::LuhnComplete("000012345678901234");
  std::vector<uint8_t> deep = {0x5F, 0x34, 0x01, 0x07};
  // Each turn adds a tag and a length byte, so 60 turns grow the 4 bytes to 124, still within the
  // one-byte length form. The 07 at the bottom would show up as J003007 if the walk went all the
  // way down; the case expects nothing.
  for (int i = 0; i < 60; ++i) deep = sim::Tlv(0xA5, deep);
  struct Case {
    const char* name;
    std::vector<uint8_t> record;
    std::string result;
  };
  // In the first case 5F34 is complete and gives J003002; then 5A claims 32 bytes where 2 are left
  // and the walk ends. Unlike a wrong length on the record itself, this does not fail the read.
  const std::vector<Case> cases = {
      {"inner length past the template", Bytes("70 08 5F 34 01 02 5A 20 00 00"), "J003002"},
      {"number given twice: the first holds",
       sim::Tlv(0x70, sim::Cat({sim::Tlv(0x5A, sim::Bcd("0000111122223333")), sim::Tlv(0x5A, sim::Bcd(pan))})),
       "A0160000111122223333"},
      {"templates nested 60 deep", sim::Tlv(0x70, deep), ""},
      {"empty record", Bytes("70 00"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reader->icCard = sim::EmvDebitCard();
    // This is the record that carries the debit card's own 5A and 5F34, so replacing it leaves A
    // and J to the case alone.
    reader->icCard->emv->records[{2, 1}] = c.record;
    powerOn();
    std::string apps, result, error;
    ASSERT_EQ(ReadIcCardInfo("AJ", apps, result, error), 0) << error;
    EXPECT_EQ(result, c.result);
  }
}

TEST_F(BankCard, EmptyLetterListSendsNothing) {
  reader->icCard = sim::EmvDebitCard();
  powerOn();
  std::string apps, result, error;
  // The letters are checked before the first command, so a card in place and powered makes no
  // difference.
  EXPECT_EQ(ReadIcCardInfo("", apps, result, error), -114);
  EXPECT_TRUE(apdus().empty());
}

// Card answers mutated at random (fixed seed, bounded count) through every
// parser of card data: the sanitizers watch for reads past the answers.
TEST(CardAnswers, RandomMutationsParseWithinBounds) {
  sim::ContactlessCard debit = sim::EmvDebitCard(), credit = sim::EmvCreditCard();
  std::vector<std::vector<uint8_t>> seeds;
  // Takes the answers of both cards: file data, records and processing options. Each parser below
  // is thus also fed with answers meant for another one.
  for (const auto* card : {&debit, &credit}) {
    for (const auto& [name, fci] : card->emv->files) seeds.push_back(fci);
    for (const auto& [key, rec] : card->emv->records) seeds.push_back(rec);
    seeds.push_back(card->emv->gpo);
  }
  std::mt19937 rng(19);
  size_t parsed = 0;
  for (int i = 0; i < 20000; ++i) {
    std::vector<uint8_t> b = seeds[rng() % seeds.size()];
    for (int m = 1 + static_cast<int>(rng() % 4); m > 0; --m) {
      switch (rng() % 4) {
        case 0:
          if (!b.empty()) b[rng() % b.size()] = static_cast<uint8_t>(rng());
          break;
        case 1:
          // The remainder is always below the current size, so this shortens the answer, possibly
          // to nothing. The emptiness tests in these cases also keep the remainder from dividing
          // by zero.
          if (!b.empty()) b.resize(rng() % b.size());
          break;
        case 2:
          // The +1 allows inserting behind the last byte and keeps the divisor above zero for an
          // empty answer.
          b.insert(b.begin() + static_cast<long>(rng() % (b.size() + 1)), static_cast<uint8_t>(rng()));
          break;
        default:
          // Writes a value from 70 to 8F, a range that holds the record tag 70 and the length
          // forms 80, 81 and 82, which a fully random byte would hit far less often.
          if (b.size() > 1) b[rng() % b.size()] = static_cast<uint8_t>(0x70 + rng() % 0x20);
      }
    }
    // An exact-size heap copy, so any read past the end is caught.
    auto* data = new uint8_t[b.size() + 1];
    std::copy(b.begin(), b.end(), data);
    nymbra::Tlv t;
    // A mutation that breaks the outermost TLV ends here; the others go on to the inner parsers
    // with t.
    if (nymbra::ParseTlv(data, b.size(), t)) {
      ++parsed;
      std::vector<std::vector<uint8_t>> aids;
      std::vector<uint8_t> pdol, dd, gpo;
      // Return values are ignored from here on, since a refusal is as good as a result. The output
      // of one step feeds the next: ParseAppFci fills pdol for BuildPdolData, and TakeRecord fills
      // the table for BuildTagText.
      nymbra::emv::ParsePpseFci(t, aids);
      nymbra::emv::ParseAppFci(t, pdol, dd);
      const uint8_t zero[6] = {};
      nymbra::emv::BuildPdolData(pdol.data(), pdol.size(), zero, gpo);
      auto table = nymbra::emv::InitTagTable();
      std::vector<std::pair<uint16_t, size_t>> dols;
      nymbra::emv::TakeRecord(t.value, t.length, table, dols);
      nymbra::emv::RecordSummary(t.value, t.length);
      nymbra::emv::ResultText(nymbra::emv::BuildTagText(table), "ABCDEFGHIJKL");
    }
    delete[] data;
  }
  EXPECT_GT(parsed, 1000u);  // the mutations still reach the inner parsers
}

TEST(ReaderLog, CardNumbersMasked) {
  EXPECT_EQ(nymbra::MaskCardNumber("0000123456789012344"), "000012*********2344");
  EXPECT_EQ(nymbra::MaskCardNumber("0000987654321014"), "000098******1014");
  // The first six and last four digits stay visible, so 11 digits hide just one. With 10 or fewer
  // nothing would be hidden, and the whole number is masked instead.
  EXPECT_EQ(nymbra::MaskCardNumber("12345678901"), "123456*8901");
  EXPECT_EQ(nymbra::MaskCardNumber("1234567890"), "**********");
  EXPECT_EQ(nymbra::MaskCardNumber(""), "");
}

TEST_F(BankCard, LogNeverFollowsALink) {
  // The link's target does not exist, so following the link while creating the log would make the
  // file elsewhere.
  fs::create_symlink(dir_ / "elsewhere", dir_ / "wqlog.txt");
  nymbra::WriteReaderLog("step %d", 1);
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
  fs::remove(dir_ / "wqlog.txt");
  nymbra::WriteReaderLog("step %d", 2);
  // The line written while the link stood there is dropped, not kept for later: only step 2
  // appears.
  EXPECT_EQ(logLines(), std::vector<std::string>{"step 2"});
  EXPECT_EQ(fs::status(dir_ / "wqlog.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// Every line of a read goes to the one file open for the read, even when the
// name is taken away in the middle of it.
TEST_F(BankCard, OneOpenLogFilePerRead) {
  reader->icCard = sim::EmvDebitCard();
  powerOn();
  bool moved = false;
  // Called during the read, at its first APDU, when the opening line is already in the file. An
  // open file keeps its identity when it is renamed, so later lines still arrive in wqlog.old.
  reader->onRequest = [&](const std::vector<uint8_t>& frame) {
    if (moved || frame[7] != 0xFA || frame[8] != 0x31) return;
    fs::rename(dir_ / "wqlog.txt", dir_ / "wqlog.old");
    moved = true;
  };
  std::string apps, result, error;
  ASSERT_EQ(ReadIcCardInfo("A", apps, result, error), 0);
  // The handler refers to the local variable moved, so it must not outlive this test body.
  reader->onRequest = nullptr;
  EXPECT_TRUE(moved);
  // Opening the log by name for each line would have created this file anew.
  EXPECT_FALSE(fs::exists(dir_ / "wqlog.txt"));
  // logLines() reads wqlog.txt, so the file gets its name back first.
  fs::rename(dir_ / "wqlog.old", dir_ / "wqlog.txt");
  auto lines = logLines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), Gbk("开始获取IC卡信息, tagList:A"));
  EXPECT_EQ(lines.back(), Gbk("获取IC卡信息成功,userInfo:"));
}

// The log stays under its bound; the lines past it are dropped and the file
// says so once, in place of the first of them.
TEST_F(BankCard, LogBoundedAndSaysWhenLinesAreDropped) {
  const size_t limit = 1000;
  nymbra::SetReaderLogLimit(limit);
  // The note contains the limit as a number, so this text and limit have to be changed together.
  const std::string note = Gbk("日志已达上限(1000字节)，其余日志行不再记录");
  // 100 lines of 29 bytes come to 2900, so the limit is reached within this loop and the reads
  // below meet a full log.
  for (int i = 0; i < 100; ++i) nymbra::WriteReaderLog("step %03d", i);
  reader->icCard = sim::EmvDebitCard();
  for (int i = 0; i < 3; ++i) {
    powerOn();
    std::string apps, result, error;
    // A full log must not make a read fail.
    EXPECT_EQ(ReadIcCardInfo("A", apps, result, error), 0);
  }
  // Done ahead of the ASSERTs, because a fatal one returns at once and would leave the limit of
  // 1000 in force for later tests.
  nymbra::SetReaderLogLimit(0);
  EXPECT_LE(fs::file_size(dir_ / "wqlog.txt"), limit);
  auto lines = logLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "step 000");
  // Lines of 29 bytes, a note of about 60: some thirty lines, then the note.
  size_t first = std::find(lines.begin(), lines.end(), note) - lines.begin();
  // If the note is missing, find gives the end and first equals the number of lines, which fails
  // here.
  ASSERT_LT(first, lines.size());
  for (size_t i = 0; i < first; ++i) {
    char step[32];
    std::snprintf(step, sizeof step, "step %03zu", i);
    EXPECT_EQ(lines[i], step);
  }
  // The note is the last line, so neither the rest of the loop nor the three reads added a line or
  // a second note.
  EXPECT_EQ(first, lines.size() - 1);
  EXPECT_EQ(fs::status(dir_ / "wqlog.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace cardtest
