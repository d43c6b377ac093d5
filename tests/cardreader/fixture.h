#pragma once
// The card library over a simulated reader plugged in under the platform.
#include <gtest/gtest.h>
#include <iconv.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "card_sim_backend.h"
#include "platform/device.h"

namespace cardtest {

// Hex bytes; blanks between them are optional.
inline std::vector<uint8_t> Bytes(const std::string& hex) {
  std::string digits;
  for (char c : hex)
    if (!std::isspace(static_cast<unsigned char>(c))) digits += c;
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// GBK of a UTF-8 text, by iconv.
inline std::string Gbk(const std::string& utf8) {
  iconv_t cd = iconv_open("GBK", "UTF-8");
  std::string in = utf8, out(utf8.size() * 2 + 4, '\0');
  char* ip = in.data();
  char* op = out.data();
  size_t il = in.size(), ol = out.size();
  EXPECT_NE(iconv(cd, &ip, &il, &op, &ol), static_cast<size_t>(-1));
  iconv_close(cd);
  out.resize(out.size() - ol);
  return out;
}

class SimReader : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = qv::dev::SetBackends({&backend, nullptr, nullptr});
    reader = &backend.add();
  }
  void TearDown() override {
    qv::dev::SetBackends(old_);
    auto v = reader->violations();
    EXPECT_TRUE(v.empty()) << v.front();
  }
  // Frames in hex, host's ('>') and reader's ('<'), since the log was cleared.
  std::vector<std::string> frames() const {
    std::vector<std::string> out;
    for (const auto& r : reader->log()) out.push_back((r.fromHost ? "> " : "< ") + sim::Hex(r.bytes));
    return out;
  }
  std::vector<std::string> hostFrames() const {
    std::vector<std::string> out;
    for (const auto& r : reader->log())
      if (r.fromHost) out.push_back(sim::Hex(r.bytes));
    return out;
  }

  sim::CardSimBackend backend;
  sim::CardReaderModel* reader = nullptr;

 private:
  qv::dev::Backends old_;
};

// A simulated reader, run in a folder of its own so what the library writes
// beside it (its log) can be read back.
class SimReaderInOwnFolder : public SimReader {
 protected:
  void SetUp() override {
    SimReader::SetUp();
    char tmpl[] = "/tmp/nymbra-test-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir_ = tmpl;
    cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    std::filesystem::current_path(cwd_);
    std::filesystem::remove_all(dir_);
    SimReader::TearDown();
  }
  std::filesystem::path dir_, cwd_;
};

}  // namespace cardtest
