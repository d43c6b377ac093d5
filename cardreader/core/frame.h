#pragma once
// The reader's frames (request and reply) as pure functions, and the table of
// reader commands. The security module's frames begin with AA AA AA 96 69; the
// contactless front end is reached through the vendor command byte FA.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace nymbra {

struct Command {
  uint8_t cmd;
  uint8_t param;
};

inline constexpr Command kSamReset{0x10, 0xFF};
inline constexpr Command kSamStatus{0x11, 0xFF};
inline constexpr Command kSamId{0x12, 0xFF};
inline constexpr Command kFindIdCard{0x20, 0x01};
inline constexpr Command kSelectIdCard{0x20, 0x02};
inline constexpr Command kReadBaseInfo{0x30, 0x10};
inline constexpr Command kSetSpeed{0x60, 0x00};
inline constexpr Command kModuleInfo{0xFA, 0xF1};
inline constexpr Command kIdCardUid{0xFA, 0x92};
inline constexpr Command kReaderMode{0xFA, 0x11};
inline constexpr Command kFindIcCard{0xFA, 0x20};
inline constexpr Command kHaltIcCard{0xFA, 0x28};
inline constexpr Command kResetCardA{0xFA, 0x30};
inline constexpr Command kResetCardB{0xFA, 0x60};
inline constexpr Command kExchangeApdu{0xFA, 0x31};

// SW3 of a reply.
inline constexpr uint8_t kSwSuccess = 0x90;
inline constexpr uint8_t kSwCardFound = 0x9F;
inline constexpr uint8_t kSwSpeedSet = 0x21;

inline constexpr uint8_t kPreamble[5] = {0xAA, 0xAA, 0xAA, 0x96, 0x69};
inline constexpr size_t kMaxFrame = 64;       // frame bytes of one output report
inline constexpr size_t kOutputReport = 65;   // report id + 64 frame bytes
inline constexpr size_t kInputReport = 4096;  // report id + reply frame
inline constexpr size_t kMaxRequestData = kMaxFrame - 10;

// Transport results.
enum TransportCode : int {
  kOk = 0,
  kNoReader = -1,  // also a reply that cannot be read or does not check
  kOpenFailed = -2,
  kSendFailed = -3,
  kNoReply = -4,
};

// The request frame; false (and nothing built) when it would not fit one
// output report: a cut frame could be taken for another, shorter command.
bool BuildFrame(Command c, const uint8_t* data, size_t n, std::vector<uint8_t>& frame);

// The XOR of bytes [from, to).
uint8_t Xor(const uint8_t* bytes, size_t from, size_t to);

// Checks one input report (report id first, n bytes as received) and takes
// the status and at most *length data bytes (in: capacity; out: copied).
// 0, or kNoReader for a wrong preamble, a length field that does not fit the
// report, or a wrong checksum.
int ParseReply(const uint8_t* report, size_t n, uint8_t status[3], uint8_t* data, uint16_t* length);

// True when the report carries nothing yet (every byte zero).
bool EmptyReport(const uint8_t* report, size_t n);

}  // namespace nymbra
