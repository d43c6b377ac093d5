/* Identity-card reader driver: the calls the card commands make. */
#ifndef RAVIK_H
#define RAVIK_H
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One card: 256 bytes of text (UCS-2 little-endian), the 1024-byte encoded
   photo, then two 512-byte fingerprint features. */
#define RAVIK_CARD_DATA_SIZE 2304
/* Capacity of the identifier buffer. */
#define RAVIK_ID_CAPACITY 260
/* This driver's answer when no reader is attached. */
#define RAVIK_NO_READER (-201)
/* The reader is attached but another user held it for the whole wait. */
#define RAVIK_BUSY (-202)
/* A card read that also answers success. */
#define RAVIK_READ_OK_ALSO (-25)

/* Prepares the reader before a card read. */
int Ravik_Setup(int port, int mode);
/* Reads one card within timeoutMs into card (RAVIK_CARD_DATA_SIZE bytes);
   0 or RAVIK_READ_OK_ALSO on success, another code on failure. */
int Ravik_ReadCard(int port, int timeoutMs, uint8_t* card);
/* Fills buffer with an identifier of at most *length bytes (in: the
   capacity) and sets *length to its size; 0 on success. */
int Ravik_GetId(int port, uint8_t* buffer, uint32_t* length);

#ifdef __cplusplus
}
#endif
#endif
