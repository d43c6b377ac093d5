/* Loads libPrindle by dlopen as a foreign C program would, and calls every
 * export's simplest path on a machine without a reader or driver service. */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Loads the shared library named by the only argument, looks up each export by its string name and
   calls it through a function pointer type restated here. sym reads the shared handle and ends the
   program at the first missing export, whereas a wrong answer only raises the failure count and
   lets the remaining calls run. That count decides the exit status. Some calls build on earlier
   ones, since the image, template and text buffers are reused throughout main. */
static void* lib;
static int failures;

static void* sym(const char* name) {
  void* p = dlsym(lib, name);
  if (!p) {
    fprintf(stderr, "missing export %s\n", name);
    /* Going on would mean calling through a null pointer. */
    exit(1);
  }
  return p;
}

/* The got expression runs once and usually assigns v, which the ok expression then reads; the
   order inside the macro must stay so. An ok that uses other variables, such as score, also relies
   on the call having been made. */
#define CHECK(name, got, ok)                                     \
  do {                                                           \
    int g_ = (got);                                              \
    if (!(ok)) {                                                 \
      fprintf(stderr, "%s answered %d\n", name, g_);             \
      ++failures;                                                \
    }                                                            \
  } while (0)
#define ONE_OF(v, a, b, c) ((v) == (a) || (v) == (b) || (v) == (c))

/* dlsym yields an untyped pointer, so nothing compares these signatures with the library's own. A
   changed export has to be changed here too, or the call passes wrong arguments. */
typedef int (*Text)(char*);
typedef int (*None)(void);
typedef int (*Capture)(uint8_t*, int, int);
typedef int (*ExtractCode)(uint8_t*, uint8_t*, int, int, int, int);
typedef int (*Extract)(uint8_t*, uint8_t*, int, int, int);
typedef int (*Match)(const uint8_t*, const uint8_t*, int);
typedef int (*Score)(const uint8_t*, const uint8_t*, int*);
typedef uint32_t (*Encode)(const uint8_t*, uint32_t, char*, uint32_t);
typedef int (*Decode)(const char*, int, uint8_t*);
typedef int (*ToBmp)(uint8_t*, const uint8_t*, int, int);
typedef int (*FromBmp)(const uint8_t*, uint8_t*, int*, int*);
typedef int (*One)(int);
typedef int (*Two)(int, int);
typedef int (*Three)(int, int, int);
typedef int (*Quality)(const uint8_t*, uint8_t*);
typedef int (*List64)(const char*, int, const char*, int);
typedef int (*List512)(const uint8_t*, int, const uint8_t*, int);

