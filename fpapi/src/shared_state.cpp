/*
 * Lets processes claim, cancel and end a capture through atomic words in shared memory, without a
 * lock. tryStart puts a token in the run word, the loop passes that token to cancelled, and end
 * clears the word only while it still holds the token.
 */
#include "shared_state.h"

#include <unistd.h>

#include <atomic>

namespace prindle {

namespace {
using Ref32 = std::atomic_ref<uint32_t>;
using Ref64 = std::atomic_ref<uint64_t>;
static_assert(Ref64::is_always_lock_free && Ref32::is_always_lock_free, "flags must work across processes");

int OwnerOf(uint64_t word) { return static_cast<int>(word >> 32); }
}  // namespace

SharedCaptureState::SharedCaptureState(const std::string& name) : memory_(name, sizeof(Layout)) {
  layout_ = static_cast<Layout*>(memory_.data());
}

int SharedCaptureState::tryStart(uint64_t* run) {
  Layout* l = layout_;
  if (!l) return -1;
  uint32_t gen = Ref32(l->generation).fetch_add(1) + 1;
  // The counter wraps to 0 after 2^32 runs; that value is skipped, so a generation is never 0.
  if (gen == 0) gen = Ref32(l->generation).fetch_add(1) + 1;
  const uint64_t mine = static_cast<uint64_t>(static_cast<uint32_t>(::getpid())) << 32 | gen;
  uint64_t seen = 0;
  // A failed exchange loads the current word into seen. The second one therefore replaces exactly
  // the dead owner's word and fails if another process took it over first.
  if (!Ref64(l->runWord).compare_exchange_strong(seen, mine)) {
    // A process that died in its capture leaves its flag behind.
    if (qv::dev::ProcessAlive(OwnerOf(seen)) || !Ref64(l->runWord).compare_exchange_strong(seen, mine)) return -5;
  }
  Ref32(l->cancelRequested).store(0);
  *run = mine;
  return 0;
}

bool SharedCaptureState::cancelled(uint64_t run) const {
  Layout* l = layout_;
  // Comparing the run word catches a cancel even after a newer tryStart has cleared the request.
  return !l || Ref32(l->cancelRequested).load() != 0 || Ref64(l->runWord).load() != run;
}

void SharedCaptureState::end(uint64_t run) {
  Layout* l = layout_;
  if (!l) return;
  uint64_t seen = run;
  if (Ref64(l->runWord).compare_exchange_strong(seen, 0) || seen == 0) Ref32(l->cancelRequested).store(0);
}

void SharedCaptureState::requestCancel() {
  Layout* l = layout_;
  if (!l) return;
  Ref64(l->runWord).store(0);
  Ref32(l->cancelRequested).store(1);
}

bool SharedCaptureState::running() const { return layout_ && Ref64(layout_->runWord).load() != 0; }
bool SharedCaptureState::cancelRequested() const { return layout_ && Ref32(layout_->cancelRequested).load() != 0; }

namespace {
std::atomic<SharedCaptureState*> gOverride{nullptr};
}

SharedCaptureState& Shared() {
  if (SharedCaptureState* s = gOverride.load()) return *s;
  static SharedCaptureState state("Prindle.capture.v1");
  return state;
}

SharedCaptureState* SetShared(SharedCaptureState* state) { return gOverride.exchange(state); }

}  // namespace prindle
