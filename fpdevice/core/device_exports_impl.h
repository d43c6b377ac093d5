#pragma once
// RunCommand, used by every export.
#include "library.h"

namespace dactyr {

// Locks, takes the reader, drains what other handles' exchanges left queued
// for this one, and runs the entry. Both hold for the whole exchange and are
// released on every path; either one that cannot be had answers -1.
template <class Entry, class... Args>
int RunCommand(DeviceHandle* h, Entry CommandSet::*entry, Args... args) {
  if (!h || InLibraryCallback()) return -1;
  Library& lib = Lib();
  KSRHold g(lib.mutex);
  if (!g || !lib.isLive(h) || !h->commands || !h->device) return -1;
  const CommandSet& set = *h->commands;
  if (!(set.*entry)) return -1;
  ReaderHold r(h);
  if (!r) return -1;
  if (set.drainInput) set.drainInput(h);
  return (set.*entry)(h, args...);
}

}  // namespace dactyr
