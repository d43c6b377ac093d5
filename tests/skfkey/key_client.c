/* A program that knows the key library only by its public header, as an
 * outside application uses it; run against the simulator build of the
 * platform library (key_client_e2e.sh).
 *   key_client setup OUTDIR  an application with an SM2 and an RSA container
 *                            on the HID key; signs a message with both and
 *                            writes msg, sm2.der, sm2.sig, rsa.der, rsa.sig
 *   key_client wrongpins     wrong PINs count down and lock
 *   key_client verify N      the right user PIN N times
 *   key_client tries [N]     fails unless the user PIN has all its tries
 *                            (N of them)
 *   key_client wrongpin PID  one wrong user PIN, then kills the process PID
 *                            (the key server) as soon as it is answered
 *   key_client names         prints the keys' names, one a line
 *   key_client open NAME     connects to the key NAME and asks it for
 *                            random bytes; exits 3 when the connection is
 *                            refused with SAR_FAIL
 *   key_client forkstart     while a thread waits for the key server to
 *                            start, children forked meanwhile list the keys;
 *                            fails when one of them does not end
 *   key_client cdrom         an application and a file on the CD-ROM key
 *   key_client seeded        the scenario's application SEED, its container
 *                            K and its fault (clear secure state refused)
 *   key_client signagain OUTDIR
 *                            signs the message again with the SM2 key pair
 *                            that setup made; writes sm2.der and sm2.sig
 *   key_client digests N     N SM3 digests in pieces, each refused or wrong
 *                            one counted as a failure
 */
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "tessik.h"

static const char kApp[] = "E2E";
static const char kAdminPin[] = "admin123";
static const char kUserPin[] = "user1234";
static const char kMessage[] = "signed by the simulated key";
static const char kId[] = "1234567812345678";

static void Check(ULONG rc, ULONG want, const char* what) {
  if (rc != want) {
    fprintf(stderr, "%s: 0x%08lX, expected 0x%08lX\n", what, (unsigned long)rc, (unsigned long)want);
    exit(1);
  }
}

static void WriteFile(const char* dir, const char* name, const BYTE* data, size_t n) {
  char path[4096];
  snprintf(path, sizeof path, "%s/%s", dir, name);
  FILE* f = fopen(path, "wb");
  if (!f || fwrite(data, 1, n, f) != n || fclose(f) != 0) {
    fprintf(stderr, "cannot write %s\n", path);
    exit(1);
  }
}

/* A key of the given kind from the name list: 'h' HID, 'u' CD-ROM. */
static DEVHANDLE Connect(char kind) {
  char names[4096];
  ULONG size = sizeof names;
  Check(SKF_EnumDev(TRUE, names, &size), SAR_OK, "EnumDev");
  for (const char* p = names; *p; p += strlen(p) + 1) {
    if (*p != kind) continue;
    DEVHANDLE dev = NULL;
    Check(SKF_ConnectDev((LPSTR)p, &dev), SAR_OK, "ConnectDev");
    return dev;
  }
  fprintf(stderr, "no key of kind %c\n", kind);
  exit(1);
}

/* ---- DER, enough for the public keys and signatures ---- */
struct Der {
  BYTE b[1024];
  size_t n;
};

static void Put(struct Der* d, const BYTE* p, size_t n) {
  if (d->n + n > sizeof d->b) exit(1);
  memcpy(d->b + d->n, p, n);
  d->n += n;
}

static void Tlv(struct Der* d, BYTE tag, const BYTE* v, size_t n) {
  BYTE head[4] = {tag};
  size_t h = 1;
  if (n < 128) {
    head[h++] = (BYTE)n;
  } else if (n < 256) {
    head[h++] = 0x81;
    head[h++] = (BYTE)n;
  } else {
    head[h++] = 0x82;
    head[h++] = (BYTE)(n >> 8);
    head[h++] = (BYTE)n;
  }
  Put(d, head, h);
  Put(d, v, n);
}

/* A non-negative INTEGER from big-endian bytes. */
static void Integer(struct Der* d, const BYTE* v, size_t n) {
  BYTE buf[300];
  while (n > 1 && v[0] == 0) ++v, --n;
  size_t m = 0;
  if (v[0] & 0x80) buf[m++] = 0;
  memcpy(buf + m, v, n);
  Tlv(d, 0x02, buf, m + n);
}

