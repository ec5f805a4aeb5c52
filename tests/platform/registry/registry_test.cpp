// The registry hive in its export file: a hand-written hive read back (case-insensitive keys,
// subkeys in the system's order, every value kind), the encodings of version-5 files, writes
// that change only the value's own lines, re-reading after a write, concurrent writers in
// processes and threads, hives that cannot be written (checked in a process without root's
// rights, which would override file permissions), a missing file as an empty hive.
#include "platform/registry/registry.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/ascii.h"
#include "platform/last_error.h"
#include "platform/registry/registry_document.h"
#include "platform/registry/registry_encoding.h"

namespace {

namespace fs = std::filesystem;
using platform::LastError;
using platform::RegistryKey;

// Used as both user and group id when a child gives up root's rights, and as the owner of the
// directory that such a child works in.
constexpr uid_t kUnprivilegedId = 65534;  // "nobody"

// A file that cannot be opened gives an empty string, not an error; the comparison with the
// expected text then reports it.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& bytes) {
  // The stream's destructor flushes and closes the file on return, so the bytes are in place for
  // whatever opens the hive next.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// UTF-16LE with byte-order mark of a UTF-8 text (characters of the basic plane), as the
// system's registry editor saves a version-5 export.
std::string Utf16LeFile(const std::string& text) {
  std::string out = "\xFF\xFE";
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::uint32_t unit = lead;
    std::size_t length = 1;
    // The lead byte tells the length: E0 and above starts three bytes, C0 and above two, anything
    // lower stands for itself. "Ł" is C5 81, so the lead leaves 5, and (5 << 6) | 1 = 0x141,
    // stored as 41 01.
    if (lead >= 0xE0) {
      unit = lead & 0x0F, length = 3;
    } else if (lead >= 0xC0) {
      unit = lead & 0x1F, length = 2;
    }
    for (std::size_t k = 1; k < length; ++k)
      unit = (unit << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out += static_cast<char>(unit & 0xFF);
    // Three bytes carry at most 4 + 6 + 6 = 16 bits, so the shift leaves just the high byte.
    out += static_cast<char>(unit >> 8);
    i += length;
  }
  return out;
}

std::vector<std::uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<std::uint8_t> bytes;
  for (int v : values) bytes.push_back(static_cast<std::uint8_t>(v));
  return bytes;
}

// The expected files below spell these bytes out as hex:02,01,00,00, so the two have to change
// together.
const std::vector<std::uint8_t> kSettings = Bytes({0x02, 0x01, 0x00, 0x00});

bool IsAsciiLetterOrDigit(char c) {
  // Folding to upper case first lets one range test cover both cases of a letter.
  const char upper = platform::AsciiUpper(c);
  return platform::IsAsciiDigit(c) || (upper >= 'A' && upper <= 'Z');
}

// A row's description as a test name ("adds the value" -> "AddsTheValue"): a test name may hold
// letters and digits only.
std::string TestNameOf(std::string_view description) {
  // Characters that are dropped start a new word, so "writes the default value as @" becomes
  // "WritesTheDefaultValueAs". Two descriptions that differ just in such characters would give the
  // same name, which the test framework refuses.
  std::string name;
  bool wordStarts = true;
  for (const char c : description) {
    if (c == '\'') continue;  // "key's" stays one word
    if (!IsAsciiLetterOrDigit(c)) {
      wordStarts = true;
      continue;
    }
    name += wordStarts ? platform::AsciiUpper(c) : c;
    wordStarts = false;
  }
  return name;
}

// Gives each test a temporary directory of its own and points KESTA_REGISTRY at a hive path inside
// it, so tests share no file and leave the machine's own hive alone.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kesta-registry-XXXXXX").string();
    // mkdtemp writes the final name over the X's in the string's own buffer, so the pattern must
    // be a modifiable string and holds the directory's path afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // Just a path so far: the file does not exist until a test writes it, which the missing-file
    // test depends on.
    hive_ = dir_ + "/system.reg";
    ::setenv("KESTA_REGISTRY", hive_.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ignored;
    // Removing entries needs write and search rights on the directory, so these are given back
    // first. The error_code overloads keep a failed clean-up from throwing out of TearDown.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(dir_, ignored);
  }

  // Opens `key` read-write and writes `data` as `name`; the test fails on an error.
  void Write(const std::string& key, const std::string& name,
             const std::vector<std::uint8_t>& data) {
    // The assertions return from this helper alone; the calling test goes on and usually fails
    // again on its comparison of the file.
    RegistryKey registry;
    ASSERT_TRUE(registry.Open(key)) << LastError();
    ASSERT_TRUE(registry.WriteBinary(name, data.data(), data.size())) << LastError();
  }

  std::string dir_;
  std::string hive_;
};

// A hand-written hive: keys and values in mixed case, a key of another root, keys that exist
// only as the path of deeper keys, a value over two lines, comments, a deleted value.
constexpr char kHandWrittenHive[] =
    "REGEDIT4\r\n"
    "\r\n"
    "; Port devices of this machine\r\n"
    "[HKEY_LOCAL_MACHINE\\ENUM]\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\ENUM\\Root\\*PNP0501\\0000]\r\n"
    "\"PortName\"=\"COM1\"\r\n"
    "\"FriendlyName\"=\"Port \\\"A\\\" \\\\ left\"\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\Enum\\ROOT\\*VSP\\0001]\r\n"
    "\"PortName\"=\"com5\"\r\n"
    "\"DestinationIp\"=dword:c0000264\r\n"
    "\r\n"
    "[hkey_local_machine\\ENUM\\ROOT\\*VSP\\0000]\r\n"
    "\"PortName\"=\"COM7\" ; the second port\r\n"
    "\"Flags\"=hex:01,02,03,\\\r\n"
    "  04,05\r\n"
    "@=\"default text\"\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\ENUM\\ROOT\\zeta]\r\n"
    "[HKEY_LOCAL_MACHINE\\ENUM\\ROOT\\A_B]\r\n"
    "[HKEY_LOCAL_MACHINE\\ENUM\\ROOT\\AB]\r\n"
    "\r\n"
    "[HKEY_CURRENT_USER\\ENUM\\ROOT\\Other]\r\n"
    "\"PortName\"=\"COM9\"\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\ENUM\\ACPI\\PNP0501\\1]\r\n"
    "\"PortName\"=\"COM4\"\r\n"
    "\"Path\"=hex(2):25,53,79,73,25,00\r\n"
    "\"Gone\"=\"x\"\r\n"
    "\"Gone\"=-\r\n";

