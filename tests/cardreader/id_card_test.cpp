// Identity cards through the security module: the three text layouts in GBK,
// nation names, photo and fingerprint blocks, and the read's failures.
#include "id_card.h"

#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "fixture.h"
#include "nymbra.h"

namespace cardtest {
namespace {

using Getter = const char* (*)();

// The cards are read one after another into the same library state, so the empty texts matter too:
// the permit's nation must not still be the resident's, nor the foreign card's address the
// permit's.
TEST_F(SimReader, ThreeLayoutsInGbk) {
  struct Case {
    const char* name;
    sim::IdCardImage card;
    int type;
    std::vector<std::pair<Getter, std::string>> texts;  // getter, expected UTF-8
  };
  const std::vector<Case> cases = {
      {"resident",
       sim::ResidentCard(),
       0,
       {{Qv_IDCard_GetName, "张小测"},
        {Qv_IDCard_GetSex, "男"},
        {Qv_IDCard_GetNation, "汉"},
        {Qv_IDCard_GetBirthday, "19800101"},
        {Qv_IDCard_GetAddress, "示例省样板市测试路1号"},
        {Qv_IDCard_GetID, "990000198001010010"},
        {Qv_IDCard_GetDepartment, "样板市公安局"},
        {Qv_IDCard_GetStartDate, "20200101"},
        {Qv_IDCard_GetEndDate, "20400101"},
        {Qv_IDCard_GetEnglisName, ""},
        {Qv_IDCard_GetPassportNum, ""},
        {Qv_IDCard_GetReserve, ""},
        {Qv_IDCard_GetAppAddress1, ""}}},
      {"permit J",
       sim::PermitCard(),
       2,
       {{Qv_IDCard_GetName, "李试样"},
        {Qv_IDCard_GetSex, "女"},
        {Qv_IDCard_GetNation, ""},
        {Qv_IDCard_GetAddress, "示例特别行政区样板道8号"},
        {Qv_IDCard_GetID, "990000199002020020"},
        {Qv_IDCard_GetDepartment, "公安部出入境管理局"},
        {Qv_IDCard_GetPassportNum, "H00000001"},
        {Qv_IDCard_GetIssueCount, "01"}}},
      {"foreign I",
       sim::ForeignCard(),
       1,
       {{Qv_IDCard_GetName, "样本"},
        {Qv_IDCard_GetEnglisName, "SAMPLE TEST PERSON"},  // whole, not its first word
        {Qv_IDCard_GetSex, "女"},
        {Qv_IDCard_GetNation, ""},
        {Qv_IDCard_GetBirthday, "19750505"},
        {Qv_IDCard_GetID, "ZZZ990075050500"},
        {Qv_IDCard_GetAreaCode, "ZZZ"},
        {Qv_IDCard_GetCardVersionNum, "20"},
        {Qv_IDCard_GetDepartment, "9999"},
        {Qv_IDCard_GetAddress, ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reader->idCard = c.card;
    ASSERT_EQ(Qv_ReadIDCard(0, 3), 0);
    EXPECT_EQ(Qv_IDCard_GetIDCardType(), c.type);
    // The getters return GBK, so the expected text is converted before the bytes are compared; the
    // UTF-8 form is printed on a mismatch to stay readable.
    for (const auto& [get, utf8] : c.texts) EXPECT_EQ(std::string(get()), Gbk(utf8)) << utf8;
    uint8_t photo[1024], finger[1024];
    Qv_IDCard_GetPhotoData(photo);
    EXPECT_EQ(std::vector<uint8_t>(photo, photo + 1024), c.card.photo);
    // The result tells whether the card carried fingerprints. The buffer is compared only when it
    // did, since it starts out uninitialised.
    EXPECT_EQ(Qv_IDCard_GetFingerData(finger), c.card.finger.empty() ? 0 : 1);
    if (!c.card.finger.empty()) {
      EXPECT_EQ(std::vector<uint8_t>(finger, finger + 1024), c.card.finger);
    }
    EXPECT_EQ(Qv_IDCard_GetFingerData(nullptr), 0);
    EXPECT_EQ(reader->readerMode(), 0);
  }
}

TEST_F(SimReader, ReadSequenceOnTheWire) {
  reader->idCard = sim::ResidentCard();
  // The reader refuses the first read of the card. The library then starts again from find and
  // select instead of repeating the read alone, while the mode and the SAM identifier are not
  // asked for again.
  reader->readRetries = 1;
  ASSERT_EQ(Qv_ReadIDCard(0, 3), 0);
  EXPECT_EQ(hostFrames(),
            (std::vector<std::string>{
                "AA AA AA 96 69 00 04 FA 11 01 EE",  // reader mode 01
                "AA AA AA 96 69 00 03 12 FF EE",     // SAM identifier
                "AA AA AA 96 69 00 03 20 01 22",     // find
                "AA AA AA 96 69 00 03 20 02 21",     // select
                "AA AA AA 96 69 00 03 30 10 23",     // read: refused once
                "AA AA AA 96 69 00 03 20 01 22", "AA AA AA 96 69 00 03 20 02 21", "AA AA AA 96 69 00 03 30 10 23",
                "AA AA AA 96 69 00 04 FA 11 00 EF",  // reader mode back to 00
            }));
}

TEST_F(SimReader, NationNamesAtAndPastTheTableEnds) {
  // Codes 01 to 56 end with the last entry tested here, 57 has no name, and a few higher codes do.
  // A code that is not two digits gives an empty name, so "1 " must not be taken for 01.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"00", ""},     {"01", "汉"},       {"56", "基诺"}, {"57", ""}, {"59", "穿青人"}, {"60", "家人"},
      {"97", "其他"}, {"98", "外国血统"}, {"99", ""},     {"1 ", ""}, {"x1", ""},
  };
  for (const auto& [code, name] : cases) {
    SCOPED_TRACE(code);
    sim::IdCardImage card = sim::ResidentCard();
    // The ranges are byte offsets into text of two bytes a character: 0 to 30 holds a name of
    // fifteen characters, 30 to 32 the one-digit sex, and 32 to 36 the two-character nation code.
    card.text = sim::CardText(' ', {{{0, 30}, "张小测"}, {{30, 32}, "1"}, {{32, 36}, code}});
    reader->idCard = card;
    ASSERT_EQ(Qv_ReadIDCard(0, 3), 0);
    EXPECT_EQ(std::string(Qv_IDCard_GetNation()), name.empty() ? "" : Gbk(name));
  }
}

TEST_F(SimReader, FieldsFromTheCardThatDoNotConvert) {
  sim::IdCardImage card = sim::ResidentCard();
  // A lone surrogate in the name, and a name of fifteen characters (whole).
  card.text[0] = 0x00;
  // The low byte comes first, so 00 D8 is the unit D800, a high surrogate with no low one after
  // it. Only this field becomes empty; the read itself still succeeds.
  card.text[1] = 0xD8;
  const std::string fifteen = "一二三四五六七八九十一二三四五";
  auto long_name = sim::CardText(' ', {{{0, 30}, fifteen}});
  // Fifteen characters fill these 30 bytes with no blank left at the end, so the text has to be
  // ended by its length and not by padding. In GBK it is again 30 bytes, two for each character.
  std::copy_n(long_name.begin(), 30, card.text.begin() + 158);  // as the authority
  reader->idCard = card;
  ASSERT_EQ(Qv_ReadIDCard(0, 3), 0);
  EXPECT_STREQ(Qv_IDCard_GetName(), "");
  EXPECT_EQ(std::string(Qv_IDCard_GetDepartment()), Gbk(fifteen));
  EXPECT_EQ(std::strlen(Qv_IDCard_GetDepartment()), 30u);
}

TEST(ReadReply, LengthsThatDoNotFitTheReplyAreRefused) {
  nymbra::CIDCardModule m;
  // Three lengths, high byte first, precede the blocks: 0x0100 is 256 bytes of text, 0x0400 is
  // 1024 of photo, and the last is 0 for no fingerprints. The cases below change one of them while
  // the blocks stay as they are, or cut the reply inside these six bytes.
  std::vector<uint8_t> reply = {0x01, 0x00, 0x04, 0x00, 0x00, 0x00};
  sim::IdCardImage card = sim::ResidentCard(false);
  reply.insert(reply.end(), card.text.begin(), card.text.end());
  reply.insert(reply.end(), card.photo.begin(), card.photo.end());
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> change;
    int result;
  };
  const std::vector<Case> cases = {
      {"whole", [](auto&) {}, 0},
      {"no text", [](auto& r) { r[0] = r[1] = 0; }, nymbra::kNoTextOrPhoto},
      {"no photo", [](auto& r) { r[2] = r[3] = 0; }, nymbra::kNoTextOrPhoto},
      {"photo past the reply", [](auto& r) { r[2] = 0x05; }, nymbra::kNoTextOrPhoto},
      {"fingerprints past the reply", [](auto& r) { r[4] = 0x04; }, nymbra::kNoTextOrPhoto},
      {"shorter than its lengths", [](auto& r) { r.resize(5); }, nymbra::kNoTextOrPhoto},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = reply;
    c.change(r);
    // One module serves all cases, so it is emptied first; otherwise a refused reply could leave
    // the card of an earlier case in it.
    m.Clear();
    EXPECT_EQ(m.TakeReadReply(r.data(), r.size()), c.result);
  }
  // A long photo block is taken up to its 1024 bytes.
  auto r = reply;
  // The photo length becomes 0x0500, or 1280, and 256 bytes of EE are added so that the reply
  // really holds that much. The announced length is kept in full, but the photo itself takes the
  // first 1024 bytes and none of the EE.
  r[2] = 0x05;
  r.resize(r.size() + 256, 0xEE);
  ASSERT_EQ(m.TakeReadReply(r.data(), r.size()), 0);
  EXPECT_EQ(m.info.photoLength, 0x500);
  EXPECT_EQ(std::vector<uint8_t>(m.info.photo, m.info.photo + 1024), card.photo);
}

TEST_F(SimReader, ReadFailures) {
  // A first argument of 1 is refused before the reader is touched.
  EXPECT_EQ(Qv_ReadIDCard(1, 3), -101);
  EXPECT_TRUE(reader->log().empty());

  // No card: the time-out, and the reader mode left at 00.
  reader->idCard.reset();
  EXPECT_EQ(Qv_ReadIDCard(0, 1), -110);
  EXPECT_EQ(reader->readerMode(), 0);
  EXPECT_STREQ(Qv_IDCard_GetName(), "");
  EXPECT_STREQ(Qv_IDCard_GetSex(), "");

  reader->idCard = sim::ResidentCard();
  // Keyed by the two command bytes FA 11, so setting the reader mode is refused, which is the
  // first step of a read.
  reader->statusOverride[{0xFA, 0x11}] = 0x80;
  EXPECT_EQ(Qv_ReadIDCard(0, 3), -102);
  // The mode must work again, or the read would stop at -102 before it reached the SAM identifier.
  reader->statusOverride.clear();
  reader->statusOverride[{0x12, 0xFF}] = 0x80;
  reader->clearLog();
  EXPECT_EQ(Qv_ReadIDCard(0, 3), -103);
  // The mode was already set to 01 when the identifier failed, so the read still has to set it
  // back to 00 on its way out.
  EXPECT_EQ(hostFrames().back(), "AA AA AA 96 69 00 04 FA 11 00 EF");
  reader->statusOverride.clear();

  // A failed read leaves nothing of the card before it.
  ASSERT_EQ(Qv_ReadIDCard(0, 3), 0);
  reader->fault = sim::Fault::BadChecksum;
  EXPECT_EQ(Qv_ReadIDCard(0, 3), -102);
  EXPECT_STREQ(Qv_IDCard_GetName(), "");
  uint8_t finger[1024];
  EXPECT_EQ(Qv_IDCard_GetFingerData(finger), 0);
}

TEST_F(SimReader, SecurityModuleAndCardIdentifier) {
  reader->idCard = sim::ResidentCard();
  uint8_t uid[NYMBRA_UID_SIZE] = {};
  uint16_t len = 0;
  ASSERT_EQ(Qv_GetIdCardUid(uid, &len), 0);
  EXPECT_EQ(std::vector<uint8_t>(uid, uid + len), reader->idCardUid);
  EXPECT_EQ(Qv_GetIdCardUid(nullptr, &len), -1);
  // Unlike an APDU answer, an identifier that is too long is cut to the buffer size and still
  // gives 0.
  reader->idCardUid.assign(200, 0x33);  // longer than the identifier buffer
  EXPECT_EQ(Qv_GetIdCardUid(uid, &len), 0);
  EXPECT_EQ(len, NYMBRA_UID_SIZE);
  reader->idCard.reset();
  EXPECT_EQ(Qv_GetIdCardUid(uid, &len), 1);
  const uint8_t speed = 2;
  // Setting the speed succeeds on status 21, not on the usual 90, so a reply of 90 counts as a
  // refusal here.
  reader->statusOverride[{0x60, 0x00}] = 0x90;
  EXPECT_EQ(Qv_SetSpeed(&speed), 1);
  EXPECT_EQ(Qv_SetSpeed(nullptr), -1);
}

TEST_F(SimReader, PhotoFileWithoutADecoderBesideTheLibrary) {
  reader->idCard = sim::ResidentCard();
  ASSERT_EQ(Qv_ReadIDCard(0, 3), 0);
  char path[NYMBRA_PATH_SIZE];
  // Filled so that the empty string below proves the call wrote to the path even though it failed.
  std::memset(path, 'x', sizeof path);
  EXPECT_EQ(Qv_IDCard_GetPhotoFile(path), -2);
  EXPECT_STREQ(path, "");
  // The photo written for the decoder is the user's alone.
  struct stat st {};
  ASSERT_EQ(stat((nymbra::LibraryDirectory() + "/photo.wlt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 1024);
  // The raw photo stays in the library's folder after the failed call, so the test removes it, and
  // only after its mode and size have been read.
  unlink((nymbra::LibraryDirectory() + "/photo.wlt").c_str());
}

}  // namespace
}  // namespace cardtest
