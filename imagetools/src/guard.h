#pragma once
// No exception leaves an export of the tools: each body runs inside Guard,
// which answers the export's failure value instead.
#include <utility>

namespace qv::img {

template <class R, class F>
R Guard(R failure, F&& body) noexcept {
  try {
    return std::forward<F>(body)();
  } catch (...) {
    return failure;
  }
}

template <class F>
void GuardVoid(F&& body) noexcept {
  try {
    std::forward<F>(body)();
  } catch (...) {
  }
}

}  // namespace qv::img
