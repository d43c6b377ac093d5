/* Fingerprint reader library: device search, handles and the reader's
 * command set over HID, USB mass storage and serial ports. */
#ifndef DACTYR_H
#define DACTYR_H
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What to look for; the product id stands before the vendor id. */
typedef struct DeviceSearchDesc {
  uint16_t hidProductId;
  uint16_t hidVendorId;
  char identity[260];        /* SCSI INQUIRY identity; empty: no mass-storage search */
  uint16_t serialProductId;  /* USB serial adapter */
  uint16_t serialVendorId;
  int32_t includeSerial;     /* non-zero: also list plain serial ports */
  int32_t baud;              /* written into every serial path */
} DeviceSearchDesc;

#ifdef __cplusplus
static_assert(sizeof(DeviceSearchDesc) == 276, "DeviceSearchDesc is 276 bytes");
#else
_Static_assert(sizeof(DeviceSearchDesc) == 276, "DeviceSearchDesc is 276 bytes");
#endif

/* An open reader, from FP_OpenHandle or FP_OpenDevice until FP_CloseHandle. */
typedef struct DeviceHandle DeviceHandle;

/* Optical sensor parameters, in host order; each field travels as its
 * reader command encodes it. */
#pragma pack(push, 1)
typedef struct OpticParams {
  uint16_t first;
  uint16_t second;
  uint16_t third;
  uint8_t raw6[2];
  uint8_t raw8;
  uint8_t raw9[2];
  uint8_t raw11;
  uint16_t fourth;
  uint16_t fifth;
  uint16_t sixth;
} OpticParams;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(OpticParams) == 18, "OpticParams is 18 bytes");
#else
_Static_assert(sizeof(OpticParams) == 18, "OpticParams is 18 bytes");
#endif

/* Progress of a chip firmware update (total blocks, block index), and the
 * prompts of the NR enrolment (GBK text). Both run on the caller's thread
 * while the library holds its lock; an export called from them answers -1. */
typedef void (*DactyrProgressFunc)(int total, int index);
typedef void (*DactyrPromptFunc)(const char* text);

/* Number of matching readers over HID, mass storage and serial ports. */
int FP_GetDevNum(const DeviceSearchDesc* desc, int* count);
/* Fills up to 16 paths of 260 bytes (HID, mass storage, virtual serial,
 * plain serial) and writes the number found. */
int FP_GetDevPath(const DeviceSearchDesc* desc, char paths[16][260], int* count);
int FP_OpenHandle(const char* path, DeviceHandle** handle);
int FP_CloseHandle(DeviceHandle* handle);
/* Opens the first standard reader found; -1 none found, -2 open failed. */
int FP_OpenDevice(DeviceHandle** handle);
int FP_CloseDevice(DeviceHandle* handle);

/* Device commands. Every one answers -1 for a null or unknown handle and for
 * a reader kind that does not offer it; other negative values are the
 * transport's codes. Serial readers also answer 80 to 84 and 88 (answer
 * framing, no answer in time), 1, 11 and 15 (raw image transfer) and their
 * own non-zero status bytes. Buffer sizes the caller provides:
 *   version texts (FP_GetDevVer, FP_GetZ32DevVer, FP_GetBootVer): 100 bytes,
 *   terminated; serial number: 64 bytes; user information: 1024 bytes;
 *   templates: 512 bytes (FP_UpTz: on HID and serial readers *length on
 *   entry gives the room, 0 meaning 512; a HID reader's template longer
 *   than the room answers -1 with *length 0); finger images: 92160 bytes
 *   (FP_UpOriginImage: 1920000). */
