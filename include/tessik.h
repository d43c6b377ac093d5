/* USB key library: the SKF interface of GM/T 0016 over the key's HID or
 * CD-ROM interface, with the key's fingerprint extensions and the JOV_
 * functions that work with numbers instead of handles.
 *
 * Numbers are 32 bits on every platform (ULONG is not the C long), records
 * are packed, and every record with a fixed size is checked below. */
#ifndef TESSIK_H
#define TESSIK_H
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
/* C++ has static_assert as a keyword, while C11 spells it _Static_assert and gets the short name
   only through assert.h. The macro hides the difference and is undefined at the end of the header,
   so it does not leak into the including file. */
#define TESSIK_ASSERT(c, m) static_assert(c, m)
#else
#define TESSIK_ASSERT(c, m) _Static_assert(c, m)
#endif

typedef int8_t INT8;
typedef int16_t INT16;
typedef int32_t INT32;
typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
/* A 32-bit integer, not the C++ bool: a BOOL* argument such as pbDefaultPin writes four bytes, so
   it must not point to a one-byte bool. */
typedef int32_t BOOL;
typedef uint8_t BYTE;
typedef char CHAR;
typedef uint16_t WORD;
/* Must stay four bytes wide. With the 8-byte unsigned long of 64-bit Linux, the eight ULONG fields
   of DEVINFO would add 32 bytes and its size check would fail. */
typedef uint32_t ULONG;
typedef uint32_t DWORD;
typedef uint32_t FLAGS;
typedef char* LPSTR;
/* Device, application, container, key, hash and MAC handles are all plain void*, so the compiler
   accepts one kind where another is expected. Take care with the argument when changing a call. */
typedef void* HANDLE;
typedef HANDLE DEVHANDLE;
typedef HANDLE HAPPLICATION;
typedef HANDLE HCONTAINER;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

/* Result codes. */
#define SAR_OK 0x00000000u
/* The failure codes run without a gap from 0x0A000001 to 0x0A000032, 50 in all. They are positive
   even when stored in a signed 32-bit integer, so compare with SAR_OK instead of testing for a
   negative value. Some functions below also answer other numbers: SKF_HasFinger gives 0 or 1, and
   SKF_GetMainDevInfo can give 14. */
#define SAR_FAIL 0x0A000001u
#define SAR_UNKNOWNERR 0x0A000002u
#define SAR_NOTSUPPORTYETERR 0x0A000003u
#define SAR_FILEERR 0x0A000004u
#define SAR_INVALIDHANDLEERR 0x0A000005u
#define SAR_INVALIDPARAMERR 0x0A000006u
#define SAR_READFILEERR 0x0A000007u
#define SAR_WRITEFILEERR 0x0A000008u
#define SAR_NAMELENERR 0x0A000009u
#define SAR_KEYUSAGEERR 0x0A00000Au
#define SAR_MODULUSLENERR 0x0A00000Bu
#define SAR_NOTINITIALIZEERR 0x0A00000Cu
#define SAR_OBJERR 0x0A00000Du
#define SAR_MEMORYERR 0x0A00000Eu
#define SAR_TIMEOUTERR 0x0A00000Fu
#define SAR_INDATALENERR 0x0A000010u
#define SAR_INDATAERR 0x0A000011u
#define SAR_GENRANDERR 0x0A000012u
#define SAR_HASHOBJERR 0x0A000013u
#define SAR_HASHERR 0x0A000014u
#define SAR_GENRSAKEYERR 0x0A000015u
#define SAR_RSAMODULUSLENERR 0x0A000016u
#define SAR_CSPIMPRTPUBKEYERR 0x0A000017u
#define SAR_RSAENCERR 0x0A000018u
#define SAR_RSADECERR 0x0A000019u
#define SAR_HASHNOTEQUALERR 0x0A00001Au
#define SAR_KEYNOTFOUNTERR 0x0A00001Bu
#define SAR_CERTNOTFOUNTERR 0x0A00001Cu
#define SAR_NOTEXPORTERR 0x0A00001Du
#define SAR_DECRYPTPADERR 0x0A00001Eu
#define SAR_MACLENERR 0x0A00001Fu
#define SAR_BUFFER_TOO_SMALL 0x0A000020u
#define SAR_KEYINFOTYPEERR 0x0A000021u
#define SAR_NOT_EVENTERR 0x0A000022u
#define SAR_DEVICE_REMOVED 0x0A000023u
#define SAR_PIN_INCORRECT 0x0A000024u
#define SAR_PIN_LOCKED 0x0A000025u
#define SAR_PIN_INVALID 0x0A000026u
#define SAR_PIN_LEN_RANGE 0x0A000027u
#define SAR_USER_ALREADY_LOGGED_IN 0x0A000028u
#define SAR_USER_PIN_NOT_INITIALIZED 0x0A000029u
#define SAR_USER_TYPE_INVALID 0x0A00002Au
#define SAR_APPLICATION_NAME_INVALID 0x0A00002Bu
#define SAR_APPLICATION_EXISTS 0x0A00002Cu
#define SAR_USER_NOT_LOGGED_IN 0x0A00002Du
#define SAR_APPLICATION_NOT_EXISTS 0x0A00002Eu
#define SAR_FILE_ALREADY_EXIST 0x0A00002Fu
#define SAR_NO_ROOM 0x0A000030u
#define SAR_FILE_NOT_EXIST 0x0A000031u
#define SAR_REACH_MAX_CONTAINER_COUNT 0x0A000032u

