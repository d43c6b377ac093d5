#pragma once
// The reader's command layers on top of the frames.
#include <cstdint>

#include "frame.h"
#include "platform/hid.h"

namespace nymbra {

class CNonPacket {
 public:
  virtual ~CNonPacket() = default;
};

// Contactless IC cards; one on the stack per call, nothing kept between calls.
class CICCardModule : public CNonPacket {
 public:
  static constexpr uint16_t kCardAnswer = 201;
  static constexpr uint16_t kApduAnswer = 1024;

  // One card command (find, halt, activation, reader mode). transportCode is
  // the answer for a failure below the frames; 1 for a status other than
  // success; else 0 and the reply data copied (length bytes).
  int Exchange(nymbra::Command c, uint16_t n, const uint8_t* data, uint8_t* answer, uint16_t* length, int transportCode,
               qv::dev::HidDevice* handle = nullptr);
  // One APDU: -1 for no APDU, -2 below the frames or for an answer longer
  // than kApduAnswer (refused whole, never cut), 1, or 0 with the answer.
  int Apdu(const uint8_t* apdu, uint16_t n, uint8_t* answer, uint16_t* length, qv::dev::HidDevice* handle = nullptr);
};

}  // namespace nymbra