static void Sm2Files(const char* dir, const ECCPUBLICKEYBLOB* pub, const ECCSIGNATUREBLOB* sig) {
  static const BYTE prefix[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01, 0x06,
                                0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x82, 0x2D, 0x03, 0x42, 0x00, 0x04};
  struct Der key = {{0}, 0}, body = {{0}, 0}, der = {{0}, 0};
  Put(&key, prefix, sizeof prefix);
  Put(&key, pub->XCoordinate + 32, 32);
  Put(&key, pub->YCoordinate + 32, 32);
  WriteFile(dir, "sm2.der", key.b, key.n);
  Integer(&body, sig->r + 32, 32);
  Integer(&body, sig->s + 32, 32);
  Tlv(&der, 0x30, body.b, body.n);
  WriteFile(dir, "sm2.sig", der.b, der.n);
}

static void RsaKeyFile(const char* dir, const RSAPUBLICKEYBLOB* pub) {
  static const BYTE algorithm[] = {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7,
                                   0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};
  struct Der numbers = {{0}, 0}, rsa = {{0}, 0}, bits = {{0}, 0}, body = {{0}, 0}, der = {{0}, 0};
  Integer(&numbers, pub->Modulus, pub->BitLen / 8);
  Integer(&numbers, pub->PublicExponent, 4);
  Tlv(&rsa, 0x30, numbers.b, numbers.n);
  BYTE zero = 0;
  Put(&bits, &zero, 1);
  Put(&bits, rsa.b, rsa.n);
  Put(&body, algorithm, sizeof algorithm);
  Tlv(&body, 0x03, bits.b, bits.n);
  Tlv(&der, 0x30, body.b, body.n);
  WriteFile(dir, "rsa.der", der.b, der.n);
}

/* A digest made by the key. */
static void KeyDigest(DEVHANDLE dev, ULONG alg, ECCPUBLICKEYBLOB* pub, BYTE out[32], ULONG* n) {
  HANDLE h = NULL;
  Check(SKF_DigestInit(dev, alg, pub, pub ? (BYTE*)kId : NULL, pub ? 16 : 0, &h), SAR_OK, "DigestInit");
  *n = 0;
  Check(SKF_Digest(h, (BYTE*)kMessage, sizeof kMessage - 1, NULL, n), SAR_OK, "Digest size");
  Check(SKF_Digest(h, (BYTE*)kMessage, sizeof kMessage - 1, out, n), SAR_OK, "Digest");
  Check(SKF_CloseHandle(h), SAR_OK, "CloseHandle");
}

