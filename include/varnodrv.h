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

/* ---- Data-file lines and texts
 *
 * The driver's text files: lines end with the driver's line terminator (CR LF unless a
 * settings file of a batch run changed it); a line's first character gives its kind: "#"
 * header, "$" data, ";" comment (skipped by the readers, as are empty lines). Files are
 * opened in binary mode on numbered handles, -1 when closed. Texts are 256-byte stores holding
 * at most 255 characters. A null pointer is refused (false, nothing written). Not for
 * concurrent use: the handles, the reader state and the line counts are process-wide. */

/* Opens `fileName` with `mode` (its low 8 bits): 0 read only (the file must exist), 1 write
 * only (emptied or created), 2 write only at its end (created when missing), 3 read and write
 * (kept or created). Another mode is refused. `*handle` gets the handle, or -1 on failure; the
 * result is 1 when it is not -1. Other processes may not open the file while it is open,
 * except the identifier file of device identification (they may read and write it) and the
 * output file of a batch run (as its settings say). The sharing is advisory: a program that
 * opens the file without the driver's libraries is not stopped. */
KESTA_EXPORT uint8_t OtwartoPlik(int32_t* handle, const char* fileName, int32_t mode)
    KESTA_DRIVER_SYMBOL(OtwartoPlik);

/* Closes `*handle`; it becomes -1, or keeps its value when the close fails. */
KESTA_EXPORT void ZamknieciePliku(int32_t* handle) KESTA_DRIVER_SYMBOL(ZamknieciePliku);

/* 1 when the file position is at the end of the file (and on a handle that is not open). */
KESTA_EXPORT uint8_t Moje_feof(int32_t handle) KESTA_DRIVER_SYMBOL(Moje_feof);

/* Reads the next line that starts with `marker` into `line` (without the marker), skipping
 * comment and empty lines; the file position then stands just behind the line's terminator.
 * On 0, `*status` tells why: 0 the end of the file, a read failure or a line of more than 255
 * characters; 1 a line of another kind, which has been consumed (`line` is cleared). */
KESTA_EXPORT uint8_t OdczytanoZPlikuKonkretnaLinie(int32_t handle, char marker, char* line,
                                                   uint8_t* status)
    KESTA_DRIVER_SYMBOL(OdczytanoZPlikuKonkretnaLinie);

/* The same with the data marker "$"; on a batch run's input file the data lines are counted. */
KESTA_EXPORT uint8_t OdczytanoZPlikuLinieDanych(int32_t handle, char* line, uint8_t* status)
    KESTA_DRIVER_SYMBOL(OdczytanoZPlikuLinieDanych);

/* The same with the header marker "#"; on a batch run's input file the header lines are
 * counted. */
KESTA_EXPORT uint8_t OdczytanoZPlikuLinieNaglowka(int32_t handle, char* line, uint8_t* status)
    KESTA_DRIVER_SYMBOL(OdczytanoZPlikuLinieNaglowka);

/* Writes `text` and the line terminator in one write. A text that does not fit 255 characters
 * together with the terminator (253 with CR LF) is refused and nothing is written. */
KESTA_EXPORT uint8_t ZapisanoDoPlikuLinie(int32_t handle, const char* text)
    KESTA_DRIVER_SYMBOL(ZapisanoDoPlikuLinie);

/* Writes the three header lines of a batch run ("#" and each header text). */
KESTA_EXPORT uint8_t ZapisanoDoPlikuNaglowek(int32_t handle)
    KESTA_DRIVER_SYMBOL(ZapisanoDoPlikuNaglowek);

/* Writes "$" and `text` as a data line (252 characters at most with CR LF); on a batch run's
 * output file the header lines go first, once, and the data lines are counted. */
KESTA_EXPORT uint8_t ZapisanoDoPlikuLinieDanych(int32_t handle, const char* text)
    KESTA_DRIVER_SYMBOL(ZapisanoDoPlikuLinieDanych);

