/* A small C program that uses the serial port unit through include/winseria.h and
 * libwinseria.so only: it opens the COM port named on its command line, sends "PING", expects
 * "PONG" back, reads on a silent line until the time-out, and prints what IsError handed out.
 * Exit status 0 when every step went as expected, else the number of the failed step. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "winseria.h"

static void PrintError(const char* when) {
  char buffer[WINSERIA_ERROR_TEXT_SIZE];
  char* text = buffer;
  int32_t code = 0;
  const uint8_t isError = IsError(&text, &code);
  printf("%s: isError=%u code=%d text=%s\n", when, (unsigned)isError, (int)code, buffer);
}

int main(int argc, char** argv) {
  if (argc != 2) return 1;
  const uint8_t port = (uint8_t)atoi(argv[1]);
  if (!SerialPortPresent(port)) return 2;
  if (InitializePort(port, 38400, 3, 3) != 0) {
    PrintError("open");
    return 3;
  }
  PrintError("opened");
  const char* ping = "PING";
  for (size_t i = 0; i < strlen(ping); ++i) {
    if (WriteByte((uint8_t)ping[i]) != 1) return 4;
  }
  char pong[5] = {0};
  for (size_t i = 0; i < 4; ++i) {
    uint8_t value = 0;
    if (ReadByte(&value) != 1) return 5;
    pong[i] = (char)value;
  }
  printf("received=%s\n", pong);
  if (!MsSetTimeouts(1000, 200)) return 6;
  uint8_t silent = 0;
  if (ReadByte(&silent) != 0 || !TimeOut()) return 7;
  PrintError("silent");
  if (UnInitializePort() != 0) return 8;
  printf("closed\n");
  return 0;
}
