// The text of a registry export file as the hive: which keys of HKEY_LOCAL_MACHINE it holds,
// their values, and edits that change only the lines of the value edited. Every line of the
// text (header, comments, blank lines, keys of other roots, lines that do not parse) is kept as
// it stands, so a rewritten file differs from the one read only where a value was set.
//
// Layout understood: a header line ("REGEDIT4" or "Windows Registry Editor Version 5.00"), key
// lines "[HKEY_LOCAL_MACHINE\...]", value lines "name"=... or @=... with string data ("..."
// with \\ and \" escapes), dword:xxxxxxxx, hex:.. and hex(n):.. data (hex data may go on over
// further lines after a trailing backslash), value deletions "name"=-, and ';' comments. Key
// and value names compare without regard to ASCII case. Where a key has several blocks, or a value
// several lines, the last one holds, as it would when the file is imported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::regfile {

// Value types, with the system's numbers.
inline constexpr std::uint32_t kTypeString = 1;
inline constexpr std::uint32_t kTypeExpandString = 2;
inline constexpr std::uint32_t kTypeBinary = 3;
inline constexpr std::uint32_t kTypeDword = 4;

enum class Flavour {
  kNone,      // no header: an empty hive
  kRegedit4,  // string data in hex(n) form is 8-bit text
  kVersion5,  // string data in hex(n) form is UTF-16LE
};

struct Value {
  std::uint32_t type = 0;
  // A string value's text (also where the file gives it in hex(1) or hex(2) form, up to its
  // terminating zero); otherwise the data bytes (a dword as four bytes, low byte first).
  std::string data;
};

class Document {
 public:
  // nullopt when the text is no registry export: it has lines but no header line.
  static std::optional<Document> Parse(std::string text);

  Flavour flavour() const { return flavour_; }
  const std::string& Text() const { return text_; }
  // The 1-based numbers of the lines that are neither header, key, value, comment nor blank
  // (kept in the text, ignored otherwise).
  const std::vector<std::size_t>& MalformedLines() const { return malformedLines_; }

  // `path` is relative to HKEY_LOCAL_MACHINE (empty for the root). A key exists when it has a
  // block of its own or is the path prefix of a deeper key; the root always exists.
  bool KeyExists(std::string_view path) const;
  // Direct subkeys, each name once, sorted as the system lists them (by the upper-case name).
  std::vector<std::string> SubKeyNames(std::string_view path) const;
  std::optional<Value> FindValue(std::string_view path, std::string_view name) const;

  // Sets `name` in the existing key `path` to REG_BINARY `data`: replaces the lines of the value
  // where it stands, else adds a line to the key's last block, else adds a block for the key
  // ahead of its first subkey's block. false (nothing changed) when the key does not exist or
  // the name cannot stand in a value line.
  bool SetBinary(std::string_view path, std::string_view name, std::string_view data);

 private:
  struct ValueLine {
    std::string name;
    bool deleted = false;
    Value value;
    std::size_t firstLine = 0;
    std::size_t lineCount = 0;
    // Length of the name and '=' part of the first line, kept when the value is replaced.
    std::size_t dataOffset = 0;
  };
  struct Block {
    bool machine = false;  // a key of HKEY_LOCAL_MACHINE (other roots and deletions are kept only)
    std::string path;      // relative to HKEY_LOCAL_MACHINE, as spelled in the file
    std::size_t keyLine = 0;
    std::vector<ValueLine> values;
  };

  void Index();
  void ParseKeyLine(std::size_t lineIndex, std::string_view line);
  std::size_t ParseValueAt(std::size_t lineIndex);
  std::string StringFromData(const std::string& bytes) const;
  std::string NewLine() const;
  std::string KeySpelling(std::string_view path) const;
  void ReplaceLines(std::size_t first, std::size_t count, const std::vector<std::string>& lines);

  std::string text_;
  std::vector<std::string> lines_;  // each with its line terminator, joined they are text_
  Flavour flavour_ = Flavour::kNone;
  std::vector<Block> blocks_;
  std::vector<std::size_t> malformedLines_;
};

}  // namespace platform::regfile
