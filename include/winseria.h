/* The public interface of the serial port unit Winseria, libwinseria.so.
 *
 * The functions act on the port object in the slot that SetComSelector selects (slots 1 to
 * 255; the selector starts at 1). A "bool" result is an 8-bit value, 1 for true and 0 for
 * false; a code is 0 for success, otherwise a system error code. Texts handed out by IsError
 * are in the Windows-1250 code page. None of them throws.
 *
 * Threads. The unit is made for one calling thread at a time; its state (the selector, the
 * last-error record, the byte handed over) is shared by all callers. Within that rule:
 * - a port may be opened on one thread and used and closed on another, also after the opening
 *   thread has ended;
 * - each open port has a comm-event watcher that hands every comm event (it clears the line
 *   errors) to a calling thread and waits until it has been carried out. A hand-off is carried
 *   out by any thread waiting in WriteByte, ReadByte or UnInitializePort of that port, and
 *   otherwise by the thread that opened the port at its message checks. A thread that opens a
 *   port and then waits elsewhere without checking its messages leaves the watcher waiting until
 *   the next call on that port;
 * - UnInitializePort may be called from another thread while WriteByte or ReadByte waits: the
 *   transfer ends at once and the call returns 0;
 * - WriteByte and ReadByte must not be called from two threads at once. */
#pragma once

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

/** Opens COM<portNumber> in the selected slot at `baudRate` with the unit's default parity, one
 *  stop bit, 8 data bits and CTS flow control as UstawCTS last set; the time-outs are in seconds
 *  (read time-out 0: a read returns at once with what has come). Writes the port's "Settings"
 *  registry value first. Returns 0, 5 when the selected port is already open, or the system
 *  error of the open (2 missing port, 5 held by another program). A failed open leaves the port
 *  closed; IsError tells why. */
KESTA_EXPORT int32_t InitializePort(uint8_t portNumber, uint32_t baudRate,
                                    uint16_t writeTimeoutSeconds, uint16_t readTimeoutSeconds);
/** As InitializePort without the registry step, after making `parity` (0 none, 1 odd, other
 *  even) the default parity for this and every later initialisation. */
KESTA_EXPORT int32_t pInitializePort(uint8_t portNumber, uint32_t baudRate,
                                     uint16_t writeTimeoutSeconds, uint16_t readTimeoutSeconds,
                                     uint8_t parity);
/** Closes the selected port (its threads end, its time-outs and the process priority class are
 *  put back); the port object stays in its slot. 0 or a system error code. */
KESTA_EXPORT int32_t UnInitializePort(void);
/** 1 when COM<portNumber> exists and no program (this one included) holds it. */
KESTA_EXPORT uint8_t SerialPortPresent(uint8_t portNumber);
/** Discards the selected port's output and input queues. 0 or a system error code. */
KESTA_EXPORT int32_t ClearPort(void);
/** Writes one byte and waits until it has gone or the write time-out has passed: 1 when it was
 *  written, else 0 (TimeOut then answers 1). Must not be called from two threads at once. */
KESTA_EXPORT int32_t WriteByte(uint8_t value);
/** Reads one byte into `value` within the read time-out: 1 when a byte was stored, else 0 and
 *  `value` is left alone. Must not be called from two threads at once. */
KESTA_EXPORT int32_t ReadByte(uint8_t* value);
/** 1 when the last WriteByte or ReadByte moved no byte. */
KESTA_EXPORT uint8_t TimeOut(void);
/** Switches CTS output flow control for the next initialisation or settings change. */
KESTA_EXPORT void UstawCTS(uint8_t flag);
/** The selected port's modem lines: 0x10 CTS, 0x20 DSR, 0x40 RING, 0x80 RLSD; 0 on failure. */
KESTA_EXPORT uint8_t ModemStatus(void);
/** Waits until the output has gone out and the last character has left the line: 1, or 0
 *  when the port cannot be flushed. */
KESTA_EXPORT uint8_t CharSent(void);
/** Drive DTR and RTS of the selected port; non-zero for success. */
KESTA_EXPORT int32_t SetDTRLine(void);
KESTA_EXPORT int32_t ClearDTRLine(void);
KESTA_EXPORT int32_t SetRTSLine(void);
KESTA_EXPORT int32_t ClearRTSLine(void);
/** Empties the port and sets parity 0 none, 1 odd, 2 even, 3 mark, 4 space (pausing 50 ms
 *  before and after); on a closed port the value is only stored. 1 for success. */
KESTA_EXPORT uint8_t ChangeParity(uint8_t parity);
/** Sets the time-outs in milliseconds (read 0: reads return at once). 1 for success. */
KESTA_EXPORT uint8_t MsSetTimeouts(uint32_t writeTimeoutMs, uint32_t readTimeoutMs);
/** Sets the line speed (pausing 10 ms); on a closed port the value is only stored. */
KESTA_EXPORT uint8_t ChangeSpeedWinseria(uint32_t baudRate);
/** Selects the slot the other functions act on; slot 0 selects no port. */
KESTA_EXPORT void SetComSelector(uint8_t slot);
KESTA_EXPORT void GetComSelector(uint8_t* slot);
/** The COM number, handle and speed of the port object in `slot` (not the selected one); 0 for
 *  an empty slot, and WINSERIA_INVALID_HANDLE as the handle of a closed port. */
KESTA_EXPORT void GetCOMNumber(uint8_t slot, uint8_t* comNumber);
KESTA_EXPORT WinseriaHandle GetCOMHandle(uint8_t slot);
KESTA_EXPORT int32_t GetSpeed(uint8_t slot);
/** Selects line channel 1 to 4 by DTR and RTS (1: DTR off RTS on, 2: both on, 3: both off,
 *  4: DTR on RTS off); any other channel changes nothing and gives 0. Pauses 1 ms. */
KESTA_EXPORT uint8_t UstawKanalWinseria(uint8_t channel);
/** Copies the last reported text (Windows-1250, zero-terminated) into the buffer that *text
 *  points to (WINSERIA_ERROR_TEXT_SIZE bytes), stores its code and clears the record. Returns 1
 *  when the code is not 0; without a buffer it stores -1 and keeps the record. */
KESTA_EXPORT uint8_t IsError(char** text, int32_t* code);
/** The device server's IPv4 address (dotted decimal) when COM<comNumber> is a virtual port of a
 *  serial device-server driver, else the empty text. The text stays valid until the next call;
 *  two calls must not overlap. */
KESTA_EXPORT char* PIPAdress(uint8_t comNumber);

#ifdef __cplusplus
}
#endif