static int Setup(const char* dir) {
  DEVHANDLE dev = Connect('h');
  HAPPLICATION app = NULL;
  Check(SKF_CreateApplication(dev, (LPSTR)kApp, (LPSTR)kAdminPin, 5, (LPSTR)kUserPin, 3, SECURE_ANYONE_ACCOUNT, &app),
        SAR_OK, "CreateApplication");
  ULONG tries = 0;
  Check(SKF_VerifyPIN(app, USER_TYPE, (LPSTR)kUserPin, &tries), SAR_OK, "VerifyPIN");
  WriteFile(dir, "msg", (const BYTE*)kMessage, sizeof kMessage - 1);

  HCONTAINER sm2 = NULL;
  ECCPUBLICKEYBLOB pub, exported;
  Check(SKF_CreateContainer(app, "S", &sm2), SAR_OK, "CreateContainer S");
  Check(SKF_GenECCKeyPair(sm2, SGD_SM2_1, &pub), SAR_OK, "GenECCKeyPair");
  BYTE e[32];
  ULONG n = 0;
  KeyDigest(dev, SGD_SM3, &pub, e, &n);
  ECCSIGNATUREBLOB sig;
  Check(SKF_ECCSignData(sm2, e, n, &sig), SAR_OK, "ECCSignData");
  ULONG size = 0;
  Check(SKF_ExportPublicKey(sm2, TRUE, NULL, &size), SAR_OK, "ExportPublicKey size");
  if (size != sizeof exported) return fprintf(stderr, "SM2 blob of %lu bytes\n", (unsigned long)size), 1;
  Check(SKF_ExportPublicKey(sm2, TRUE, (BYTE*)&exported, &size), SAR_OK, "ExportPublicKey SM2");
  Sm2Files(dir, &exported, &sig);

  HCONTAINER rsa = NULL;
  RSAPUBLICKEYBLOB rsaPub, rsaExported;
  Check(SKF_CreateContainer(app, "R", &rsa), SAR_OK, "CreateContainer R");
  Check(SKF_GenRSAKeyPair(rsa, 1024, &rsaPub), SAR_OK, "GenRSAKeyPair");
  /* PKCS #1: DigestInfo of SHA-256, then the digest. */
  BYTE info[51] = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65,
                   0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  KeyDigest(dev, SGD_SHA256, NULL, info + 19, &n);
  if (n != 32) return fprintf(stderr, "SHA-256 of %lu bytes\n", (unsigned long)n), 1;
  BYTE rsaSig[256];
  ULONG sigLen = sizeof rsaSig;
  Check(SKF_RSASignData(rsa, info, sizeof info, rsaSig, &sigLen), SAR_OK, "RSASignData");
  WriteFile(dir, "rsa.sig", rsaSig, sigLen);
  size = sizeof rsaExported;
  Check(SKF_ExportPublicKey(rsa, TRUE, (BYTE*)&rsaExported, &size), SAR_OK, "ExportPublicKey RSA");
  RsaKeyFile(dir, &rsaExported);

  SKF_CloseContainer(rsa);
  SKF_CloseContainer(sm2);
  SKF_CloseApplication(app);
  SKF_DisConnectDev(dev);
  return 0;
}

static int WrongPins(void) {
  DEVHANDLE dev = Connect('h');
  HAPPLICATION app = NULL;
  Check(SKF_CreateApplication(dev, "LOCK", (LPSTR)kAdminPin, 5, (LPSTR)kUserPin, 3, SECURE_ANYONE_ACCOUNT, &app),
        SAR_OK, "CreateApplication LOCK");
  for (ULONG left = 2;; --left) {
    ULONG tries = 99;
    Check(SKF_VerifyPIN(app, USER_TYPE, "wrong-pin", &tries), SAR_PIN_INCORRECT, "VerifyPIN wrong");
    if (tries != left) return fprintf(stderr, "%lu tries left, expected %lu\n", (unsigned long)tries, (unsigned long)left), 1;
    if (left == 0) break;
  }
  ULONG tries = 99;
  Check(SKF_VerifyPIN(app, USER_TYPE, (LPSTR)kUserPin, &tries), SAR_PIN_LOCKED, "VerifyPIN locked");
  SKF_CloseApplication(app);
  SKF_DisConnectDev(dev);
  return 0;
}

static HAPPLICATION OpenApp(DEVHANDLE* dev) {
  HAPPLICATION app = NULL;
  *dev = Connect('h');
  Check(SKF_OpenApplication(*dev, (LPSTR)kApp, &app), SAR_OK, "OpenApplication");
  return app;
}

static int Verify(int rounds) {
  DEVHANDLE dev = NULL;
  HAPPLICATION app = OpenApp(&dev);
  int refused = 0;
  for (int i = 0; i < rounds; ++i) {
    ULONG tries = 0;
    if (SKF_VerifyPIN(app, USER_TYPE, (LPSTR)kUserPin, &tries) != SAR_OK) ++refused;
  }
  SKF_CloseApplication(app);
  SKF_DisConnectDev(dev);
  if (refused) fprintf(stderr, "%d of %d right PINs refused\n", refused, rounds);
  return refused != 0;
}

static int Tries(ULONG want) {
  DEVHANDLE dev = NULL;
  HAPPLICATION app = OpenApp(&dev);
  ULONG max = 0, left = 0;
  BOOL isDefault = FALSE;
  Check(SKF_GetPINInfo(app, USER_TYPE, &max, &left, &isDefault), SAR_OK, "GetPINInfo");
  SKF_CloseApplication(app);
  SKF_DisConnectDev(dev);
  if (max != 3 || left != want) return fprintf(stderr, "%lu of %lu tries left\n", (unsigned long)left, (unsigned long)max), 1;
  return 0;
}

