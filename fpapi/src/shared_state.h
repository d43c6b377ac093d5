#pragma once
// The cancel and capture-running flags that every process of this user
// shares, so a cancel in one process stops a capture in another and two
// captures never run at once. The running flag names its owner (process and
// run), so a dead owner's flag is taken over and a loop whose flag a cancel
// cleared never ends a newer loop's run.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/shared_memory.h"

namespace prindle {

class SharedCaptureState {
 public:
  // name: the shared memory object's name; empty keeps the state in this
  // process only.
  explicit SharedCaptureState(const std::string& name);

  // Step 1 of a capture loop: 0 with the run's token, or -5 while another
  // live run holds the flag. Clears the cancel request.
  int tryStart(uint64_t* run);
  // A cancel was asked for, or a cancel took this run's flag away.
  bool cancelled(uint64_t run) const;
  // End of a loop: clears both flags unless a newer run owns them.
  void end(uint64_t run);
  // Clears the running flag, then sets the cancel request.
  void requestCancel();
  bool running() const;
  bool cancelRequested() const;
  bool shared() const { return memory_ && memory_->data(); }

 private:
  struct Layout {
    uint32_t cancelRequested;
    uint32_t generation;
    uint64_t runWord;  // 0 idle, else owner pid << 32 | generation
  };
  Layout* layout() const { return layout_; }

  std::unique_ptr<qv::dev::SharedMemory> memory_;
  Layout local_{};
  Layout* layout_ = &local_;
};

// The library's state ("Prindle.capture.v1"); tests may put their own in
// its place and get the previous one back.
SharedCaptureState& Shared();
SharedCaptureState* SetShared(SharedCaptureState* state);

}  // namespace prindle
