#pragma once
// Commands in the form of smart-card APDUs, answers ending in a status word
// sent low byte first, and the map from status words to SAR codes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "transport.h"

namespace tessik {

constexpr uint8_t kClaPlain = 0x80;
constexpr uint8_t kClaMac = 0x84;
constexpr uint16_t kStatusOk = 0x9000;

struct ApduSpec {
  uint8_t cla = kClaPlain;
  uint8_t ins = 0;
  uint8_t p1 = 0;
  uint8_t p2 = 0;
  uint16_t lc = 0;
  uint16_t lcWidth = 0;  // 0 none, 2 or 3
  const uint8_t* data = nullptr;
  uint32_t dataLength = 0;
  uint16_t le = 0;
  uint16_t leWidth = 0;
};

// The library's usual forms: three-byte Lc with data, two-byte Le after data,
// three-byte Le without data.
ApduSpec Command(uint8_t ins, const std::vector<uint8_t>* data, int le = -1, uint8_t p1 = 0, uint8_t p2 = 0);

// 0, SAR_FAIL (no spec) or 14 (over 65535 bytes, or out missing or too
// small); *length gets the command's length whenever there is a spec.
Rc BuildApdu(const ApduSpec* spec, uint8_t* out, uint16_t* length);
Rc SplitAnswer(const uint8_t* answer, size_t length, const uint8_t** data, size_t* dataLength, uint16_t* status);
Rc MapStatus(uint16_t status);

// 4 characters per started group of 3 bytes, no terminator; 0 when capacity
// is short.
size_t KeyBase64Encode(char* out, size_t capacity, const uint8_t* data, size_t length);
// Bytes decoded, or 0 for malformed text or too small an output.
size_t KeyBase64Decode(size_t length, const char* text, uint8_t* out, size_t capacity);
void ReverseBytes(uint8_t* buffer, size_t length);

struct Timeouts {
  int send = kDefaultTimeoutMs;
  int recv = kDefaultTimeoutMs;
};

// One command routine: build, exchange, split, map. On 9000 *data holds the
// answer data; otherwise the mapped code and *data is left empty. Both
// command and answer areas are wiped before they are released.
Rc RunCommand(KeyChannel& ch, KeyDevice* dev, const ApduSpec& spec, std::vector<uint8_t>* data,
              Timeouts t = {});

// Fills memory that held a secret with zeros in a way the compiler keeps.
void Wipe(void* p, size_t n);
void Wipe(std::vector<uint8_t>& v);

}  // namespace tessik
