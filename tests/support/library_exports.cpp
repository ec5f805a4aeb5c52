// The export checks' reading of a version script and of a library's dynamic symbol table, and
// the loading of a library as a client loads it.
#include "library_exports.h"

#include <dlfcn.h>
#include <stdio.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

namespace export_check {
namespace {

// The text of the version script without its /* */ comments.
std::string WithoutComments(const std::string& text) {
  // An unclosed comment drops the rest of the text.
  std::string kept;
  std::size_t position = 0;
  while (position < text.size()) {
    const std::size_t start = text.find("/*", position);
    kept.append(text, position, start == std::string::npos ? std::string::npos : start - position);
    if (start == std::string::npos) break;
    const std::size_t end = text.find("*/", start + 2);
    if (end == std::string::npos) break;
    position = end + 2;
  }
  return kept;
}

// Each name brings its own leading space, so an empty set adds nothing to the failure message.
std::string Listed(const std::set<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += " " + name;
  return text;
}

}  // namespace

std::vector<std::string> VersionScriptNames(const std::string& versionScript) {
  std::ifstream file(versionScript);
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  // Spaces around the separators make every name, label and brace a word of its own.
  std::string spaced;
  for (const char c : WithoutComments(text)) {
    if (c == ';' || c == '{' || c == '}') {
      spaced += ' ';
      spaced += c;
      spaced += ' ';
    } else {
      spaced += c;
    }
  }
  std::vector<std::string> names;
  bool inGlobal = false;
  std::istringstream words(spaced);
  // From "global: Foo; local: *; };" only Foo is kept: "global:" opens the section, the lone ";"
  // is skipped, and "local:" closes it. A closing brace ends it too, so the label of a following
  // version block is not taken for a name.
  for (std::string word; words >> word;) {
    if (word == "global:") {
      inGlobal = true;
    } else if (word == "local:" || word == "}") {
      inGlobal = false;
    } else if (inGlobal && word != ";") {
      names.push_back(word);
    }
  }
  return names;
}

std::set<std::string> DefinedDynamicSymbols(const std::string& library) {
  std::set<std::string> names;
  const std::string command = "nm -D --defined-only '" + library + "'";
  FILE* output = popen(command.c_str(), "r");
  if (output == nullptr) return names;
  char line[512];
  while (fgets(line, sizeof line, output) != nullptr) {
    char kind = 0;
    char name[400] = {};
    unsigned long long address = 0;
    // A line counts only with address, kind letter and name, as in "0000000000001139 T Foo"; the
    // width 399 leaves room for the terminating zero.
    if (sscanf(line, "%llx %c %399s", &address, &kind, name) == 3) names.insert(name);
  }
  pclose(output);
  return names;
}

testing::AssertionResult ExportsExactly(const std::string& library,
                                        const std::string& versionScript) {
  const std::vector<std::string> listed = VersionScriptNames(versionScript);
  // Without this check, an unreadable script and a library for which nm lists nothing would
  // compare as equal and pass.
  if (listed.empty()) {
    return testing::AssertionFailure() << versionScript << " lists no global name";
  }
  // The sets fold repeated names and give the sorted order that set_difference requires.
  const std::set<std::string> expected(listed.begin(), listed.end());
  const std::set<std::string> shown = DefinedDynamicSymbols(library);
  if (shown == expected) return testing::AssertionSuccess();
  std::set<std::string> missing;
  std::set<std::string> besides;
  std::ranges::set_difference(expected, shown, std::inserter(missing, missing.end()));
  std::ranges::set_difference(shown, expected, std::inserter(besides, besides.end()));
  return testing::AssertionFailure()
         << library << " misses" << Listed(missing) << "; shows besides" << Listed(besides);
}

LoadedLibrary::LoadedLibrary(const std::string& path)
    : handle_(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
  // RTLD_NOW makes an unresolved function fail the load here, not at its first call. The text is
  // copied at once, because a later dl call may replace it.
  if (handle_ == nullptr) error_ = dlerror();
}

LoadedLibrary::~LoadedLibrary() {
  if (handle_ != nullptr) dlclose(handle_);
}

void* LoadedLibrary::Find(const std::string& name) const {
  // On glibc a null handle means RTLD_DEFAULT, so dlsym would search the test program itself and
  // could find the name there.
  if (handle_ == nullptr) return nullptr;
  return dlsym(handle_, name.c_str());
}

// GoogleTest takes only letters, digits and underscores here, and each row name once.
std::string ExportRowName(const testing::TestParamInfo<std::string>& info) { return info.param; }

}  // namespace export_check
