// Parsing an export file's text into keys and values, and editing one value in place. The text
// is kept as its lines; an edit replaces or inserts whole lines and the index is then rebuilt,
// so the lines not edited are never touched.
#include "platform/registry/registry_document.h"

#include "platform/ascii.h"

#include <algorithm>
#include <cctype>

#include "platform/registry/registry_encoding.h"

namespace platform::regfile {
namespace {

constexpr std::string_view kRegedit4Header = "REGEDIT4";
constexpr std::string_view kVersion5Header = "Windows Registry Editor Version 5.00";
constexpr std::string_view kMachineRoot = "HKEY_LOCAL_MACHINE";
constexpr std::string_view kDefaultNewLine = "\r\n";
constexpr char kKeySeparator = '\\';
constexpr std::size_t kMaxDwordDigits = 8;
// Hex data is wrapped as the system's registry editor wraps it: a line that has reached this
// column goes on, after a backslash, on a line indented by two blanks.
constexpr std::size_t kHexWrapColumn = 76;
constexpr std::string_view kHexContinuationIndent = "  ";

bool IsStringType(std::uint32_t type) { return type == kTypeString || type == kTypeExpandString; }

bool IsBlankChar(char c) { return c == ' ' || c == '\t'; }

// Folds one byte at a time, so the two texts must have the same number of bytes to be equal.
bool FoldEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return AsciiUpper(x) == AsciiUpper(y);
         });
}

bool FoldStartsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && FoldEqual(text.substr(0, prefix.size()), prefix);
}

// The system lists subkeys in the order of their upper-case names.
bool UpperCaseLess(const std::string& a, const std::string& b) {
  // Folding to upper case decides where punctuation goes: "ab" sorts before "a_", since 'B' is
  // 0x42 and '_' is 0x5F. Comparing as unsigned char puts bytes from 0x80 up after ASCII instead
  // of before it.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(AsciiUpper(x)) < static_cast<unsigned char>(AsciiUpper(y));
  });
}

std::string_view TrimLeft(std::string_view text) {
  while (!text.empty() && IsBlankChar(text.front())) text.remove_prefix(1);
  return text;
}

std::string_view TrimRight(std::string_view text) {
  while (!text.empty() && IsBlankChar(text.back())) text.remove_suffix(1);
  return text;
}

bool HasTerminator(std::string_view line) { return line.ends_with('\n'); }

// A line without its terminator and trailing blanks.
std::string_view Content(std::string_view line) {
  // Takes off one "\n" and then one "\r", which covers both line endings. Leading blanks stay, so
  // an offset into the result is also an offset into the line; ParseValueAt relies on that for
  // dataOffset.
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return TrimRight(line);
}

bool IsBlankOrComment(std::string_view text) {
  text = TrimLeft(text);
  return text.empty() || text.front() == ';';
}

// Each line keeps its terminator, so joining the lines gives the text back byte for byte. A last
// line without a terminator is kept as it is, and an empty text gives no lines.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

int HexDigit(char c) {
  if (IsAsciiDigit(c)) return c - '0';
  const char upper = AsciiUpper(c);
  if (upper >= 'A' && upper <= 'F') return upper - 'A' + 10;
  return -1;
}

// Parses hex digits (at most `maxDigits`, at least one) at the front of `text`.
std::optional<std::uint32_t> ParseHexNumber(std::string_view& text, std::size_t maxDigits) {
  std::uint32_t number = 0;
  std::size_t digits = 0;
  while (digits < text.size() && HexDigit(text[digits]) >= 0) {
    // Too many digits fail the parse instead of ending the number early: with a limit of 2, "1ff"
    // is refused rather than read as 1f. The limit of 8 used for dwords and types also keeps the
    // number within 32 bits.
    if (++digits > maxDigits) return std::nullopt;
    number = (number << 4) | static_cast<std::uint32_t>(HexDigit(text[digits - 1]));
  }
  if (digits == 0) return std::nullopt;
  text.remove_prefix(digits);
  return number;
}

// A quoted text with \\ and \" escapes at the front of `text` (opening quote included); a
// backslash before any other character stands for itself.
std::optional<std::string> ParseQuoted(std::string_view& text) {
  if (text.empty() || text.front() != '"') return std::nullopt;
  std::string out;
  std::size_t pos = 1;
  while (pos < text.size()) {
    const char c = text[pos];
    if (c == '"') {
      // The caller's view moves past the closing quote only on success; a text with no closing
      // quote leaves it where it was.
      text.remove_prefix(pos + 1);
      return out;
    }
    if (c == '\\' && pos + 1 < text.size() && (text[pos + 1] == '\\' || text[pos + 1] == '"'))
      ++pos;
    out += text[pos++];
  }
  return std::nullopt;
}

