#pragma once
// The key's fingerprint sensor and template slots: images from a script,
// sensor settings kept as registers, ten template slots per application and
// the template loaded for a comparison. The key checks a loaded template's
// digest and quality, then compares it with each stored one.
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace sim {

struct SensorImage {
  int width = 256;
  int height = 360;
  std::vector<uint8_t> pixels;
  std::optional<std::array<char, 3>> tag = std::array<char, 3>{'O', 'P', 'T'};
  size_t extra = 0;  // bytes sent past the image and its tag
};

class KeySensor {
 public:
  static constexpr uint16_t kReject = 0x6F00;
  static constexpr uint16_t kNoImage = 0x6F01;

  // Images served by the size command, one each; when none is left the
  // command answers kNoImage, or the last image again with repeatLast.
  void push(SensorImage image);
  bool repeatLast = false;
  size_t imagesServed() const;

  // Turns an image into the template that the key stores on a capture
  // into a slot (the library's own extraction, given by the test).
  std::function<std::vector<uint8_t>(const std::vector<uint8_t>& image)> extractor;
  // Decides one comparison of two templates that passed the checks; by
  // default fpalgo's matcher at its middle level.
  std::function<bool(const std::vector<uint8_t>& probe, const std::vector<uint8_t>& stored)> matcher;
  // Scripted verdicts, used before the matcher while any are left.
  std::deque<bool> verdicts;
  int qualityFloor = 20;

  void store(uint16_t app, int slot, std::vector<uint8_t> tpl);
  std::optional<std::vector<uint8_t>> stored(uint16_t app, int slot) const;
  std::vector<uint8_t> loaded() const;
  size_t comparisons() const;

  // Registers of the sensor settings, little-endian as sent.
  uint16_t startRow = 0, startCol = 0, exposure = 0, dpiFirst = 500, dpiSecond = 500;
  std::array<uint8_t, 6> para{1, 2, 3, 4, 5, 6};
  uint16_t vgaFirst = 640, vgaSecond = 480;
  uint16_t colFirst = 0x1234, colSecond = 0x0102;
  std::map<uint8_t, std::vector<uint8_t>> info;  // INS E0..E2 -> answer data
  bool paraInitialised = false;
  // The second template-info byte pair, and a flag value forced on a slot.
  std::array<uint8_t, 12> infoOverride{};
  bool useInfoOverride = false;

  // The answer (data and status word) when the command is the sensor's,
  // else empty.
  std::vector<uint8_t> command(uint8_t ins, const std::vector<uint8_t>& data);

  // True when the template's digest and check byte are the ones the host
  // extraction writes.
  static bool DigestValid(const std::vector<uint8_t>& tpl);

 private:
  std::vector<uint8_t> answer(uint16_t sw, std::vector<uint8_t> data = {}) const;
  bool compare(const std::vector<uint8_t>& probe, const std::vector<uint8_t>& stored);

  mutable std::mutex m_;
  std::deque<SensorImage> script_;
  std::optional<SensorImage> current_;
  std::vector<uint8_t> stream_;
  size_t served_ = 0;
  std::map<uint16_t, std::array<std::optional<std::vector<uint8_t>>, 10>> slots_;
  std::vector<uint8_t> loaded_;
  size_t comparisons_ = 0;
};

}  // namespace sim
