#pragma once
// The cancel and capture-running flags that every process of this user
// shares, so a cancel in one process stops a capture in another and two
// captures never run at once. The running flag names its owner (process and
// run), so a dead owner's flag is taken over and a loop whose flag a cancel
// cleared never ends a newer loop's run. They live in a file of the user's
// private folder (platform/shared_memory.h); without it no capture loop runs,
// since flags of one process alone would let a cancel miss a capture.
#include <cstdint>
#include <string>

#include "platform/shared_memory.h"

namespace prindle {

class SharedCaptureState {
 public:
  // name: the shared file's name (platform/shared_memory.h).
  explicit SharedCaptureState(const std::string& name);

  // Step 1 of a capture loop: 0 with the run's token, -5 while another live
  // run holds the flag, or -1 when the flags are not shared (shared() false):
  // then nothing may run, as when the reader's version check fails. Clears
  // the cancel request.
  int tryStart(uint64_t* run);
  // A cancel was asked for, or a cancel took this run's flag away.
  bool cancelled(uint64_t run) const;
  // End of a loop: clears both flags unless a newer run owns them.
  void end(uint64_t run);
  // Clears the running flag, then sets the cancel request; nothing when the
  // flags are not shared (no loop can run then).
  void requestCancel();
  bool running() const;
  bool cancelRequested() const;
  bool shared() const { return layout_ != nullptr; }

 private:
  struct Layout {
    uint32_t cancelRequested;
    uint32_t generation;
    uint64_t runWord;  // 0 idle, else owner pid << 32 | generation
  };
  qv::dev::SharedMemory memory_;
  Layout* layout_ = nullptr;
};

// The library's state ("Prindle.capture.v1"); tests may put their own in
// its place and get the previous one back.
SharedCaptureState& Shared();
SharedCaptureState* SetShared(SharedCaptureState* state);

}  // namespace prindle