// Comma-separated bytes "xx,xx,..." (blanks allowed around them, nothing for no data).
std::optional<std::string> ParseHexBytes(std::string_view text) {
  std::string bytes;
  text = TrimRight(TrimLeft(text));
  // No data is a valid value of zero bytes, as in "hex:", and is told apart from the nullopt of a
  // syntax error.
  if (text.empty()) return bytes;
  while (true) {
    text = TrimLeft(text);
    const std::optional<std::uint32_t> byte = ParseHexNumber(text, 2);
    if (!byte) return std::nullopt;
    bytes += static_cast<char>(*byte);
    text = TrimLeft(text);
    if (text.empty()) return bytes;
    if (text.front() != ',') return std::nullopt;
    text.remove_prefix(1);
    if (TrimLeft(text).empty()) return bytes;  // a trailing comma
  }
}

std::string EscapeQuoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // The reverse of ParseQuoted: a name written with these escapes reads back unchanged.
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string ValueNameToken(std::string_view name) {
  return name.empty() ? "@" : EscapeQuoted(name);
}

// Builds the lines that ParseValueAt reads back as a REG_BINARY value. `prefix` is everything up
// to the data, name and equals sign included; empty data gives the single line "hex:".
std::vector<std::string> FormatBinaryLines(const std::string& prefix, std::string_view data,
                                           const std::string& newLine) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::vector<std::string> lines;
  std::string line = prefix + "hex:";
  for (std::size_t i = 0; i < data.size(); ++i) {
    const auto byte = static_cast<unsigned char>(data[i]);
    line += kDigits[byte >> 4];
    line += kDigits[byte & 0x0F];
    if (i + 1 == data.size()) break;
    line += ',';
    // The test comes after the comma, so a line breaks between bytes and not within one. A
    // continuation line holds 25 bytes: 2 blanks and 25 times 3 characters make 77, the first
    // length to reach 76, and the backslash follows.
    if (line.size() >= kHexWrapColumn) {
      lines.push_back(line + "\\" + newLine);
      line = kHexContinuationIndent;
    }
  }
  lines.push_back(line + newLine);
  return lines;
}

bool IsValidKeyPath(std::string_view path) {
  // The empty path is the root. In other paths a separator at either end or two in a row would
  // mean a key with an empty name.
  if (path.empty()) return true;
  return path.front() != kKeySeparator && path.back() != kKeySeparator &&
         path.find("\\\\") == std::string_view::npos;
}

// `blockPath` lies below `path` (everything lies below the root "").
bool IsBelow(std::string_view blockPath, std::string_view path) {
  if (path.empty()) return !blockPath.empty();
  // The separator check keeps a key from matching a longer sibling: "Software\Kesta" lies below
  // "Software", but "Software2" does not. A path is not below itself.
  return blockPath.size() > path.size() && blockPath[path.size()] == kKeySeparator &&
         FoldEqual(blockPath.substr(0, path.size()), path);
}

}  // namespace

// An empty or blank text is accepted as a document without keys, while a text with content but no
// known header is refused. Malformed lines further down do not fail the parse; their numbers are
// collected in malformedLines_.
std::optional<Document> Document::Parse(std::string text) {
  Document document;
  document.text_ = std::move(text);
  document.lines_ = SplitLines(document.text_);
  document.Index();
  if (document.flavour_ == Flavour::kNone &&
      std::any_of(document.lines_.begin(), document.lines_.end(),
                  [](const std::string& line) { return !Content(line).empty(); })) {
    return std::nullopt;
  }
  return document;
}

