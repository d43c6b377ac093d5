// The exported functions of libDactyr: thin C entries over the device core.
#include "dactyr.h"
#include "library.h"

#define DACTYR_API extern "C" __attribute__((visibility("default")))

namespace {
// The library's objects, "DactyrLib" among them, come into being when it loads.
const bool kLoaded = (dactyr::Lib(), true);
}  // namespace

DACTYR_API int FP_GetDevNum(const DeviceSearchDesc* desc, int* count) { return dactyr::GetDevNum(desc, count); }

DACTYR_API int FP_GetDevPath(const DeviceSearchDesc* desc, char paths[16][260], int* count) {
  return dactyr::GetDevPath(desc, paths, count);
}

DACTYR_API int FP_OpenHandle(const char* path, DeviceHandle** handle) { return dactyr::OpenHandle(path, handle); }

DACTYR_API int FP_CloseHandle(DeviceHandle* handle) { return dactyr::CloseHandle(handle); }

DACTYR_API int FP_OpenDevice(DeviceHandle** handle) { return dactyr::OpenDevice(handle); }

DACTYR_API int FP_CloseDevice(DeviceHandle* handle) { return dactyr::CloseHandle(handle); }
