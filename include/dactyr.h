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

#ifdef __cplusplus
}
#endif
#endif