/* Sets all 256 bytes of the store `text` to 0. */
KESTA_EXPORT void ZerowanieNapisu(char* text) KESTA_DRIVER_SYMBOL(ZerowanieNapisu);

/* Appends `character` to `text`; a text of 255 characters stays unchanged. */
KESTA_EXPORT void DolaczenieZnakuDoNapisu(char* text, char character)
    KESTA_DRIVER_SYMBOL(DolaczenieZnakuDoNapisu);

/* Puts `character` in front of `text` (note the order of the arguments); a text of 255
 * characters stays unchanged. */
KESTA_EXPORT void DolaczenieNapisuDoZnaku(char character, char* text)
    KESTA_DRIVER_SYMBOL(DolaczenieNapisuDoZnaku);

/* ---- Device identification
 *
 * The connected device's detailed data: what it reports of itself (type code, version, letter),
 * its model family, its identifier and its number, and a one-line description. The driver
 * keeps one such record; the functions below fill it by asking the device through the open
 * connection, and look for its identifier in the file of known devices (ECRTBUF.TXT of a batch
 * run), which gets a line for every device identified for the first time. Texts are 256-byte
 * stores. Not for concurrent use: the record and the connection are process-wide. */

typedef struct DeviceRecord {
  uint8_t DeviceNumber;   /* from the device number, 0 to 255 */
  uint8_t DeviceTypeCode; /* 0: not read */
  uint8_t DeviceVersion;
  uint8_t DeviceLetter; /* a character code; 0 when the device reports none */
  uint8_t Generation;   /* 1 or 2 */
  uint8_t ModelParameter1;
  uint8_t ModelParameter2;
  uint32_t PluCapacity; /* 0xFFFF: not read */
  char IdentifierText[256];
  char DeviceNumberText[256];
  char TypeCodeText[256]; /* the type code in decimal */
  char DescriptionText[256];
  char ModelName[256];
  char VersionText[256]; /* the version in decimal, at least two digits */
  char LetterText[256];
  char GenerationText[256]; /* "I" or "II" */
  char CapacityText[256];
  char SourceText[256]; /* where the identification came from */
} DeviceRecord;

/* Identifies the connected device and fills the driver's record: its type (command 254, or 255
 * and 91 from a device that refuses 254), its identifier (113) and its family; then looks for
 * it in the file of known devices and appends its line when it is new (not for the service
 * devices). The batch run's third header text then names the device. 1 on success; on 0 the
 * reason is the driver's error code: a device command's code, 59 the file of known devices
 * cannot be opened for appending, 60 it holds a damaged line or the device's line with another
 * description (the file is not changed), 61 writing the new line failed. */
KESTA_EXPORT uint8_t OdczytanieTypuUrzadzenia(void) KESTA_DRIVER_SYMBOL(OdczytanieTypuUrzadzenia);

/* Reads the device number (command 192) into the record: 1 when the command succeeded and its
 * two characters are a number 0 to 255. */
KESTA_EXPORT uint8_t OdczytanieNumeruUrzadzenia(void)
    KESTA_DRIVER_SYMBOL(OdczytanieNumeruUrzadzenia);

/* Stores the flag of a failed device-number verification and returns it (1 at start). */
KESTA_EXPORT uint8_t SygnalizowanieBleduWeryfikacjiNumeruUrzadzenia(uint8_t flag)
    KESTA_DRIVER_SYMBOL(SygnalizowanieBleduWeryfikacjiNumeruUrzadzenia);

/* Sets the seven bytes and the capacity of `record` to 0 and clears its ten texts; a null
 * pointer is ignored. */
KESTA_EXPORT void ZerowanieSzczegolowychDanychOTypieUrzadzenia(DeviceRecord* record)
    KESTA_DRIVER_SYMBOL(ZerowanieSzczegolowychDanychOTypieUrzadzenia);

#ifdef __cplusplus
}
#endif
