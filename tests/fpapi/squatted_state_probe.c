/* An outside program on libPrindle with the simulated reader (no finger on
   it), run by a user with a home of its own for whom another user made the
   capture flags' names first.
     squatted_state_probe split    a capture in another process of the user
                                   ends cancelled (-4) by wqCancelCapture here
     squatted_state_probe capture  one capture; exits with its code negated
     squatted_state_probe refused  the flags' file in the user's folder is not
                                   the user's: a capture answers -1 (nothing
                                   runs without the flags), the version still
                                   answers
   Prints each mismatch; exits 0 when there is none. */
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "prindle.h"

static uint8_t image[92160];

/* Cancels every 50 ms until the capture process ends, at most 30 s. */
static int split(const char* self) {
  pid_t child = fork();
  if (child < 0) return 91;
  if (child == 0) {
    execl(self, self, "capture", (char*)NULL);
    _exit(92);
  }
  int status = 0;
  for (int i = 0; i < 600; ++i) {
    wqCancelCapture();
    usleep(50000);
    if (waitpid(child, &status, WNOHANG) == child) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 4) return 0;
      fprintf(stderr, "the capture answered -%d, expected -4 (cancelled)\n",
              WIFEXITED(status) ? WEXITSTATUS(status) : 255);
      return 1;
    }
  }
  kill(child, SIGKILL);
  waitpid(child, NULL, 0);
  fprintf(stderr, "the capture was never cancelled\n");
  return 1;
}

int main(int argc, char** argv) {
  char version[100];
  if (argc != 2) return 90;
  if (strcmp(argv[1], "split") == 0) return split(argv[0]);
  if (strcmp(argv[1], "capture") == 0) return -wqCaptureFingerprint(image, 20000, 0) & 0xFF;
  if (strcmp(argv[1], "refused") != 0) return 90;
  int failures = 0, rc = wqCaptureFingerprint(image, 300, 0);
  if (rc != -1) {
    fprintf(stderr, "wqCaptureFingerprint answered %d, expected -1\n", rc);
    ++failures;
  }
  if ((rc = wqGetDeviceVersion(version)) != 0) {
    fprintf(stderr, "wqGetDeviceVersion answered %d, expected 0\n", rc);
    ++failures;
  }
  return failures ? 1 : 0;
}
