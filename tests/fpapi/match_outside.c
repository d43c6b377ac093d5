/* An outside program that knows only prindle.h, on the real libPrindle with
   the simulator build of the platform library first on LD_LIBRARY_PATH. It
   has real prints (written by fp_print_raw, argv[1]) served by the simulated
   reader and extracted through the library, then matches them: scores,
   matches at every level, searches of a list. The caller's buffers are read
   and never written past their 512 bytes; the levels and the list search
   follow the scores; and two threads, and two processes, matching at the
   same time get exactly the scores one caller gets alone. */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "prindle.h"

enum { kFingers = 4, kImpressions = 3, kPrints = kFingers * kImpressions, kImage = 92160, kTemplate = 512, kGuard = 16 };

static int failures;
static char simDir[64];
static char printDir[64];
static uint8_t templates[kPrints][kTemplate];
static int scores[kPrints][kPrints];

static void check(int ok, const char* what, ...) {
  if (ok) return;
  va_list ap;
  va_start(ap, what);
  fprintf(stderr, "FAILED: ");
  vfprintf(stderr, what, ap);
  fprintf(stderr, "\n");
  va_end(ap);
  ++failures;
}

static int copyFile(const char* from, const char* to) {
  static uint8_t bytes[kImage + 1];
  FILE* in = fopen(from, "rb");
  if (!in) return 0;
  const size_t n = fread(bytes, 1, sizeof bytes, in);
  fclose(in);
  FILE* out = fopen(to, "wb");
  if (!out) return 0;
  const int ok = n == kImage && fwrite(bytes, 1, n, out) == n;
  return fclose(out) == 0 && ok;
}

/* The real prints as raw images, from the tests' own reader of them; 0
   when the shared prints are not on this machine. */
static int writePrints(const char* tool) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (!freopen("/dev/null", "w", stdout)) _exit(126);
    execl(tool, tool, printDir, (char*)NULL);
    _exit(127);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

static void extractAll(void) {
  char path[160], image[160];
  snprintf(image, sizeof image, "%s/image", simDir);
  snprintf(path, sizeof path, "%s/finger", simDir);
  FILE* f = fopen(path, "wb");
  check(f != NULL, "cannot lay the finger on the simulated sensor");
  if (f) fclose(f);
  for (int k = 0; k < kPrints; ++k) {
    snprintf(path, sizeof path, "%s/%d_%d.raw", printDir, 101 + k / kImpressions, 1 + k % kImpressions);
    check(copyFile(path, image), "cannot serve %s", path);
    static uint8_t captured[kImage];
    uint8_t out[kTemplate + kGuard];
    memset(out, 0xA5, sizeof out);
    const int rc = wqExtractFingerprint(captured, out, 10000, 0, 0);
    check(rc == 0, "extraction of print %d answered %d", k, rc);
    int guarded = 1;
    for (int g = kTemplate; g < kTemplate + kGuard; ++g) guarded &= out[g] == 0xA5;
    check(guarded, "extraction of print %d wrote past 512 bytes", k);
    memcpy(templates[k], out, kTemplate);
  }
}

/* Every ordered pair, from the k-th on in turn: callers in parallel start
   at different places. */
static void scoreAll(int table[kPrints][kPrints], int from) {
  for (int n = 0; n < kPrints * kPrints; ++n) {
    const int p = (from + n) % (kPrints * kPrints);
    const int a = p / kPrints, b = p % kPrints;
    table[a][b] = -1;
    const int rc = wqMatchFingerprintScore(templates[a], templates[b], &table[a][b]);
    if (rc != 0) table[a][b] = -100 + rc;
  }
}

static void scoresAlone(void) {
  uint8_t before[kPrints][kTemplate];
  memcpy(before, templates, sizeof before);
  scoreAll(scores, 0);
  check(memcmp(before, templates, sizeof before) == 0, "matching changed a caller's template");
  long genuine = 0, impostor = 0;
  int genuineCount = 0, impostorCount = 0;
  for (int a = 0; a < kPrints; ++a) {
    for (int b = 0; b < kPrints; ++b) {
      check(scores[a][b] >= 0 && scores[a][b] <= 100, "score of %d and %d is %d", a, b, scores[a][b]);
      if (a == b) {
        check(scores[a][b] == 100, "print %d scores %d against itself", a, scores[a][b]);
      } else if (a / kImpressions == b / kImpressions) {
        genuine += scores[a][b];
        ++genuineCount;
      } else {
        impostor += scores[a][b];
        ++impostorCount;
      }
    }
  }
  check(genuine * impostorCount > impostor * genuineCount + 30L * genuineCount * impostorCount,
        "impressions of one finger (mean %ld) do not stand out from other fingers (mean %ld)",
        genuine / genuineCount, impostor / impostorCount);
}

