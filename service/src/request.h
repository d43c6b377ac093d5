#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "backends.h"

namespace selvane {

struct Request {
  std::string command;
  int32_t integer = 0;
  std::string data;
};

// Splits "command|integer|data" at the first two bars; -1 when the text holds
// fewer than two bars.
int ParseRequest(std::string_view text, Request& out);

// Runs the named command (letter case ignored); its result code, with the
// reply data in reply. Unknown names answer -7 with empty data.
int DispatchCommand(const Request& request, std::string& reply, const Backends& backends = LinkedBackends());

// "{result:%d,data:'%s'}", with the data made safe for the page: valid UTF-8
// only, "\" doubled, "'" as \u0027 and control characters as \u00XX, so a
// page that evaluates the literal gets the data back byte for byte.
std::string FormatReply(int result, std::string_view data);

// The service's own spelling of a command name, or an empty text when the
// name is none of its commands.
std::string_view CommandName(std::string_view command);

// Whether a command's data is a file path (logged in full; other data only
// by its length).
bool DataIsPath(std::string_view command);

}  // namespace selvane