TEST_F(RegistryTest, HandWrittenHiveListsSubKeysAsTheSystemDoes) {
  WriteFile(hive_, kHandWrittenHive);
  // "Root" is expected in the spelling of the first block that names it, although later blocks
  // write ROOT. In the order by upper-case name, 'B' (0x42) comes before '_' (0x5F); folding to
  // lower case would give 'b' (0x62) and reverse AB and A_B.
  struct Case {
    const char* key;
    std::vector<std::string> subKeys;
  };
  // Sorted by the upper-case name ("AB" before "A_B"), each name once whatever its spellings,
  // keys that exist only as a path included, keys of other roots left out.
  const Case cases[] = {
      {"", {"ENUM"}},
      {"enum", {"ACPI", "Root"}},
      {"ENUM\\ROOT", {"*PNP0501", "*VSP", "AB", "A_B", "zeta"}},
      {"\\Enum\\Root\\*vsp\\", {"0000", "0001"}},
      {"ENUM\\ROOT\\AB", {}},
  };
  // The traced key tells which row failed. One row has a backslash at both ends of its path, and
  // these must be ignored.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    RegistryKey key;
    ASSERT_TRUE(key.OpenReadOnly(c.key)) << LastError();
    EXPECT_EQ(key.SubKeyNames(), c.subKeys);
    EXPECT_EQ(key.HasSubKeys(), !c.subKeys.empty());
  }
  // "Other" exists under another root, and "A" is merely the start of AB and A_B, so a path has to
  // match whole components. The doubled backslash makes an empty component in the middle, which is
  // not skipped as one at the ends is.
  for (const char* missing :
       {"ENUM\\ROOT\\Other", "ENUM\\Missing", "ENUM\\ROOT\\A", "ENUM\\\\ROOT"}) {
    SCOPED_TRACE(missing);
    RegistryKey key;
    EXPECT_FALSE(key.OpenReadOnly(missing));
    EXPECT_EQ(LastError(), platform::kErrorFileNotFound);
    // A failed open must leave the key closed, so that later calls cannot work on half-opened
    // state.
    EXPECT_FALSE(key.IsOpen());
  }
}

TEST_F(RegistryTest, HandWrittenHiveReadsEveryValueKind) {
  WriteFile(hive_, kHandWrittenHive);
  struct StringCase {
    const char* key;
    const char* name;
    const char* expected;
  };
  // Lookup ignores the case of key and value names but returns data as stored: "com5" stays in
  // lower case. The comment after "COM7" is not part of the value, the empty name reads the "@"
  // line, and the bytes 25,53,79,73,25,00 become "%Sys%" without the final zero and without
  // expansion.
  const StringCase strings[] = {
      {"ENUM\\ROOT\\*PNP0501\\0000", "PortName", "COM1"},
      {"ENUM\\ROOT\\*PNP0501\\0000", "friendlyname", "Port \"A\" \\ left"},
      {"enum\\root\\*vsp\\0001", "PORTNAME", "com5"},
      {"ENUM\\ROOT\\*VSP\\0000", "PortName", "COM7"},
      {"ENUM\\ROOT\\*VSP\\0000", "", "default text"},
      {"ENUM\\ACPI\\PNP0501\\1", "Path", "%Sys%"},
  };
  for (const StringCase& c : strings) {
    SCOPED_TRACE(std::string(c.key) + " " + c.name);
    RegistryKey key;
    ASSERT_TRUE(key.OpenReadOnly(c.key)) << LastError();
    std::string value;
    EXPECT_TRUE(key.ReadString(c.name, value)) << LastError();
    EXPECT_EQ(value, c.expected);
  }

  RegistryKey vsp;
  ASSERT_TRUE(vsp.OpenReadOnly("ENUM\\ROOT\\*VSP\\0001"));
  std::uint32_t ip = 0;
  EXPECT_TRUE(vsp.ReadInteger("destinationip", ip));
  // The top bit is set, so a parser that went through a signed 32-bit number would overflow on
  // this value.
  EXPECT_EQ(ip, 0xC0000264u);
  RegistryKey second;
  ASSERT_TRUE(second.OpenReadOnly("ENUM\\ROOT\\*VSP\\0000"));
  std::vector<std::uint8_t> flags;
  EXPECT_TRUE(second.ReadBinary("Flags", flags));
  // The backslash at the end of the first line joins the second to it: three bytes come from one
  // line and two from the next.
  EXPECT_EQ(flags, Bytes({1, 2, 3, 4, 5}));

  // Selects the read function that a row calls, so that one table can cover a missing value and a
  // wrong type for all three.
  enum class Kind { kString, kInteger, kBinary };
  struct FailureCase {
    const char* key;
    const char* name;
    Kind kind;
    std::uint32_t error;
  };
  // "Gone" is set and then deleted by a later line, so the last line decides and the value counts
  // as missing. A value of another type is refused with an error of its own and is not converted.
  // "ENUM\ROOT" has no block in the file, yet it opens as a path and simply holds no values.
  const FailureCase failures[] = {
      {"ENUM\\ACPI\\PNP0501\\1", "Gone", Kind::kString, platform::kErrorFileNotFound},
      {"ENUM\\ROOT\\*VSP\\0001", "Missing", Kind::kString, platform::kErrorFileNotFound},
      {"ENUM\\ROOT\\*VSP\\0001", "DestinationIp", Kind::kString, platform::kErrorUnsupportedType},
      {"ENUM\\ROOT\\*VSP\\0001", "PortName", Kind::kInteger, platform::kErrorUnsupportedType},
      {"ENUM\\ROOT\\*VSP\\0000", "PortName", Kind::kBinary, platform::kErrorUnsupportedType},
      {"ENUM\\ROOT", "PortName", Kind::kString, platform::kErrorFileNotFound},
  };
  for (const FailureCase& c : failures) {
    SCOPED_TRACE(std::string(c.key) + " " + c.name);
    RegistryKey key;
    // The open has to succeed, or the error checked below would be that of the open and not of the
    // read.
    ASSERT_TRUE(key.OpenReadOnly(c.key));
    std::string text;
    std::uint32_t number = 0;
    std::vector<std::uint8_t> bytes;
    // The conditional evaluates a single read, so LastError afterwards belongs to that call.
    const bool read = c.kind == Kind::kString    ? key.ReadString(c.name, text)
                      : c.kind == Kind::kInteger ? key.ReadInteger(c.name, number)
                                                 : key.ReadBinary(c.name, bytes);
    EXPECT_FALSE(read);
    EXPECT_EQ(LastError(), c.error);
  }
}