/* Algorithm identifiers. */
#define SGD_SM1_ECB 0x00000101u
/* The cipher identifiers combine a family with one mode bit: 0x400 for SMS4, plus 1 for ECB, 2 for
   CBC, 4 for CFB, 8 for OFB or 0x10 for MAC. SGD_SMS4_CBC is thus 0x400 + 2 = 0x402. */
#define SGD_SMS4_ECB 0x00000401u
#define SGD_SMS4_CBC 0x00000402u
#define SGD_SMS4_CFB 0x00000404u
#define SGD_SMS4_OFB 0x00000408u
#define SGD_SMS4_MAC 0x00000410u
#define SGD_RSA 0x00010000u
#define SGD_SM2 0x00020100u
#define SGD_SM2_1 0x00020200u
#define SGD_SM2_2 0x00020400u
#define SGD_SM2_3 0x00020800u
/* The digest identifiers reuse the low values that serve as mode bits in the cipher identifiers: 1
   is SM3 here but ECB within 0x401. Compare whole identifiers, not single bits. */
#define SGD_SM3 0x00000001u
#define SGD_SHA1 0x00000002u
#define SGD_SHA256 0x00000004u

/* Access rights, PIN types, device states and events. */
#define SECURE_NEVER_ACCOUNT 0x00000000u
/* The rights are bit masks: administrator and user together are 0x11, and SECURE_ANYONE_ACCOUNT,
   0xFF, contains both bits. They are the values for the read and write rights of SKF_CreateFile
   and FILEATTRIBUTE. */
#define SECURE_ADM_ACCOUNT 0x00000001u
#define SECURE_USER_ACCOUNT 0x00000010u
#define SECURE_ANYONE_ACCOUNT 0x000000FFu
/* PIN types are a separate numbering from the rights above. USER_TYPE is 1, the same number as
   SECURE_ADM_ACCOUNT, so mixing the two sets would turn a user into an administrator without a
   compiler message. */
#define ADMIN_TYPE 0u
#define USER_TYPE 1u
#define DEV_ABSENT_STATE 0u
#define DEV_PRESENT_STATE 1u
/* Not zero, so a plain truth test of the state would take an unknown key for a present one;
   compare with DEV_PRESENT_STATE. */
#define DEV_UNKNOW_STATE 2u

#define MAX_IV_LEN 32
#define MAX_FILE_NAME_SIZE 32
#define MAX_FILE_CONTAINER_NAME_SIZE 64
/* 256 bytes hold a 2048-bit modulus. The primes and their exponents take half of it, 128 bytes
   each. Raising the value changes both RSA records and makes their size checks fail. */
#define MAX_RSA_MODULUS_LEN 256
#define MAX_RSA_EXPONENT_LEN 4
/* Counted in bits, unlike the RSA limits; the records divide by 8 and get 64 bytes. A 256-bit SM2
   coordinate therefore fills only half of its array. */
#define ECC_MAX_XCOORDINATE_BITS_LEN 512
#define ECC_MAX_YCOORDINATE_BITS_LEN 512
#define ECC_MAX_MODULUS_BITS_LEN 512

#pragma pack(push, 1)

typedef struct Struct_Version {
  BYTE major;
  BYTE minor;
} VERSION;

/* The strings and three versions take 2 + 64 + 64 + 32 + 32 + 2 + 2 = 198 bytes, eight ULONGs
   bring it to 230 and the reserved bytes to 294. Since 198 is not a multiple of 4, natural
   alignment would insert two bytes and give 296. The ULONG fields are therefore unaligned: read
   them through the record or with memcpy, not through a ULONG pointer. */
typedef struct Struct_DEVINFO {
  VERSION Version;
  /* The type promises no terminating zero if the text fills the array, so bound reads of this and
     the next three fields by the array size. */
  CHAR Manufacturer[64];
  CHAR Issuer[64];
  CHAR Label[32];
  CHAR SerialNumber[32];
  VERSION HWVersion;
  VERSION FirmwareVersion;
  ULONG AlgSymCap;
  ULONG AlgAsymCap;
  ULONG AlgHashCap;
  ULONG DevAuthAlgId;
  ULONG TotalSpace;
  ULONG FreeSpace;
  ULONG MaxECCBufferSize;
  ULONG MaxBufferSize;
  BYTE Reserved[64];
} DEVINFO, *PDEVINFO;

