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

/* Sets whether closing requests leave the printer connection open (flag non-zero) and then
 * asks for the connection to be closed: with 0 an open connection closes at once, with 1 it
 * stays open through every later close and open request until the flag is cleared again.
 * Not for concurrent use: the driver serves one calling thread at a time. */
KESTA_EXPORT void UstawieniePozostawiacOtwartyPortSzeregowy(uint8_t flag)
    KESTA_DRIVER_SYMBOL(UstawieniePozostawiacOtwartyPortSzeregowy);

/* ---- Text and number validators */

#ifdef __cplusplus
}
#endif

#endif
