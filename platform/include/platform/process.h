#pragma once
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

}  // namespace qv::proc