/* 4 + 4 + 256 + 4 = 268 bytes. The modulus array keeps its full length for shorter keys too, and
   BitLen tells the real key size. */
typedef struct Struct_RSAPUBLICKEYBLOB {
  ULONG AlgID;
  ULONG BitLen;
  BYTE Modulus[MAX_RSA_MODULUS_LEN];
  BYTE PublicExponent[MAX_RSA_EXPONENT_LEN];
} RSAPUBLICKEYBLOB, *PRSAPUBLICKEYBLOB;

/* The first 268 bytes have the same layout as RSAPUBLICKEYBLOB. The private exponent adds 256
   bytes and the five half-length values 5 * 128 = 640, which makes 1164 and puts Coefficient at
   1036. */
typedef struct Struct_RSAPRIVATEKEYBLOB {
  ULONG AlgID;
  ULONG BitLen;
  BYTE Modulus[MAX_RSA_MODULUS_LEN];
  BYTE PublicExponent[MAX_RSA_EXPONENT_LEN];
  BYTE PrivateExponent[MAX_RSA_MODULUS_LEN];
  BYTE Prime1[MAX_RSA_MODULUS_LEN / 2];
  BYTE Prime2[MAX_RSA_MODULUS_LEN / 2];
  BYTE Prime1Exponent[MAX_RSA_MODULUS_LEN / 2];
  BYTE Prime2Exponent[MAX_RSA_MODULUS_LEN / 2];
  BYTE Coefficient[MAX_RSA_MODULUS_LEN / 2];
} RSAPRIVATEKEYBLOB, *PRSAPRIVATEKEYBLOB;

typedef struct Struct_ECCPUBLICKEYBLOB {
  ULONG BitLen;
  BYTE XCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
  BYTE YCoordinate[ECC_MAX_YCOORDINATE_BITS_LEN / 8];
} ECCPUBLICKEYBLOB, *PECCPUBLICKEYBLOB;

typedef struct Struct_ECCPRIVATEKEYBLOB {
  ULONG BitLen;
  BYTE PrivateKey[ECC_MAX_MODULUS_BITS_LEN / 8];
} ECCPRIVATEKEYBLOB, *PECCPRIVATEKEYBLOB;

/* 164 bytes and CipherLen bytes of Cipher. */
typedef struct Struct_ECCCIPHERBLOB {
  BYTE XCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
  BYTE YCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
  BYTE HASH[32];
  ULONG CipherLen;
  /* Placeholder for the variable tail. It makes sizeof 165, so compute the room as
     offsetof(ECCCIPHERBLOB, Cipher) + CipherLen: 16 cipher bytes need 164 + 16 = 180. */
  BYTE Cipher[1];
} ECCCIPHERBLOB, *PECCCIPHERBLOB;

/* Both halves have a fixed width, which is why the signing functions that fill this record need no
   length argument. */
