// Reading the expected frames from their hex text and comparing them with what came.
#include "tools/link-sim/frame_expectation.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace linksim {

namespace {

// ParseLine strips the request mark, while ReadExpectedFrames skips lines whose first character
// after the blanks is one of the other two.
constexpr char kRequestMark = '>';
constexpr char kReplyMark = '<';
constexpr char kCommentMark = '#';
constexpr int kHexBase = 16;

// Checking for exactly two hex digits first keeps std::stoi from throwing and rejects forms it
// would accept, such as "+5". The result always fits a byte: "FF" gives 255.
bool HexByte(const std::string& word, std::uint8_t& byte) {
  if (word.size() != 2 || !std::isxdigit(static_cast<unsigned char>(word[0])) ||
      !std::isxdigit(static_cast<unsigned char>(word[1]))) {
    // On failure the byte is left untouched.
    return false;
  }
  byte = static_cast<std::uint8_t>(std::stoi(word, nullptr, kHexBase));
  return true;
}

std::string HexText(std::uint8_t byte) {
  char text[3];
  std::snprintf(text, sizeof text, "%02X", byte);
  return text;
}

// The bytes of one line of the file; false for a word that is not a byte.
bool ParseLine(std::string line, Bytes& frame) {
  // The mark is looked for only at position 0, so the caller must have cut leading blanks. No
  // blank is needed after it: ">02 10" and "> 02 10" both give the bytes 02 and 10.
  if (!line.empty() && line[0] == kRequestMark) line.erase(0, 1);
  std::istringstream words(line);
  std::string word;
  while (words >> word) {
    std::uint8_t byte = 0;
    if (!HexByte(word, byte)) return false;
    frame.push_back(byte);
  }
  return true;
}

}  // namespace

std::optional<std::vector<Bytes>> ReadExpectedFrames(const std::string& path, std::string& error) {
  std::ifstream file(path);
  if (!file) {
    error = "cannot read " + path;
    return std::nullopt;
  }
  std::vector<Bytes> frames;
  std::string line;
  // Skipped lines are counted too, so the number in an error is the line's place in the file.
  for (int number = 1; std::getline(file, line); ++number) {
    // With "\r" in the set, an empty line that ends in CRLF still counts as blank.
    const std::size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == kCommentMark || line[first] == kReplyMark) {
      continue;
    }
    Bytes frame;
    if (!ParseLine(line.substr(first), frame)) {
      error = path + ":" + std::to_string(number) + ": not hex bytes";
      return std::nullopt;
    }
    frames.push_back(std::move(frame));
  }
  // A file with nothing but comments gives an empty list, not nullopt.
  return frames;
}

// Reports only the first difference, frame by frame, and counts from 1. Expected frames "01 02"
// and "03" against a single received "01 05" give "frame 1 differs at byte 2: expected 02,
// received 05"; the missing second frame goes unmentioned.
std::string CompareFrames(const std::vector<Bytes>& expected, const std::vector<Bytes>& received,
                          bool& identical) {
  identical = false;
  const std::size_t common = std::min(expected.size(), received.size());
  for (std::size_t k = 0; k < common; ++k) {
    const Bytes& want = expected[k];
    const Bytes& got = received[k];
    const std::size_t bytes = std::min(want.size(), got.size());
    for (std::size_t i = 0; i < bytes; ++i) {
      if (want[i] != got[i]) {
        return "frame " + std::to_string(k + 1) + " differs at byte " + std::to_string(i + 1) +
               ": expected " + HexText(want[i]) + ", received " + HexText(got[i]);
      }
    }
    // Reached only when the shared bytes agree, so one frame is a prefix of the other.
    if (want.size() != got.size()) {
      return "frame " + std::to_string(k + 1) + ": expected " + std::to_string(want.size()) +
             " bytes, received " + std::to_string(got.size());
    }
  }
  if (expected.size() != received.size()) {
    return "expected " + std::to_string(expected.size()) + " frames, received " +
           std::to_string(received.size());
  }
  // Two empty lists also get here and count as identical.
  identical = true;
  return "identical: " + std::to_string(received.size()) + " frames";
}

}  // namespace linksim