int FP_GetDevVer(DeviceHandle* handle, char* text);
int FP_GetSn(DeviceHandle* handle, char* text);
int FP_SetSn(DeviceHandle* handle, const char* data, int length);
int FP_UpekCheck(DeviceHandle* handle);
int FP_UpekCheckFlag(DeviceHandle* handle, int* flag);
/* 0 finger on the sensor, -17 no finger. */
int FP_DetectFinger(DeviceHandle* handle);
int FP_SetMatchLevel(DeviceHandle* handle, int level);
int FP_LampOnOff(DeviceHandle* handle, int lamp, int on);
int FP_PlayVoice(DeviceHandle* handle, int voice);
int FP_PlayVoiceFP(DeviceHandle* handle, int op1, int op2);
int FP_Beep(DeviceHandle* handle, int count, int duration);
int FP_GetImageAndArea(DeviceHandle* handle, int* area);
int FP_GetImageAndScore(DeviceHandle* handle, int* score);
int FP_GenTz(DeviceHandle* handle, int op1, int op2);
int FP_GenAddressTz(DeviceHandle* handle, int op1, int op2);
int FP_UpTz(DeviceHandle* handle, int op1, int op2, char* tmpl, uint16_t* length);
int FP_DownTz(DeviceHandle* handle, int op1, int op2, const char* tmpl, int length);
int FP_Match(DeviceHandle* handle, int op1, int op2, int op3, int op4, int* result);
int FP_MatchScore(DeviceHandle* handle, int op1, int op2, int op3, int op4, float* score);
int FP_Search(DeviceHandle* handle, int op1, int first, int last, uint16_t* result);
int FP_GetDevTzCapacity(DeviceHandle* handle, uint16_t* capacity);
int FP_DeleteTz(DeviceHandle* handle, int op1, int op2);
int FP_ClearTz(DeviceHandle* handle);
int FP_GetAgingtimes(DeviceHandle* handle, int* count);
int FP_ClearAgingtimes(DeviceHandle* handle);
int FP_OPTICParamsInit(DeviceHandle* handle);
int FP_OPTICGetParams(DeviceHandle* handle, OpticParams* params);
int FP_OPTICSetParams(DeviceHandle* handle, const OpticParams* params);
int FP_AdjustTarget(DeviceHandle* handle, uint16_t* value1, uint16_t* value2);
int FP_GetBaundRate(DeviceHandle* handle, int* baud);
int FP_SetBaundRate(DeviceHandle* handle, int baud);
int FP_SetUserInfo(DeviceHandle* handle, const char* data, int length);
int FP_GetUserInfo(DeviceHandle* handle, char* data);
int FP_GetZ32DevVer(DeviceHandle* handle, char* text);
int FP_GetInUpdata(DeviceHandle* handle);
int FP_Z32Reset(DeviceHandle* handle);
int FP_ChangeUSB(DeviceHandle* handle);
int FP_GetBootVer(DeviceHandle* handle, char* text);
int FP_SetMainCPUUpdata(DeviceHandle* handle);
int FP_ReloadEquip(DeviceHandle* handle);
/* The voice data travel behind a pointer: an int cannot carry one here. */
int FP_DownVoice(DeviceHandle* handle, int voice, const unsigned char* data, int length);

/* Image uploads: size, width and height are written on success. Images of
 * 256 x 360 must carry the reader's image mark (-11 otherwise) and come back
 * post-processed by their sensor tag and marked anew. */
int FP_UpImage(DeviceHandle* handle, unsigned char* image, int* size, int* width, int* height);
int FP_UpImageWithOp(DeviceHandle* handle, unsigned char* image, int* size, int* width, int* height);
int FP_UpImageNoInhance(DeviceHandle* handle, unsigned char* image, int* size, int* width, int* height);
int FP_UpOriginImage(DeviceHandle* handle, unsigned char* image, int* size, int* width, int* height);
int FP_UpSmallImage(DeviceHandle* handle, unsigned char* image, int* size, int* width, int* height);

/* 0 when the reader answers the challenge with the key of the image it
 * delivered last on this handle, else -1 or the transport's code. */
int FP_DevAuthentication(DeviceHandle* handle);
/* stamp non-zero: writes the mark into a whole 256 x 360 image, 0; stamp 0:
 * 0 when the image's mark agrees, 1 when not. -1 for a null image. */
int VerificationKeyData(int stamp, unsigned char* image);

/* The callbacks run while their exchange holds the reader: called from them,
 * every export that would use a reader, opening and closing handles
 * included, answers -1 (GBFP_ functions: their failure code). */
int qvSetDisplayFunc(DactyrProgressFunc callback);
int qvSetDisplayFuncNR(DactyrPromptFunc callback);

/* Device-side features: the reader itself turns a 92160-byte image into a
 * 512-byte feature of its own format and compares two of them. These answer
 * 1 for success, -1 for a failure and GBFP_Begin 4097 when no reader is
 * found. The first two arguments of GBFP_FeatureExtract are not used. */
int GBFP_Begin(void);
int GBFP_FeatureExtract(int reserved1, int reserved2, const unsigned char* image, unsigned char* feature);
int GBFP_FeatureMatch(const unsigned char* feature1, const unsigned char* feature2, float* score);
int GBFP_End(void);