int main(int argc, char** argv) {
  static uint8_t image[92160], tmpl[512], bmp[1084 + 92160];
  char text[128];
  int v;
  /* RTLD_NOW resolves the library's functions at load time, so an unresolved one fails here and
     not in a later call. RTLD_LOCAL keeps its symbols out of the global scope. */
  if (argc != 2 || !(lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL))) {
    fprintf(stderr, "cannot load: %s\n", dlerror());
    return 1;
  }
  CHECK("wqGetDriverVersion", v = ((Text)sym("wqGetDriverVersion"))(text),
        v == 0 && strcmp(text, "QARVEN Prindo API V2.0.5.20181126") == 0);
  CHECK("wqGetDeviceVersion", v = ((Text)sym("wqGetDeviceVersion"))(text), v == -9);
  CHECK("wqGetAlgVersion", v = ((Text)sym("wqGetAlgVersion"))(text), v == 0 && strcmp(text, "1401-V2.0.1.20171219") == 0);
  CHECK("wqDetectFingerprint", v = ((None)sym("wqDetectFingerprint"))(), v == -9);
  CHECK("wqCaptureFingerprint", v = ((Capture)sym("wqCaptureFingerprint"))(image, 100, 0), v == -1);
  /* No capture is running at this point, and cancelling still answers 0. */
  CHECK("wqCancelCapture", v = ((None)sym("wqCancelCapture"))(), v == 0);
  CHECK("wqExtractFingerprintWithFingerCode",
        v = ((ExtractCode)sym("wqExtractFingerprintWithFingerCode"))(image, tmpl, 100, 50, 0, 3), v == -1);
  CHECK("wqExtractFingerprint", v = ((Extract)sym("wqExtractFingerprint"))(image, tmpl, 100, 50, 0), v == -1);
  tmpl[0] = 'C';
  CHECK("wqMatchFingerprint", v = ((Match)sym("wqMatchFingerprint"))(tmpl, tmpl, 3), ONE_OF(v, 0, -1, -2));
  /* -7 lies outside the valid range of 0 to 100, so on a -2 answer it proves that the score was
     left unwritten. */
  int score = -7;
  CHECK("wqMatchFingerprintScore", v = ((Score)sym("wqMatchFingerprintScore"))(tmpl, tmpl, &score),
        (v == 0 && score >= 0 && score <= 100) || (v == -2 && score == -7));
  /* The capacity of 4 is exactly the text's length and leaves no room for a terminator, hence
     memcmp and not strcmp. */
  CHECK("wqBase64Encode", v = (int)((Encode)sym("wqBase64Encode"))((const uint8_t*)"abc", 3, text, 4),
        v == 4 && memcmp(text, "YWJj", 4) == 0);
  CHECK("wqBase64Decode", v = ((Decode)sym("wqBase64Decode"))("YWJj", 4, (uint8_t*)text), v == 3 && memcmp(text, "abc", 3) == 0);
  const uint8_t six[6] = {1, 2, 3, 4, 5, 6};
  /* Pixels start at 1078 with the bottom row, so the first stored pixel is 4, the start of the
     second row of six. */
  CHECK("wqRaw2Bmp", v = ((ToBmp)sym("wqRaw2Bmp"))(bmp, six, 3, 2), v == 0 && bmp[0] == 'B' && bmp[1078] == 4);
  int w = 0, h = 0;
  /* Reads the bitmap that the call above built, so the two must stay in this order. image[3] == 4
     shows the rows back in top-down order. */
  CHECK("wqBmp2Raw", v = ((FromBmp)sym("wqBmp2Raw"))(bmp, image, &w, &h), v == 0 && w == 3 && h == 2 && image[3] == 4);
  CHECK("wqPlayVoice", v = ((One)sym("wqPlayVoice"))(1), v == -1);
  CHECK("wqPlayVoiceFP", v = ((Two)sym("wqPlayVoiceFP"))(1, 2), v == -1);
  CHECK("wqBeep", v = ((Two)sym("wqBeep"))(1, 0), v == -1);
  uint8_t q = 0;
  /* Replaces what the conversion above left in the image with an even grey. */
  memset(image, 128, sizeof image);
  CHECK("wqGetQualityScore", v = ((Quality)sym("wqGetQualityScore"))(image, &q), v == 0 && q <= 100);
  CHECK("wqGetSn", v = ((Text)sym("wqGetSn"))(text), v == -1);
  CHECK("wqPrindoUsersMatchBase64", v = ((List64)sym("wqPrindoUsersMatchBase64"))("", 0, "", 3), v == -2);
  CHECK("wqPrindoUsersMatch512", v = ((List512)sym("wqPrindoUsersMatch512"))(tmpl, 0, tmpl, 3), v == -2);
  CHECK("wqDownVoice", v = ((Three)sym("wqDownVoice"))(1, 0, 0), v == -1);
  /* This and the next three calls expect the same answers as their counterparts without the suffix
     or infix above. */
  CHECK("wqExtractFingerprintEx", v = ((Extract)sym("wqExtractFingerprintEx"))(image, tmpl, 100, 50, 0), v == -1);
  CHECK("wqCaptureKDWFingerprint", v = ((Capture)sym("wqCaptureKDWFingerprint"))(image, 100, 0), v == -1);
  CHECK("wqDetectFingerprint203B", v = ((None)sym("wqDetectFingerprint203B"))(), v == -9);
  CHECK("wqGetDeviceVersion203B", v = ((Text)sym("wqGetDeviceVersion203B"))(text), v == -9);
  /* Pointers obtained from the library are invalid after this, so it has to follow the last call. */
  dlclose(lib);
  /* The number is fixed text, one for each CHECK above, and must be adjusted when a call is added
     or removed. */
  if (failures == 0) printf("26 exports called\n");
  /* Reduced to 0 or 1 because an exit status keeps only eight bits, in which a count of 256 would
     read as success. */
  return failures != 0;
}
