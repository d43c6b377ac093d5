/* Loads the key library by dlopen and resolves every function that its
 * public header declares; the export table names no other. */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "tessik.h"

/* Taking the address checks that the header declares the name. */
#define F(name) {#name, sizeof(&name) != 0}

/* Compares a shared library with its public header from both sides. F turns each header name into
   a string and also takes its address, so a name the header does not declare stops the build. main
   loads the library and looks up each table entry with dlsym, then reads a text list of exports
   and looks up each listed name in the table. Both passes and a final comparison of totals add to
   one failure count, which decides the exit status. */
static const struct {
  const char* name;
  /* The size of a pointer is not 0, so this is 1 in each entry that compiles. sizeof does not
     evaluate its operand, so the table makes no reference for the linker to resolve, and the
     functions are found at run time only. */
  int declared;
} kNames[] = {
    F(SKF_WaitForDevEvent),
    F(SKF_CancelWaitForDevEvent),
    F(SKF_EnumDev),
    F(SKF_ConnectDev),
    F(SKF_DisConnectDev),
    F(SKF_GetDevState),
    F(SKF_SetLabel),
    F(SKF_GetDevInfo),
    F(SKF_LockDev),
    F(SKF_UnlockDev),
    F(SKF_Transmit),
    F(SKF_DevAuth),
    F(SKF_ChangeDevAuthKey),
    F(SKF_GetPINInfo),
    F(SKF_VerifyPIN),
    F(SKF_ChangePIN),
    F(SKF_UnblockPIN),
    F(SKF_ClearSecureState),
    F(SKF_CreateApplication),
    F(SKF_EnumApplication),
    F(SKF_DeleteApplication),
    F(SKF_OpenApplication),
    F(SKF_CloseApplication),
    F(SKF_CreateFile),
    F(SKF_DeleteFile),
    F(SKF_EnumFile),
    F(SKF_GetFileInfo),
    F(SKF_ReadFile),
    F(SKF_WriteFile),
    F(SKF_CreateContainer),
    F(SKF_DeleteContainer),
    F(SKF_OpenContainer),
    F(SKF_EnumContainer),
    F(SKF_CloseContainer),
    F(SKF_GetContainerType),
    F(SKF_ImportCertificate),
    F(SKF_ExportCertificate),
    F(SKF_Z32Enable),
    F(SKF_Z32EnableSecondBoot),
    F(SKF_Z32SS),
    F(SKF_SetDevSn),
    F(SKF_Format),
    F(SKF_GetDevLastErr),
    F(SKF_GenRSAKeyPair),
    F(SKF_ImportRSAKeyPair),
    F(SKF_RSASignData),
    F(SKF_RSAVerify),
    F(SKF_ExportPublicKey),
    F(SKF_GenECCKeyPair),
    F(SKF_ImportECCKeyPair),
    F(SKF_ECCSignData),
    F(SKF_ECCVerify),
    F(SKF_ExtECCVerify),
    F(SKF_ExtECCEncrypt),
    F(SKF_ExtECCSign),
    F(SKF_ExtECCDecrypt),
    F(SKF_RSAExportSessionKey),
    F(SKF_ECCExportSessionKey),
    F(SKF_ImportSessionKey),
    F(SKF_SetSymmKey),
    F(SKF_GenerateAgreementDataWithECC),
    F(SKF_GenerateAgreementDataAndKeyWithECC),
    F(SKF_GenerateKeyWithECC),
    F(SKF_GenRandom),
    F(SKF_EncryptInit),
    F(SKF_Encrypt),
    F(SKF_EncryptUpdate),
    F(SKF_EncryptFinal),
    F(SKF_DecryptInit),
    F(SKF_Decrypt),
    F(SKF_DecryptUpdate),
    F(SKF_DecryptFinal),
    F(SKF_DigestInit),
    F(SKF_Digest),
    F(SKF_DigestUpdate),
    F(SKF_DigestFinal),
    F(SKF_MacInit),
    F(SKF_Mac),
    F(SKF_MacUpdate),
    F(SKF_MacFinal),
    F(SKF_CloseHandle),
    F(SKF_SymmCrypt),
    F(SKF_ExtRSAPubKeyOperation),
    F(SKF_ExtRSAPriKeyOperation),
    F(SKF_GenExtRSAKey),
    F(SKF_RsaPubKeyEncrypt),
    F(SKF_RsaPriKeyDecrypt),
    F(SKF_RsaPriKeyEncrypt),
    F(SKF_RsaPubKeyDecrypt),
    F(SKF_GenRSAKeyPair2),
    F(SKF_OutSM2KeyPair),
    F(SKF_OutRSAKeyPair),
    F(SKF_InSM2KeyPair),
    F(SKF_InRSAKeyPair),
    F(SKF_SM2Pretreatment),
    F(SKF_ReadImg),
    F(SKF_UpImg),
    F(SKF_UpOriginImg),
    F(SKF_ReadVGAImg),
    F(SKF_SetStartRow),
    F(SKF_SetStartCol),
    F(SKF_SetExposure),
    F(SKF_GetStartRow),
    F(SKF_GetStartCol),
    F(SKF_GetExposure),
    F(SKF_SetDPI),
    F(SKF_GetDPI),
    F(SKF_SetPara),
    F(SKF_GetPara),
    F(SKF_InitPara),
    F(SKF_ColAdjust),
    F(SKF_GetMainDevInfo),
    F(SKF_GetZ32DevInfo),
    F(SKF_GetZ32BootInfo),
    F(SKF_GetTzInfo),
    F(SKF_HasFinger),
    F(SKF_GetTz),
    F(SKF_UpTz),
    F(SKF_DownTz),
    F(SKF_VerifyTz),
    F(SKF_DeleteTz),
    F(SKF_RegFinger),
    F(SKF_VerifyFinger),
    F(SKF_CancelVerifyFinger),
    F(SKF_GetVerifyData),
    F(SKF_SetVerifyData),
    F(SKF_DevVerifyRight),
    F(JOV_EnumDev),
    F(JOV_OpenKey),
    F(JOV_CloseKey),
    F(JOV_EnumApp),
    F(JOV_GetAppIndex),
    F(JOV_EnumCon),
    F(JOV_GetConIndex),
    F(JOV_ReadCert),
};
/* As an enum constant the count is a plain int, so it compares with the int counters below without
   the unsigned conversion that a bare sizeof would bring. */
