/* A C program that knows the validators and the data-file functions only through include/varnodrv.h
 * and libvarnodrv.so: strict C, so the header must compile as C, and every call goes through the C
 * argument types the header declares (texts as zero-terminated byte strings, outputs through
 * pointers, 8-bit results) to the underscore symbols of the library. It prints one line per call;
 * the test compares them with what the validators give. */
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

/* The data-file line functions on the file `path`: lines written, read back and counted. */
static void UseDataFile(const char* path) {
  char line[256];
  char text[256] = "bc";
  int32_t handle = -1;
  uint8_t status = 9;
  uint8_t valid;

  printf("OtwartoPlik %u\n", (unsigned)OtwartoPlik(&handle, path, 1));
  printf("ZapisanoDoPlikuLinie %u\n", (unsigned)ZapisanoDoPlikuLinie(handle, "#head"));
  printf("ZapisanoDoPlikuLinieDanych %u\n", (unsigned)ZapisanoDoPlikuLinieDanych(handle, "x"));
  printf("ZapisanoDoPlikuNaglowek %u\n", (unsigned)ZapisanoDoPlikuNaglowek(handle));
  ZamknieciePliku(&handle);
  printf("ZamknieciePliku %d\n", (int)handle);
  OtwartoPlik(&handle, path, 0);
  valid = OdczytanoZPlikuLinieNaglowka(handle, line, &status);
  printf("OdczytanoZPlikuLinieNaglowka %u %u %s\n", (unsigned)valid, (unsigned)status, line);
  valid = OdczytanoZPlikuLinieDanych(handle, line, &status);
  printf("OdczytanoZPlikuLinieDanych %u %u %s\n", (unsigned)valid, (unsigned)status, line);
  valid = OdczytanoZPlikuKonkretnaLinie(handle, '$', line, &status);
  printf("OdczytanoZPlikuKonkretnaLinie %u %u\n", (unsigned)valid, (unsigned)status);
  printf("Moje_feof %u\n", (unsigned)Moje_feof(handle));
  ZamknieciePliku(&handle);
  DolaczenieZnakuDoNapisu(text, 'd');
  DolaczenieNapisuDoZnaku('a', text);
  printf("DolaczenieNapisuDoZnaku %s\n", text);
  ZerowanieNapisu(text);
  printf("ZerowanieNapisu %u\n", (unsigned)text[255]);
}

int main(int argc, char** argv) {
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
  if (argc > 1) {
    UseDataFile(argv[1]);
  }
  return 0;
}
