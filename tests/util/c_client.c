/* A C program that knows the validators only through include/varnodrv.h and libvarnodrv.so:
 * strict C, so the header must compile as C, and every call goes through the C argument types
 * the header declares (texts as zero-terminated byte strings, outputs through pointers, 8-bit
 * results) to the underscore symbols of the library. It prints one line per call; the test
 * compares them with what the validators give. */
#include <stdio.h>
#include <string.h>

#include "varnodrv.h"

/* The value of a little-endian byte array. */
static unsigned long long ValueOf(const uint8_t* bytes, size_t size) {
  unsigned long long value = 0;
  while (size-- > 0) {
    value = (value << 8) | bytes[size];
  }
  return value;
}

static void PrintSixByteForm(const char* name, uint8_t (*form)(const char*, uint8_t[6]),
                             const char* text) {
  uint8_t number[6];
  const uint8_t valid = form(text, number);
  printf("%s %s %u %llu\n", name, text, (unsigned)valid, ValueOf(number, sizeof number));
}

int main(void) {
  char field[256];
  uint8_t byte = 99;
  uint8_t decimals = 99;
  uint32_t value = 99;
  uint8_t eight[8];
  uint8_t valid;

  valid = NapisZawieraDana("a\tbc\td", 2, field);
  printf("NapisZawieraDana %u %s\n", (unsigned)valid, field);
  valid = PoprawnyNapisOpisujacyParzystosc("Even", &byte);
  printf("PoprawnyNapisOpisujacyParzystosc %u %u\n", (unsigned)valid, (unsigned)byte);
  valid = ZnakJestCyfra('7', &byte);
  printf("ZnakJestCyfra %u %u\n", (unsigned)valid, (unsigned)byte);
  printf("ZnakJestKropkaLubPrzecinkiem %u\n", (unsigned)ZnakJestKropkaLubPrzecinkiem(','));
  valid = PoprawnaLiczbaZmiennoprzecinkowa("12,50", &value, &decimals, 1);
  printf("PoprawnaLiczbaZmiennoprzecinkowa %u %u %u\n", (unsigned)valid, (unsigned)value,
         (unsigned)decimals);
  valid = PoprawnaLiczbaOsmiobajtowa("18446744073709551615", eight);
  printf("PoprawnaLiczbaOsmiobajtowa %u %llu\n", (unsigned)valid, ValueOf(eight, sizeof eight));
  PrintSixByteForm("PoprawnaLiczbaSzesciobajtowaDec", PoprawnaLiczbaSzesciobajtowaDec,
                   "281474976710655");
  PrintSixByteForm("PoprawnaLiczbaSzesciobajtowaHex", PoprawnaLiczbaSzesciobajtowaHex, "1ah");
  PrintSixByteForm("PoprawnaLiczbaSzesciobajtowaWCudzyslowie",
                   PoprawnaLiczbaSzesciobajtowaWCudzyslowie, "'AB'");
  PrintSixByteForm("PoprawnaLiczbaSzesciobajtowa", PoprawnaLiczbaSzesciobajtowa, "$FF");
  valid = PoprawnaLiczbaTypuLong("'ABCD'", &value);
  printf("PoprawnaLiczbaTypuLong %u %u\n", (unsigned)valid, (unsigned)value);
  valid = PoprawnaLiczbaZPodanegoZakresu("11", 1, 10, &value);
  printf("PoprawnaLiczbaZPodanegoZakresu %u %u\n", (unsigned)valid, (unsigned)value);
  valid = PoprawnaLiczbaTypuWord("$FFFF", &value);
  printf("PoprawnaLiczbaTypuWord %u %u\n", (unsigned)valid, (unsigned)value);
  valid = PoprawnaLiczbaTypuByte("0FFH", &byte);
  printf("PoprawnaLiczbaTypuByte %u %u\n", (unsigned)valid, (unsigned)byte);
  valid = PoprawnaLiczbaHEXTypuByte("1f", &byte);
  printf("PoprawnaLiczbaHEXTypuByte %u %u\n", (unsigned)valid, (unsigned)byte);
  valid = PoprawnaLiczbaTypuBoolean("2", &byte);
  printf("PoprawnaLiczbaTypuBoolean %u %u\n", (unsigned)valid, (unsigned)byte);
  return 0;
}