typedef struct Struct_ECCSIGNATUREBLOB {
  BYTE r[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
  BYTE s[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
} ECCSIGNATUREBLOB, *PECCSIGNATUREBLOB;

/* 372 bytes and the CipherLen bytes of its cipher blob. */
typedef struct SKF_ENVELOPEDKEYBLOB {
  /* The three numbers and the encrypted private key take 12 + 64 = 76 bytes, and the public key
     ends at 208. The cipher blob must remain the last member because its bytes run on past the
     declared end: with 16 cipher bytes the envelope is 372 + 16 = 388 bytes. */
  ULONG Version;
  ULONG ulSymmAlgID;
  ULONG ulBits;
  BYTE cbEncryptedPriKey[64];
  ECCPUBLICKEYBLOB PubKey;
  ECCCIPHERBLOB ECCCipherBlob;
} ENVELOPEDKEYBLOB, *PENVELOPEDKEYBLOB;

/* SKF_EncryptInit and SKF_DecryptInit take this record by value, SKF_MacInit by pointer. A change
   of its 44 bytes therefore changes the calling convention as well, and callers and library must
   be rebuilt together. */
typedef struct Struct_BLOCKCIPHERPARAM {
  BYTE IV[MAX_IV_LEN];
  /* Number of bytes used in IV, at most MAX_IV_LEN; SM4 in CBC mode uses one block, 16 of the 32. */
  ULONG IVLen;
  ULONG PaddingType;
  ULONG FeedBitLen;
} BLOCKCIPHERPARAM, *PBLOCKCIPHERPARAM;

typedef struct Struct_FILEATTRIBUTE {
  /* The length is written out here, so changing MAX_FILE_NAME_SIZE does not change this record. */
  CHAR FileName[32];
  ULONG FileSize;
  ULONG ReadRights;
  ULONG WriteRights;
} FILEATTRIBUTE, *PFILEATTRIBUTE;

/* Answer of the key's template list: one flag per slot (1: a template is
 * stored), then two bytes the library does not read. */
typedef struct KeyTemplateInfo {
  BYTE slots[10];
  BYTE reserved[2];
} KeyTemplateInfo;

#pragma pack(pop)

/* These checks stop the build when packing, a type width or an array limit changes a layout.
   Offsets are checked besides sizes because swapping two fields can leave the total size the same. */
TESSIK_ASSERT(sizeof(VERSION) == 2, "VERSION is 2 bytes");
TESSIK_ASSERT(sizeof(DEVINFO) == 294, "DEVINFO is 294 bytes");
TESSIK_ASSERT(offsetof(DEVINFO, AlgSymCap) == 198, "DEVINFO.AlgSymCap at 198");
TESSIK_ASSERT(sizeof(RSAPUBLICKEYBLOB) == 268, "RSAPUBLICKEYBLOB is 268 bytes");
TESSIK_ASSERT(sizeof(RSAPRIVATEKEYBLOB) == 1164, "RSAPRIVATEKEYBLOB is 1164 bytes");
TESSIK_ASSERT(offsetof(RSAPRIVATEKEYBLOB, Coefficient) == 1036, "RSAPRIVATEKEYBLOB.Coefficient at 1036");
TESSIK_ASSERT(sizeof(ECCPUBLICKEYBLOB) == 132, "ECCPUBLICKEYBLOB is 132 bytes");
TESSIK_ASSERT(sizeof(ECCPRIVATEKEYBLOB) == 68, "ECCPRIVATEKEYBLOB is 68 bytes");
TESSIK_ASSERT(sizeof(ECCSIGNATUREBLOB) == 128, "ECCSIGNATUREBLOB is 128 bytes");
/* 64 + 64 + 32 = 160. Offsets are checked here instead of sizeof, which would count the
   placeholder byte of Cipher. */
TESSIK_ASSERT(offsetof(ECCCIPHERBLOB, CipherLen) == 160, "ECCCIPHERBLOB.CipherLen at 160");
TESSIK_ASSERT(offsetof(ECCCIPHERBLOB, Cipher) == 164, "ECCCIPHERBLOB.Cipher at 164");
TESSIK_ASSERT(offsetof(ENVELOPEDKEYBLOB, PubKey) == 76, "ENVELOPEDKEYBLOB.PubKey at 76");
TESSIK_ASSERT(offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) == 208, "ENVELOPEDKEYBLOB.ECCCipherBlob at 208");
TESSIK_ASSERT(offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob.Cipher) == 372, "ENVELOPEDKEYBLOB cipher bytes at 372");
TESSIK_ASSERT(sizeof(BLOCKCIPHERPARAM) == 44, "BLOCKCIPHERPARAM is 44 bytes");
TESSIK_ASSERT(sizeof(FILEATTRIBUTE) == 44, "FILEATTRIBUTE is 44 bytes");
TESSIK_ASSERT(sizeof(KeyTemplateInfo) == 12, "KeyTemplateInfo is 12 bytes");

/* ---- Devices and access control ---- */
ULONG SKF_WaitForDevEvent(LPSTR szDevName, ULONG* pulDevNameLen, ULONG* pulEvent);
/* Takes no handle or name, so the caller cannot pick one wait to end. The thread inside
   SKF_WaitForDevEvent is blocked, so the cancel has to come from another thread. */
ULONG SKF_CancelWaitForDevEvent(void);
/* Names of the keys present as a list of zero-terminated names ended by one
 * more zero; with a null list or too small a size, *pulSize gets the size. */
ULONG SKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG* pulSize);
/* Start of the handle chain: the name comes from SKF_EnumDev, the device handle opens an
   application, and the application handle opens a container. SKF_DisConnectDev ends what this call
   began. */
ULONG SKF_ConnectDev(LPSTR szName, DEVHANDLE* phDev);
ULONG SKF_DisConnectDev(DEVHANDLE hDev);
/* Works by name, so a key's state can be asked without connecting to it. */
ULONG SKF_GetDevState(LPSTR szDevName, ULONG* pulDevState);
ULONG SKF_SetLabel(DEVHANDLE hDev, LPSTR szLabel);
ULONG SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO* pDevInfo);
/* Checks the handle only: each command already holds the key for itself. */
ULONG SKF_LockDev(DEVHANDLE hDev, ULONG ulTimeOut);
/* As the lock only checks the handle, a lock and unlock pair does not make several commands one
   undivided unit. */
