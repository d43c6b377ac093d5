/*
 * Checks the text protocol around the commands: splitting a request into command, integer and
 * data, finding the command by name, and writing the answer as a script literal. The tests are
 * tables of inputs and expected results, and just the dispatch test needs fake backends.
 */
#include <gtest/gtest.h>

#include <climits>

#include "request.h"

namespace selvane {
namespace {

TEST(ParseRequest, SplitsAtTheFirstTwoBars) {
  // Further bars belong to the data. The integer is read as far as its digits go, so " -12xyz"
  // gives -12 and "abc" gives 0, and values out of range stop at the 32-bit limits. Fewer than two
  // bars answer -1.
  struct Case {
    const char* text;
    int result;
    const char* command;
    int32_t integer;
    const char* data;
  } cases[] = {
      {"CamShowVideo|2|/tmp/a.bmp", 0, "CamShowVideo", 2, "/tmp/a.bmp"},
      {"FPCancel||", 0, "FPCancel", 0, ""},
      {"||", 0, "", 0, ""},
      {"FaceEnroll|0|/tmp/x|y|z", 0, "FaceEnroll", 0, "/tmp/x|y|z"},
      {"a| -12xyz|d", 0, "a", -12, "d"},
      {"a|+7|", 0, "a", 7, ""},
      {"a|abc|", 0, "a", 0, ""},
      {"a|99999999999|", 0, "a", INT32_MAX, ""},
      {"a|-99999999999|", 0, "a", INT32_MIN, ""},
      {"Hello", -1, "", 0, ""},
      {"FPCancel|0", -1, "", 0, ""},
      {"", -1, "", 0, ""},
  };
  for (const auto& c : cases) {
    Request r;
    ASSERT_EQ(c.result, ParseRequest(c.text, r)) << c.text;
    // After a refusal the fields are not compared.
    if (c.result != 0) continue;
    EXPECT_EQ(c.command, r.command) << c.text;
    EXPECT_EQ(c.integer, r.integer) << c.text;
    EXPECT_EQ(c.data, r.data) << c.text;
  }
}

TEST(DispatchCommand, NamesMatchInAnyLetterCaseAndUnknownOnesAnswerMinus7) {
  int cancels = 0;
  Backends b;
  b.cancelCapture = [&] { return ++cancels, 0; };
  b.detectFingerprint = [] { return 1; };
  struct Case {
    const char* command;
    int result;
  } cases[] = {{"FPCancel", 0}, {"fpcancel", 0}, {"FPCANCEL", 0}, {"fpdetectfinger", 1},
               {"", -7},        {"FPCancelX", -7}, {"NoSuchCommandAtAllHere", -7}};
  for (const auto& c : cases) {
    std::string reply = "stale";
    Request r{c.command, 0, ""};
    EXPECT_EQ(c.result, DispatchCommand(r, reply, b)) << c.command;
    EXPECT_EQ("", reply) << c.command;
  }
  // The three spellings of FPCancel each reached the backend once; "FPCancelX" did not, so a
  // matching prefix is not enough.
  EXPECT_EQ(3, cancels);
}

TEST(FormatReply, KeepsPlainDataAndMakesTheRestSafeForThePage) {
  struct Case {
    int result;
    std::string data;
    const char* text;
  } cases[] = {
      {0, "", "{result:0,data:''}"},
      {-7, "", "{result:-7,data:''}"},
      {0, "AB+/==", "{result:0,data:'AB+/=='}"},
      {0, "{ \"name\": \"O'Neil\" }", "{result:0,data:'{ \"name\": \"O\\u0027Neil\" }'}"},
      {0, "a\nb", "{result:0,data:'a\\u000ab'}"},
      // json-c's escapes survive a page that evaluates the literal.
      {0, R"({ "n": "O'Ne \"J\" a\/b\\" })", R"({result:0,data:'{ "n": "O\u0027Ne \\"J\\" a\\/b\\\\" }'})"},
      {0, "v1\xFF", "{result:0,data:'v1\xEF\xBF\xBD'}"},
      {0, std::string("ver\0junk", 8), "{result:0,data:'ver'}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, FormatReply(c.result, c.data));
}

}  // namespace
}  // namespace selvane
