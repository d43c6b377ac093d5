/*
 * Wraps OpenSSL's one-shot digest and insists on exactly 20 bytes of output.
 */
#include "sha1.h"

#include <openssl/evp.h>

namespace selvane {

int Sha1Digest(uint8_t out[20], const uint8_t* data, size_t length) {
  unsigned int n = 0;
  if (EVP_Digest(data, length, out, &n, EVP_sha1(), nullptr) != 1 || n != 20) return -1;
  return 0;
}

}  // namespace selvane
