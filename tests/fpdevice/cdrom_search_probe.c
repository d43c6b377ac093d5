/* An outside program on libDactyr and libPrindle with the simulator build of
   the platform library: what the standard mass-storage search and the
   fallback reader's walk find among the scenario's CD-ROM interfaces.
   Prints "count gbfp version text": FP_GetDevNum's count for the standard reader,
   GBFP_Begin's answer, wqGetDeviceVersion's answer and its text. */
#include <stdio.h>
#include <string.h>

#include "dactyr.h"
#include "prindle.h"

int main(void) {
  DeviceSearchDesc desc;
  memset(&desc, 0, sizeof desc);
  desc.hidProductId = 0x0202;
  desc.hidVendorId = 0x821B;
  strcpy(desc.identity, "Velomar Finger Captuer  0100");
  int count = -1;
  if (FP_GetDevNum(&desc, &count) != 0) return 2;
  const int gbfp = GBFP_Begin();
  if (gbfp == 1) GBFP_End();
  char text[100] = {0};
  const int version = wqGetDeviceVersion(text);
  text[sizeof text - 1] = 0;
  printf("%d %d %d %s\n", count, gbfp, version, text);
  return 0;
}
