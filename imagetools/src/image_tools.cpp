// Image coding, conversion and drawing exports. Each wraps the caller's buffer
// in a matrix, works on it and copies the result back.
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "bmp_codec.h"
#include "guard.h"
#include "oculen_tools.h"
#include "platform/files.h"
#include "probe.h"
#include "qv_export.h"
#include "text_zh.h"

namespace qv::img {
namespace {

// Gives C callers image loading, saving, conversion and drawing on packed 8-bit buffers, with
// colour in BGR order. An image call checks its pointers and sizes, then lays a matrix over the
// caller's memory without copying. Conversions build a second matrix and copy it out row by row,
// while the draw calls write straight into the caller's pixels. The image calls run inside Guard
// or GuardVoid, so an OpenCV exception becomes a failure code or a silent return. The two timer
// calls share one process-wide start tick.
constexpr char kVersion[] = "QARVEN_CVTOOL_V2.2.2.20190227";
// Image files are read whole; anything larger holds no image we decode.
constexpr size_t kMaxImageFile = 256u << 20;

// One start for the whole process: a later CVTimeStart on any thread moves it for everyone.
// Atomic, so that threads can start and read it at once.
std::atomic<int64_t> gTimerStart{0};

// The product is taken in 64 bits: 65536 x 65536 would wrap to 0 in 32 bits and pass. The signs
// are tested first because a negative value would turn huge in the unsigned cast.
bool SaneSize(int width, int height) {
  return width > 0 && height > 0 &&
         static_cast<uint64_t>(width) * static_cast<uint64_t>(height) <= static_cast<uint64_t>(QV_IMAGE_MAX_PIXELS);
}

bool SaneChannels(int channels) { return channels == 1 || channels == 3 || channels == 4; }

// The matrix neither owns nor copies the pixels, so the buffer must outlive it, and its rows must
// lie without padding. The const is cast away only because cv::Mat takes no const data; callers
// with a const buffer just read through it.
cv::Mat Wrap(const uint8_t* pixels, int width, int height, int channels) {
  return cv::Mat(height, width, CV_8UC(channels), const_cast<uint8_t*>(pixels));
}

// Copies a matrix of the caller's element type into a packed buffer.
void CopyOut(const cv::Mat& m, uint8_t* out) {
  // Bytes of one packed row, such as 640 x 3 = 1920 for BGR. Source rows are found through ptr(),
  // so a matrix with gaps between its rows still comes out packed.
  const size_t row = static_cast<size_t>(m.cols) * m.elemSize();
  // memmove: an output that is the input itself (a rotation by another angle).
  for (int r = 0; r < m.rows; ++r) std::memmove(out + static_cast<size_t>(r) * row, m.ptr(r), row);
}

// Scalars are in BGR order; any index other than green or blue gives red.
cv::Scalar Colour(int index) {
  switch (index) {
    case QV_COLOUR_GREEN:
      return {0, 255, 0};
    case QV_COLOUR_BLUE:
      return {255, 0, 0};
    default:
      return {0, 0, 255};
  }
}

// Decodes data of the codec library's formats; sizes checked from the header
// first where the format tells them, and data cut short refused.
int DecodeOther(const uint8_t* data, size_t length, int flags, uint8_t* out, int* width, int* height) {
  uint32_t w = 0, h = 0;
  if (ProbeSize(data, length, w, h) &&
      (w == 0 || h == 0 || static_cast<uint64_t>(w) * h > static_cast<uint64_t>(QV_IMAGE_MAX_PIXELS)))
    return w == 0 || h == 0 ? QV_IMAGE_UNDECODABLE : QV_IMAGE_TOO_LARGE;
  // This must come before decoding, because imdecode can return a partly filled image for cut data
  // and the result would look complete.
  if (EndsEarly(data, length)) return QV_IMAGE_UNDECODABLE;
  // The data is wrapped, not copied. The cast to int holds because ImageLoad limits files to 256
  // MiB and ImageDecode starts from an int length.
  cv::Mat m = cv::imdecode(cv::_InputArray(data, static_cast<int>(length)), flags);
  if (m.empty()) return QV_IMAGE_UNDECODABLE;
  // Checked again on the decoded matrix, since ProbeSize tells nothing for formats it does not
  // know.
  if (!SaneSize(m.cols, m.rows)) return QV_IMAGE_TOO_LARGE;
  *width = m.cols;
  *height = m.rows;
  // A null buffer asks for the size alone, so a caller can allocate and call again; the image is
  // fully decoded both times.
  if (!out) return QV_IMAGE_SIZE_ONLY;
  CopyOut(m, out);
  return QV_IMAGE_OK;
}

}  // namespace
}  // namespace qv::img

