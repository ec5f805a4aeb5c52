// The validators and the data-file functions as a C program sees them: tests/util/c_client.c is
// built as strict C against include/varnodrv.h and linked with libvarnodrv.so alone; this test runs
// it and reads what each call gave.
#include <gtest/gtest.h>

#include <string>

#include "child_process.h"

#ifndef VALIDATOR_C_CLIENT_PATH
#error "VALIDATOR_C_CLIENT_PATH names the built C client of the validators"
#endif

namespace {

// Runs the client as a child process with the path of a scratch file, then compares its whole
// output, so wording and order of the lines both count.
TEST(ValidatorCClient, CallsEveryValidatorThroughTheCHeader) {
  const std::string file = ::testing::TempDir() + "c_client_lines.txt";
  const auto [printed, status] =
      testsupport::ChildProcess({VALIDATOR_C_CLIENT_PATH, file}).Finish();
  // Printing the output here shows how far the client got if it ended early.
  EXPECT_EQ(status, 0) << printed;
  // Each line holds a function name, its result and its outputs. 'AB' gives 16961, which is
  // 0x4241, the first character in the lowest byte. Two refusals are telling: the range check
  // still hands out the 11 it refused, while the Boolean line shows 31, the same value as the line
  // before it.
  EXPECT_EQ(printed,
            "NapisZawieraDana 1 bc\n"
            "PoprawnyNapisOpisujacyParzystosc 1 2\n"
            "ZnakJestCyfra 1 7\n"
            "ZnakJestKropkaLubPrzecinkiem 1\n"
            "PoprawnaLiczbaZmiennoprzecinkowa 1 125 1\n"
            "PoprawnaLiczbaOsmiobajtowa 1 18446744073709551615\n"
            "PoprawnaLiczbaSzesciobajtowaDec 281474976710655 1 281474976710655\n"
            "PoprawnaLiczbaSzesciobajtowaHex 1ah 1 26\n"
            "PoprawnaLiczbaSzesciobajtowaWCudzyslowie 'AB' 1 16961\n"
            "PoprawnaLiczbaSzesciobajtowa $FF 1 255\n"
            "PoprawnaLiczbaTypuLong 1 1145258561\n"
            "PoprawnaLiczbaZPodanegoZakresu 0 11\n"
            "PoprawnaLiczbaTypuWord 1 65535\n"
            "PoprawnaLiczbaTypuByte 1 255\n"
            "PoprawnaLiczbaHEXTypuByte 1 31\n"
            "PoprawnaLiczbaTypuBoolean 0 31\n"
            "OtwartoPlik 1\n"
            "ZapisanoDoPlikuLinie 1\n"
            "ZapisanoDoPlikuLinieDanych 1\n"
            "ZapisanoDoPlikuNaglowek 1\n"
            "ZamknieciePliku -1\n"
            "OdczytanoZPlikuLinieNaglowka 1 0 head\n"
            "OdczytanoZPlikuLinieDanych 1 0 x\n"
            "OdczytanoZPlikuKonkretnaLinie 0 1\n"
            "Moje_feof 0\n"
            "DolaczenieNapisuDoZnaku abcd\n"
            "ZerowanieNapisu 0\n");
  // Reached even after a mismatch, because the checks above are EXPECT and not ASSERT, so the
  // scratch file does not stay behind.
  std::remove(file.c_str());
}

}  // namespace
