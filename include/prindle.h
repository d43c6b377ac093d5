/* Fingerprint API library: capture, templates and matching. */
#ifndef PRINDLE_H
#define PRINDLE_H
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int wqGetDriverVersion(char* text);
int wqGetDeviceVersion(char* text /* 100 bytes */);
/* oculen.h declares this same C name with the same signature, so both headers can be included in
   one source file. Change the signature here alone and such a file no longer compiles. */
int wqGetAlgVersion(char* text);
int wqDetectFingerprint(void);
int wqCaptureFingerprint(uint8_t* image /* 92160 */, int timeoutMs, int waitLift);
int wqCancelCapture(void);
/* The caller's finger code is the one parameter that wqExtractFingerprint lacks; templ needs room
   for 512 bytes in both. */
int wqExtractFingerprintWithFingerCode(uint8_t* image, uint8_t* templ /* 512 */, int timeoutMs, int minQuality,
                                       int useWindow, int fingerCode);
int wqExtractFingerprint(uint8_t* image, uint8_t* templ, int timeoutMs, int minQuality, int useWindow);
int wqMatchFingerprint(const uint8_t* a, const uint8_t* b, int level);
int wqMatchFingerprintScore(const uint8_t* a, const uint8_t* b, int* score);
/* The 512 bytes of a template become 171 groups of 4 characters, so 684 characters before any
   terminator. */
uint32_t wqBase64Encode(const uint8_t* data, uint32_t length, char* text, uint32_t capacity);
int wqBase64Decode(const char* text, int length, uint8_t* data);
/* The output comes first here but second in wqBmp2Raw; in both, const marks the input. */
int wqRaw2Bmp(uint8_t* bmp, const uint8_t* image, int width, int height);
int wqBmp2Raw(const uint8_t* bmp, uint8_t* image, int* width, int* height);
int wqPlayVoice(int voice);
int wqPlayVoiceFP(int a, int b);
int wqBeep(int times, int reserved);
int wqGetQualityScore(const uint8_t* image, uint8_t* quality);
int wqGetSn(char* serial);
int wqPrindoUsersMatchBase64(const char* list, int count, const char* probe, int level);
int wqPrindoUsersMatch512(const uint8_t* list, int count, const uint8_t* probe, int level);
int wqDownVoice(int a, int b, int c);
int wqExtractFingerprintEx(uint8_t* image, uint8_t* templ, int timeoutMs, int minQuality, int useWindow);
/* A buffer of this size, 30400 bytes, is too small for wqCaptureFingerprint, which needs 92160. */
int wqCaptureKDWFingerprint(uint8_t* image /* 30400 */, int timeoutMs, int waitLift);
int wqDetectFingerprint203B(void);
int wqGetDeviceVersion203B(char* text);

#ifdef __cplusplus
}
#endif
#endif
