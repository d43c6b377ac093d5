/* Card-reader library: identity cards and contactless IC cards. */
#ifndef NYMBRA_H
#define NYMBRA_H
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Buffers the caller gives. */
#define NYMBRA_CARD_ANSWER_SIZE 201  /* find and activation answers */
#define NYMBRA_APDU_ANSWER_SIZE 1024 /* APDU answers */
#define NYMBRA_PHOTO_SIZE 1024       /* encoded photo */
#define NYMBRA_FINGER_SIZE 1024      /* two 512-byte fingerprint features */
#define NYMBRA_UID_SIZE 64           /* identity card's physical identifier */
#define NYMBRA_PATH_SIZE 312         /* path of the decoded photo */
#define NYMBRA_CARD_NO_SIZE 20       /* bank card number: 19 digits and the terminator */
#define NYMBRA_HOLDER_NAME_SIZE 53   /* cardholder name: 52 characters and the terminator */

/* A reader handle opened by the caller: the descriptor of the reader's open
   hidraw node. */
typedef int NymbraHandle;

/* IC cards. Answers: 0, 1 (card status not success) or a negative code. */
int Qv_FindICCard(int mode, uint8_t* answer, uint16_t* length);
int Qv_DormantICCard(void);
int Qv_ResetCardA(uint8_t* answer, uint16_t* length);
int Qv_ResetCardB(uint8_t* answer, uint16_t* length);
int QV_NoCpuReset(NymbraHandle handle, uint8_t* answer, uint16_t* length);
int Qv_ExeApduCmd(const uint8_t* apdu, uint16_t apduLength, uint8_t* answer, uint16_t* length);
int QV_ExeApduCmdNoCpu(NymbraHandle handle, const uint8_t* apdu, uint16_t apduLength, uint8_t* answer,
                       uint16_t* length);
int Qv_CloseICCard(void);
int Qv_GetNonIcUID(uint8_t* uid, uint16_t* length);
int Qv_PowerOn(uint8_t* answer, uint16_t* length);
int Qv_PowerOff(void);

/* Identity cards. Texts are GBK, valid until the next read. */
int Qv_ReadIDCard(int port, int timeoutSeconds);
const char* Qv_IDCard_GetName(void);
const char* Qv_IDCard_GetEnglisName(void);
const char* Qv_IDCard_GetSex(void);
const char* Qv_IDCard_GetNation(void);
const char* Qv_IDCard_GetBirthday(void);
const char* Qv_IDCard_GetAddress(void);
const char* Qv_IDCard_GetID(void);
const char* Qv_IDCard_GetDepartment(void);
const char* Qv_IDCard_GetStartDate(void);
const char* Qv_IDCard_GetEndDate(void);
const char* Qv_IDCard_GetReserve(void);
const char* Qv_IDCard_GetAppAddress1(void);
const char* Qv_IDCard_GetCardVersionNum(void);
const char* Qv_IDCard_GetAreaCode(void);
int Qv_IDCard_GetIDCardType(void);
const char* Qv_IDCard_GetPassportNum(void);
const char* Qv_IDCard_GetIssueCount(void);
void Qv_IDCard_GetPhotoData(uint8_t* photo);
int Qv_IDCard_GetFingerData(uint8_t* finger);
int Qv_IDCard_GetPhotoFile(char* path);
int Qv_GetIdCardUid(uint8_t* uid, uint16_t* length);
int Qv_ReadSAMVInfo(uint8_t* info, uint16_t* length);
int Qv_CheckSAMVStatus(uint8_t* info, uint16_t* length);
int Qv_ResetSAMV(void);
int QV_ResetDevice(NymbraHandle handle);
int Qv_SetSpeed(const uint8_t* speed);
int Qv_ReadModuleInfo(uint8_t* info, uint16_t* length);

/* Pictures of both faces of the last identity card read, as BMP files. */
int Qv_IdCard_GetPicture(const char* photoPath, const char* frontPath, const char* backPath);

/* Bank cards. ReadTrack's text is the calling thread's, valid until its next
   call; GetIcCardNo's buffers hold NYMBRA_CARD_NO_SIZE and
   NYMBRA_HOLDER_NAME_SIZE bytes, GetCardNo's NYMBRA_CARD_NO_SIZE. */
const char* ReadTrack(int unused1, int unused2, int unused3, int unused4);
int GetIcCardNo(int unused1, int unused2, int unused3, char* cardNo, char* holderName);
int GetCardNo(const char* trackText, int trackNo, char* cardNo);
int CheckCardType(const char* cardNo);
int MoveCard(int unused1, int unused2, int unused3);

#ifdef __cplusplus
}
#endif
#endif