ULONG SKF_UnlockDev(DEVHANDLE hDev);
ULONG SKF_Transmit(DEVHANDLE hDev, BYTE* pbCommand, ULONG ulCommandLen, BYTE* pbData, ULONG* pulDataLen);
ULONG SKF_DevAuth(DEVHANDLE hDev, BYTE* pbAuthData, ULONG ulLen);
ULONG SKF_ChangeDevAuthKey(DEVHANDLE hDev, BYTE* pbKeyValue, ULONG ulKeyLen);
ULONG SKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType, ULONG* pulMaxRetryCount,
                     ULONG* pulRemainRetryCount, BOOL* pbDefaultPin);
/* The remaining tries come back through pulRetryCount, apart from the result code, so a wrong PIN
   can be told from a locked one by SAR_PIN_INCORRECT and SAR_PIN_LOCKED. */
ULONG SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN, ULONG* pulRetryCount);
ULONG SKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPIN, LPSTR szNewPIN,
                    ULONG* pulRetryCount);
/* Has no PIN type: the administrator PIN authorises the call, and the new PIN is the user's. */
ULONG SKF_UnblockPIN(HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN, ULONG* pulRetryCount);
ULONG SKF_ClearSecureState(HAPPLICATION hApplication);

/* ---- Applications, files, containers and certificates ---- */
ULONG SKF_CreateApplication(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin, DWORD dwAdminPinRetryCount,
                            LPSTR szUserPin, DWORD dwUserPinRetryCount, DWORD dwCreateFileRights,
                            HAPPLICATION* phApplication);
ULONG SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize);
ULONG SKF_DeleteApplication(DEVHANDLE hDev, LPSTR szAppName);
ULONG SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION* phApplication);
ULONG SKF_CloseApplication(HAPPLICATION hApplication);
ULONG SKF_CreateFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize, ULONG ulReadRights,
                     ULONG ulWriteRights);
ULONG SKF_DeleteFile(HAPPLICATION hApplication, LPSTR szFileName);
ULONG SKF_EnumFile(HAPPLICATION hApplication, LPSTR szFileList, ULONG* pulSize);
ULONG SKF_GetFileInfo(HAPPLICATION hApplication, LPSTR szFileName, FILEATTRIBUTE* pFileInfo);
/* Offset and size allow reading in pieces: a 5000-byte file in steps of 2048 is read at 0, 2048
   and 4096, the last piece being 904 bytes. Advance by *pulOutLen, the count actually delivered. */
ULONG SKF_ReadFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, ULONG ulSize, BYTE* pbOutData,
                   ULONG* pulOutLen);
ULONG SKF_WriteFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, BYTE* pbData, ULONG ulSize);
ULONG SKF_CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer);
ULONG SKF_DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName);
ULONG SKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer);
ULONG SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName, ULONG* pulSize);
ULONG SKF_CloseContainer(HCONTAINER hContainer);
ULONG SKF_GetContainerType(HCONTAINER hContainer, ULONG* pulContainerType);
/* A container can hold one certificate for signing and one for encryption; bSignFlag TRUE picks
   the signing one. Export must use the same flag to get the same certificate back. */
ULONG SKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG ulCertLen);
ULONG SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG* pulCertLen);

/* ---- Maintenance ---- */
ULONG SKF_Z32Enable(DEVHANDLE hDev);
ULONG SKF_Z32EnableSecondBoot(DEVHANDLE hDev);
ULONG SKF_Z32SS(DEVHANDLE hDev);
ULONG SKF_SetDevSn(DEVHANDLE hDev, BYTE* pbSn, ULONG ulLen);
ULONG SKF_Format(DEVHANDLE hDev);
/* Returns the value itself rather than a SAR code, and without a handle it cannot say which key
   the value belongs to. */
UINT16 SKF_GetDevLastErr(void);

/* ---- RSA ---- */
ULONG SKF_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB* pBlob);
/* Two layers: the wrapped key is a symmetric key, and the encrypted data is the RSA key pair under
   that key with the algorithm ulSymAlgId. */
ULONG SKF_ImportRSAKeyPair(HCONTAINER hContainer, ULONG ulSymAlgId, BYTE* pbWrappedKey, ULONG ulWrappedKeyLen,
                           BYTE* pbEncryptedData, ULONG ulEncryptedDataLen);
/* Signing uses the private key in the container, while SKF_RSAVerify gets the public key from the
   caller and so needs only a device handle. A 2048-bit key gives a 256-byte signature. */
ULONG SKF_RSASignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature, ULONG* pulSignLen);
ULONG SKF_RSAVerify(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                    BYTE* pbSignature, ULONG ulSignLen);
/* The blob is untyped because the container's key may be RSA or SM2. A buffer of 268 bytes fits
   either, as the SM2 record needs only 132. */
ULONG SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob, ULONG* pulBlobLen);

