// Every text that the serial port unit reports, as the Windows-1250 bytes it hands out.
//
// The texts are written here in UTF-8 for the reader and converted once, at compile time, to
// Windows-1250; a character outside the Polish letters of that code page, or a text longer
// than the caller's buffer can take, stops the build. Each text is named once.
#pragma once

#include <cstddef>
#include <string_view>

namespace winseria {

// The caller's buffer for IsError holds this many bytes, the terminating zero included.
inline constexpr std::size_t kErrorTextBufferSize = 52;

// A text in Windows-1250, at most kErrorTextBufferSize - 1 bytes.
struct Cp1250Text {
  char bytes[kErrorTextBufferSize] = {};
  std::size_t size = 0;
  constexpr std::string_view View() const { return std::string_view(bytes, size); }
};

namespace detail {

struct LetterMapping {
  char32_t codePoint;
  unsigned char cp1250;
};

// The Polish letters; everything else the unit says is plain ASCII.
inline constexpr LetterMapping kPolishLetters[] = {
    {U'ą', 0xB9}, {U'ć', 0xE6}, {U'ę', 0xEA}, {U'ł', 0xB3}, {U'ń', 0xF1}, {U'ó', 0xF3},
    {U'ś', 0x9C}, {U'ź', 0x9F}, {U'ż', 0xBF}, {U'Ą', 0xA5}, {U'Ć', 0xC6}, {U'Ę', 0xCA},
    {U'Ł', 0xA3}, {U'Ń', 0xD1}, {U'Ó', 0xD3}, {U'Ś', 0x8C}, {U'Ź', 0x8F}, {U'Ż', 0xAF},
};

consteval unsigned char Cp1250Of(char32_t codePoint) {
  for (const LetterMapping& letter : kPolishLetters) {
    if (letter.codePoint == codePoint) return letter.cp1250;
  }
  throw "character without a Windows-1250 form in the unit's texts";
}

}  // namespace detail

// Converts a UTF-8 literal of ASCII and two-byte Polish letters.
template <std::size_t N>
consteval Cp1250Text ToCp1250(const char (&utf8)[N]) {
  Cp1250Text text;
  for (std::size_t i = 0; i + 1 < N; ++i) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    unsigned char out = lead;
    if (lead >= 0x80) {
      if ((lead & 0xE0) != 0xC0 || i + 2 >= N) throw "unexpected UTF-8 sequence";
      const auto trail = static_cast<unsigned char>(utf8[++i]);
      out = detail::Cp1250Of(static_cast<char32_t>(((lead & 0x1F) << 6) | (trail & 0x3F)));
    }
    if (text.size + 1 >= kErrorTextBufferSize) throw "text longer than the caller's buffer";
    text.bytes[text.size++] = static_cast<char>(out);
  }
  return text;
}

// Opening and setting up a port.
inline constexpr Cp1250Text kTextDeviceNotFound =
    ToCp1250("System nie potrafi znależć danego urządzenia.");
inline constexpr Cp1250Text kTextAccessDenied = ToCp1250("Zabroniony dostęp do urządzenia.");
inline constexpr Cp1250Text kTextInvalidHandle =
    ToCp1250("Niepoprawny uchwyt do urządzenia, proces przerwany.");
inline constexpr Cp1250Text kTextBadDevice = ToCp1250("Błędnie określone urządzenie.");
inline constexpr Cp1250Text kTextControlBlock =
    ToCp1250("Błąd podczas aktualizacji bloku kontroli danych.");
inline constexpr Cp1250Text kTextQueues = ToCp1250("Błędna inicjalizacja buforów Zapisu/Odczytu.");
inline constexpr Cp1250Text kTextStopEventNotCreated = ToCp1250("Error CreateEvent. ");
inline constexpr Cp1250Text kTextTimeoutsNotWritten = ToCp1250("Błąd podczas aktualizacji czasów.");
inline constexpr Cp1250Text kTextTimeoutsNotRead = ToCp1250(" Błąd odczytu aktualnych czasów.");
inline constexpr Cp1250Text kTextEventNotSignalled =
    ToCp1250("Błąd podczas sygnalizacji zdarzenia.");
inline constexpr Cp1250Text kTextAlreadyInitialised = ToCp1250("Ten port jest już zainicjowany");

// Line errors, in the order in which they are reported.
inline constexpr Cp1250Text kTextBreak = ToCp1250("Urządzenie wykryło stan BREAK (CE_BREAK).");
inline constexpr Cp1250Text kTextFrame = ToCp1250("Urządzenie wykryło błąd ramki (CE_FRAME).");
inline constexpr Cp1250Text kTextOverrun = ToCp1250("Zgubiono znaki (CE_OVERRUN).");
inline constexpr Cp1250Text kTextRxOver = ToCp1250("Zapełniony bufor wejściowy (CE_RXOVER).");
inline constexpr Cp1250Text kTextRxParity =
    ToCp1250("Urządzenie wykryło błąd parzystości (CE_RXPARITY).");
inline constexpr Cp1250Text kTextTxFull = ToCp1250("Zapełniony bufor wyjściowy (CE_TXFULL).");

// Transfers.
inline constexpr Cp1250Text kTextWorkerEventNotCreated = ToCp1250("Błąd CreateEvent. ");
inline constexpr Cp1250Text kTextReadEventNotCreated = ToCp1250("Błąd CreateEvent.");
inline constexpr Cp1250Text kTextHandleNotClosed = ToCp1250("Błąd zamknięcia uchwytu.");
inline constexpr Cp1250Text kTextWriteRefused = ToCp1250("Niepoprawny zapis do portu.");
inline constexpr Cp1250Text kTextWriteFailed = ToCp1250("Niepoprawny zapis.");
inline constexpr Cp1250Text kTextWriteTimeout = ToCp1250("Timeout zapisu.");
inline constexpr Cp1250Text kTextWriteStopped = ToCp1250("Zapis przerwany.");
inline constexpr Cp1250Text kTextReadFailed = ToCp1250("Niepoprawny odczyt.");
inline constexpr Cp1250Text kTextReadAborted = ToCp1250("Odczyt przerwany");
inline constexpr Cp1250Text kTextReadStopped = ToCp1250("Odczyt przerwany.");
inline constexpr Cp1250Text kTextReadTimeout = ToCp1250("Timeout odczytu.");
inline constexpr Cp1250Text kTextEventNotReset = ToCp1250("Błąd podczas anulacji zdarzenia.");
inline constexpr Cp1250Text kTextWaitFailed = ToCp1250("Błąd funkcji WaitForMultipleObjects.");
inline constexpr Cp1250Text kTextReadStoppedByCaller = ToCp1250("Przerwany zapis ");
inline constexpr Cp1250Text kTextPortNotOpen =
    ToCp1250("Port nie jest otwarty, niemożliwa operacja.");

// The code reported with kTextPortNotOpen.
inline constexpr int kCodePortNotOpen = -1;

}  // namespace winseria