TEST_F(RegistryTest, MissingFileIsAnEmptyHive) {
  // Two ways to be missing: no file in an existing directory, and no directory either. Setting the
  // variable again in each round also shows that the path is looked up at the time of use and not
  // remembered from the first round.
  for (const std::string& path : {hive_, dir_ + "/absent/system.reg"}) {
    SCOPED_TRACE(path);
    ::setenv("KESTA_REGISTRY", path.c_str(), 1);
    EXPECT_EQ(platform::RegistryHivePath(), path);
    RegistryKey root;
    // The root can be opened even where there is no file, while a key below it is not found. The
    // read-write open fails in the same way, so opening never creates a key.
    ASSERT_TRUE(root.OpenReadOnly(""));
    EXPECT_FALSE(root.HasSubKeys());
    EXPECT_TRUE(root.SubKeyNames().empty());
    RegistryKey key;
    EXPECT_FALSE(key.OpenReadOnly("ENUM\\ACPI"));
    EXPECT_EQ(LastError(), platform::kErrorFileNotFound);
    EXPECT_FALSE(key.Open("ENUM\\ACPI"));
    EXPECT_EQ(LastError(), platform::kErrorFileNotFound);
  }
  // The failed read-write open must not leave an empty hive behind.
  EXPECT_FALSE(fs::exists(hive_));
}

TEST_F(RegistryTest, HivePathDefaultsToTheSystemFile) {
  ::unsetenv("KESTA_REGISTRY");
  // Asks for the path without opening it, so the result does not depend on what the machine has
  // there.
  EXPECT_EQ(platform::RegistryHivePath(), "/etc/kesta/system.reg");
}

TEST_F(RegistryTest, FileThatIsNoExportFailsEveryOpenAndIsNeverRewritten) {
  // The block and its value are well formed; what is missing is the header line. The key "ENUM" is
  // there to be found, so the error must come from the rejected file and not from the lookup.
  const std::string text = "[HKEY_LOCAL_MACHINE\\ENUM]\n\"Settings\"=hex:00\n";
  WriteFile(hive_, text);
  RegistryKey key;
  EXPECT_FALSE(key.OpenReadOnly("ENUM"));
  EXPECT_EQ(LastError(), platform::kErrorRegistryCorrupt);
  EXPECT_FALSE(key.Open("ENUM"));
  EXPECT_EQ(LastError(), platform::kErrorRegistryCorrupt);
  // A failed read-write open must leave a foreign file byte for byte as it was, since it may
  // belong to something else.
  EXPECT_EQ(ReadFile(hive_), text);
}

// A write changes the value's own lines (or adds lines for it) and keeps every other byte.
struct WriteCase {
  // Serves twice: TestNameOf turns it into the test's name, and PrintTo shows it in failure
  // messages.
  const char* what;
  // The hive's whole contents, as is `after`, so a stray change anywhere in the file fails the
  // comparison.
  std::string before;
  const char* key;
  // The name as the caller passes it, unescaped and possibly in another case than in the file. An
  // empty name means the default value.
  std::string name;
  std::vector<std::uint8_t> data;
  std::string after;
};

// Rows are shown by what they check, not as the bytes of the structure.
void PrintTo(const WriteCase& c, std::ostream* out) { *out << c.what; }

class RegistryWriteTest : public RegistryTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(RegistryWriteTest, ChangesOnlyTheValueLines) {
  const WriteCase& c = GetParam();
  // Write opens the key anew after this, so each row starts from exactly these bytes.
  WriteFile(hive_, c.before);
  Write(c.key, c.name, c.data);
  EXPECT_EQ(ReadFile(hive_), c.after);
}

// Counts up from 0, so Sequence(40) ends with 0x27 and a lost or repeated byte shows in the
// written line. Past 256 the values would start again at 0.
std::vector<std::uint8_t> Sequence(int count) {
  std::vector<std::uint8_t> bytes;
  for (int i = 0; i < count; ++i) bytes.push_back(static_cast<std::uint8_t>(i));
  return bytes;
}

// Holds a "Settings" value under another root, ahead of the blocks that the tests write to: a
// writer that matched on the name alone would change this one.
constexpr char kHeadCrLf[] =
    "REGEDIT4\r\n\r\n; devices\r\n"
    "[HKEY_CURRENT_USER\\ENUM\\ACPI\\X\\0]\r\n\"Settings\"=hex:07\r\n\r\n";
// Stands after the block under test, so that a value added too far down would land in a foreign
// key and show up.
constexpr char kTailCrLf[] =
    "[HKEY_LOCAL_MACHINE\\ENUM\\Root\\Y\\0]\r\n\"PortName\"=\"COM2\"\r\n\r\n";