enum { kCount = sizeof kNames / sizeof kNames[0] };

/* Exact, case-sensitive search from the front of the table; 1 if the name is there, 0 if not. */
static int Known(const char* name) {
  for (int i = 0; i < kCount; ++i)
    if (strcmp(kNames[i].name, name) == 0) return 1;
  return 0;
}

/* Exits with 2 on a wrong argument count, with 1 if the library or the list cannot be opened or a
   check failed, and with 0 otherwise. */
int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s libTessik.so exports.txt\n", argv[0]);
    return 2;
  }
  /* RTLD_NOW binds the library's own undefined symbols at once, so a missing dependency fails here
     and not at a later call. RTLD_LOCAL keeps its names out of the global scope, so they are
     reached through this handle. */
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  int failures = 0;
  /* A missing name is counted and the loop goes on, so one run reports all of them. */
  for (int i = 0; i < kCount; ++i) {
    if (!kNames[i].declared || !dlsym(lib, kNames[i].name)) {
      fprintf(stderr, "not resolved: %s\n", kNames[i].name);
      ++failures;
    }
  }
  FILE* table = fopen(argv[2], "r");
  if (!table) return 1;
  char line[256];
  int listed = 0;
  while (fgets(line, sizeof line, table)) {
    char name[128];
    int ordinal;
    /* A line counts only if it holds a number and then a name, such as "12 SKF_EnumDev"; comment
       lines and blank ones are passed over and not counted. The width of 127 leaves room for the
       terminator in name. */
    if (line[0] == '#' || sscanf(line, "%d %127s", &ordinal, name) != 2) continue;
    ++listed;
    if (!Known(name)) {
      fprintf(stderr, "exported but not in the header: %s\n", name);
      ++failures;
    }
  }
  fclose(table);
  /* Finds what the two loops cannot: a header name left out of the list, or one listed twice. If
     the library exports a name but the list omits it, both loops pass and listed is kCount - 1. A
     difference of any size adds one failure. */
  if (listed != kCount) {
    fprintf(stderr, "%d exports, %d header functions\n", listed, kCount);
    ++failures;
  }
  dlclose(lib);
  printf("%d names resolved\n", kCount - failures);
  return failures ? 1 : 0;
}
