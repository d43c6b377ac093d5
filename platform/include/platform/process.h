#pragma once
#include <cstddef>
#include <string>

#include "platform/api.h"

namespace qv::proc {

// Folder of the running executable (links resolved); empty when unknown.
QV_PLATFORM_API std::string ExecutableDirectory();
// A broken connection must not end the process.
QV_PLATFORM_API void IgnoreSigpipe();
// Blocks SIGINT and SIGTERM in the calling thread (call before starting
// threads, so they inherit the mask) and waits for one of them.
QV_PLATFORM_API void BlockTerminationSignals();
QV_PLATFORM_API int WaitTerminationSignal();
// Hands memory that the allocator keeps free back to the system.
QV_PLATFORM_API void ReleaseFreeMemory();
// From now on every block of at least `bytes` is mapped from the system alone
// and given back when freed; its pages become resident only when written.
// (By default the allocator raises that size after the first such block is
// freed, and large blocks freed by many threads then stay in its arenas.)
// Call before starting threads; false when the allocator refuses.
QV_PLATFORM_API bool MapLargeBlocksAlone(size_t bytes);

}  // namespace qv::proc
