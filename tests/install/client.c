/* A client of the installed libraries that knows them only through their installed headers:
 * a validator of the driver and the serial unit's presence check. */
#include <stdio.h>

#include "varnodrv.h"
#include "winseria.h"

int main(void) {
  uint8_t value = 0;
  const int taken = PoprawnaLiczbaTypuByte("200", &value);
  printf("200: %d %u\n", taken, (unsigned)value);
  printf("300: %d\n", PoprawnaLiczbaTypuByte("300", &value));
  printf("COM7 present: %d\n", SerialPortPresent(7));
  return 0;
}
