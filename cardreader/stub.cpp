// Answers of a machine without a card reader: a transport failure.
#include "nymbra.h"

#define QV_EXPORT extern "C" __attribute__((visibility("default")))

QV_EXPORT int Qv_FindICCard(int, uint8_t*, uint16_t* length) {
  if (length) *length = 0;
  return -1;
}
