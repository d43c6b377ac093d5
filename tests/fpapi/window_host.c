/* A C program without windows of its own loads libPrindle by dlopen and
 * extracts with the capture window, which the window layer shows on a GUI
 * thread of its own; then it unloads the library and returns from main, and
 * the process must end cleanly. The reader is the simulator build of the
 * platform library, fed from a folder this program fills. */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef int (*Extract)(uint8_t*, uint8_t*, int, int, int);

static int WriteFile(const char* dir, const char* name, const void* data, size_t size) {
  char path[512];
  snprintf(path, sizeof path, "%s/%s", dir, name);
  FILE* f = fopen(path, "wb");
  if (!f) return 0;
  const int ok = fwrite(data, 1, size, f) == size;
  return fclose(f) == 0 && ok;
}

static void RemoveFile(const char* dir, const char* name) {
  char path[512];
  snprintf(path, sizeof path, "%s/%s", dir, name);
  unlink(path);
}

int main(int argc, char** argv) {
  static uint8_t image[92160], tmpl[512];
  char dir[] = "/tmp/fp-window-host-XXXXXX";
  if (argc != 2 || !mkdtemp(dir)) {
    fprintf(stderr, "usage: %s libPrindle.so\n", argv[0]);
    return 2;
  }
  /* A finger on the sensor: left half a fine checkerboard, right half white. */
  memset(image, 0xff, sizeof image);
  for (int y = 0; y < 360; ++y)
    for (int x = 0; x < 128; ++x) image[y * 256 + x] = (x + y) % 2 ? 0 : 255;
  int rc = 1;
  void* lib = NULL;
  if (!WriteFile(dir, "finger", "", 0) || !WriteFile(dir, "image", image, sizeof image)) {
    fprintf(stderr, "cannot fill %s\n", dir);
  } else if (setenv("QV_FP_SIM_DIR", dir, 1) != 0 || !(lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL))) {
    fprintf(stderr, "cannot load: %s\n", dlerror());
  } else {
    Extract extract = (Extract)dlsym(lib, "wqExtractFingerprint");
    /* Any rating will do; the window closes itself with the worker's result:
     * a template, or -6 when the pattern yields none. */
    const int v = extract ? extract(image, tmpl, 10000, 0, 1) : -100;
    printf("wqExtractFingerprint with its window answered %d\n", v);
    if (v == 0 || v == -6) rc = 0;
    dlclose(lib);
  }
  RemoveFile(dir, "finger");
  RemoveFile(dir, "image");
  RemoveFile(dir, "opened"); /* the simulator's record of the reader's opens */
  rmdir(dir);
  return rc;
}
