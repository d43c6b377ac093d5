#include <cstring>

#include "modules.h"
#include "transport.h"

namespace nymbra {

int CICCardModule::Exchange(nymbra::Command c, uint16_t n, const uint8_t* data, uint8_t* answer, uint16_t* length,
                            int transportCode, qv::dev::HidDevice* handle) {
  uint8_t reply[kCardAnswer] = {};
  uint8_t sw[3] = {};
  uint16_t len = sizeof reply;
  int r = handle ? TransactOnHandle(handle, c, n, data, sw, &len, reply) : Transact(c, n, data, sw, &len, reply);
  if (r != kOk) return transportCode;
  if (sw[2] != kSwSuccess) return 1;
  if (answer) std::memcpy(answer, reply, len);
  if (length) *length = len;
  return 0;
}

int CICCardModule::Apdu(const uint8_t* apdu, uint16_t n, uint8_t* answer, uint16_t* length,
                        qv::dev::HidDevice* handle) {
  if (!apdu || n == 0) return -1;
  // One byte more than the caller's buffer shows an answer that would not
  // fit: cut, it would lose its status word and pass for another answer.
  uint8_t reply[kApduAnswer + 1] = {};
  uint8_t sw[3] = {};
  uint16_t len = sizeof reply;
  int r = handle ? TransactOnHandle(handle, kExchangeApdu, n, apdu, sw, &len, reply)
                 : Transact(kExchangeApdu, n, apdu, sw, &len, reply);
  if (r != kOk || len > kApduAnswer) return -2;
  if (sw[2] != kSwSuccess) return 1;
  if (answer) std::memcpy(answer, reply, len);
  if (length) *length = len;
  return 0;
}

}  // namespace nymbra