// A new line takes the file's own line ending, and an existing key or value keeps its spelling
// whatever the caller used. In the wrapping row, the name, '=' and "hex:" take 15 characters and
// 21 bytes of three characters take 63, so with the backslash the line has 79; one more byte would
// make it 82. The other 19 bytes follow after two spaces. The last row shows that an empty file
// counts as an empty hive and not as a corrupt one.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegistryWriteTest,
    ::testing::Values(
        WriteCase{"replaces the value where it stands",
                  std::string(kHeadCrLf) +
                      "[HKEY_LOCAL_MACHINE\\ENUM\\ACPI\\PNP0501\\1]\r\n\"PortName\"=\"COM4\"\r\n"
                      "\"Settings\"=hex:00,00\r\n\"Other\"=dword:00000001\r\n\r\n" +
                      kTailCrLf,
                  "ENUM\\ACPI\\PNP0501\\1", "Settings", kSettings,
                  std::string(kHeadCrLf) +
                      "[HKEY_LOCAL_MACHINE\\ENUM\\ACPI\\PNP0501\\1]\r\n\"PortName\"=\"COM4\"\r\n"
                      "\"Settings\"=hex:02,01,00,00\r\n\"Other\"=dword:00000001\r\n\r\n" +
                      kTailCrLf},
        WriteCase{
            "replaces a value over several lines and keeps its spelling",
            std::string(kHeadCrLf) +
                "[HKEY_LOCAL_MACHINE\\ENUM\\ACPI\\P\\1]\r\n  \"settings\" = hex:09,\\\r\n"
                "  08,\\\r\n  07\r\n\"PortName\"=\"COM4\"\r\n\r\n" +
                kTailCrLf,
            "enum\\acpi\\p\\1", "Settings", kSettings,
            std::string(kHeadCrLf) +
                "[HKEY_LOCAL_MACHINE\\ENUM\\ACPI\\P\\1]\r\n  \"settings\" = hex:02,01,00,00\r\n"
                "\"PortName\"=\"COM4\"\r\n\r\n" +
                kTailCrLf},
        WriteCase{"adds the value after the key's last value",
                  std::string(kHeadCrLf) +
                      "[HKEY_LOCAL_MACHINE\\ENUM\\ACPI\\P\\1]\r\n\"PortName\"=\"COM4\"\r\n"
                      "; end of the port\r\n\r\n" +
                      kTailCrLf,
                  "ENUM\\ACPI\\P\\1", "Settings", kSettings,
                  std::string(kHeadCrLf) +
                      "[HKEY_LOCAL_MACHINE\\ENUM\\ACPI\\P\\1]\r\n\"PortName\"=\"COM4\"\r\n"
                      "\"Settings\"=hex:02,01,00,00\r\n; end of the port\r\n\r\n" +
                      kTailCrLf},
        WriteCase{"adds the value to the last of the key's blocks",
                  "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\A]\n\"X\"=\"1\"\n\n[HKEY_LOCAL_MACHINE\\B]\n\n"
                  "[HKEY_LOCAL_MACHINE\\a]\n\n",
                  "A", "Settings", kSettings,
                  "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\A]\n\"X\"=\"1\"\n\n[HKEY_LOCAL_MACHINE\\B]\n\n"
                  "[HKEY_LOCAL_MACHINE\\a]\n\"Settings\"=hex:02,01,00,00\n\n"},
        WriteCase{"gives a key that is only a path a block ahead of its subkeys",
                  std::string(kHeadCrLf) + kTailCrLf, "enum\\root", "Settings", kSettings,
                  std::string(kHeadCrLf) +
                      "[HKEY_LOCAL_MACHINE\\ENUM\\Root]\r\n\"Settings\"=hex:02,01,00,00\r\n\r\n" +
                      kTailCrLf},
        WriteCase{"keeps a last line without line end",
                  "REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\A]\r\n\"Settings\"=hex:00", "A", "Settings",
                  kSettings, "REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\A]\r\n\"Settings\"=hex:02,01,00,00"},
        WriteCase{"ends a last line without line end before a new one",
                  "REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\A]\r\n\"PortName\"=\"COM4\"", "A", "Settings",
                  kSettings,
                  "REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\A]\r\n\"PortName\"=\"COM4\"\r\n\"Settings\"="
                  "hex:02,01,00,00\r\n"},
        WriteCase{"replaces a deletion of the value",
                  "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"Settings\"=-\n", "A", "SETTINGS", kSettings,
                  "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"Settings\"=hex:02,01,00,00\n"},
        WriteCase{"writes the default value as @", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n", "A", "",
                  kSettings, "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n@=hex:02,01,00,00\n"},
        WriteCase{"escapes quotes and backslashes of a new name",
                  "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n", "A", "a\"b\\c", Bytes({}),
                  "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"a\\\"b\\\\c\"=hex:\n"},
        WriteCase{
            "wraps long data as the registry editor does",
            "REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\A]\r\n", "A", "Settings", Sequence(40),
            "REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\A]\r\n"
            "\"Settings\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,\\\r\n"
            "  15,16,17,18,19,1a,1b,1c,1d,1e,1f,20,21,22,23,24,25,26,27\r\n"},
        WriteCase{"gives an empty hive's root a header and a block", "", "", "Settings", kSettings,
                  "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE]\r\n\"Settings\"=hex:02,01,00,00\r\n\r\n"}),
    [](const ::testing::TestParamInfo<WriteCase>& info) { return TestNameOf(info.param.what); });

TEST_F(RegistryTest, BinaryWriteSurvivesReRead) {
  WriteFile(hive_, kHandWrittenHive);
  RegistryKey writer;
  ASSERT_TRUE(writer.Open("ENUM\\ACPI\\PNP0501\\1"));
  ASSERT_TRUE(writer.WriteBinary("Settings", kSettings.data(), kSettings.size()));
  std::vector<std::uint8_t> value;
  // The key that wrote must see its own write, although its contents were read from the file
  // before it.
  EXPECT_TRUE(writer.ReadBinary("settings", value));
  EXPECT_EQ(value, kSettings);

  RegistryKey reader;
  ASSERT_TRUE(reader.OpenReadOnly("enum\\acpi\\pnp0501\\1"));
  // Emptied so that the bytes left from the first read cannot satisfy the comparison below.
  value.clear();
  EXPECT_TRUE(reader.ReadBinary("Settings", value));
  EXPECT_EQ(value, kSettings);
  std::string name;
  EXPECT_TRUE(reader.ReadString("PortName", name));
  EXPECT_EQ(name, "COM4");
  // The value is added to the last block of a file with CR LF line ends, and the new line must end
  // in the same way.
  EXPECT_NE(ReadFile(hive_).find("\"Settings\"=hex:02,01,00,00\r\n"), std::string::npos);
}