using namespace qv::img;

QV_EXPORT void CVToolVersion(char* text) {
  // sizeof counts the terminating zero, so the caller's buffer needs 30 bytes.
  if (text) std::memcpy(text, kVersion, sizeof kVersion);
}

QV_EXPORT void CVTimeStart(void) { gTimerStart = cv::getTickCount(); }

QV_EXPORT double CVTimeRun(void) {
  // Ticks to milliseconds: 5,000,000 ticks at 1,000,000,000 a second give 5.0.
  return static_cast<double>(cv::getTickCount() - gTimerStart.load()) * 1000.0 / cv::getTickFrequency();
}

QV_EXPORT int ImageLoad(const char* path, int mode, uint8_t* pixels, int* width, int* height) {
  return Guard(int{QV_IMAGE_NO_FILE_IMAGE}, [&] {
    // Without both size pointers nothing is written; past this point a failure leaves both sizes
    // at 0.
    if (!width || !height) return int{QV_IMAGE_NO_FILE_IMAGE};
    *width = *height = 0;
    std::vector<uint8_t> file;
    if (!path || qv::fs::ReadRegularFile(path, kMaxImageFile, file, qv::fs::kNoFollow) != qv::fs::ReadStatus::kOk ||
        file.empty())
      return int{QV_IMAGE_NO_FILE_IMAGE};
    int w = 0, h = 0;
    // Mode 1 fills one byte a pixel, any other mode three, and the caller's buffer must match.
    int flags = mode == 1 ? cv::IMREAD_GRAYSCALE : cv::IMREAD_COLOR;
    int r = DecodeOther(file.data(), file.size(), flags, pixels, &w, &h);
    if (r < 0) return int{QV_IMAGE_NO_FILE_IMAGE};
    *width = w;
    *height = h;
    return int{QV_IMAGE_OK};
  });
}

QV_EXPORT int ImageSave(const char* path, const uint8_t* pixels, int width, int height, int channels) {
  return Guard(int{QV_IMAGE_NO_FILE_IMAGE}, [&] {
    if (!path || !pixels || !SaneSize(width, height) || !SaneChannels(channels)) return int{QV_IMAGE_NO_FILE_IMAGE};
    std::string p(path);
    size_t dot = p.find_last_of('.');
    // The last dot must belong to the file name: "/a.b/c" is refused because a slash follows its
    // dot, while "/a.b/c.png" passes ".png" to the encoder.
    if (dot == std::string::npos || p.find('/', dot) != std::string::npos) return int{QV_IMAGE_NO_FILE_IMAGE};
    std::vector<uint8_t> bytes;
    if (!cv::imencode(p.substr(dot), Wrap(pixels, width, height, channels), bytes)) return int{QV_IMAGE_NO_FILE_IMAGE};
    return qv::fs::WriteRegularFile(path, bytes.data(), bytes.size()) ? int{QV_IMAGE_OK}
                                                                          : int{QV_IMAGE_NO_FILE_IMAGE};
  });
}

QV_EXPORT void ImageYUV2RGB(const uint8_t* nv21, int width, int height, uint8_t* bgr) {
  GuardVoid([&] {
    // NV21 holds one chroma pair per 2x2 block.
    if (!nv21 || !bgr || !SaneSize(width, height) || width % 2 || height % 2) return;
    // The full-size brightness rows come first, then half as many rows of chroma pairs: 640 x 480
    // makes a one-channel matrix of 720 rows. An odd height would lose part of a row here.
    cv::Mat yuv(height + height / 2, width, CV_8UC1, const_cast<uint8_t*>(nv21));
    cv::Mat colour, mirrored;
    cv::cvtColor(yuv, colour, cv::COLOR_YUV2BGR_NV21);
    // Flip code 1 swaps left and right, so the caller receives a mirrored picture.
    cv::flip(colour, mirrored, 1);
    CopyOut(mirrored, bgr);
  });
}

QV_EXPORT void ImageRGB2GRAY(const uint8_t* bgr, int width, int height, uint8_t* grey) {
  GuardVoid([&] {
    if (!bgr || !grey || !SaneSize(width, height)) return;
    cv::Mat out;
    cv::cvtColor(Wrap(bgr, width, height, 3), out, cv::COLOR_BGR2GRAY);
    CopyOut(out, grey);
  });
}

