// Until the card-reader library can drive a real reader this driver answers
// as a machine without one.
#include "ravik.h"
#include "qv_export.h"


QV_EXPORT int Ravik_Setup(int, int) { return RAVIK_NO_READER; }

QV_EXPORT int Ravik_ReadCard(int, int, uint8_t*) { return RAVIK_NO_READER; }

QV_EXPORT int Ravik_GetId(int, uint8_t*, uint32_t* length) {
  if (length) *length = 0;
  return RAVIK_NO_READER;
}
