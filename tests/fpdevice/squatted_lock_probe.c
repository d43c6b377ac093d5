/* An outside program on libDactyr and libPrindle, run by a user whose lock
   folder another user made first, with the simulated reader present: every
   export that would talk to the reader under "DactyrLib" or "DactyrApi"
   answers its failure code instead of going ahead unprotected, and the open
   never reaches the reader (the searches, which run without the lock, do).
   Prints each mismatch; exits 0 when there is none. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "dactyr.h"
#include "prindle.h"

static int failures;

static void expect(const char* name, int got, int want) {
  if (got == want) return;
  fprintf(stderr, "%s answered %d, expected %d\n", name, got, want);
  ++failures;
}

int main(void) {
  static uint8_t image[92160], templ[512];
  DeviceHandle* handle = NULL;
  char opened[4096];
  snprintf(opened, sizeof opened, "%s/opened", getenv("QV_FP_SIM_DIR"));
  expect("FP_OpenHandle", FP_OpenHandle("hid#sim/0", &handle), -1);
  expect("the reader opened", access(opened, F_OK) == 0, 0);
  expect("FP_OpenDevice", FP_OpenDevice(&handle), -2);
  expect("GBFP_Begin", GBFP_Begin(), -1);
  expect("GBFP_End", GBFP_End(), -1);
  expect("qvSetDisplayFunc", qvSetDisplayFunc(NULL), 0);
  expect("wqBeep", wqBeep(1, 0), -2);
  expect("wqExtractFingerprint", wqExtractFingerprint(image, templ, 1000, 55, 0), -1);
  return failures ? 1 : 0;
}