// Rebuilds blocks_, malformedLines_ and flavour_ from lines_ alone, so it can run again after each
// edit. Blank lines may come before the header, but a comment there may not: the first line with
// content must be the header, or nothing is indexed.
void Document::Index() {
  blocks_.clear();
  malformedLines_.clear();
  flavour_ = Flavour::kNone;
  std::size_t i = 0;
  while (i < lines_.size() && TrimLeft(Content(lines_[i])).empty()) ++i;
  if (i == lines_.size()) return;
  const std::string_view header = TrimLeft(Content(lines_[i]));
  // The header is compared exactly, case included, unlike the root and key names. The flavour
  // chosen here must be set before any value is parsed, since StringFromData depends on it.
  if (header == kRegedit4Header) {
    flavour_ = Flavour::kRegedit4;
  } else if (header == kVersion5Header) {
    flavour_ = Flavour::kVersion5;
  } else {
    return;
  }
  ++i;
  while (i < lines_.size()) {
    const std::string_view line = TrimLeft(Content(lines_[i]));
    if (IsBlankOrComment(line)) {
      ++i;
    } else if (line.front() == '[') {
      ParseKeyLine(i++, line);
    } else if ((line.front() == '"' || line.front() == '@') && !blocks_.empty()) {
      i = ParseValueAt(i);
    } else {
      // Line numbers are recorded counting from one, and the same increment moves on to the next
      // line. A value line ahead of the first key also ends up here, because it has no block to go
      // into.
      malformedLines_.push_back(++i);
    }
  }
}

// String data given in hex form is UTF-16LE in a version 5 file and 8-bit text in a REGEDIT4 one.
// The text ends at the first NUL, or runs to the end of the data if there is none.
std::string Document::StringFromData(const std::string& bytes) const {
  std::string text = flavour_ == Flavour::kVersion5 ? Utf16LeToUtf8(bytes) : bytes;
  return text.substr(0, text.find('\0'));
}

void Document::ParseKeyLine(std::size_t lineIndex, std::string_view line) {
  Block block;
  block.keyLine = lineIndex;
  // A line that is no valid key line still starts a block, so that the values under it are
  // never taken for values of the key above.
  const bool closed = line.size() >= 2 && line.back() == ']';
  if (!closed) malformedLines_.push_back(lineIndex + 1);
  const std::string_view name = closed ? line.substr(1, line.size() - 2) : std::string_view();
  // "[HKEY_LOCAL_MACHINE\Software\Kesta]" splits at the first backslash into the root and the path
  // "Software\Kesta". With no backslash the path is empty and the block is the root itself, but a
  // backslash with nothing after it is malformed.
  const std::size_t separator = name.find(kKeySeparator);
  const std::string_view root = name.substr(0, separator);
  const std::string_view path =
      separator == std::string_view::npos ? std::string_view() : name.substr(separator + 1);
  const bool machineRoot = closed && FoldEqual(root, kMachineRoot);
  const bool validPath =
      IsValidKeyPath(path) && (separator == std::string_view::npos || !path.empty());
  if (machineRoot && !validPath) malformedLines_.push_back(lineIndex + 1);
  // Blocks of other roots or with bad paths stay in the index with this flag off. Lookups skip
  // them, yet they still collect the values listed under them.
  block.machine = machineRoot && validPath;
  block.path = std::string(path);
  blocks_.push_back(std::move(block));
}