TEST_F(RegistryTest, EachOpenReadsTheFileAfresh) {
  WriteFile(hive_, "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"PortName\"=\"COM1\"\n");
  RegistryKey early;
  ASSERT_TRUE(early.Open("A"));
  // Plays the part of another process that changes the hive while `early` is open: another port
  // name and a new subkey.
  WriteFile(
      hive_,
      "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"PortName\"=\"COM2\"\n[HKEY_LOCAL_MACHINE\\A\\B]\n");
  std::string name;
  EXPECT_TRUE(early.ReadString("PortName", name));
  // An open key answers from what it read when it was opened, so the change does not reach it.
  EXPECT_EQ(name, "COM1");
  RegistryKey late;
  ASSERT_TRUE(late.Open("A"));
  EXPECT_TRUE(late.ReadString("PortName", name));
  EXPECT_EQ(name, "COM2");
  EXPECT_TRUE(late.HasSubKeys());
  // A write re-reads the file under the lock: the other change is kept.
  ASSERT_TRUE(early.WriteBinary("Settings", kSettings.data(), kSettings.size()));
  // Had the write saved the contents that `early` read at its open, COM1 would be back and the
  // block of A\B would be gone. The new value goes behind the key's last value and ahead of the
  // next block.
  EXPECT_EQ(
      ReadFile(hive_),
      "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"PortName\"=\"COM2\"\n\"Settings\"=hex:02,01,00,00\n"
      "[HKEY_LOCAL_MACHINE\\A\\B]\n");
}