/* ---- SM2 ---- */
ULONG SKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pBlob);
ULONG SKF_ImportECCKeyPair(HCONTAINER hContainer, PENVELOPEDKEYBLOB pEnvelopedKeyBlob);
ULONG SKF_ECCSignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, PECCSIGNATUREBLOB pSignature);
ULONG SKF_ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                    PECCSIGNATUREBLOB pSignature);
ULONG SKF_ExtECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                       PECCSIGNATUREBLOB pSignature);
/* No argument tells the room of pCipherText, so the caller must allocate for the whole result. SM2
   cipher bytes are as many as the plain bytes: 100 plain bytes need 164 + 100 = 264, far more than
   sizeof(ECCCIPHERBLOB). */
ULONG SKF_ExtECCEncrypt(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbPlainText, ULONG ulPlainTextLen,
                        PECCCIPHERBLOB pCipherText);
ULONG SKF_ExtECCSign(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob, BYTE* pbData, ULONG ulDataLen,
                     PECCSIGNATUREBLOB pSignature);
ULONG SKF_ExtECCDecrypt(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob, PECCCIPHERBLOB pCipherText,
                        BYTE* pbPlainText, ULONG* pulPlainTextLen);

/* ---- Session keys and key agreement ---- */
ULONG SKF_RSAExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, RSAPUBLICKEYBLOB* pPubKey, BYTE* pbData,
                              ULONG* pulDataLen, HANDLE* phSessionKey);
/* Gives the new session key twice: encrypted for the receiver in pData and as a handle for local
   use. A 16-byte key needs 180 bytes at pData. */
ULONG SKF_ECCExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pPubKey, PECCCIPHERBLOB pData,
                              HANDLE* phSessionKey);
ULONG SKF_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, BYTE* pbWrapedData, ULONG ulWrapedLen,
                           HANDLE* phKey);
/* No key length is passed, so pbKey must hold as many bytes as the algorithm demands, 16 for SMS4. */
ULONG SKF_SetSymmKey(DEVHANDLE hDev, BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey);
/* First of three steps. The sponsor calls this and sends its temporary public key and ID; the
   responder answers with SKF_GenerateAgreementDataAndKeyWithECC, which already yields its key
   handle; the sponsor then passes the responder's data and this agreement handle to
   SKF_GenerateKeyWithECC. */
ULONG SKF_GenerateAgreementDataWithECC(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pTempECCPubKeyBlob,
                                       BYTE* pbID, ULONG ulIDLen, HANDLE* phAgreementHandle);
ULONG SKF_GenerateAgreementDataAndKeyWithECC(HANDLE hContainer, ULONG ulAlgId,
                                             ECCPUBLICKEYBLOB* pSponsorECCPubKeyBlob,
                                             ECCPUBLICKEYBLOB* pSponsorTempECCPubKeyBlob,
                                             ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID, ULONG ulIDLen,
                                             BYTE* pbSponsorID, ULONG ulSponsorIDLen, HANDLE* phKeyHandle);
ULONG SKF_GenerateKeyWithECC(HANDLE hAgreementHandle, ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                             ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID, ULONG ulIDLen, HANDLE* phKeyHandle);

/* ---- Ciphers, digests, MACs, random numbers ---- */
ULONG SKF_GenRandom(DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen);
/* Must come before any encryption with the key handle. Then either one SKF_Encrypt does the whole
   message, or SKF_EncryptUpdate calls take it in parts and SKF_EncryptFinal ends it. Decryption
   follows the same order. */
ULONG SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam);
ULONG SKF_Encrypt(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData, ULONG* pulEncryptedLen);
ULONG SKF_EncryptUpdate(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData, ULONG* pulEncryptedLen);
ULONG SKF_EncryptFinal(HANDLE hKey, BYTE* pbEncryptedData, ULONG* pulEncryptedDataLen);
ULONG SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam);
ULONG SKF_Decrypt(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData, ULONG* pulDataLen);
ULONG SKF_DecryptUpdate(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData, ULONG* pulDataLen);
ULONG SKF_DecryptFinal(HANDLE hKey, BYTE* pbDecryptedData, ULONG* pulDecryptedDataLen);
/* The public key and ID matter for SM3 ahead of an SM2 signature, where they are hashed before the
   message. */
ULONG SKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB* pPubKey, unsigned char* pucID, ULONG ulIDLen,
                     HANDLE* phHash);
ULONG SKF_Digest(HANDLE hHash, BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData, ULONG* pulHashLen);
ULONG SKF_DigestUpdate(HANDLE hHash, BYTE* pbData, ULONG ulDataLen);
ULONG SKF_DigestFinal(HANDLE hHash, BYTE* pHashData, ULONG* pulHashLen);
/* Makes a separate MAC handle from the key handle; the following MAC calls take the new one. */
ULONG SKF_MacInit(HANDLE hKey, BLOCKCIPHERPARAM* pMacParam, HANDLE* phMac);
ULONG SKF_Mac(HANDLE hMac, BYTE* pbData, ULONG ulDataLen, BYTE* pbMacData, ULONG* pulMacLen);
ULONG SKF_MacUpdate(HANDLE hMac, BYTE* pbData, ULONG ulDataLen);
ULONG SKF_MacFinal(HANDLE hMac, BYTE* pbMacData, ULONG* pulMacDataLen);
/* For key, hash, MAC and agreement handles. Devices, applications and containers have closing
   functions of their own. */
