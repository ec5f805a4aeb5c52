/* The public interface of the KESTA device driver library, libvarnodrv.so.
 *
 * Every function uses C linkage; its symbol in the library carries a leading underscore.
 * "bool" results are 8-bit values, 1 for true and 0 for false; texts are zero-terminated byte
 * strings in the Windows-1250 code page. No function throws. */
#ifndef VARNODRV_H
#define VARNODRV_H

#include <stdint.h>

#include "kesta_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Connection */

/* ---- Text and number validators */

#ifdef __cplusplus
}
#endif

#endif
