#include "gbfp.h"

#include "library.h"
#include "storage_protocol.h"

namespace dactyr {

namespace {

constexpr char kGbfpIdentity[] = "Velomar Finger Captuer  0100";

// Ends the begun session and closes the device; the end command's result
// does not matter. False, with the device left open, when the reader cannot
// be had for the end command.
bool CloseGbfp(Library& lib) {
  if (!lib.gbfpDevice) return true;
  {
    ReaderHold r(lib.gbfpDevice);
    if (!r) return false;
    StorageChannel(lib.gbfp, lib.gbfpDevice).gbfpEnd();
  }
  lib.gbfp.closeDevice(lib.gbfpDevice);
  lib.gbfpDevice = nullptr;
  return true;
}

}  // namespace

int GbfpBegin() {
  if (InLibraryCallback()) return kGbfpFailed;
  Library& lib = Lib();
  KSRHold g(lib.mutex);
  if (!g || !CloseGbfp(lib)) return kGbfpFailed;
  PathSlot paths[kPathSlots] = {};
  int count = 0;
  lib.gbfp.findDevices(kGbfpIdentity, &count, paths);
  if (count < 1) return kGbfpNoReader;
  DriverHandle* h = nullptr;
  // A device that offers no share could never be taken: it is not kept.
  if (lib.gbfp.openDevice(paths[0], &h) != 0 || !h->share()) {
    if (h) lib.gbfp.closeDevice(h);
    return kGbfpFailed;
  }
  // A refused begin leaves the device open: the next begin or end closes it.
  lib.gbfpDevice = h;
  ReaderHold r(h);
  return r && StorageChannel(lib.gbfp, h).gbfpBegin() == kMsOk ? kGbfpOk : kGbfpFailed;
}

int GbfpFeatureExtract(const uint8_t* image, uint8_t* feature) {
  if (!image || !feature || InLibraryCallback()) return kGbfpFailed;
  Library& lib = Lib();
  KSRHold g(lib.mutex);
  if (!g || !lib.gbfpDevice) return kGbfpFailed;
  ReaderHold r(lib.gbfpDevice);
  if (!r) return kGbfpFailed;
  // Any status but success is a failure, also one whose value reads 0.
  return StorageChannel(lib.gbfp, lib.gbfpDevice).gbfpExtract(image, feature) == kMsOk ? kGbfpOk : kGbfpFailed;
}

int GbfpFeatureMatch(const uint8_t* feature1, const uint8_t* feature2, float* score) {
  if (!score) return kGbfpFailed;
  *score = 0;
  if (!feature1 || !feature2 || InLibraryCallback()) return kGbfpFailed;
  Library& lib = Lib();
  KSRHold g(lib.mutex);
  if (!g || !lib.gbfpDevice) return kGbfpFailed;
  ReaderHold r(lib.gbfpDevice);
  if (!r) return kGbfpFailed;
  int rc = StorageChannel(lib.gbfp, lib.gbfpDevice).gbfpMatch(feature1, feature2, score);
  if (rc != kMsOk) *score = 0;
  return rc == kMsOk ? kGbfpOk : kGbfpFailed;
}

int GbfpEnd() {
  if (InLibraryCallback()) return kGbfpFailed;
  Library& lib = Lib();
  // Ending sends a command: not without the lock.
  KSRHold g(lib.mutex);
  if (!g || !CloseGbfp(lib)) return kGbfpFailed;
  return kGbfpOk;
}

}  // namespace dactyr
