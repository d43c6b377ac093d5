/* Camera and image tools of the face library. They answer 1 for success.
 * Colour images: 3 bytes a pixel (blue, green, red), rows of width * 3 bytes
 * without gaps, top row first; grey images 1 byte a pixel. */
#ifndef OCULEN_TOOLS_H
#define OCULEN_TOOLS_H
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Results of the image tools. */
enum {
  QV_IMAGE_OK = 1,
  QV_IMAGE_SIZE_ONLY = 0,       /* ImageDecode/ImageLoad without an output: sizes set */
  QV_IMAGE_UNDECODABLE = -1,    /* no image in the data, or a header that makes no sense */
  QV_IMAGE_BMP_DEPTH = -2,      /* a BMP of other than 24 or 32 bits a pixel */
  QV_IMAGE_NO_FILE_IMAGE = -3,  /* ImageLoad/ImageSave: the file gives or takes no image */
  QV_IMAGE_BMP_SHORT = -4,      /* BMP rows would reach beyond the data */
  QV_IMAGE_TOO_LARGE = -5,      /* more than QV_IMAGE_MAX_PIXELS pixels */
  QV_IMAGE_FAILED = -6,         /* sizes that give no image, or the drawing failed */
  QV_IMAGE_OUTPUT_SMALL = -7    /* ImageEncode: the bytes would not fit QV_IMAGE_ENCODE_BOUND */
};

/* Largest image that the tools decode or load: 64 megapixels. */
#define QV_IMAGE_MAX_PIXELS (64L * 1024 * 1024)
/* ImageEncode writes at most this many bytes: twice the 24-bit BMP and 4 KiB
 * for the headers and tables of compressed formats. */
#define QV_IMAGE_ENCODE_BOUND(width, height) \
  (4096L + 2L * (54L + (((long)(width) * 3 + 3) / 4 * 4) * (long)(height)))

/* Drawing colours: any other index draws red. */
enum { QV_COLOUR_RED = 0, QV_COLOUR_GREEN = 1, QV_COLOUR_BLUE = 2 };

typedef struct QvRect {
  int32_t x, y, width, height;
} QvRect;

typedef struct QvPoint {
  int32_t x, y;
} QvPoint;

/* "QARVEN_CVTOOL_V2.2.2.20190227" and its zero: 30 bytes. */
void CVToolVersion(char* text);
void CVTimeStart(void);
/* Milliseconds since CVTimeStart. */
double CVTimeRun(void);

/* mode 1: grey, else colour. Output null: sizes only. 1, or -3. */
int ImageLoad(const char* path, int mode, uint8_t* pixels, int* width, int* height);
/* Format by the path's extension; 1, or -3 when the file is not written. */
int ImageSave(const char* path, const uint8_t* pixels, int width, int height, int channels);
/* NV21 to colour, mirrored left to right; even sizes only. */
void ImageYUV2RGB(const uint8_t* nv21, int width, int height, uint8_t* bgr);
void ImageRGB2GRAY(const uint8_t* bgr, int width, int height, uint8_t* grey);
int ImageZoom(const uint8_t* pixels, int width, int height, int channels, int newWidth, int newHeight,
              uint8_t* out);
int ImageDrawRect(uint8_t* bgr, int width, int height, const QvRect* rect, int colour);
/* The rectangle is corrected in place to lie in the image. */
int ImageCutRect(const uint8_t* bgr, int width, int height, QvRect* rect, uint8_t* out, int* outWidth,
                 int* outHeight);
int ImageDrawPoint(uint8_t* bgr, int width, int height, const QvPoint* points, int count, int colour);
/* GBK text, lines split at line feeds, top-left corner at (x, y). */
int ImageDrawText(uint8_t* bgr, int width, int height, int x, int y, const char* text, int fontSize, int colour);
/* Output null: 0 with the sizes (a size query; for a BMP from its header
 * alone); 1 decoded; a negative code: a BMP's bit count other than 24 or 32
 * and its missing rows answer -2 and -4 when the pixels are read; PNG and
 * JPEG data that end before their end answer -1. */
int ImageDecode(const uint8_t* data, int length, uint8_t* pixels, int* width, int* height);
/* ".bmp" (exact case) by the own writer, any other extension by the codec
 * library. out must hold QV_IMAGE_ENCODE_BOUND bytes; more needed: -7 with
 * the needed count in *outLength and nothing written. */
int ImageEncode(const uint8_t* bgr, int width, int height, const char* extension, uint8_t* out, int* outLength);
/* 90, 180 or 270 degrees clockwise; any other angle copies. */
int ImageRotate(const uint8_t* bgr, int width, int height, int angle, uint8_t* out, int* outWidth, int* outHeight);
/* 0 upside down, positive left to right, negative both. */
int ImageFlip(const uint8_t* bgr, int width, int height, int flipCode, uint8_t* out);
/* Window names are GBK text, as every text of the library. */
void WinShow(const char* name, const uint8_t* pixels, int width, int height, int channels);
void WinHide(const char* name);

/* Cameras: handles made by the open calls, freed by CamClose. */
typedef void* QvCamera;
QvCamera CamUsbOpen(int32_t index);
/* A stream address or a video file path. */
QvCamera CamIPOpen(const char* name);
QvCamera CamVideoOpen(const char* name);
int CamClose(QvCamera camera);
/* 1 when a frame of GetCamWidth x GetCamHeight x 3 bytes was written, else 0. */
int CamCapture(QvCamera camera, uint8_t* frame);
int GetCamWidth(QvCamera camera);
int GetCamHeight(QvCamera camera);
int SetCamWidth(QvCamera camera, uint32_t width);
int SetCamHeight(QvCamera camera, uint32_t height);

#ifdef __cplusplus
}
static_assert(sizeof(QvRect) == 16 && sizeof(QvPoint) == 8, "rectangle and point layout");
#endif
#endif
