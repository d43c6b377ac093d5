#pragma once
// A reader simulator behind the platform's SCSI interface, and a handle on it
// opened through the library's own open path.
#include <gtest/gtest.h>

#include "library.h"
#include "sim_backends.h"
#include "storage_protocol.h"

namespace fpdtest {

class SimStorageReader : public ::testing::Test {
 protected:
  void SetUp() override {
    model = &scsi.addReader();
    ASSERT_EQ(dactyr::OpenHandle("usbstor#sim/0", &handle), 0);
  }
  void TearDown() override {
    if (handle) {
      EXPECT_EQ(dactyr::CloseHandle(handle), 0);
    }
    EXPECT_TRUE(model->violations().empty()) << model->violations().front();
  }
  dactyr::StorageChannel channel() {
    return {dactyr::Lib().storage, static_cast<dactyr::DriverHandle*>(handle->device)};
  }
  // Lengths of the vendor receive commands issued, in order.
  std::vector<int> receiveLengths() const {
    std::vector<int> out;
    for (auto& c : scsi.devices[0].cdbs)
      if (c.size() == 10 && c[0] == 0xEF && c[1] == 0xFF) out.push_back(c[7] | c[8] << 8);
    return out;
  }

  sim::SimScsiBackend scsi;
  sim::ScopedBackends scoped{nullptr, &scsi};
  sim::StorageReaderModel* model = nullptr;
  DeviceHandle* handle = nullptr;
};

}  // namespace fpdtest
