/* One spelling for what a shared library shows: the linker version script
 * picks the names, this marks them visible under -fvisibility=hidden. */
#ifndef QV_EXPORT_H
#define QV_EXPORT_H

#define QV_VISIBLE __attribute__((visibility("default")))

#ifdef __cplusplus
#define QV_EXPORT extern "C" QV_VISIBLE
#else
#define QV_EXPORT QV_VISIBLE
#endif

#endif
