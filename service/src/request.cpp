/*
 * Turns a request text into a command call and the outcome into the literal the page reads.
 * ParseRequest fills a Request, DispatchCommand finds its handler in kCommands and runs it, and
 * FormatReply quotes the result code and data. CommandName and DataIsPath go through the same
 * lookup, so a name means the same to them as to the dispatcher.
 */
#include "request.h"

#include <cstdio>

#include "commands.h"
#include "results.h"
#include "text.h"

namespace selvane {
namespace {

struct CommandEntry {
  const char* name;
  CommandFn run;
  bool dataIsPath;
};

// A new command needs only a row here. FPGetTz and FPGetMb share one handler.
constexpr CommandEntry kCommands[] = {
    {"CmdReadCard", CmdReadCard, true},     {"CmdReadIDMsg", CmdReadIDMsg, false},
    {"CmdGetPhoto", CmdGetPhoto, false},    {"FPDetectFinger", FPDetectFinger, false},
    {"FPGetVersion", FPGetVersion, false},  {"FPImage", FPImage, false},
    {"FPGetTz", FPGetTz, false},            {"FPGetMb", FPGetTz, false},
    {"FPMatch", FPMatch, false},            {"FPCancel", FPCancel, false},
    {"CamShowVideo", CamShowVideo, true},   {"FaceAlgIni", FaceAlgIni, false},
    {"EnrollIDPhoto", EnrollIDPhoto, false}, {"FaceEnroll", FaceEnroll, true},
    {"FaceMatch", FaceMatch, false},        {"FaceAlgFree", FaceAlgFree, false},
    {"ICCard", ICCard, false},
};

// The command field holds at most 20 characters; a longer name matches none.
constexpr size_t kMaxCommand = 20;

const CommandEntry* Find(std::string_view command) {
  if (command.size() > kMaxCommand) return nullptr;
  for (const auto& e : kCommands) {
    if (EqualNoCase(e.name, command)) return &e;
  }
  return nullptr;
}

}  // namespace

// Both bars are found before out is touched, so a failed parse leaves it as it was.
int ParseRequest(std::string_view text, Request& out) {
  size_t first = text.find('|');
  if (first == std::string_view::npos) return -1;
  size_t second = text.find('|', first + 1);
  if (second == std::string_view::npos) return -1;
  out.command.assign(text.substr(0, first));
  out.integer = ReadInteger(text.substr(first + 1, second - first - 1));
  // Later bars belong to the data: "FPMatch|0|a|b" gives the data "a|b".
  out.data.assign(text.substr(second + 1));
  return 0;
}

int DispatchCommand(const Request& request, std::string& reply, const Backends& backends) {
  reply.clear();
  const CommandEntry* e = Find(request.command);
  if (!e) return kNoSuchCommand;
  CommandContext ctx{request, backends};
  return e->run(ctx, reply);
}

// The view points at the table's literal, so it outlives the argument.
std::string_view CommandName(std::string_view command) {
  const CommandEntry* e = Find(command);
  return e ? std::string_view(e->name) : std::string_view();
}

bool DataIsPath(std::string_view command) {
  const CommandEntry* e = Find(command);
  return e && e->dataIsPath;
}

std::string FormatReply(int result, std::string_view data) {
  // Reply data is text up to its first zero byte.
  data = data.substr(0, data.find('\0'));
  // Never hand the page bytes that would make it drop the connection.
  std::string safe;
  if (!IsValidUtf8(data)) {
    safe = MakeValidUtf8(data);
    // data now views safe, which is declared outside this block to last through the loop below.
    data = safe;
  }
  char head[32];
  // The longest head, with -2147483648, is 26 characters and fits.
  int n = std::snprintf(head, sizeof head, "{result:%d,data:'", result);
  std::string out(head, static_cast<size_t>(n));
  out.reserve(out.size() + data.size() + 4);
  for (char ch : data) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\'' || c < 0x20 || c == 0x7F) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += ch;
    }
  }
  out += "'}";
  return out;
}

}  // namespace selvane
