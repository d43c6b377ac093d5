// Stand-ins of the vendor photo decoder, one build per behaviour:
// WLTRS_FAKE decodes into a picture derived from the input bytes (and fails,
// as a real decoder would, on a missing, wrongly sized or all-zero file);
// WLTRS_FAIL always answers 0; WLTRS_NOSYM has no GetBmp at all;
// WLTRS_SILENT answers 1 and writes nothing; WLTRS_LATEFAIL writes the
// picture as WLTRS_FAKE does and then answers 0.
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "fake_photo.h"
#include "qv_export.h"


#if defined(WLTRS_FAKE) || defined(WLTRS_LATEFAIL)
static int Decode(const char* wltPath, int mode) {
  if (!wltPath || mode != 1) return 0;
  uint8_t wlt[1025];
  int fd = ::open(wltPath, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t n = 0;
  for (ssize_t r; n < sizeof wlt && (r = ::read(fd, wlt + n, sizeof wlt - n)) > 0;) n += size_t(r);
  ::close(fd);
  if (n != 1024) return 0;
  bool zero = true;
  for (size_t i = 0; i < 1024; ++i) zero = zero && wlt[i] == 0;
  if (zero) return 0;

  std::string path(wltPath);
  size_t slash = path.rfind('/');
  std::string out = (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/photo.bmp";
  std::vector<uint8_t> bmp = cardtest::FakePhotoBmp(wlt);
  fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  bool ok = ::write(fd, bmp.data(), bmp.size()) == ssize_t(bmp.size());
  ::close(fd);
  return ok ? 1 : 0;
}
#endif

#if defined(WLTRS_FAKE)
QV_EXPORT int GetBmp(const char* wltPath, int mode) { return Decode(wltPath, mode); }
#elif defined(WLTRS_LATEFAIL)
QV_EXPORT int GetBmp(const char* wltPath, int mode) {
  Decode(wltPath, mode);
  return 0;
}
#elif defined(WLTRS_FAIL)
QV_EXPORT int GetBmp(const char*, int) { return 0; }
#elif defined(WLTRS_SILENT)
QV_EXPORT int GetBmp(const char*, int) { return 1; }
#elif defined(WLTRS_NOSYM)
QV_EXPORT int WltRS_Version() { return 1; }
#endif
