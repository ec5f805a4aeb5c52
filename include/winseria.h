/* The public interface of the serial port unit Winseria, libwinseria.so.
 *
 * The functions act on the port object in the slot that SetComSelector selects (slots 1 to
 * 255; the selector starts at 1). A "bool" result is an 8-bit value, 1 for true and 0 for
 * false; a code is 0 for success, otherwise a system error code. Texts handed out by IsError
 * are in the Windows-1250 code page. Every function is meant for one calling thread; none of
 * them throws. */
#ifndef WINSERIA_H
#define WINSERIA_H

#include <stdint.h>

#include "kesta_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A device handle as GetCOMHandle gives it: WINSERIA_INVALID_HANDLE while the port is closed. */
typedef intptr_t WinseriaHandle;
#define WINSERIA_INVALID_HANDLE ((WinseriaHandle)-1)

/* The buffer handed to IsError must hold at least this many bytes. */
#define WINSERIA_ERROR_TEXT_SIZE 52

KESTA_EXPORT int32_t InitializePort(uint8_t portNumber, uint32_t baudRate,
                                    uint16_t writeTimeoutSeconds, uint16_t readTimeoutSeconds);
KESTA_EXPORT int32_t pInitializePort(uint8_t portNumber, uint32_t baudRate,
                                     uint16_t writeTimeoutSeconds, uint16_t readTimeoutSeconds,
                                     uint8_t parity);
KESTA_EXPORT int32_t UnInitializePort(void);
KESTA_EXPORT uint8_t SerialPortPresent(uint8_t portNumber);
KESTA_EXPORT int32_t ClearPort(void);
KESTA_EXPORT int32_t WriteByte(uint8_t value);
KESTA_EXPORT int32_t ReadByte(uint8_t* value);
KESTA_EXPORT uint8_t TimeOut(void);
KESTA_EXPORT void UstawCTS(uint8_t flag);
KESTA_EXPORT uint8_t ModemStatus(void);
KESTA_EXPORT uint8_t CharSent(void);
KESTA_EXPORT int32_t SetDTRLine(void);
KESTA_EXPORT int32_t ClearDTRLine(void);
KESTA_EXPORT int32_t SetRTSLine(void);
KESTA_EXPORT int32_t ClearRTSLine(void);
KESTA_EXPORT uint8_t ChangeParity(uint8_t parity);
KESTA_EXPORT uint8_t MsSetTimeouts(uint32_t writeTimeoutMs, uint32_t readTimeoutMs);
KESTA_EXPORT uint8_t ChangeSpeedWinseria(uint32_t baudRate);
KESTA_EXPORT void SetComSelector(uint8_t slot);
KESTA_EXPORT void GetComSelector(uint8_t* slot);
KESTA_EXPORT void GetCOMNumber(uint8_t slot, uint8_t* comNumber);
KESTA_EXPORT WinseriaHandle GetCOMHandle(uint8_t slot);
KESTA_EXPORT int32_t GetSpeed(uint8_t slot);
KESTA_EXPORT uint8_t UstawKanalWinseria(uint8_t channel);
KESTA_EXPORT uint8_t IsError(char** text, int32_t* code);
KESTA_EXPORT char* PIPAdress(uint8_t comNumber);

#ifdef __cplusplus
}
#endif

#endif