static void levelsAndLists(void) {
  static const int kThresholds[5] = {14, 23, 34, 48, 61};
  for (int level = 1; level <= 5; ++level) {
    for (int a = 0; a < kPrints; ++a) {
      for (int b = 0; b < kPrints; ++b) {
        const int want = scores[a][b] >= kThresholds[level - 1] ? 0 : -1;
        const int rc = wqMatchFingerprint(templates[a], templates[b], level);
        check(rc == want, "level %d match of %d and %d answered %d for score %d", level, a, b, rc, scores[a][b]);
      }
    }
    /* The list holds every print but the probe's own: the first entry whose
       score with the probe reaches the level, or -2. */
    for (int probe = 0; probe < kPrints; ++probe) {
      uint8_t list[(kPrints - 1) * kTemplate];
      int at[kPrints - 1], n = 0;
      for (int k = 0; k < kPrints; ++k) {
        if (k == probe) continue;
        memcpy(list + n * kTemplate, templates[k], kTemplate);
        at[n++] = k;
      }
      int want = -2;
      for (int i = 0; i < n && want < 0; ++i) {
        if (scores[at[i]][probe] >= kThresholds[level - 1]) want = i;
      }
      const int rc = wqPrindoUsersMatch512(list, n, templates[probe], level);
      check(rc == want, "level %d search for %d answered %d, not %d", level, probe, rc, want);
    }
  }
}

struct Parallel {
  int from;
  int table[kPrints][kPrints];
};

static void* scoreInThread(void* arg) {
  struct Parallel* p = arg;
  scoreAll(p->table, p->from);
  return NULL;
}

static void twoThreads(void) {
  static struct Parallel runs[2] = {{.from = 7}, {.from = 100}};
  pthread_t threads[2];
  for (int t = 0; t < 2; ++t) check(pthread_create(&threads[t], NULL, scoreInThread, &runs[t]) == 0, "no thread");
  for (int t = 0; t < 2; ++t) pthread_join(threads[t], NULL);
  for (int t = 0; t < 2; ++t) check(memcmp(runs[t].table, scores, sizeof scores) == 0, "thread %d scored otherwise", t);
}

static void twoProcesses(void) {
  int fds[2][2];
  pid_t pids[2];
  for (int c = 0; c < 2; ++c) {
    check(pipe(fds[c]) == 0, "no pipe");
    pids[c] = fork();
    if (pids[c] == 0) {
      static int table[kPrints][kPrints];
      scoreAll(table, c == 0 ? 50 : 3);
      const ssize_t w = write(fds[c][1], table, sizeof table);
      _exit(w == (ssize_t)sizeof table ? 0 : 1);
    }
    close(fds[c][1]);
  }
  for (int c = 0; c < 2; ++c) {
    static int table[kPrints][kPrints];
    size_t got = 0;
    ssize_t r;
    while (got < sizeof table && (r = read(fds[c][0], (char*)table + got, sizeof table - got)) > 0) got += (size_t)r;
    close(fds[c][0]);
    int status = 0;
    check(waitpid(pids[c], &status, 0) == pids[c] && WIFEXITED(status) && WEXITSTATUS(status) == 0,
          "process %d failed", c);
    check(got == sizeof table && memcmp(table, scores, sizeof table) == 0, "process %d scored otherwise", c);
  }
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  strcpy(simDir, "/tmp/prindle_match_XXXXXX");
  strcpy(printDir, "/tmp/prindle_prints_XXXXXX");
  if (!mkdtemp(simDir) || !mkdtemp(printDir)) return 2;
  setenv("QV_FP_SIM_DIR", simDir, 1);
  int rc;
  if (!writePrints(argv[1])) {
    printf("the shared prints are not here\n");
    rc = 77;
  } else {
    extractAll();
    if (failures == 0) {
      scoresAlone();
      levelsAndLists();
      twoThreads();
      twoProcesses();
    }
    rc = failures == 0 ? 0 : 1;
    printf("%s: %d failures\n", rc == 0 ? "passed" : "FAILED", failures);
  }
  char command[200];
  snprintf(command, sizeof command, "rm -rf %s %s", simDir, printDir);
  if (system(command) != 0) fprintf(stderr, "could not remove the temporary folders\n");
  return rc;
}