ULONG SKF_CloseHandle(HANDLE hHandle);
/* shortStringLen is a single byte, so the short string has at most 255 bytes; a longer length
   would be cut without a warning. */
ULONG SKF_SymmCrypt(DEVHANDLE hDev, BYTE mode, ULONG algorithm, BYTE* shortString, BYTE shortStringLen, BYTE* input,
                    ULONG inputLen, BYTE* output, ULONG* outputLen);

/* ---- External RSA operations, key-pair transfer, vendor extensions ---- */
ULONG SKF_ExtRSAPubKeyOperation(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbInput, ULONG ulInputLen,
                                BYTE* pbOutput, ULONG* pulOutputLen);
ULONG SKF_ExtRSAPriKeyOperation(DEVHANDLE hDev, RSAPRIVATEKEYBLOB* pRSAPriKeyBlob, BYTE* pbInput, ULONG ulInputLen,
                                BYTE* pbOutput, ULONG* pulOutputLen);
ULONG SKF_GenExtRSAKey(DEVHANDLE hDev, ULONG ulBitsLen, RSAPRIVATEKEYBLOB* pBlob);
ULONG SKF_RsaPubKeyEncrypt(HCONTAINER hContainer, BYTE flag, BYTE* pbIn, ULONG ulInLen, BYTE* pbOut, ULONG* pulOutLen);
ULONG SKF_RsaPriKeyDecrypt(HCONTAINER hContainer, BYTE flag, BYTE* pbIn, ULONG ulInLen, BYTE* pbOut, ULONG* pulOutLen);
ULONG SKF_RsaPriKeyEncrypt(HCONTAINER hContainer, BYTE flag, BYTE* pbIn, ULONG ulInLen, BYTE* pbOut, ULONG* pulOutLen);
ULONG SKF_RsaPubKeyDecrypt(HCONTAINER hContainer, BYTE flag, BYTE* pbIn, ULONG ulInLen, BYTE* pbOut, ULONG* pulOutLen);
ULONG SKF_GenRSAKeyPair2(HCONTAINER hContainer, BYTE flag, ULONG ulBitsLen, RSAPUBLICKEYBLOB* pBlob);
ULONG SKF_OutSM2KeyPair(HCONTAINER hContainer, BYTE flag, BYTE* pbOut, ULONG* pulOutLen);
ULONG SKF_OutRSAKeyPair(HCONTAINER hContainer, BYTE flag, BYTE* pbOut, ULONG* pulOutLen);
ULONG SKF_InSM2KeyPair(HCONTAINER hContainer, BYTE flag, BYTE* pbIn, ULONG ulInLen);
ULONG SKF_InRSAKeyPair(HCONTAINER hContainer, BYTE flag, BYTE* pbIn, ULONG ulInLen);
ULONG SKF_SM2Pretreatment(DEVHANDLE hDev, BYTE* firstString, ULONG firstLen, ECCPUBLICKEYBLOB* pPubKey,
                          BYTE* secondString, ULONG secondLen, BYTE* pbOut, ULONG* pulOutLen);

/* ---- Fingerprint sensor and templates of the key ---- */
ULONG SKF_ReadImg(DEVHANDLE hDev, INT32* width, INT32* height);
/* The width and height are inputs here and outputs of SKF_ReadImg, so read the image first and
   pass its sizes on. */
ULONG SKF_UpImg(DEVHANDLE hDev, INT32 width, INT32 height, BYTE* image, INT32* length);
ULONG SKF_UpOriginImg(DEVHANDLE hDev, INT32 width, INT32 height, BYTE* image, INT32* length);
ULONG SKF_ReadVGAImg(DEVHANDLE hDev, INT32* first, INT32* second);
ULONG SKF_SetStartRow(DEVHANDLE hDev, INT32 value);
ULONG SKF_SetStartCol(DEVHANDLE hDev, INT32 value);
ULONG SKF_SetExposure(DEVHANDLE hDev, INT32 value);
/* The getters deliver 16 bits while the setters take 32, so a set value above 65535 cannot be read
   back as it was. */
