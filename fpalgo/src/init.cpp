#include <atomic>
#include <cstring>

#include "fpalgo/algorithm.h"

namespace fpalgo {
namespace {
// Callers wrap every call in AlgInit/AlgFree; counting them keeps one
// caller's AlgFree from failing another caller's call in flight.
std::atomic<int> g_initCount{0};
}  // namespace

std::int32_t AlgInit() noexcept {
  g_initCount.fetch_add(1, std::memory_order_acq_rel);
  return kAlgOk;
}

std::int32_t AlgFree() noexcept {
  int current = g_initCount.load(std::memory_order_acquire);
  while (current > 0 &&
         !g_initCount.compare_exchange_weak(current, current - 1, std::memory_order_acq_rel)) {
  }
  return kAlgOk;
}

bool AlgInitialised() noexcept { return g_initCount.load(std::memory_order_acquire) > 0; }

std::int32_t AlgGetCode(char* buffer) noexcept {
  std::memcpy(buffer, "1401", 4);
  return kAlgOk;
}

}  // namespace fpalgo