static int WrongPin(pid_t server) {
  DEVHANDLE dev = NULL;
  HAPPLICATION app = OpenApp(&dev);
  ULONG tries = 99;
  ULONG rc = SKF_VerifyPIN(app, USER_TYPE, "wrong-pin", &tries);
  if (server > 0) kill(server, SIGKILL);
  Check(rc, SAR_PIN_INCORRECT, "VerifyPIN wrong");
  return 0;
}

static int Names(void) {
  char names[4096];
  ULONG size = sizeof names;
  Check(SKF_EnumDev(TRUE, names, &size), SAR_OK, "EnumDev");
  for (const char* p = names; *p; p += strlen(p) + 1) printf("%s\n", p);
  return 0;
}

static int Open(const char* name) {
  DEVHANDLE dev = NULL;
  ULONG rc = SKF_ConnectDev((LPSTR)name, &dev);
  if (rc == SAR_FAIL) return 3;
  Check(rc, SAR_OK, "ConnectDev");
  BYTE random[8];
  Check(SKF_GenRandom(dev, random, sizeof random), SAR_OK, "GenRandom");
  SKF_DisConnectDev(dev);
  return 0;
}

static int CdRom(void) {
  DEVHANDLE dev = Connect('u');
  HAPPLICATION app = NULL;
  Check(SKF_CreateApplication(dev, "CD", (LPSTR)kAdminPin, 5, (LPSTR)kUserPin, 3, SECURE_ANYONE_ACCOUNT, &app), SAR_OK,
        "CreateApplication CD");
  BYTE data[300], back[300];
  for (size_t i = 0; i < sizeof data; ++i) data[i] = (BYTE)(i * 7);
  Check(SKF_CreateFile(app, "f", sizeof data, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT), SAR_OK, "CreateFile");
  Check(SKF_WriteFile(app, "f", 0, data, sizeof data), SAR_OK, "WriteFile");
  ULONG n = sizeof back;
  Check(SKF_ReadFile(app, "f", 0, sizeof back, back, &n), SAR_OK, "ReadFile");
  if (n != sizeof data || memcmp(back, data, n) != 0) return fprintf(stderr, "file read back differs\n"), 1;
  SKF_CloseApplication(app);
  SKF_DisConnectDev(dev);
  return 0;
}

static int Seeded(void) {
  DEVHANDLE dev = Connect('h');
  HAPPLICATION app = NULL;
  HCONTAINER con = NULL;
  ULONG tries = 0;
  Check(SKF_OpenApplication(dev, "SEED", &app), SAR_OK, "OpenApplication SEED");
  Check(SKF_VerifyPIN(app, USER_TYPE, "seed5678", &tries), SAR_OK, "VerifyPIN SEED");
  Check(SKF_OpenContainer(app, "K", &con), SAR_OK, "OpenContainer K");
  Check(SKF_ClearSecureState(app), SAR_FAIL, "ClearSecureState under the fault");
  SKF_CloseContainer(con);
  SKF_CloseApplication(app);
  SKF_DisConnectDev(dev);
  return 0;
}

static int SignAgain(const char* dir) {
  DEVHANDLE dev = NULL;
  HAPPLICATION app = OpenApp(&dev);
  HCONTAINER sm2 = NULL;
  ULONG tries = 0;
  Check(SKF_VerifyPIN(app, USER_TYPE, (LPSTR)kUserPin, &tries), SAR_OK, "VerifyPIN");
  Check(SKF_OpenContainer(app, "S", &sm2), SAR_OK, "OpenContainer S");
  ECCPUBLICKEYBLOB pub;
  ULONG size = sizeof pub;
  Check(SKF_ExportPublicKey(sm2, TRUE, (BYTE*)&pub, &size), SAR_OK, "ExportPublicKey SM2");
  BYTE e[32];
  ULONG n = 0;
  KeyDigest(dev, SGD_SM3, &pub, e, &n);
  ECCSIGNATUREBLOB sig;
  Check(SKF_ECCSignData(sm2, e, n, &sig), SAR_OK, "ECCSignData with the kept key pair");
  Sm2Files(dir, &pub, &sig);
  SKF_CloseContainer(sm2);
  SKF_CloseApplication(app);
  SKF_DisConnectDev(dev);
  return 0;
}

