/* The camera library that selvane binds: the camera family of the face
 * library's tools, under names of its own so both can live in one process. */
#ifndef LENTOR_H
#define LENTOR_H
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Handle of an open camera; null means none. */
typedef void* LentorCamera;

LentorCamera Lentor_CamUsbOpen(int32_t index);               /* [30] null when it does not open */
int Lentor_CamClose(LentorCamera camera);                    /* [33] 1, also for null */
int Lentor_CamCapture(LentorCamera camera, uint8_t* frame);  /* [34] 1: width x height x 3 bytes written */
int Lentor_GetCamWidth(LentorCamera camera);                 /* [35] 0 for null */
int Lentor_GetCamHeight(LentorCamera camera);                /* [36] 0 for null */

#ifdef __cplusplus
}
#endif
#endif
