/* An outside program on libDactyr and libPrindle, run by a user for whom
   another user made the folder /tmp/.qv-locks-<uid> first, with the simulated
   reader present.
     squatted_lock_probe works    the user has a home of its own: every export
                                  reaches the reader as usual
     squatted_lock_probe closed   the user has neither a session nor a home:
                                  every export that would talk to the reader
                                  under "DactyrLib" or "DactyrApi" answers its
                                  failure code instead of going ahead
                                  unprotected, and the open never reaches the
                                  reader (the searches, which run without the
                                  lock, do)
   Prints each mismatch; exits 0 when there is none. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "dactyr.h"
#include "prindle.h"

static int failures;

static void expect(const char* name, int got, int want) {
  if (got == want) return;
  fprintf(stderr, "%s answered %d, expected %d\n", name, got, want);
  ++failures;
}

int main(int argc, char** argv) {
  static uint8_t image[92160], templ[512];
  DeviceHandle* handle = NULL;
  char opened[4096];
  if (argc != 2) return 90;
  const int works = strcmp(argv[1], "works") == 0;
  snprintf(opened, sizeof opened, "%s/opened", getenv("QV_FP_SIM_DIR"));
  expect("FP_OpenHandle", FP_OpenHandle("hid#sim/0", &handle), works ? 0 : -1);
  expect("the reader opened", access(opened, F_OK) == 0, works);
  if (works) expect("FP_CloseHandle", FP_CloseHandle(handle), 0);
  handle = NULL;
  expect("FP_OpenDevice", FP_OpenDevice(&handle), works ? 0 : -2);
  if (works) expect("FP_CloseDevice", FP_CloseDevice(handle), 0);
  /* The simulated reader is no mass-storage reader. */
  expect("GBFP_Begin", GBFP_Begin(), works ? 4097 : -1);
  expect("GBFP_End", GBFP_End(), works ? 1 : -1);
  expect("qvSetDisplayFunc", qvSetDisplayFunc(NULL), 0);
  expect("wqBeep", wqBeep(1, 0), works ? 0 : -2);
  /* No finger on the sensor: a reader reached times out. */
  expect("wqCaptureFingerprint", wqCaptureFingerprint(image, 300, 0), works ? -3 : -1);
  expect("wqExtractFingerprint", wqExtractFingerprint(image, templ, 300, 55, 0), works ? -3 : -1);
  return failures ? 1 : 0;
}