// Returns the index of the first line after the value, also when the value is malformed, so Index
// always moves forward. The caller must have a block in blocks_ and a line that starts with a
// quote or '@' after any blanks.
std::size_t Document::ParseValueAt(std::size_t lineIndex) {
  const std::string_view raw = Content(lines_[lineIndex]);
  std::string_view text = TrimLeft(raw);
  ValueLine entry;
  entry.firstLine = lineIndex;
  entry.lineCount = 1;
  const auto malformed = [&]() {
    malformedLines_.push_back(lineIndex + 1);
    return lineIndex + entry.lineCount;
  };

  // '@' leaves the name empty, and the empty name is how the default value is looked up.
  if (text.front() == '@') {
    text.remove_prefix(1);
  } else {
    std::optional<std::string> name = ParseQuoted(text);
    if (!name) return malformed();
    entry.name = std::move(*name);
  }
  text = TrimLeft(text);
  if (text.empty() || text.front() != '=') return malformed();
  text = TrimLeft(text.substr(1));
  // Where the data starts within the stored line, so that SetBinary can keep all before it. In a
  // line that reads "A" = hex:01 from its first column, the data starts at offset 6.
  entry.dataOffset = static_cast<std::size_t>(text.data() - raw.data());

  if (text.starts_with('"')) {
    std::optional<std::string> string = ParseQuoted(text);
    if (!string || !IsBlankOrComment(text)) return malformed();
    entry.value = {kTypeString, std::move(*string)};
  } else if (text.starts_with('-')) {
    if (!IsBlankOrComment(text.substr(1))) return malformed();
    // "name"=- is kept as an entry rather than dropped, because FindValue needs it to cancel an
    // earlier value of that name.
    entry.deleted = true;
  } else if (FoldStartsWith(text, "dword:")) {
    text.remove_prefix(6);
    const std::optional<std::uint32_t> number = ParseHexNumber(text, kMaxDwordDigits);
    if (!number || !IsBlankOrComment(text)) return malformed();
    std::string bytes;
    // Stored low byte first, the same form that hex(4) data has, so ReadInteger decodes both
    // alike: dword:0000012c becomes 2c 01 00 00.
    for (int shift = 0; shift < 32; shift += 8)
      bytes += static_cast<char>((*number >> shift) & 0xFF);
    entry.value = {kTypeDword, std::move(bytes)};
  } else if (FoldStartsWith(text, "hex")) {
    text.remove_prefix(3);
    std::uint32_t type = kTypeBinary;
    if (text.starts_with('(')) {
      text.remove_prefix(1);
      const std::optional<std::uint32_t> kind = ParseHexNumber(text, kMaxDwordDigits);
      if (!kind || !text.starts_with(')')) return malformed();
      text.remove_prefix(1);
      type = *kind;
    }
    if (!text.starts_with(':')) return malformed();
    std::string data(text.substr(1));
    // Each trailing backslash is dropped and the next line joined on without its indent. lineCount
    // grows along the way, so a later error skips the continuation lines too, and an edit replaces
    // all of them. A backslash on the file's last line stays in the data and fails the hex parse.
    while (data.ends_with('\\') && lineIndex + entry.lineCount < lines_.size()) {
      data.pop_back();
      data += TrimLeft(Content(lines_[lineIndex + entry.lineCount++]));
    }
    std::optional<std::string> bytes = ParseHexBytes(data);
    if (!bytes) return malformed();
    entry.value = {type, IsStringType(type) ? StringFromData(*bytes) : std::move(*bytes)};
  } else {
    return malformed();
  }
  const std::size_t next = lineIndex + entry.lineCount;
  blocks_.back().values.push_back(std::move(entry));
  return next;
}

bool Document::KeyExists(std::string_view path) const {
  // The root exists even in a document without keys, so it can be opened and written when the hive
  // is empty.
  if (path.empty()) return true;
  return std::any_of(blocks_.begin(), blocks_.end(), [&](const Block& block) {
    return block.machine && (FoldEqual(block.path, path) || IsBelow(block.path, path));
  });
}

std::vector<std::string> Document::SubKeyNames(std::string_view path) const {
  std::vector<std::string> names;
  for (const Block& block : blocks_) {
    if (!block.machine || !IsBelow(block.path, path)) continue;
    // Skips the path and its separator, but nothing for the root. Below "Software", a block
    // "Software\Kesta\Paths" leaves "Kesta\Paths", which gives the name "Kesta".
    const std::string_view rest =
        std::string_view(block.path).substr(path.empty() ? 0 : path.size() + 1);
    const std::string_view name = rest.substr(0, rest.find(kKeySeparator));
    // Several blocks can lead to one subkey; the spelling met first is kept.
    const bool known = std::any_of(names.begin(), names.end(),
                                   [&](const std::string& n) { return FoldEqual(n, name); });
    if (!known) names.emplace_back(name);
  }
  std::sort(names.begin(), names.end(), UpperCaseLess);
  return names;
}

// A key may have several blocks and a name several entries. They apply in file order, so the last
// one decides, and a deletion clears what came before it until a later entry sets the value again.
std::optional<Value> Document::FindValue(std::string_view path, std::string_view name) const {
  std::optional<Value> found;
  for (const Block& block : blocks_) {
    if (!block.machine || !FoldEqual(block.path, path)) continue;
    for (const ValueLine& entry : block.values) {
      if (!FoldEqual(entry.name, name)) continue;
      found = entry.deleted ? std::nullopt : std::optional<Value>(entry.value);
    }
  }
  return found;
}

// New lines take the ending of the first terminated line in the file, or "\r\n" when there is
// none.
std::string Document::NewLine() const {
  for (const std::string& line : lines_) {
    if (line.ends_with("\r\n")) return "\r\n";
    if (line.ends_with('\n')) return "\n";
  }
  return std::string(kDefaultNewLine);
}