/* Security-chip commands, firmware update and the NR variant: HID readers
 * only (-1 on other transports). The single int arguments are bytes the chip
 * gives its own meaning (key slots, modes); only their low byte is sent.
 * Outputs of variable length write their length through the int pointer;
 * out buffers must hold what the chip may answer: 10233 bytes, and 30713
 * for FP_SM3HASH and the FP_SM2 commands; FP_GenrateRadom count bytes
 * (a count outside 0 to 65535 answers -1);
 * version texts 100 bytes (terminated); NR templates 1024 bytes; NR
 * encryption 8192 bytes.
 * Codes: -8 a request could not be written, -9 no reply, -19 the reader
 * refused, -20 the chip's answer did not parse, -21 random bytes of another
 * count, -22 a key check failed or data came where none was expected, -23
 * NR input above 512 bytes; the commands of one exchange (version, key
 * check, SM2 key generation) answer the parser's 12, 13, 14 or 16 instead
 * of -20. */
int FP_GetZ32DevVerNew(DeviceHandle* handle, char* text);
int FP_GenrateRadom(DeviceHandle* handle, int count, unsigned char* out);
int FP_ImportCertificate(DeviceHandle* handle, int id, const unsigned char* cert, int length);
int FP_ExportCertificate(DeviceHandle* handle, int id, unsigned char* out, int* length);
/* Loads key into slot index. keyByte 0xFF: the key is sent plain, else it is
 * first passed through the chip's decryption; checkMode 0, 1 or 2 chooses
 * how the chip's check bytes are verified. */
int FP_DownSymmetry(DeviceHandle* handle, int index, int mode, int keyByte, int checkMode, const unsigned char* key,
                    int length);
int FP_UpSymmetry(DeviceHandle* handle, int index, unsigned char* out, int* length);
int FP_SymmetryEncryption(DeviceHandle* handle, int mode, int index, const unsigned char* in, int length,
                          unsigned char* out, int* outLength);
int FP_SymmetryDecryption(DeviceHandle* handle, int mode, int index, const unsigned char* in, int length,
                          unsigned char* out, int* outLength);
int FP_DeletSymmetry(DeviceHandle* handle, int index);
/* r non-zero: the chip's answer comes back in out; r 0: it must carry no
 * data and *outLength becomes 0. */
int FP_wqDownSymmetry(DeviceHandle* handle, int b1, int b2, int r, const unsigned char* data, int length,
                      unsigned char* out, int* outLength);
/* Answers the chip's first answer byte (0 or more), or a failure code. */
int FP_CheckKey(DeviceHandle* handle);
int FP_wqDownAlgTypeSymmetry(DeviceHandle* handle, int b1, int b2, int b3, int r, const unsigned char* data,
                             int length, unsigned char* out, int* outLength);
int FP_GenSM2KeyPair(DeviceHandle* handle, int index);
int FP_SM2PubKeyEn(DeviceHandle* handle, int index, const unsigned char* in, int length, unsigned char* out,
                   int* outLength);
int FP_SM2PriKeyDe(DeviceHandle* handle, int index, const unsigned char* in, int length, unsigned char* out,
                   int* outLength);
int FP_SM2SignData(DeviceHandle* handle, int index, const unsigned char* first, int firstLength,
                   const unsigned char* second, int secondLength, unsigned char* sig, int* sigLength);
int FP_SM2VerifySign(DeviceHandle* handle, int index, const unsigned char* first, int firstLength,
                     const unsigned char* second, int secondLength, const unsigned char* third, int thirdLength);
int FP_SM2OutPubKey(DeviceHandle* handle, int index, unsigned char* out, int* length);
int FP_SM3HASH(DeviceHandle* handle, const unsigned char* in, int length, unsigned char* out, int* outLength);
/* image: the 8 bytes "QarvenID" and the firmware; sent in blocks of 8192
 * bytes, the progress callback told (blocks, index) before each. -1 wrong
 * signature, -2 shorter than 8192 bytes. */
int FP_UpdataZ32(DeviceHandle* handle, const unsigned char* image, int length);
int FP_Z32UpdataDone(DeviceHandle* handle);
int FP_DownRSAPubKey(DeviceHandle* handle, const unsigned char* key, int length);
/* Wait up to 5 s for a finger (-3 none), then the reader's template. */
int FP_ExtractPlainFingerNR(DeviceHandle* handle, unsigned char* out, int* length);
int FP_ExtractEncryptFingerNR(DeviceHandle* handle, unsigned char* out, int* length);
/* Three presses, each within timeOut ms, prompted through the NR callback. */
int FP_GetFingerTemplateNR(DeviceHandle* handle, int timeOut, int v, unsigned char* out, int* length);
int FP_RSAEncryptNR(DeviceHandle* handle, const unsigned char* in, int length, unsigned char* out, int* outLength);

#ifdef __cplusplus
}
#endif
#endif