QV_EXPORT int ImageZoom(const uint8_t* pixels, int width, int height, int channels, int newWidth, int newHeight,
                        uint8_t* out) {
  return Guard(int{QV_IMAGE_FAILED}, [&] {
    if (!pixels || !out || !SaneSize(width, height) || !SaneSize(newWidth, newHeight) || !SaneChannels(channels))
      return int{QV_IMAGE_FAILED};
    cv::Mat result;
    // The explicit target size decides the scale, hence the two zero factors. The output buffer
    // must hold newWidth x newHeight x channels bytes.
    cv::resize(Wrap(pixels, width, height, channels), result, cv::Size(newWidth, newHeight), 0, 0, cv::INTER_LINEAR);
    CopyOut(result, out);
    return int{QV_IMAGE_OK};
  });
}

QV_EXPORT int ImageDrawRect(uint8_t* bgr, int width, int height, const QvRect* rect, int colour) {
  return Guard(int{QV_IMAGE_FAILED}, [&] {
    if (!bgr || !rect || !SaneSize(width, height)) return int{QV_IMAGE_FAILED};
    cv::Mat m = Wrap(bgr, width, height, 3);
    // Drawn directly into the caller's buffer, so no copy back follows. The second corner is x +
    // width: x 10 and width 20 put the line's centre on columns 10 and 30.
    cv::rectangle(m, cv::Point(rect->x, rect->y), cv::Point(rect->x + rect->width, rect->y + rect->height),
                  Colour(colour), 8, cv::LINE_8);
    return int{QV_IMAGE_OK};
  });
}

QV_EXPORT int ImageCutRect(const uint8_t* bgr, int width, int height, QvRect* rect, uint8_t* out, int* outWidth,
                           int* outHeight) {
  return Guard(int{QV_IMAGE_FAILED}, [&] {
    if (!bgr || !rect || !out || !outWidth || !outHeight || !SaneSize(width, height)) return int{QV_IMAGE_FAILED};
    // A reference, so the corrections below reach the caller's rectangle, even when the cut then
    // fails.
    QvRect& r = *rect;
    if (r.x > width || r.x < 0) r.x = 0;
    if (r.y > height || r.y < 0) r.y = 0;
    // Zero means the full width, trimmed next: in a 640 wide image, x 100 and width 0 become 640,
    // then 540.
    if (r.width == 0) r.width = width;
    // Added in 64 bits so that a huge width cannot overflow before it is trimmed. The start must
    // already be corrected here, as the trim depends on it.
    if (static_cast<int64_t>(r.x) + r.width > width) r.width = width - r.x;
    if (r.height == 0) r.height = height;
    if (static_cast<int64_t>(r.y) + r.height > height) r.height = height - r.y;
    // A negative size, or x at the very edge, leaves no region to cut.
    if (r.width <= 0 || r.height <= 0) return int{QV_IMAGE_FAILED};
    // The region is a view that keeps the full image's row stride; CopyOut drops the pixels
    // between its rows.
    CopyOut(Wrap(bgr, width, height, 3)(cv::Rect(r.x, r.y, r.width, r.height)), out);
    *outWidth = r.width;
    *outHeight = r.height;
    return int{QV_IMAGE_OK};
  });
}

QV_EXPORT int ImageDrawPoint(uint8_t* bgr, int width, int height, const QvPoint* points, int count, int colour) {
  return Guard(int{QV_IMAGE_FAILED}, [&] {
    if (!bgr || (!points && count > 0) || !SaneSize(width, height)) return int{QV_IMAGE_FAILED};
    cv::Mat m = Wrap(bgr, width, height, 3);
    // A zero or negative count draws nothing and still succeeds, which is why null points are
    // accepted then.
    for (int i = 0; i < count; ++i) cv::circle(m, cv::Point(points[i].x, points[i].y), 1, Colour(colour), cv::FILLED);
    return int{QV_IMAGE_OK};
  });
}

QV_EXPORT int ImageDrawText(uint8_t* bgr, int width, int height, int x, int y, const char* text, int fontSize,
                            int colour) {
  return Guard(int{QV_IMAGE_FAILED}, [&] {
    if (!bgr || !text || !SaneSize(width, height)) return int{QV_IMAGE_FAILED};
    cv::Mat m = Wrap(bgr, width, height, 3);
    // Throws when the text cannot be rendered, which Guard turns into the failure code; text
    // wholly outside the image draws nothing and counts as success.
    putTextZH(m, text, cv::Point(x, y), Colour(colour), fontSize);
    return int{QV_IMAGE_OK};
  });
}

