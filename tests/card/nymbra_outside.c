/* An outside program that knows only nymbra.h, run on the real libNymbra
   with the simulator build of the platform library first on
   LD_LIBRARY_PATH: it describes its own cards and faults to the simulated
   reader (tests/sim/card_sim_platform.cpp) and checks what the library
   answers, in one process and in two or three at the same time. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "nymbra.h"

static int failures;
static char dir[64];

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

static void put(const char* name, const void* data, size_t n) {
  char path[128];
  snprintf(path, sizeof path, "%s/%s", dir, name);
  FILE* f = fopen(path, "wb");
  if (!f || fwrite(data, 1, n, f) != n) check(0, "cannot write %s", path);
  if (f) fclose(f);
}

static void putText(const char* name, const char* text) { put(name, text, strlen(text)); }

static int exists(const char* name) {
  char path[128];
  struct stat st;
  snprintf(path, sizeof path, "%s/%s", dir, name);
  return stat(path, &st) == 0;
}

/* A bank card of this program's making: two applications in the payment
   environment, the first not on the card; a PDOL of 15 bytes; records in
   two files, the second record of the first missing; the holder's name by
   GET DATA, and the cash balance refused. */
static const char kEmvCard[] =
    "# generated data: the card number's leading 0 belongs to no issuer\n"
    "type A\n"
    "find 08AABBCC040020\n"
    "activation 0578807002\n"
    "select 325041592E5359532E4444463031 "
    "6F33840E325041592E5359532E4444463031A521BF0C1E610D4F08A000000333010103870101610D4F08A000000333010106870102\n"
    "select A000000333010106 6F248408A000000333010106A518500854455354204150509F380B9F66049F02065F2A029A03\n"
    "pdol A000000333010106 15\n"
    "gpo 800A19800801020018010100\n"
    "record 1 1 701957110000555566667777D291220100000000005F2403291231\n"
    "record 3 1 700E5A0800005555666677775F340101\n"
    "data 5F20 5F200B4F5554534944452F545354\n"
    "answer 80CA9F7900 6985\n";

static void bankCard(void) {
  putText("emvcard", kEmvCard);
  const char* track = ReadTrack(0, 0, 0, 0);
  check(strcmp(track, "0000555566667777") == 0, "ReadTrack answered \"%s\"", track);
  char no[NYMBRA_CARD_NO_SIZE] = "", name[NYMBRA_HOLDER_NAME_SIZE] = "";
  int r = GetIcCardNo(0, 0, 0, no, name);
  check(r == 0 && strcmp(no, "0000555566667777") == 0 && strcmp(name, "OUTSIDE/TST") == 0,
        "GetIcCardNo answered %d, \"%s\", \"%s\"", r, no, name);
  check(exists("wqlog.txt"), "no wqlog.txt after a bank-card read");
}

static void faults(void) {
  struct {
    const char* fault;
    int first;  /* Qv_ResetSAMV under the fault */
    int then;   /* the call after it */
  } cases[] = {
      {"checksum 1\n", -1, 0},
      {"short 1\n", -1, 0},
      {"silence 1\n", -1, 0},
      {"busy 3\n", 0, 0},  /* held for a moment: waited for */
      {"busy\n", -1, -1},  /* held past the wait */
      {"none\n", 0, 0},
      {"delay 30\n", 0, 0},
      {"none\n", 0, 0},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    putText("fault", cases[i].fault);
    int first = Qv_ResetSAMV(), then = Qv_ResetSAMV();
    check(first == cases[i].first && then == cases[i].then, "fault %.*s: %d then %d", (int)strcspn(cases[i].fault, "\n"),
          cases[i].fault, first, then);
  }
}

/* The identity card: blank text but for the identity number, and a photo. */
static void identityCard(void) {
  unsigned char card[1280];
  for (int i = 0; i < 256; i += 2) card[i] = ' ', card[i + 1] = 0;
  const char* id = "990000198001010010";
  for (int i = 0; id[i]; ++i) card[122 + 2 * i] = (unsigned char)id[i];
  for (int i = 256; i < 1280; ++i) card[i] = (unsigned char)(i * 7);
  put("idcard", card, sizeof card);
}

/* Two processes on one reader: identity-card reads in one, bank-card reads
   (which power the card off, setting the reader mode back to 00) in the
   other. Each read keeps the reader from its first command to its last. */
