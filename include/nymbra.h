/* Card-reader library: identity cards, IC cards and bank cards. */
#ifndef NYMBRA_H
#define NYMBRA_H
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int Qv_FindICCard(int mode, uint8_t* answer /* 201 */, uint16_t* length);

#ifdef __cplusplus
}
#endif
#endif