TEST_F(RegistryTest, WriteFailsCleanlyOnAClosedReadOnlyOrRemovedKey) {
  const std::string text = "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"PortName\"=\"COM1\"\n";
  struct Case {
    const char* what;
    // Brings the key into the state that the row needs. The "closed" row returns true without
    // opening anything, so the write meets a key that was never opened.
    std::function<bool(RegistryKey&)> open;
    std::string name;
    std::uint32_t error;
    // The default lets the other rows leave this out.
    bool keyRemovedAfterOpen = false;
  };
  // Each cause has its own error code. A line break would split the entry over two lines of the
  // file, so such a name is refused as a parameter. The last row opens A\B while its block is
  // there and loses it before the write, which must not bring the key back.
  const Case cases[] = {
      {"closed", [](RegistryKey&) { return true; }, "Settings", platform::kErrorInvalidHandle},
      {"read-only", [](RegistryKey& key) { return key.OpenReadOnly("A"); }, "Settings",
       platform::kErrorAccessDenied},
      {"line break in the name", [](RegistryKey& key) { return key.Open("A"); }, "Set\ntings",
       platform::kErrorInvalidParameter},
      {"removed by another process", [](RegistryKey& key) { return key.Open("A\\B"); }, "Settings",
       platform::kErrorFileNotFound, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(hive_, c.keyRemovedAfterOpen ? text + "[HKEY_LOCAL_MACHINE\\A\\B]\n" : text);
    RegistryKey key;
    ASSERT_TRUE(c.open(key)) << LastError();
    // Takes the block away after the open, so the write has to notice the loss when it reads the
    // file again.
    if (c.keyRemovedAfterOpen) WriteFile(hive_, text);
    EXPECT_FALSE(key.WriteBinary(c.name, kSettings.data(), kSettings.size()));
    EXPECT_EQ(LastError(), c.error);
    // In the last row this is the text without the removed block, so one comparison fits all rows.
    EXPECT_EQ(ReadFile(hive_), text);
  }
}

TEST_F(RegistryTest, SymbolicLinkToTheHiveStaysALink) {
  const std::string target = dir_ + "/real.reg";
  WriteFile(target, "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n");
  // A writer that renamed a new file over the link's own path would turn the link into a regular
  // file and leave the real hive unchanged; the two expectations below tell these apart.
  fs::create_symlink(target, hive_);
  Write("A", "Settings", kSettings);
  EXPECT_TRUE(fs::is_symlink(hive_));
  EXPECT_EQ(ReadFile(target), "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"Settings\"=hex:02,01,00,00\n");
}

// The same hive in each encoding a version-5 or REGEDIT4 file comes in: read, then written back
// in the encoding and with the header it was read in.
struct EncodingCase {
  const char* what;
  // Turns UTF-8 text into the bytes of the file. The test uses it both for the input and for the
  // expected result, so a change of encoding on write fails the comparison.
  std::function<std::string(const std::string&)> encode;
  const char* header;
  // Version 5 stores the string in a hex(2) value as UTF-16LE, so '%' is 25,00 and the end is
  // 00,00; REGEDIT4 uses one byte for each, 25 and 00.
  const char* expandData;  // "%Sys%" with its zero, as the flavour stores string data
};

void PrintTo(const EncodingCase& c, std::ostream* out) { *out << c.what; }

class RegistryEncodingTest : public RegistryTest,
                             public ::testing::WithParamInterface<EncodingCase> {};

TEST_P(RegistryEncodingTest, ReadsAndKeepsTheEncoding) {
  const EncodingCase& c = GetParam();
  // Ends right after the key's last value, and the tail starts with the blank line behind it. The
  // place for an added value is therefore exactly between the two, and the expected file can be
  // put together from the same pieces.
  const std::string head =
      std::string(c.header) +
      "\r\n\r\n[HKEY_LOCAL_MACHINE\\ENUM\\ROOT\\*VSP\\0000]\r\n\"PortName\"=\"COM5\"\r\n"
      "\"FriendlyName\"=\"Drukarka w Łodzi\"\r\n\"Path\"=hex(2):" +
      c.expandData + "\r\n\"DestinationIp\"=dword:c0000264\r\n";
  // Holds letters outside ASCII behind the place of the write, so the text after the new value
  // must survive decoding and encoding too.
  const std::string tail = "\r\n[HKEY_CURRENT_USER\\Software]\r\n\"Name\"=\"Żółw\"\r\n";
  WriteFile(hive_, c.encode(head + tail));

  RegistryKey key;
  ASSERT_TRUE(key.Open("enum\\root\\*vsp\\0000")) << LastError();
  std::string text;
  EXPECT_TRUE(key.ReadString("PortName", text));
  EXPECT_EQ(text, "COM5");
  EXPECT_TRUE(key.ReadString("FriendlyName", text));
  // The same text is expected whatever the file's encoding: strings come out of the key as UTF-8.
  EXPECT_EQ(text, "Drukarka w Łodzi");
  EXPECT_TRUE(key.ReadString("Path", text));
  EXPECT_EQ(text, "%Sys%");
  std::uint32_t ip = 0;
  EXPECT_TRUE(key.ReadInteger("DestinationIp", ip));
  EXPECT_EQ(ip, 0xC0000264u);

  ASSERT_TRUE(key.WriteBinary("Settings", kSettings.data(), kSettings.size()));
  // Compares the whole file, so a lost byte-order mark, another header or a changed letter fails
  // just as a wrong value does.
  EXPECT_EQ(ReadFile(hive_), c.encode(head + "\"Settings\"=hex:02,01,00,00\r\n" + tail));
}

INSTANTIATE_TEST_SUITE_P(
    Encodings, RegistryEncodingTest,
    ::testing::Values(
        EncodingCase{"Utf16", Utf16LeFile, "Windows Registry Editor Version 5.00",
                     "25,00,53,00,79,00,73,00,25,00,00,00"},
        EncodingCase{"Utf8WithBom", [](const std::string& text) { return "\xEF\xBB\xBF" + text; },
                     "Windows Registry Editor Version 5.00", "25,00,53,00,79,00,73,00,25,00,00,00"},
        EncodingCase{"Utf8", [](const std::string& text) { return text; },
                     "Windows Registry Editor Version 5.00", "25,00,53,00,79,00,73,00,25,00,00,00"},
        EncodingCase{"Regedit4", [](const std::string& text) { return text; }, "REGEDIT4",
                     "25,53,79,73,25,00"}),
    [](const ::testing::TestParamInfo<EncodingCase>& info) {
      // These descriptions already consist of letters and digits, so they need no conversion into
      // a test name.
      return std::string(info.param.what);
    });

TEST(RegistryEncoding, DecodingAndEncodingGiveBackTheFileBytes) {
  using platform::regfile::DecodeFileBytes;
  using platform::regfile::EncodeFileText;
  // The explicit lengths are needed because the zero bytes would otherwise end the strings. The
  // literals are split before 'A' and 'B' because these are hex digits, which the escape in front
  // would swallow.
  const std::string files[] = {
      std::string("\xFF\xFE"
                  "A\0\x3D\xD8\x00\xDE"
                  "B\0",
                  10),  // a surrogate pair
      std::string("\xFF\xFE"
                  "A\0\x3D\xD8"
                  "B\0",
                  8),  // a lone high surrogate
      std::string("\xFF\xFE\x00\xDE"
                  "A\0",
                  6),  // a lone low surrogate
      std::string("\xFF\xFE"
                  "A\0"
                  "B",
                  5),  // an odd byte at the end
      "\xEF\xBB\xBF"
      "REGEDIT4\r\n",
      "REGEDIT4\r\n\"N\"=\"\xB3\xF3\xBF\"\r\n",  // 8-bit text that is no UTF-8
  };
  for (const std::string& file : files) {
    const platform::regfile::DecodedText decoded = DecodeFileBytes(file);
    // The text alone cannot restore the file: the encoding decides about the byte-order mark and
    // the width of a character, and strayByte carries the odd byte at the end.
    EXPECT_EQ(EncodeFileText(decoded.text, decoded.encoding, decoded.strayByte), file);
  }
  // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, in UTF-8 F0 9F 98 80. A
  // round trip alone would not show whether the halves were joined.
  EXPECT_EQ(DecodeFileBytes(files[0]).text,
            "A\xF0\x9F\x98\x80"
            "B");
}

// Writers in several processes or threads, each adding values of its own to the same key, while
// this thread keeps reading the file: every read finds a whole hive, and at the end every value
// written is there.
enum class Writers { kProcesses, kThreads };

// Serves as the test name as well, so the words must stay plain letters.
const char* NameOf(Writers writers) {
  return writers == Writers::kProcesses ? "Processes" : "Threads";
}

void PrintTo(Writers writers, std::ostream* out) { *out << NameOf(writers); }

class RegistryConcurrencyTest : public RegistryTest,
                                public ::testing::WithParamInterface<Writers> {};

// Four writers with 20 values each add 80 values to one key, enough rewrites of the file for them
// to get in each other's way.
constexpr int kWriterCount = 4;
constexpr int kWritesEach = 20;
constexpr char kSharedKey[] = "ENUM\\Root\\Shared";

// Appended piece by piece: g++ 12 in an optimised build falsely warns (-Wrestrict) on a literal
// added in front of a temporary string.
std::string WrittenName(int writer, int write) {
  // The underscore keeps the numbers apart: writer 1 with write 12 gives "w1_12" and writer 11
  // with write 2 gives "w11_2", which would otherwise both be "w112".
  std::string name = "w";
  name += std::to_string(writer);
  name += '_';
  name += std::to_string(write);
  return name;
}

// Depends on both numbers, so a value stored under another's name is noticed. Writer 3 with write
// 19 gives 03,13,aa,55,10. Both numbers must stay below 256, as Bytes keeps the low eight bits.
std::vector<std::uint8_t> WrittenData(int writer, int write) {
  return Bytes({writer, write, 0xAA, 0x55, writer ^ write});
}

// Writes one writer's values; false at the first failure.
bool WriteValuesOf(int writer) {
  // Opened once and kept for all the writes, so the key's own picture of the file soon grows old.
  // The other writers' values survive because each write reads the file again.
  RegistryKey key;
  if (!key.Open(kSharedKey)) return false;
  for (int write = 0; write < kWritesEach; ++write) {
    const std::vector<std::uint8_t> data = WrittenData(writer, write);
    if (!key.WriteBinary(WrittenName(writer, write), data.data(), data.size())) return false;
  }
  return true;
}

// The file holds a whole hive: it parses without a stray line and keeps the values that were
// there from the start.
void ExpectWholeHive(const std::string& bytes) {
  const platform::regfile::DecodedText decoded = platform::regfile::DecodeFileBytes(bytes);
  const std::optional<platform::regfile::Document> document =
      platform::regfile::Document::Parse(decoded.text);
  // Ends this helper before the empty result is used below; the caller sees the failure through
  // HasFailure.
  ASSERT_TRUE(document.has_value());
  // A parsed document can still report lines that it did not understand, so a successful parse
  // alone does not prove that the file is whole.
  EXPECT_TRUE(document->MalformedLines().empty());
  const std::optional<platform::regfile::Value> keep = document->FindValue(kSharedKey, "Keep");
  ASSERT_TRUE(keep.has_value());
  EXPECT_EQ(keep->data, "this");
  // Searched in the decoded text, since in the UTF-16 file the same characters have zero bytes
  // between them. It covers a block outside the key being written.
  EXPECT_NE(decoded.text.find("[HKEY_CURRENT_USER\\X]\r\n\"Other\"=\"y\"\r\n"), std::string::npos);
}

TEST_P(RegistryConcurrencyTest, WritersNeverTearTheFileOrLoseAValue) {
  // The key has to exist before the writers start, because opening it does not create it. UTF-16
  // also makes a torn file easier to notice, since a cut may fall inside a character.
  WriteFile(
      hive_,
      Utf16LeFile(
          "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\ENUM\\Root\\Shared]\r\n"
          "\"Keep\"=\"this\"\r\n\r\n[HKEY_CURRENT_USER\\X]\r\n\"Other\"=\"y\"\r\n"));
  std::vector<pid_t> children;
  std::vector<std::thread> threads;
  std::atomic<int> threadFailures = 0;
  std::atomic<int> running = kWriterCount;
  for (int writer = 0; writer < kWriterCount; ++writer) {
    if (GetParam() == Writers::kThreads) {
      // The writer's number is captured by value because the loop goes on changing it. The
      // counters are captured by reference and outlive the threads, which are joined before the
      // test returns.
      threads.emplace_back([writer, &threadFailures, &running] {
        if (!WriteValuesOf(writer)) ++threadFailures;
        // Comes after the failure count, so once this reaches 0 no writer is still at work on the
        // file.
        --running;
      });
      continue;
    }
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // _exit ends the child here, without running the rest of the tests or the exit handlers that
    // it inherited from the parent.
    if (pid == 0) ::_exit(WriteValuesOf(writer) ? 0 : 1);
    children.push_back(pid);
  }

  int reads = 0;
  // Tells whether all writers have finished without waiting for them, so that the reading goes on
  // meanwhile. For processes it also collects those that have ended and checks their exit status.
  const auto writersDone = [&] {
    if (GetParam() == Writers::kThreads) return running.load() == 0;
    for (auto it = children.begin(); it != children.end();) {
      int status = 0;
      // With WNOHANG the call returns 0 while the child still runs; it then stays in the list for
      // the next round.
      if (::waitpid(*it, &status, WNOHANG) != *it) {
        ++it;
        continue;
      }
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      // A collected child must leave the list, since waiting for it again would fail. erase
      // returns the next element, which is why the loop does not advance by itself.
      it = children.erase(it);
    }
    return children.empty();
  };
  do {
    // ReadFile takes no lock, so a writer that changed the file in place could be caught here with
    // half of it written. The loop tests its condition at the end, so there is one read even if
    // the writers finish at once.
    ExpectWholeHive(ReadFile(hive_));
    ++reads;
  } while (!writersDone() && !HasFailure());
  // Joined even after a failed read has ended the loop, since destroying a joinable thread would
  // terminate the program. With processes the list is empty.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(threadFailures.load(), 0);
  EXPECT_GT(reads, 0);

  ExpectWholeHive(ReadFile(hive_));
  RegistryKey key;
  // Opened after all writers are done, so it reads the final file.
  ASSERT_TRUE(key.OpenReadOnly(kSharedKey));
  for (int writer = 0; writer < kWriterCount; ++writer) {
    for (int write = 0; write < kWritesEach; ++write) {
      std::vector<std::uint8_t> data;
      EXPECT_TRUE(key.ReadBinary(WrittenName(writer, write), data)) << WrittenName(writer, write);
      // A lost update would leave a name missing; a mix-up between writers would show in the
      // bytes.
      EXPECT_EQ(data, WrittenData(writer, write));
    }
  }
  // The byte-order mark is still there after 80 rewrites, so no writer changed the encoding.
  EXPECT_EQ(ReadFile(hive_).substr(0, 2), "\xFF\xFE");
}

INSTANTIATE_TEST_SUITE_P(Writers, RegistryConcurrencyTest,
                         ::testing::Values(Writers::kProcesses, Writers::kThreads),
                         [](const ::testing::TestParamInfo<Writers>& info) {
                           return std::string(NameOf(info.param));
                         });

// A hive that becomes unwritable after the key was opened: the write fails with 5 and leaves
// the file as it was, and a new read-write open fails as well. Root overrides file permissions,
// so the check runs in a child process that has given up root's rights.
struct UnwritableCase {
  const char* what;
  // Makes the hive in `dir` unwritable; returns the path where the old hive now is.
  std::function<std::string(const std::string& dir, const std::string& hive)> makeUnwritable;
  // Differs between the rows: a hive whose rights are missing is refused, while a path that no
  // longer leads to a file is not found. The failed write gives the same error in all of them.
  std::uint32_t reopenError;
};

void PrintTo(const UnwritableCase& c, std::ostream* out) { *out << c.what; }

class RegistryUnwritableTest : public RegistryTest,
                               public ::testing::WithParamInterface<UnwritableCase> {};

// Runs `scenario` in a child process without root's rights (a test as an ordinary user keeps
// its own); the child's failures are printed on its standard error and fail the test.
void RunWithoutRootRights(const std::function<std::string()>& scenario) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The order matters: once the user id is given up, the process may no longer change its
    // groups. The real, effective and saved ids are all set, so root's rights cannot be taken
    // back. Exit status 2 tells a failed set-up from a failed scenario.
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 ||
                             ::setresgid(kUnprivilegedId, kUnprivilegedId, kUnprivilegedId) != 0 ||
                             ::setresuid(kUnprivilegedId, kUnprivilegedId, kUnprivilegedId) != 0)) {
      ::_exit(2);
    }
    // The scenario reports through a string because a test failure recorded in the child stays in
    // the child's memory; the parent sees just the exit status.
    const std::string failure = scenario();
    if (!failure.empty()) std::fprintf(stderr, "%s\n", failure.c_str());
    // _exit does not flush the stdio buffers, so this is done before it.
    std::fflush(stderr);
    ::_exit(failure.empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The exit status means something only after a normal exit, so a child that died of a signal
  // stops here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the scenario failed in the child process";
}

