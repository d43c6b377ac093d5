// The process-wide cancel flag of the verification and the event wait.
#include <atomic>

namespace tessik {

std::atomic<bool>& CancelFlag() {
  static std::atomic<bool> flag{false};
  return flag;
}

}  // namespace tessik
