// Image decoding comes with the image tools; until then no data decodes.
#include "oculen.h"

extern "C" __attribute__((visibility("default"))) int ImageDecode(const uint8_t*, int, uint8_t*, int*, int*) {
  return -1;
}
