#pragma once
// The common frame of the device exports (null handle, "DactyrLib", input
// drained, dispatch through the handle's command set) and the image uploads
// with their mark check and post-processing. The fingerprint API compiles
// this in with a policy of its own.
#include <cstdint>

#include "command_sets.h"
#include "dactyr.h"

namespace dactyr {

struct UploadPolicy {
  // Images tagged other than "OPT" and "FPC" go through the repair chain;
  // false leaves them as the reader delivered them.
  bool repairOtherTags = true;
};

enum class UploadKind { Image, ImageWithOp, ImageNoEnhance };

// Runs one command-set entry under the library mutex: -1 for a null or
// unknown handle, or when the transport does not offer the operation.
template <class Entry, class... Args>
int RunCommand(DeviceHandle* h, Entry CommandSet::*entry, Args... args);

int UploadImage(DeviceHandle* h, UploadKind kind, uint8_t* image, int* size, int* width, int* height,
                const UploadPolicy& policy = {});
int UploadSmallImage(DeviceHandle* h, uint8_t* image, int* size, int* width, int* height,
                     const UploadPolicy& policy = {});
int UploadOriginImage(DeviceHandle* h, uint8_t* image, int* size, int* width, int* height);
int DevAuthentication(DeviceHandle* h);

// The baud rates of the reader's codes 0 ... 7; -1 for a rate not listed.
int BaudCodeOf(int baud);
int BaudOfCode(int code);

}  // namespace dactyr

#include "device_exports_impl.h"