// Takes the spelling from the key's own block if there is one, else from the first deeper key, so
// that a new block matches the case already in the file. The cut at path.size() works because a
// folded match has the same length.
std::string Document::KeySpelling(std::string_view path) const {
  const Block* below = nullptr;
  for (const Block& block : blocks_) {
    if (!block.machine) continue;
    if (FoldEqual(block.path, path)) return block.path;
    if (!below && IsBelow(block.path, path)) below = &block;
  }
  return below ? below->path.substr(0, path.size()) : std::string(path);
}

// Puts `lines` in place of `count` lines from `first` on; a count of 0 inserts before `first`. The
// text and the index are then rebuilt, which leaves pointers into blocks_ invalid, so callers must
// read what they need from a block before the call.
void Document::ReplaceLines(std::size_t first, std::size_t count,
                            const std::vector<std::string>& lines) {
  std::vector<std::string> replacement = lines;
  // The file's last line may lack a terminator: it keeps lacking one when it is replaced, and
  // gets one when a line goes after it.
  if (count > 0 && !HasTerminator(lines_[first + count - 1]) && !replacement.empty()) {
    std::string& last = replacement.back();
    last.erase(last.find_last_not_of("\r\n") + 1);
  }
  if (count == 0 && first > 0 && !HasTerminator(lines_[first - 1])) lines_[first - 1] += NewLine();
  lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(first),
               lines_.begin() + static_cast<std::ptrdiff_t>(first + count));
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(first), replacement.begin(),
                replacement.end());
  text_.clear();
  for (const std::string& line : lines_) text_ += line;
  Index();
}

bool Document::SetBinary(std::string_view path, std::string_view name, std::string_view data) {
  // A line break or NUL in a name cannot be stored on one quoted line. The length 3 is given
  // because the set itself contains a NUL, which would otherwise end it early.
  if (!KeyExists(path) ||
      name.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return false;
  }
  const std::string newLine = NewLine();
  const ValueLine* existing = nullptr;
  const Block* lastBlock = nullptr;
  const Block* firstBelow = nullptr;
  for (const Block& block : blocks_) {
    if (!block.machine) continue;
    if (!firstBelow && IsBelow(block.path, path)) firstBelow = &block;
    if (!FoldEqual(block.path, path)) continue;
    lastBlock = &block;
    for (const ValueLine& entry : block.values) {
      // The search goes on to the last matching entry, since that is the one FindValue goes by;
      // changing an earlier one would have no effect. A deletion entry counts as well and is
      // replaced by the new data.
      if (FoldEqual(entry.name, name)) existing = &entry;
    }
  }

  if (existing) {
    // Keeps the name's spelling and the blanks around the equals sign as they stand in the line.
    const std::string prefix = lines_[existing->firstLine].substr(0, existing->dataOffset);
    ReplaceLines(existing->firstLine, existing->lineCount,
                 FormatBinaryLines(prefix, data, newLine));
    return true;
  }
  const std::vector<std::string> valueLines =
      FormatBinaryLines(ValueNameToken(name) + "=", data, newLine);
  if (lastBlock) {
    // The new value goes right after the key's last value, counting its continuation lines, or
    // after the key line when there are no values. Blank lines and comments that follow stay
    // behind it.
    const std::size_t after = lastBlock->values.empty() ? lastBlock->keyLine + 1
                                                        : lastBlock->values.back().firstLine +
                                                              lastBlock->values.back().lineCount;
    ReplaceLines(after, 0, valueLines);
    return true;
  }
  // The key exists only as the path of deeper keys (or is the root): it gets a block of its
  // own where the system's registry editor would export it, ahead of its subkeys.
  std::vector<std::string> blockLines;
  // Without a header, Index would ignore the new block. Only the root can get here in a document
  // without keys, as KeyExists has refused every other path.
  if (flavour_ == Flavour::kNone) {
    blockLines = {std::string(kRegedit4Header) + newLine, newLine};
  }
  const std::string keyName = path.empty()
                                  ? std::string(kMachineRoot)
                                  : std::string(kMachineRoot) + kKeySeparator + KeySpelling(path);
  blockLines.push_back("[" + keyName + "]" + newLine);
  blockLines.insert(blockLines.end(), valueLines.begin(), valueLines.end());
  blockLines.push_back(newLine);
  // Goes ahead of the first deeper key, or at the end of the file when there is none, as for the
  // root of an empty hive.
  ReplaceLines(firstBelow ? firstBelow->keyLine : lines_.size(), 0, blockLines);
  return true;
}

}  // namespace platform::regfile