static void twoProcesses(void) {
  enum { kRounds = 6 };
  pid_t child = fork();
  if (child < 0) {
    check(0, "fork");
    return;
  }
  if (child == 0) {
    int bad = 0;
    for (int i = 0; i < kRounds; ++i) {
      int r = Qv_ReadIDCard(0, 3);
      if (r != 0 || strcmp(Qv_IDCard_GetID(), "990000198001010010") != 0) {
        fprintf(stderr, "FAILED: identity-card read %d answered %d\n", i, r);
        ++bad;
      }
    }
    _exit(bad ? 1 : 0);
  }
  for (int i = 0; i < kRounds; ++i) {
    const char* track = ReadTrack(0, 0, 0, 0);
    check(strcmp(track, "0000555566667777") == 0, "ReadTrack %d beside the other process answered \"%s\"", i, track);
  }
  int status = 0;
  waitpid(child, &status, 0);
  check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the identity-card reads of the other process failed");
}

/* Three processes reading identity cards back to back: each waits its turn
   behind the others instead of the last holder taking the reader straight
   back, so each gets reads while the others still read, and none is
   answered busy. Each appends its number to the file "turns" after every
   read; the order is checked once all have ended. */
static void threeProcesses(void) {
  enum { kProcesses = 3, kReads = 12 };
  char turns[128];
  snprintf(turns, sizeof turns, "%s/turns", dir);
  int start[2];
  if (pipe(start) != 0) {
    check(0, "pipe");
    return;
  }
  pid_t children[kProcesses];
  int started = 0;
  for (; started < kProcesses; ++started) {
    children[started] = fork();
    if (children[started] < 0) break;
    if (children[started] == 0) {
      /* All begin together, once the parent lets go of the pipe. */
      char c;
      close(start[1]);
      (void)!read(start[0], &c, 1);
      int fd = open(turns, O_WRONLY | O_CREAT | O_APPEND, 0600);
      int failed = 0;
      for (int i = 0; i < kReads; ++i) {
        int r = Qv_ReadIDCard(0, 3);
        if (r != 0) {
          fprintf(stderr, "FAILED: read %d of process %d answered %d\n", i, started, r);
          ++failed;
          continue;
        }
        char mark[2] = {(char)('0' + started), '\n'};
        (void)!write(fd, mark, sizeof mark);
      }
      _exit(failed);
    }
  }
  check(started == kProcesses, "fork");
  close(start[0]);
  close(start[1]);
  for (int i = 0; i < started; ++i) {
    int status = 0;
    waitpid(children[i], &status, 0);
    check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "process %d: %d reads failed", i,
          WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  /* When the first process has done all its reads, every other has done at
     least half of its own: they took turns (without turns the first holder
     does all of its reads before any other gets one). */
  FILE* f = fopen(turns, "r");
  int done[kProcesses] = {0};
  char line[8];
  while (f && fgets(line, sizeof line, f)) {
    int p = line[0] - '0';
    if (p < 0 || p >= kProcesses) continue;
    if (++done[p] == kReads) break;
  }
  if (f) fclose(f);
  for (int p = 0; p < kProcesses; ++p)
    check(2 * done[p] >= kReads, "process %d had %d reads when the first had done all %d", p, done[p], kReads);
  unlink(turns);
}

int main(void) {
  snprintf(dir, sizeof dir, "/tmp/nymbra-outside-XXXXXX");
  if (!mkdtemp(dir)) return 2;
  /* Before the first call: the platform reads it when it first looks for
     devices. The log goes to the current folder. */
  setenv("QV_CARD_SIM_DIR", dir, 1);
  if (chdir(dir) != 0) return 2;

  bankCard();
  faults();
  identityCard();
  twoProcesses();
  threeProcesses();

  check(!exists("violations"), "the simulated reader saw protocol violations (see %s/violations)", dir);
  if (failures == 0) {
    static const char* const kLeft[] = {"emvcard", "idcard", "frames.log", "lock", "readermode", "wqlog.txt"};
    for (size_t i = 0; i < sizeof kLeft / sizeof kLeft[0]; ++i) {
      char path[128];
      snprintf(path, sizeof path, "%s/%s", dir, kLeft[i]);
      unlink(path);
    }
    if (chdir("/") != 0 || rmdir(dir) != 0) check(0, "%s not removed", dir);
    else printf("all cases passed\n");
  }
  return failures ? 1 : 0;
}