QV_EXPORT int ImageDecode(const uint8_t* data, int length, uint8_t* pixels, int* width, int* height) {
  return Guard(int{QV_IMAGE_UNDECODABLE}, [&] {
    if (!width || !height) return int{QV_IMAGE_UNDECODABLE};
    *width = *height = 0;
    if (!data || length <= 0) return int{QV_IMAGE_UNDECODABLE};
    const auto n = static_cast<size_t>(length);
    int w = 0, h = 0;
    // Bitmaps take their own reader; the other formats go through the header checks of
    // DecodeOther.
    int r = LooksLikeBmp(data, n) ? ReadBmp(data, n, pixels, &w, &h)
                                  : DecodeOther(data, n, cv::IMREAD_COLOR, pixels, &w, &h);
    // An unsupported bitmap depth still reports its size; for other failures the sizes stay 0.
    if (r == QV_IMAGE_SIZE_ONLY || r == QV_IMAGE_OK || r == QV_IMAGE_BMP_DEPTH) {
      *width = w;
      *height = h;
    }
    return r;
  });
}

QV_EXPORT int ImageEncode(const uint8_t* bgr, int width, int height, const char* extension, uint8_t* out,
                          int* outLength) {
  return Guard(int{QV_IMAGE_FAILED}, [&] {
    if (!bgr || !extension || !out || !outLength || !SaneSize(width, height)) return int{QV_IMAGE_FAILED};
    std::vector<uint8_t> bytes;
    // Compares four characters with case, so ".BMP" goes to OpenCV's encoder instead.
    if (std::strncmp(extension, ".bmp", 4) == 0) {
      bytes = WriteBmp(bgr, width, height);
    } else if (!cv::imencode(extension, Wrap(bgr, width, height, 3), bytes)) {
      return int{QV_IMAGE_FAILED};
    }
    const auto bound = static_cast<size_t>(QV_IMAGE_ENCODE_BOUND(width, height));
    // Encoded first into a vector, because the size is known only afterwards. When it exceeds the
    // bound, the needed length is reported and the output buffer stays untouched.
    if (bytes.size() > bound || bytes.size() > static_cast<size_t>(INT32_MAX)) {
      *outLength = bytes.size() > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(bytes.size());
      return int{QV_IMAGE_OUTPUT_SMALL};
    }
    std::memcpy(out, bytes.data(), bytes.size());
    *outLength = static_cast<int>(bytes.size());
    return int{QV_IMAGE_OK};
  });
}

QV_EXPORT int ImageRotate(const uint8_t* bgr, int width, int height, int angle, uint8_t* out, int* outWidth,
                          int* outHeight) {
  return Guard(int{QV_IMAGE_FAILED}, [&] {
    if (!bgr || !out || !outWidth || !outHeight || !SaneSize(width, height)) return int{QV_IMAGE_FAILED};
    cv::Mat src = Wrap(bgr, width, height, 3), t, result;
    switch (angle) {
      case 90:
        // Transposing moves the pixel at row r, column c to row c, column r; the left-right flip
        // then completes a clockwise quarter turn. A 640 x 480 image comes out as 480 x 640.
        cv::transpose(src, t);
        cv::flip(t, result, 1);
        break;
      case 180:
        cv::flip(src, result, -1);
        break;
      case 270:
        cv::transpose(src, t);
        // The top-bottom flip after the transpose gives the counter-clockwise quarter turn
        // instead.
        cv::flip(t, result, 0);
        break;
      default:
        // Any other angle, 0 included, copies the image unchanged. Here the result shares the
        // caller's input memory.
        result = src;
        break;
    }
    CopyOut(result, out);
    *outWidth = result.cols;
    *outHeight = result.rows;
    return int{QV_IMAGE_OK};
  });
}

QV_EXPORT int ImageFlip(const uint8_t* bgr, int width, int height, int flipCode, uint8_t* out) {
  return Guard(int{QV_IMAGE_FAILED}, [&] {
    if (!bgr || !out || !SaneSize(width, height)) return int{QV_IMAGE_FAILED};
    cv::Mat result;
    // Code 0 flips top to bottom, a positive code left to right, a negative one both ways.
    cv::flip(Wrap(bgr, width, height, 3), result, flipCode);
    CopyOut(result, out);
    return int{QV_IMAGE_OK};
  });
}
