/* Identity-card photo decoder, a vendor library loaded at run time from the
   program's own folder. Only this contract is relied upon. */
#ifndef WLTRS_H
#define WLTRS_H

#ifdef __cplusplus
extern "C" {
#endif

/* File name of the decoder beside the program. */
#define WLTRS_LIBRARY "libWltRS.so"
/* Size of the encoded photo in the .wlt file. */
#define WLTRS_WLT_SIZE 1024
/* photo.bmp: 102 x 126 pixels, 24 bits, 54-byte header, rows of 308 bytes
   stored bottom-up. */
#define WLTRS_BMP_NAME "photo.bmp"
#define WLTRS_BMP_WIDTH 102
#define WLTRS_BMP_HEIGHT 126
#define WLTRS_BMP_SIZE 38862

/* Decodes the .wlt file at wltPath into photo.bmp in the same folder; called
   with mode 1. Answers 1 on success. */
typedef int (*GetBmpFn)(const char* wltPath, int mode);
#define WLTRS_GET_BMP "GetBmp"

#ifdef __cplusplus
}
#endif
#endif