ULONG SKF_GetStartRow(DEVHANDLE hDev, UINT16* value);
ULONG SKF_GetStartCol(DEVHANDLE hDev, UINT16* value);
ULONG SKF_GetExposure(DEVHANDLE hDev, UINT16* value);
ULONG SKF_SetDPI(DEVHANDLE hDev, INT32 first, INT32 second);
ULONG SKF_GetDPI(DEVHANDLE hDev, UINT16* first, UINT16* second);
ULONG SKF_SetPara(DEVHANDLE hDev, INT32 p1, INT32 p2, INT32 p3, INT32 p4, INT32 p5, INT32 p6);
/* Each value comes back in one byte, though SKF_SetPara takes 32-bit numbers: only 0 to 255 can
   survive the round trip. */
ULONG SKF_GetPara(DEVHANDLE hDev, BYTE* p1, BYTE* p2, BYTE* p3, BYTE* p4, BYTE* p5, BYTE* p6);
ULONG SKF_InitPara(DEVHANDLE hDev);
ULONG SKF_ColAdjust(DEVHANDLE hDev, UINT16* first, UINT16* second);
/* info: 1024 bytes; an answer longer than that is refused with 14. */
ULONG SKF_GetMainDevInfo(DEVHANDLE hDev, BYTE* info);
ULONG SKF_GetZ32DevInfo(DEVHANDLE hDev, BYTE* info);
ULONG SKF_GetZ32BootInfo(DEVHANDLE hDev, BYTE* info);
ULONG SKF_GetTzInfo(HAPPLICATION hApplication, KeyTemplateInfo* info);
/* 1 when the key stores a template for the application, else 0. */
ULONG SKF_HasFinger(HAPPLICATION hApplication, INT32 unused);
ULONG SKF_GetTz(HAPPLICATION hApplication, INT32 a, INT32 b);
/* *length: in, the room of tpl when tpl is given; out, the template's length
 * (SAR_BUFFER_TOO_SMALL and nothing copied when the room is short). */
ULONG SKF_UpTz(HAPPLICATION hApplication, INT32 a, INT32 b, INT32* length, BYTE* tpl);
/* Opposite direction to SKF_UpTz: the template goes from the caller to the key, so its length n is
   passed by value. */
ULONG SKF_DownTz(HAPPLICATION hApplication, INT32 a, INT32 b, const BYTE* tpl, INT32 n);
ULONG SKF_VerifyTz(HAPPLICATION hApplication, INT32 a);
ULONG SKF_DeleteTz(HAPPLICATION hApplication, INT32 a);
ULONG SKF_RegFinger(HAPPLICATION hApplication, INT32 unused1, INT32 unused2, INT32 unused3);

/* ---- Fingerprint verification, verify data and access right ---- */
ULONG SKF_VerifyFinger(HAPPLICATION hApplication, INT32 unused, UINT32 attempts, INT32 dialog);
/* The verifying call holds its own thread until it ends, so cancel from another one with the same
   application handle. */
ULONG SKF_CancelVerifyFinger(HAPPLICATION hApplication);
/* An array parameter is only a pointer: the compiler does not check the 16 bytes, and sizeof(key)
   inside the function is the size of a pointer. */
ULONG SKF_GetVerifyData(HAPPLICATION hApplication, const BYTE key[16], char* text, INT32* length);
ULONG SKF_SetVerifyData(HAPPLICATION hApplication, const BYTE key[16], const char* text, INT32 textLength);
/* With the PIN dialog (mode 0, pinDialog 1) data receives the typed PIN and
 * its zero: at most 17 bytes. */
ULONG SKF_DevVerifyRight(HAPPLICATION hApplication, INT32 mode, INT32 pinDialog, char* data, INT32* length,
                         BYTE key[16]);

/* ---- Numbers instead of handles ---- */
ULONG JOV_EnumDev(char paths[16][260], INT32* count);
ULONG JOV_OpenKey(LPSTR szName, DEVHANDLE* phDev);
ULONG JOV_CloseKey(DEVHANDLE hDev);
/* names: consecutive 64-byte slots, one zero-terminated name each. */
ULONG JOV_EnumApp(DEVHANDLE hDev, char names[][64], INT32* count);
/* Turns a name into the number that the container functions below take as appIndex.
   JOV_GetConIndex does the same for conIndex, and JOV_ReadCert needs both. */
ULONG JOV_GetAppIndex(DEVHANDLE hDev, LPSTR szAppName, UINT16* index);
/* No argument gives the number of slots in names, so the caller must provide enough: five
   containers need 5 * 64 = 320 bytes, each name having at most 63 characters and its zero. */
ULONG JOV_EnumCon(DEVHANDLE hDev, INT32 appIndex, char names[][64], INT32* count);
ULONG JOV_GetConIndex(DEVHANDLE hDev, INT32 appIndex, LPSTR szConName, UINT16* index);
ULONG JOV_ReadCert(DEVHANDLE hDev, INT32 appIndex, INT32 conIndex, INT32 signFlag, unsigned char* cert,
                   INT32* certLen);

#undef TESSIK_ASSERT
#ifdef __cplusplus
}
#endif
#endif
