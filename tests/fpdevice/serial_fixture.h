#pragma once
// A simulated reader on the far end of a pseudo-terminal, listed as a COM
// port, and a handle on it opened through the library's own open path.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "library.h"
#include "serial_protocol.h"
#include "serial_reader_model.h"
#include "sim_backends.h"

namespace fpdtest {

class SimSerialReader : public ::testing::Test {
 protected:
  void SetUp() override {
    ports.add(3, reader);
    ASSERT_EQ(dactyr::OpenHandle(path(), &handle), 0);
  }
  void TearDown() override {
    if (handle) {
      EXPECT_EQ(dactyr::CloseHandle(handle), 0);
    }
    for (const std::string& v : reader.violations()) ADD_FAILURE() << v;
  }
  virtual const char* path() const { return "COM3-BAUD9600"; }
  dactyr::SerialChannel channel() { return dactyr::SerialChannel(static_cast<dactyr::CComPort*>(handle->device)); }
  std::vector<uint8_t> commands() const {
    std::vector<uint8_t> out;
    for (auto& r : reader.log()) out.push_back(r.command);
    return out;
  }

  sim::SerialReaderModel reader;
  sim::SimSerialPorts ports;
  sim::ScopedBackends scoped{nullptr, nullptr, &ports};
  DeviceHandle* handle = nullptr;
};

}  // namespace fpdtest