TEST_P(RegistryUnwritableTest, WriteFailsWithAccessDeniedAndChangesNothing) {
  const UnwritableCase& c = GetParam();
  // A directory of the child's own, in which it makes the hive's directory.
  const std::string base = dir_ + "/unprivileged";
  // Not created here but by the child, so that it owns the directory and may change its
  // permissions and rename it.
  const std::string subdir = base + "/hive";
  const std::string hive = subdir + "/system.reg";
  ASSERT_TRUE(fs::create_directory(base));
  // The child needs a directory in which it may create files. mkdtemp gave dir_ rights for its
  // owner alone, so others also need the search right to pass through it. An ordinary user already
  // owns both.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(base.c_str(), kUnprivilegedId, kUnprivilegedId), 0);
    fs::permissions(dir_, fs::perms::others_exec, fs::perm_options::add);
  }
  ::setenv("KESTA_REGISTRY", hive.c_str(), 1);
  const std::string text =
      "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\ENUM\\ACPI\\P\\1]\r\n\"PortName\"=\"COM4\"\r\n";

  // Runs in the child: what it does to the files stays, what it does to variables is lost with the
  // process.
  RunWithoutRootRights([&]() -> std::string {
    fs::create_directory(subdir);
    WriteFile(hive, text);
    RegistryKey key;
    // Opened while the hive can still be written, so the refusal below has to come from the write
    // itself and not from the open.
    if (!key.Open("ENUM\\ACPI\\P\\1"))
      return "the writable hive does not open: " + std::to_string(LastError());
    const std::string oldHive = c.makeUnwritable(subdir, hive);
    std::ostringstream failures;
    if (key.WriteBinary("Settings", kSettings.data(), kSettings.size()))
      failures << "the write succeeded; ";
    // Read straight after the write, before another registry call can replace the error.
    if (LastError() != platform::kErrorAccessDenied)
      failures << "write error " << LastError() << "; ";
    if (ReadFile(oldHive) != text) failures << "the hive changed; ";
    // A write that fails halfway must not leave a temporary file beside the hive. The lock file
    // may stay.
    for (const auto& entry : fs::directory_iterator(fs::path(oldHive).parent_path())) {
      const std::string name = entry.path().filename().string();
      if (name != "system.reg" && name != "system.reg.lock")
        failures << "stray file " << name << "; ";
    }
    RegistryKey again;
    // The open must find out for itself that the hive cannot be written, and not leave this to the
    // first write.
    if (again.Open("ENUM\\ACPI\\P\\1")) failures << "the read-write open succeeded; ";
    if (LastError() != c.reopenError) failures << "open error " << LastError() << "; ";
    // Give the files back for clean-up.
    fs::permissions(fs::path(oldHive).parent_path(), fs::perms::owner_all, fs::perm_options::add);
    return failures.str();
  });
}