static int Digests(int rounds) {
  DEVHANDLE dev = Connect('h');
  BYTE first[32], out[32];
  ULONG n = 0;
  KeyDigest(dev, SGD_SM3, NULL, first, &n);
  int failed = 0;
  for (int i = 0; i < rounds; ++i) {
    HANDLE h = NULL;
    ULONG len = sizeof out;
    ULONG rc = SKF_DigestInit(dev, SGD_SM3, NULL, NULL, 0, &h);
    if (rc == SAR_OK) rc = SKF_DigestUpdate(h, (BYTE*)kMessage, 10);
    if (rc == SAR_OK) rc = SKF_DigestUpdate(h, (BYTE*)kMessage + 10, sizeof kMessage - 11);
    if (rc == SAR_OK) rc = SKF_DigestFinal(h, out, &len);
    if (rc != SAR_OK || len != n || memcmp(out, first, n) != 0) ++failed;
    if (h) SKF_CloseHandle(h);
  }
  SKF_DisConnectDev(dev);
  if (failed) fprintf(stderr, "%d of %d digests refused or wrong\n", failed, rounds);
  return failed != 0;
}

static void* ListKeys(void* unused) {
  (void)unused;
  ULONG size = 0;
  (void)SKF_EnumDev(TRUE, NULL, &size);
  return NULL;
}

static void SleepMs(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, NULL);
}

static int ForkStart(void) {
  pthread_t thread;
  if (pthread_create(&thread, NULL, ListKeys, NULL) != 0) return 1;
  pid_t pids[3];
  for (int i = 0; i < 3; ++i) {
    SleepMs(1000);
    pids[i] = fork();
    if (pids[i] < 0) return 1;
    if (pids[i] == 0) {
      ULONG size = 0;
      (void)SKF_EnumDev(TRUE, NULL, &size);
      _exit(0);
    }
  }
  /* Each child ends once its own waits for a server are over. */
  int stuck = 0;
  for (int i = 0; i < 3; ++i) {
    int status = 0, waited = 0;
    while (waitpid(pids[i], &status, WNOHANG) == 0 && waited < 1800) {
      SleepMs(50);
      ++waited;
    }
    if (waited == 1800) {
      kill(pids[i], SIGKILL);
      waitpid(pids[i], &status, 0);
      fprintf(stderr, "child %d of a process starting the key server never ended\n", i);
      stuck = 1;
    }
  }
  pthread_join(thread, NULL);
  return stuck;
}

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "setup") == 0) return Setup(argv[2]);
  if (argc == 2 && strcmp(argv[1], "wrongpins") == 0) return WrongPins();
  if (argc == 3 && strcmp(argv[1], "verify") == 0) return Verify(atoi(argv[2]));
  if (argc == 2 && strcmp(argv[1], "tries") == 0) return Tries(3);
  if (argc == 3 && strcmp(argv[1], "tries") == 0) return Tries((ULONG)atoi(argv[2]));
  if (argc == 3 && strcmp(argv[1], "wrongpin") == 0) return WrongPin((pid_t)atoi(argv[2]));
  if (argc == 2 && strcmp(argv[1], "names") == 0) return Names();
  if (argc == 3 && strcmp(argv[1], "open") == 0) return Open(argv[2]);
  if (argc == 2 && strcmp(argv[1], "forkstart") == 0) return ForkStart();
  if (argc == 2 && strcmp(argv[1], "cdrom") == 0) return CdRom();
  if (argc == 2 && strcmp(argv[1], "seeded") == 0) return Seeded();
  if (argc == 3 && strcmp(argv[1], "signagain") == 0) return SignAgain(argv[2]);
  if (argc == 3 && strcmp(argv[1], "digests") == 0) return Digests(atoi(argv[2]));
  fprintf(stderr, "usage: key_client setup DIR | wrongpins | verify N | tries [N] | wrongpin PID | names | open NAME | "
                  "forkstart | cdrom | seeded | signagain DIR | digests N\n");
  return 2;
}
