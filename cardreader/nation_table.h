#pragma once
// Names of the nation codes on resident identity cards, shared by the card
// library and the service.
#include <array>
#include <string_view>

namespace qv::card {

// UTF-8 names by code; index 0 and the codes without a name hold "".
extern const std::array<std::string_view, 101> NationTable;

// The name of a code; "" for codes outside 1 to 100.
std::string_view NationName(long code);

}  // namespace qv::card