INSTANTIATE_TEST_SUITE_P(
    Ways, RegistryUnwritableTest,
    ::testing::Values(UnwritableCase{"ReadOnlyFile",
                                     [](const std::string&, const std::string& hive) {
                                       // Without an option, permissions replaces the mode: the
                                       // file becomes 0444, still readable for the comparison but
                                       // not writable even for its owner.
                                       fs::permissions(hive, fs::perms::owner_read |
                                                                 fs::perms::group_read |
                                                                 fs::perms::others_read);
                                       return hive;
                                     },
                                     platform::kErrorAccessDenied},
                      UnwritableCase{"ReadOnlyDirectory",
                                     [](const std::string& dir, const std::string& hive) {
                                       // The file keeps its own write right; the directory's mode
                                       // 0500 allows reading and searching but no new entries.
                                       // That alone must make both the write and the read-write
                                       // open fail.
                                       fs::permissions(
                                           dir, fs::perms::owner_read | fs::perms::owner_exec);
                                       return hive;
                                     },
                                     platform::kErrorAccessDenied},
                      // The hive's directory gives way to a regular file: no file can be made
                      // there, and the path names no hive any more.
                      UnwritableCase{"DirectoryReplacedByAFile",
                                     [](const std::string& dir, const std::string&) {
                                       // After this the old directory's path is a regular file, so
                                       // the hive's path leads through something that is no
                                       // directory. The open treats this as a missing file, while
                                       // the write still reports that access is denied.
                                       fs::rename(dir, dir + ".old");
                                       WriteFile(dir, "not a directory");
                                       // The old hive moved along with its directory, so the
                                       // comparison and the search for stray files have to look
                                       // here.
                                       return dir + ".old/system.reg";
                                     },
                                     platform::kErrorFileNotFound}),
    [](const ::testing::TestParamInfo<UnwritableCase>& info) {
      return std::string(info.param.what);
    });

}  // namespace
