// Image decoding comes with the image tools; until then no data decodes.
#include "oculen.h"
#include "qv_export.h"

QV_EXPORT int ImageDecode(const uint8_t*, int, uint8_t*, int*, int*) {
  return -1;
}
