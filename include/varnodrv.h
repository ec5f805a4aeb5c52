/* The public interface of the KESTA device driver library, libvarnodrv.so.
 *
 * Every function uses C linkage; its symbol in the library carries a leading underscore.
 * "bool" results are 8-bit values, 1 for true and 0 for false; texts are zero-terminated byte
 * strings in the Windows-1250 code page. No function throws. */
#pragma once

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

/* ---- Text and number validators
 *
 * Each function checks a text and converts it at the same time; it returns 1 when the text is
 * valid and reports through its outputs, never through messages or DriverError. Input texts
 * hold at most 255 characters: a longer text is refused like any invalid one, with the outputs
 * that a refusal gives (below). Output texts need room for 256 bytes; "cleared" means all 256
 * are zeroed. 6- and 8-byte numbers are byte arrays, least significant byte first. A null
 * text is refused like an invalid one; with a null output pointer the result is 0 and nothing
 * is written. Numbers are accepted in three forms:
 * decimal ("255"), hexadecimal with a marker ("$FF", "HFF", "FFH", "0xFF") and quoted character
 * codes ("'A'" is 65, the first character in the low byte). Not for concurrent use: the
 * functions share work stores. */

/* Field `fieldNumber` (low 8 bits, from 1) of a tab-separated text. An empty field, field 0 and
 * a field past the last are missing: `field` is cleared and the result is 0. `field` may be
 * the store of `text`. */
KESTA_EXPORT uint8_t NapisZawieraDana(const char* text, int32_t fieldNumber, char* field)
    KESTA_DRIVER_SYMBOL(NapisZawieraDana);

/* "NONE"/"N" gives 0, "ODD"/"O" 1, "EVEN"/"E" 2, in any case, without blanks. Refused: `parity`
 * unchanged. */
KESTA_EXPORT uint8_t PoprawnyNapisOpisujacyParzystosc(const char* text, uint8_t* parity)
    KESTA_DRIVER_SYMBOL(PoprawnyNapisOpisujacyParzystosc);

/* "0" to "9" give their value; any other character gives 0 and the result 0. */
KESTA_EXPORT uint8_t ZnakJestCyfra(char character, uint8_t* digit)
    KESTA_DRIVER_SYMBOL(ZnakJestCyfra);

/* 1 for "." and ",". */
KESTA_EXPORT uint8_t ZnakJestKropkaLubPrzecinkiem(char character)
    KESTA_DRIVER_SYMBOL(ZnakJestKropkaLubPrzecinkiem);

/* Digits with at most one "." or "," between digits: `value` gets the number without its
 * decimal sign and `decimals` the count of digits behind it; with `trimZeros` non-zero,
 * trailing zeros behind the sign are dropped ("12,50" gives 1250 and 2, trimmed 125 and 1).
 * Refused: `value` 0, `decimals` the digits counted behind the sign up to the refusal. */
KESTA_EXPORT uint8_t PoprawnaLiczbaZmiennoprzecinkowa(const char* text, uint32_t* value,
                                                      uint8_t* decimals, uint8_t trimZeros)
    KESTA_DRIVER_SYMBOL(PoprawnaLiczbaZmiennoprzecinkowa);

/* Decimal digits, blanks skipped wherever they stand ("" gives 0), up to 18446744073709551615.
 * Refused: `number` 0. */
KESTA_EXPORT uint8_t PoprawnaLiczbaOsmiobajtowa(const char* text, uint8_t number[8])
    KESTA_DRIVER_SYMBOL(PoprawnaLiczbaOsmiobajtowa);

/* A decimal text between blanks, up to 281474976710655; a larger value is refused. Refused:
 * `number` 0, as for the other 6-byte forms. */
KESTA_EXPORT uint8_t PoprawnaLiczbaSzesciobajtowaDec(const char* text, uint8_t number[6])
    KESTA_DRIVER_SYMBOL(PoprawnaLiczbaSzesciobajtowaDec);

/* 1 to 12 hexadecimal digits between blanks with one marker: a leading "$" or "H", else a
 * trailing "H", else a leading "0x" (any case). */
KESTA_EXPORT uint8_t PoprawnaLiczbaSzesciobajtowaHex(const char* text, uint8_t number[6])
    KESTA_DRIVER_SYMBOL(PoprawnaLiczbaSzesciobajtowaHex);

/* 1 to 6 characters between apostrophes (and blanks outside them): character k gives byte k. */
KESTA_EXPORT uint8_t PoprawnaLiczbaSzesciobajtowaWCudzyslowie(const char* text, uint8_t number[6])
    KESTA_DRIVER_SYMBOL(PoprawnaLiczbaSzesciobajtowaWCudzyslowie);

/* The decimal, hexadecimal or quoted form, tried in that order. */
KESTA_EXPORT uint8_t PoprawnaLiczbaSzesciobajtowa(const char* text, uint8_t number[6])
    KESTA_DRIVER_SYMBOL(PoprawnaLiczbaSzesciobajtowa);

/* Any number form with a value of 0 to 4294967295. Refused: `value` 0. */
KESTA_EXPORT uint8_t PoprawnaLiczbaTypuLong(const char* text, uint32_t* value)
    KESTA_DRIVER_SYMBOL(PoprawnaLiczbaTypuLong);

/* As PoprawnaLiczbaTypuLong, and `lowest` <= value <= `highest`. Refused: `value` holds what
 * PoprawnaLiczbaTypuLong gave (0 for an invalid text, the number when it is out of range). */
KESTA_EXPORT uint8_t PoprawnaLiczbaZPodanegoZakresu(const char* text, uint32_t lowest,
                                                    uint32_t highest, uint32_t* value)
    KESTA_DRIVER_SYMBOL(PoprawnaLiczbaZPodanegoZakresu);

/* Any number form with a value of 0 to 65535. Refused: `value` unchanged. */
KESTA_EXPORT uint8_t PoprawnaLiczbaTypuWord(const char* text, uint32_t* value)
    KESTA_DRIVER_SYMBOL(PoprawnaLiczbaTypuWord);

/* Any number form with a value of 0 to 255. Refused: `value` unchanged. */
KESTA_EXPORT uint8_t PoprawnaLiczbaTypuByte(const char* text, uint8_t* value)
    KESTA_DRIVER_SYMBOL(PoprawnaLiczbaTypuByte);

/* Bare hexadecimal digits ("ff", "0000000000FF") with a value of 0 to 255. Refused: `value`
 * unchanged. */
KESTA_EXPORT uint8_t PoprawnaLiczbaHEXTypuByte(const char* text, uint8_t* value)
    KESTA_DRIVER_SYMBOL(PoprawnaLiczbaHEXTypuByte);

/* Any number form with the value 0 or 1. Refused: `value` unchanged. */
KESTA_EXPORT uint8_t PoprawnaLiczbaTypuBoolean(const char* text, uint8_t* value)
    KESTA_DRIVER_SYMBOL(PoprawnaLiczbaTypuBoolean);

#ifdef __cplusplus
}
#endif
