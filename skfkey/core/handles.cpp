#include "handles.h"

#include <pthread.h>

#include <mutex>
#include <new>
#include <vector>

namespace tessik {

namespace {

// Slot in the low 24 bits (plus one, so no handle is 0), generation above;
// the mask sets bits that a slot and generation never reach, so no handle is
// 0 or all ones either.
constexpr uint64_t kMask = 0x3A5C000000000000ull;
constexpr uint64_t kSlotBits = 24;
constexpr uint64_t kSlotMask = (1ull << kSlotBits) - 1;
constexpr uint32_t kGenerationLimit = 1u << 24;

struct Entry {
  uint32_t generation = 1;
  bool used = false;
  HandleType type = HandleType::Application;
  std::shared_ptr<void> record;
};

struct Registry {
  std::mutex m;
  std::vector<Entry> entries;
  std::vector<uint32_t> free;
};

Registry& Reg() {
  // Never destroyed: fork handlers may run after static destructors. The
  // table is held across a fork, so a child finds it consistent and free
  // (the thread that held it then does not exist in the child).
  static Registry* r = [] {
    auto* made = new Registry;
    ::pthread_atfork([] { Reg().m.lock(); }, [] { Reg().m.unlock(); }, [] { Reg().m.unlock(); });
    return made;
  }();
  return *r;
}

uint64_t Encode(uint32_t slot, uint32_t generation) {
  return ((static_cast<uint64_t>(generation) << kSlotBits) | (slot + 1)) ^ kMask;
}

Entry* Find(Registry& r, const void* handle, HandleType type) {
  uint64_t v = reinterpret_cast<uintptr_t>(handle) ^ kMask;
  uint64_t slot1 = v & kSlotMask;
  uint64_t generation = v >> kSlotBits;
  if (!handle || slot1 == 0 || slot1 > r.entries.size() || generation >= kGenerationLimit) return nullptr;
  Entry& e = r.entries[slot1 - 1];
  if (!e.used || e.generation != generation || e.type != type) return nullptr;
  return &e;
}

}  // namespace

bool DeviceRemoved(const void* hDev) { return !hDev || reinterpret_cast<intptr_t>(hDev) == -1; }

bool MakeHandle(std::shared_ptr<void> record, HandleType type, void** handle) {
  if (!record || !handle) return false;
  Registry& r = Reg();
  std::lock_guard<std::mutex> lock(r.m);
  uint32_t slot;
  if (!r.free.empty()) {
    slot = r.free.back();
    r.free.pop_back();
  } else {
    try {
      if (r.entries.size() >= kSlotMask) throw std::bad_alloc();
      r.free.reserve(r.entries.size() + 1);  // so a release never needs memory
      r.entries.emplace_back();
    } catch (const std::bad_alloc&) {
      SetLastError(kLastErrorNoMemory);
      return false;
    }
    slot = static_cast<uint32_t>(r.entries.size() - 1);
  }
  Entry& e = r.entries[slot];
  e.used = true;
  e.type = type;
  e.record = std::move(record);
  *handle = reinterpret_cast<void*>(static_cast<uintptr_t>(Encode(slot, e.generation)));
  return true;
}

std::shared_ptr<void> CheckHandle(const void* handle, HandleType type) {
  Registry& r = Reg();
  std::lock_guard<std::mutex> lock(r.m);
  Entry* e = Find(r, handle, type);
  return e ? e->record : nullptr;
}

bool ReleaseHandle(const void* handle, HandleType type) {
  std::shared_ptr<void> dropped;  // released outside the lock
  Registry& r = Reg();
  std::lock_guard<std::mutex> lock(r.m);
  Entry* e = Find(r, handle, type);
  if (!e) return false;
  dropped = std::move(e->record);
  e->used = false;
  // A new generation makes the old value stale; a slot whose generations run
  // out is retired instead of reused.
  if (++e->generation < kGenerationLimit) r.free.push_back(static_cast<uint32_t>(e - r.entries.data()));
  return true;
}

std::shared_ptr<KeyDevice> Device(const void* hDev) { return Check<KeyDevice>(hDev, HandleType::Device); }

}  // namespace tessik

namespace tessik {

namespace {
thread_local uint32_t tLastError = 0;
}

void SetLastError(uint32_t e) { tLastError = e; }
uint32_t GetLastError() { return tLastError; }

}  // namespace tessik
