#pragma once
#include <cstddef>
#include <cstdint>

namespace selvane {

// SHA-1 (FIPS 180-1) of the WebSocket handshake: 0 with the 20-byte digest,
// or -1 when it cannot be computed.
int Sha1Digest(uint8_t out[20], const uint8_t* data, size_t length);

}  // namespace selvane
