/*
 * Tests CmdReadCard, CmdGetPhoto and CmdReadIDMsg through DispatchCommand, with lambdas in place
 * of the reader driver and fake libraries in place of the photo decoder. Card builds the raw bytes
 * a reader hands over, while the Json helpers build the expected reply by a separate route, so a
 * slip in the layout shows as a difference between two strings. The fixture CardCommands holds the
 * card, the driver's results and the calls it received; a test sets these, runs a command, then
 * checks the answer code, the reply and the files under a temporary root. CmdGetPhoto works on the
 * card of the last good read, so its tests read one first.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "base64.h"
#include "card.h"
#include "commands.h"
#include "fake_photo.h"
#include "../service/page_paths.h"
#include "request.h"

namespace selvane {
namespace {

namespace fs = std::filesystem;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// UTF-8 (characters of the basic plane only) to UTF-16.
std::u16string Utf16(const std::string& s) {
  std::u16string out;
  // The lead byte decides how far to step, so the input must be well-formed UTF-8: continuation
  // bytes are not checked.
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += char16_t(c);
      i += 1;
    } else if ((c & 0xE0) == 0xC0) {
      out += char16_t(((c & 0x1F) << 6) | (s[i + 1] & 0x3F));
      i += 2;
    } else {
      // Three bytes give 4 + 6 + 6 bits: E5 BC A0 becomes 0x5000 | 0x0F00 | 0x20 = 0x5F20, the
      // character 张. A four-byte sequence would also land here and come out wrong.
      out += char16_t(((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F));
      i += 3;
    }
  }
  return out;
}

// The value padded with blanks to a field of `chars` characters.
std::string Pad(const std::string& s, size_t chars) { return s + std::string(chars - Utf16(s).size(), ' '); }

// A synthetic identity number: 17 digits and the check character. Test
// numbers use the region code 000000, which no real number carries.
std::string IdNumber(const std::string& digits17) {
  static const int weights[17] = {7, 9, 10, 5, 8, 4, 2, 1, 6, 3, 7, 9, 10, 5, 8, 4, 2};
  int sum = 0;
  // For 00000019900101001 the sum is 2 + 9 + 54 + 9 + 5 + 2 = 81, and 81 % 11 = 4 picks '8' from
  // the string below. Exactly 17 digits are needed, since the loop does not look at the length.
  for (int i = 0; i < 17; ++i) sum += (digits17[i] - '0') * weights[i];
  return digits17 + "10X98765432"[sum % 11];
}

// A feature record as the card carries it.
std::vector<uint8_t> Feature(uint8_t position, uint8_t seed) {
  std::vector<uint8_t> f(kCardFeatureSize);
  // The seed shifts the whole pattern, so records with different seeds differ in their body too,
  // and a test notices when the two are swapped. The first six bytes are overwritten by the head
  // below.
  for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<uint8_t>(seed + i * 13);
  const uint8_t head[] = {'C', 1, 0x12, 0x0E, 1, position};
  std::memcpy(f.data(), head, sizeof head);
  return f;
}

// CardData: blank-padded text, a photo of known bytes, no features.
struct Card {
  // Starts as zeros, so the feature areas stay zero until Features() fills them; that is how a
  // card without fingerprints looks here.
  std::vector<uint8_t> data = std::vector<uint8_t>(kCardDataSize, 0);

  explicit Card(char16_t type) {
    // Only the low byte of each pair is set; with the zero high byte it makes a UTF-16LE blank.
    for (size_t i = 0; i < kCardTextSize; i += 2) data[i] = ' ';
    Put(kTypeOffset, kTypeOffset + 2, std::u16string(1, type));
    // The type is part of the pattern, so cards of different types carry different photos: the
    // first byte is 77 for 'J', 76 for 'I' and 35 for ' '. A photo left over from another type of
    // card is therefore recognised.
    for (size_t i = 0; i < kWltSize; ++i) data[kWltOffset + i] = static_cast<uint8_t>(7 * i + 3 + type);
  }
  // Offsets count bytes, two to a character, with `end` exclusive. The whole range is rewritten:
  // short text is filled with blanks and long text is cut at `end`. Returning the card lets calls
  // be chained.
  Card& Put(size_t begin, size_t end, const std::u16string& text) {
    for (size_t i = begin, k = 0; i < end; i += 2, ++k) {
      char16_t u = k < text.size() ? text[k] : u' ';
      data[i] = static_cast<uint8_t>(u);
      data[i + 1] = static_cast<uint8_t>(u >> 8);
    }
    return *this;
  }
  Card& Text(size_t begin, size_t end, const std::string& utf8) { return Put(begin, end, Utf16(utf8)); }
  // Both vectors must hold at least kCardFeatureSize bytes. An all-zero vector stands for an
  // absent record.
  Card& Features(const std::vector<uint8_t>& f1, const std::vector<uint8_t>& f2) {
    std::memcpy(data.data() + kFeature1Offset, f1.data(), kCardFeatureSize);
    std::memcpy(data.data() + kFeature2Offset, f2.data(), kCardFeatureSize);
    return *this;
  }
  const uint8_t* Photo() const { return data.data() + kWltOffset; }
};

// json-c's spaced form, written out independently.
std::string Json(const Pairs& pairs) {
  std::string out = "{ ";
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + pairs[i].first + "\": \"";
    for (char c : pairs[i].second) {
      // The slash is escaped as well as the quote and the backslash, so a/b is expected as a\/b.
      // Control characters are not handled, so test values must not contain them.
      if (c == '"' || c == '\\' || c == '/') out += '\\';
      out += c;
    }
    out += "\"";
  }
  return out + " }";
}

// Position 200 is above 127, so a position byte read as signed would print -56 instead of the 200
// that Fingers expects.
const std::vector<uint8_t> kF1 = Feature(11, 1), kF2 = Feature(200, 2);
const std::string kId = IdNumber("00000019800105001");

// The nation is the two-character code in bytes 32 to 36, not the name; ResidentJson takes the
// name the reply should show for it.
Card Resident(const std::string& nation) {
  Card c(u' ');
  c.Text(0, 30, "张三").Text(30, 32, "1").Text(32, 36, nation).Text(36, 52, "19800105");
  c.Text(52, 122, "北京市东城区示例街道一号").Text(122, 158, kId).Text(158, 188, "北京市公安局东城分局");
  c.Text(188, 220, "2015010120250101");
  return c;
}

Pairs ResidentJson(const std::string& nationName) {
  // Replies are compared as whole strings, so the order of the pairs matters. Pad takes characters
  // where Card takes bytes: the name's bytes 0 to 30 are 15 characters, so 张三 is followed by 13
  // blanks, which the reply keeps.
  return {{"CardType", " "},
          {"Name", Pad("张三", 15)},
          {"Sex", "1"},
          {"Nation", nationName},
          {"Birthday", "19800105"},
          {"Address", Pad("北京市东城区示例街道一号", 35)},
          {"ID", kId},
          {"Department", Pad("北京市公安局东城分局", 15)},
          {"ValidDate", "2015010120250101"},
          {"Reserve", nationName}};
}

const std::string kPermitId = IdNumber("00000019900101001");

Card Permit() {
  Card c(u'J');
  // Bytes 32 to 36 stay blank, and PermitJson accordingly has no Nation entry.
  c.Text(0, 30, "李四").Text(30, 32, "2").Text(36, 52, "19900101").Text(52, 122, "香港特别行政区示例道8号");
  c.Text(122, 158, kPermitId).Text(158, 188, "公安部出入境管理局").Text(188, 220, "2020010120250101");
  c.Text(220, 238, "H12345678").Text(238, 242, "01");
  return c;
}

Pairs PermitJson() {
  return {{"CardType", "J"},
          {"Name", Pad("李四", 15)},
          {"Sex", "2"},
          {"Birthday", "19900101"},
          {"Address", Pad("香港特别行政区示例道8号", 35)},
          {"ID", kPermitId},
          {"Department", Pad("公安部出入境管理局", 15)},
          {"ValidDate", "2020010120250101"},
          {"PassNo", "H12345678"},
          {"IssuesNum", "01"}};
}

// The type can be changed while the layout stays the same, which lets a test present a filled card
// whose type is unknown.
Card Foreign(char16_t type = u'I') {
  Card c(type);
  // Here the long name field of 60 characters comes first and moves the rest: bytes 0 to 30 hold
  // part of EngName, while Name is taken from 158 to 188.
  c.Text(0, 120, "ZHANG SAN MARIE").Text(120, 122, "1").Text(122, 152, "CAN110079010101");
  c.Text(152, 158, "CAN").Text(158, 188, "张三").Text(188, 220, "2017010120270101");
  c.Text(220, 236, "19790101").Text(236, 240, "01").Text(240, 248, "1500");
  return c;
}

Pairs ForeignJson() {
  return {{"CardType", "I"},
          {"Name", Pad("张三", 15)},
          {"Sex", "1"},
          {"Birthday", "19790101"},
          {"ID", "CAN110079010101"},
          {"Department", "1500"},
          {"ValidDate", "2017010120270101"},
          {"EngName", Pad("ZHANG SAN MARIE", 60)},
          {"CountryCode", "CAN"},
          {"Version", "01"}};
}

Pairs Fingers(bool present) {
  // The four keys stay in the reply without fingerprints; just their values are empty.
  if (!present) return {{"Feature1", ""}, {"Feature2", ""}, {"FingerPosition1", ""}, {"FingerPosition2", ""}};
  return {{"Feature1", Base64Text(kF1.data(), kF1.size())},
          {"Feature2", Base64Text(kF2.data(), kF2.size())},
          {"FingerPosition1", "11"},
          {"FingerPosition2", "200"}};
}

// Appends b after a, which puts the fingerprint entries behind those of the card.
Pairs operator+(Pairs a, const Pairs& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<uint8_t> ReadAll(const std::string& path) {
  // A file that cannot be opened gives an empty vector, so a missing picture fails the comparison
  // in the caller.
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// A fresh photo folder and the fake decoder; a reader that holds `card`.
class CardCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/card-test-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(tmpl));
    root = tmpl;
    // The folder is only named here, not made: the first read creates it, and one test puts a link
    // in its place beforehand.
    photoDir = root + "/photo";
    UseDecoder(WLTRS_FAKE_PATH);
    backends.ravikSetup = [this](int port, int mode) {
      // Set-up and read append to the same list, so a test checks their order as well as their
      // arguments.
      calls.push_back({port, mode});
      return setupResult;
    };
    backends.ravikReadCard = [this](int port, int timeoutMs, uint8_t* buffer) {
      calls.push_back({port, timeoutMs});
      // The card is copied before the result is returned, so even a failing read leaves a person's
      // data in the caller's buffer.
      std::memcpy(buffer, card.data(), card.size());
      return readResult;
    };
  }
  void TearDown() override { fs::remove_all(root); }

  void UseDecoder(const std::string& path) { SetCardFiles(photoDir, path); }
  int Run(const char* command, const std::string& data = "") {
    // A value no command answers, so an empty reply afterwards proves that the command cleared it.
    reply = "unset";
    return DispatchCommand(Request{command, 0, data}, reply, backends);
  }
  // The request data of CmdReadCard is the path the picture is copied to; an empty one asks for no
  // copy.
  int ReadCard(const Card& c, const std::string& target = "") {
    card = c.data;
    return Run("CmdReadCard", target);
  }

  std::string root, photoDir;
  Backends backends;
  std::vector<uint8_t> card;
  int setupResult = 99;  // ignored
  int readResult = 0;
  // Holds (port, mode) for a set-up and (port, timeout in ms) for a read.
  std::vector<std::pair<int, int>> calls;
  std::string reply;
};

TEST_F(CardCommands, JsonFollowsTheLayoutOfEachCardType) {
  struct Case {
    const char* name;
    Card card;
    std::string json;
  };
  // The case with just the second feature shows that one record alone counts as none: all four
  // fingerprint values are expected empty.
  const Case cases[] = {
      {"resident 01 with features", Resident("01").Features(kF1, kF2), Json(ResidentJson("汉") + Fingers(true))},
      {"resident 59, second feature only", Resident("59").Features(std::vector<uint8_t>(512, 0), kF2),
       Json(ResidentJson("穿青人") + Fingers(false))},
      {"resident 57 (no name)", Resident("57"), Json(ResidentJson("") + Fingers(false))},
      {"resident 98", Resident("98"), Json(ResidentJson("外国血统") + Fingers(false))},
      {"resident unknown code", Resident("xx"), Json(ResidentJson("") + Fingers(false))},
      {"resident code 00", Resident("00"), Json(ResidentJson("") + Fingers(false))},
      {"permit with features", Permit().Features(kF1, kF2), Json(PermitJson() + Fingers(true))},
      {"permit without features", Permit(), Json(PermitJson() + Fingers(false))},
      {"foreign, features never sent", Foreign().Features(kF1, kF2), Json(ForeignJson() + Fingers(false))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(0, ReadCard(c.card, root + "/copy.bmp"));
    EXPECT_EQ(c.json, reply);
  }
}

TEST_F(CardCommands, DriverIsCalledAsItExpectsAndMinus25IsSuccess) {
  for (int result : {0, -25}) {
    calls.clear();
    readResult = result;
    EXPECT_EQ(0, ReadCard(Permit())) << result;
    // One set-up with mode 4, then one read with a timeout of 10000 ms, both on port 0. The set-up
    // returns 99 here, which must not stop the read.
    EXPECT_EQ((std::vector<std::pair<int, int>>{{0, 4}, {0, 10000}}), calls);
    EXPECT_EQ(Json(PermitJson() + Fingers(false)), reply);
  }
}

// The set-up's answers are not examined, but for the busy reader: the set-up
// waited for it in vain, and the page gets that answer after this one wait,
// not after a second one in the read.
TEST_F(CardCommands, SetUpFindingTheReaderBusyIsAnsweredWithoutASecondWait) {
  // A good read first, so that a card is stored when the busy cases begin.
  ASSERT_EQ(0, ReadCard(Permit()));
  struct Case {
    int setup, answer;
    std::vector<std::pair<int, int>> calls;
  };
  // Only -202 ends the command after the set-up, leaving a single call; -201 and -1 are passed
  // over and the read goes ahead.
  const Case cases[] = {
      {-202, -202, {{0, 4}}},
      {-201, 0, {{0, 4}, {0, 10000}}},
      {-1, 0, {{0, 4}, {0, 10000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setup);
    calls.clear();
    setupResult = c.setup;
    EXPECT_EQ(c.answer, ReadCard(Permit()));
    EXPECT_EQ(c.calls, calls);
  }
  // The busy read kept no card.
  setupResult = -202;
  // The loop's last round read a card with success, so the failing CmdGetPhoto below shows that
  // the busy answer emptied the store.
  EXPECT_EQ(-202, ReadCard(Permit()));
  EXPECT_EQ("", reply);
  EXPECT_EQ(-2, Run("CmdGetPhoto"));
}

TEST_F(CardCommands, FailedReadAnswersTheDriverCodeAndKeepsNoCard) {
  ASSERT_EQ(0, ReadCard(Permit()));
  // Proves the photo can be had before the failure, so the -2 further down is the failed read's
  // doing.
  ASSERT_EQ(0, Run("CmdGetPhoto"));
  // The driver fills the buffer half and fails: nothing of it may stay.
  readResult = -3;
  EXPECT_EQ(-3, ReadCard(Resident("01")));
  EXPECT_EQ("", reply);
  // The store is empty, so the photo is 1024 zero bytes, which the decoder refuses.
  EXPECT_EQ(-2, Run("CmdGetPhoto"));
  EXPECT_EQ("", reply);
}

TEST_F(CardCommands, PhotoIsCopiedToThePagePathAndTheFilesArePrivate) {
  Card c = Permit();
  std::string target = root + "/page.bmp";
  { std::ofstream(target) << "an older, longer file that must be replaced whole " << std::string(40000, 'x'); }
  ASSERT_EQ(0, ReadCard(c, target));
  // The old file is longer than the 38862 bytes of the picture, so a target overwritten without
  // being truncated would keep a tail and differ here.
  EXPECT_EQ(cardtest::FakePhotoBmp(c.Photo()), ReadAll(target));
  EXPECT_FALSE(fs::exists(photoDir + "/photo.bmp"));
  // The encoded photo stays, readable by the service's user only.
  EXPECT_EQ(std::vector<uint8_t>(c.Photo(), c.Photo() + kWltSize), ReadAll(photoDir + "/photo.wlt"));
  struct stat st {};
  ASSERT_EQ(0, ::stat((photoDir + "/photo.wlt").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  // lstat looks at the entry itself, so a link in place of the folder would be judged by its own
  // mode and not by its target's.
  ASSERT_EQ(0, ::lstat(photoDir.c_str(), &st));
  EXPECT_EQ(0u, st.st_mode & 077);
}

// The page names the path: only an absolute one without any link, to a
// regular file of the service's user with no other name, or a new one; the
// photo is left for that user alone. Every refusal keeps the JSON, writes
// nothing and still removes photo.bmp.
TEST_F(CardCommands, UnusablePagePathAnswersMinus1AndWritesNothing) {
  pagepaths::UnusablePagePaths paths(root);
  for (const auto& k : paths.Cases()) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(-1, ReadCard(Permit(), k.path));
    EXPECT_EQ(Json(PermitJson() + Fingers(false)), reply);
    EXPECT_FALSE(fs::exists(photoDir + "/photo.bmp"));
  }
  // Checked once after all refused paths, before the usable ones below write their pictures.
  paths.ExpectNothingWritten();
  for (const std::string& target : paths.Usable()) {
    EXPECT_EQ(0, ReadCard(Permit(), target)) << target;
    EXPECT_EQ(cardtest::FakePhotoBmp(Permit().Photo()), ReadAll(target)) << target;
    paths.ExpectOwnerOnly(target);
  }
  // Skipping comes last so that every other case has already been checked when the test is not run
  // as root.
  if (!paths.TriedAnotherUsersFile()) GTEST_SKIP() << "another user's file needs root to be made";
}

TEST_F(CardCommands, UnusablePhotoFolderAnswersMinus1) {
  fs::create_directories(root + "/elsewhere");
  // The link leads to a usable folder, so the refusal is owed to the link alone.
  fs::create_symlink(root + "/elsewhere", photoDir);
  EXPECT_EQ(-1, ReadCard(Permit()));
  EXPECT_EQ(-1, Run("CmdGetPhoto"));
  EXPECT_FALSE(fs::exists(root + "/elsewhere/photo.wlt"));

  // Removes the link and not the folder it points to, making room for a real folder.
  fs::remove(photoDir);
  fs::create_directories(photoDir);
  // Mode 0702: the folder belongs to the right user, but others may write in it, and that is
  // enough for a refusal.
  fs::permissions(photoDir, fs::perms::owner_all | fs::perms::others_write);
  EXPECT_EQ(-1, ReadCard(Permit()));
  // A link planted in place of photo.wlt is not followed.
  fs::permissions(photoDir, fs::perms::owner_all);
  // The link's target does not exist, so opening it for writing through the link would create
  // `victim`, which the last check would find.
  fs::create_symlink(root + "/victim", photoDir + "/photo.wlt");
  EXPECT_EQ(-1, ReadCard(Permit()));
  EXPECT_FALSE(fs::exists(root + "/victim"));
}

TEST_F(CardCommands, UnknownTypeGivesNoObjectButTheSteps) {
  for (char16_t type : {u'Y', u'\0'}) {
    // No copy of the store is filled, so the photo is empty and the decoder fails.
    EXPECT_EQ(-2, ReadCard(Foreign(type)));
    EXPECT_EQ("", reply);
  }
}

TEST_F(CardCommands, QuoteInANameCannotBreakTheReply) {
  Card c = Permit();
  // 13 characters in a field of 15, hence the two blanks before the closing quote in the expected
  // text.
  c.Text(0, 30, "O'Ne \"J\" a/b\\");
  ASSERT_EQ(0, ReadCard(c));
  EXPECT_NE(std::string::npos, reply.find(R"("Name": "O'Ne \"J\" a\/b\\  ")"));
  std::string formatted = FormatReply(0, reply);
  EXPECT_EQ(std::string::npos, formatted.find("O'"));
  EXPECT_NE(std::string::npos, formatted.find("O\\u0027Ne"));
}

TEST_F(CardCommands, GetPhotoAnswersTheLastCardInBase64) {
  struct Case {
    const char* name;
    Card card;
  };
  const Case cases[] = {{"permit", Permit()}, {"foreign", Foreign()}, {"resident", Resident("01")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0, ReadCard(c.card));
    ASSERT_EQ(0, Run("CmdGetPhoto", "ignored"));
    // 38862 bytes are 12954 groups of three, and 12954 * 4 = 51816 characters. Nothing is left
    // over, so no '=' is expected either.
    ASSERT_EQ(51816u, reply.size());
    EXPECT_EQ(std::string::npos, reply.find('='));
    std::vector<uint8_t> bmp(cardtest::kPhotoBmpSize);
    ASSERT_EQ(bmp.size(), Base64Decode(reply.size(), bmp.data(), bmp.size(), reply.data()));
    EXPECT_EQ(cardtest::FakePhotoBmp(c.card.Photo()), bmp);
    EXPECT_FALSE(fs::exists(photoDir + "/photo.bmp"));
  }
}

TEST_F(CardCommands, MissingOrBrokenDecoderFailsOnlyThePhotoStep) {
  struct Case {
    std::string path;
    int decode;
  };
  const Case cases[] = {
      {root + "/no/libWltRS.so", -1},
      {"libWltRS.so", -1},  // never a search path
      {WLTRS_NOSYM_PATH, -2},
      {WLTRS_FAIL_PATH, -3},
  };
  // Leaves a valid photo.wlt behind, so the direct DecodeWltPhoto calls below fail because of the
  // library and not for want of input.
  ASSERT_EQ(0, ReadCard(Permit()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The decoder's own codes tell the failures apart, whereas both commands answer -2 for each of
    // them.
    EXPECT_EQ(c.decode, DecodeWltPhoto(c.path, photoDir + "/photo.wlt"));
    UseDecoder(c.path);
    EXPECT_EQ(-2, ReadCard(Permit().Features(kF1, kF2), root + "/copy.bmp"));
    // The JSON, fingerprints included, still goes out with the failing answer.
    EXPECT_EQ(Json(PermitJson() + Fingers(true)), reply);
    EXPECT_EQ(-2, Run("CmdGetPhoto"));
    EXPECT_EQ("", reply);
    EXPECT_FALSE(fs::exists(root + "/copy.bmp"));
  }
}

// A picture that an earlier read left behind, by a decoder that failed after
// writing it or a service stopped before its delete, never goes out with the
// next person's read when the decoder then writes none: that read answers
// the decode failure, copies nothing and answers no photo.
TEST_F(CardCommands, NoPictureOfAnEarlierCardPassesForTheNextOne) {
  const Card earlier = Permit(), next = Resident("01");
  struct Case {
    const char* name;
    std::function<void()> leaveEarlierPicture;
  };
  const Case cases[] = {
      {"decoder failed after writing",
       [&] {
         UseDecoder(WLTRS_LATEFAIL_PATH);
         EXPECT_EQ(-2, ReadCard(earlier, root + "/earlier.bmp"));
         EXPECT_FALSE(fs::exists(root + "/earlier.bmp"));
       }},
      {"service stopped before its delete",
       [&] {
         const std::vector<uint8_t> bmp = cardtest::FakePhotoBmp(earlier.Photo());
         // The stream is a temporary, so the file is flushed and closed at the end of this
         // statement, before the next command runs.
         std::ofstream(photoDir + "/photo.bmp", std::ios::binary).write(reinterpret_cast<const char*>(bmp.data()),
                                                                         static_cast<std::streamsize>(bmp.size()));
       }},
  };
  ASSERT_EQ(0, ReadCard(earlier));  // makes the photo folder
  const std::string target = root + "/next.bmp";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* command : {"CmdReadCard", "CmdGetPhoto"}) {
      SCOPED_TRACE(command);
      // Repeated for each command, because the command before it has already removed photo.bmp.
      c.leaveEarlierPicture();
      // Has to follow leaveEarlierPicture, which may install a decoder of its own.
      UseDecoder(WLTRS_SILENT_PATH);
      card = next.data;
      EXPECT_EQ(-2, Run(command, target));
      EXPECT_EQ(std::string(command) == "CmdReadCard" ? Json(ResidentJson("汉") + Fingers(false)) : "", reply);
      EXPECT_FALSE(fs::exists(target));
      EXPECT_FALSE(fs::exists(photoDir + "/photo.bmp"));
    }
  }
  // Without a page path the read is no success either.
  EXPECT_EQ(-2, ReadCard(next));
}

TEST(CardId, FirstEightBytesWhateverTheLength) {
  struct Case {
    uint32_t length;
    int result;
    int answer;
    std::string reply;
  };
  // The reply has eight bytes whenever the driver gives at least one: 3 bytes are filled up with
  // zeros and 20 are cut. A length of 0 gives an empty reply, as does a driver error even with
  // bytes in the buffer.
  const Case cases[] = {
      {8, 0, 0, "01 02 03 04 05 06 07 08 "},
      {3, 0, 0, "01 02 03 00 00 00 00 00 "},
      {20, 0, 0, "01 02 03 04 05 06 07 08 "},
      {0, 0, 0, ""},
      {8, -201, -201, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    Backends b;
    uint32_t given = 0;
    b.ravikGetId = [&](int port, uint8_t* buffer, uint32_t* length) {
      EXPECT_EQ(0, port);
      // On entry the length is the room in the buffer, checked as 260 below; on return it is the
      // number of bytes written.
      given = *length;
      for (uint32_t i = 0; i < c.length; ++i) buffer[i] = static_cast<uint8_t>(i + 1);
      *length = c.length;
      return c.result;
    };
    std::string reply = "unset";
    EXPECT_EQ(c.answer, DispatchCommand(Request{"CmdReadIDMsg", 0, ""}, reply, b));
    EXPECT_EQ(260u, given);
    EXPECT_EQ(c.reply, reply);
  }
}

TEST_F(CardCommands, CardCommandsRunOneAtATimeWhileIdQueriesDoNot) {
  std::atomic<int> inside{0}, most{0};
  std::atomic<bool> idAnswered{false};
  card = Permit().data;
  // Replaces just the read. The set-up fake from SetUp stays and appends to `calls` without a
  // lock, so it too relies on card commands running in turn.
  backends.ravikReadCard = [&](int, int, uint8_t* buffer) {
    int now = ++inside;
    int seen = most.load();
    // Raises `most` to the highest number of reads seen inside at once; a failed exchange reloads
    // `seen`, and the loop ends once another thread has stored as much.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // The first read waits for an identifier query, which must not wait for it.
    for (int i = 0; i < 500 && !idAnswered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::memcpy(buffer, card.data(), card.size());
    --inside;
    return 0;
  };
  backends.ravikGetId = [](int, uint8_t* buffer, uint32_t* length) {
    buffer[0] = 0xAB;
    *length = 1;
    return 0;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      std::string r;
      // Odd threads read cards and even ones ask for the photo, so both kinds of card command
      // compete.
      for (int i = 0; i < 3; ++i) DispatchCommand(Request{t % 2 ? "CmdReadCard" : "CmdGetPhoto", 0, ""}, r, backends);
    });
  // Waits until a read is held inside the driver, so the query below really overlaps with it.
  for (int i = 0; i < 500 && inside == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(1, inside.load());
  std::string r;
  EXPECT_EQ(0, DispatchCommand(Request{"CmdReadIDMsg", 0, ""}, r, backends));
  EXPECT_EQ("AB 00 00 00 00 00 00 00 ", r);
  // Releases the held read; later reads then pass without waiting.
  idAnswered = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(1, most.load());
}

}  // namespace
}  // namespace selvane
