#pragma once
// The verify data: the last accepted template under the caller's key, as
// Base64 text that can be presented again later without the finger.
#include <cstdint>

#include "common.h"

namespace tessik {

constexpr int kVerifyDataEncrypt = 0;
constexpr int kVerifyDataDecrypt = 1;
constexpr size_t kVerifyDataLimit = 2048;
constexpr size_t kVerifyDataCipherArea = 2148;

// Triple DES (three keys: the caller's 16 bytes and 8 zero bytes) in ECB
// mode with block padding. 0, SAR_INDATALENERR (input too long) or
// SAR_INVALIDPARAMERR (any failure of the cipher, a wrong padding included).
// out must hold the input's length plus one block.
Rc VerifyDataCipher(int direction, const uint8_t key[16], const uint8_t* in, size_t inLength, uint8_t* out,
                    int* outLength);

}  // namespace tessik
