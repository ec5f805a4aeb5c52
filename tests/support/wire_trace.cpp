// A gtest listener that remembers where the trace file ended when each test began and prints
// what was added when the test has failed.
#include "wire_trace.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <system_error>

#include "platform/trace.h"

namespace testsupport {
namespace {

// The last lines of a failing test's trace that are printed: a long transfer's whole trace would
// bury the failure, and its end is where the fault shows.
constexpr std::size_t kPrintedLines = 200;

// The trace file that this process made itself, removed when the process ends.
class OwnTraceFile {
 public:
  OwnTraceFile() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kesta-wire-trace-XXXXXX").string();
    const int fd = ::mkstemp(pattern.data());
    if (fd >= 0) {
      ::close(fd);
      path_ = pattern;
    }
  }
  ~OwnTraceFile() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove(path_, ignored);
  }
  OwnTraceFile(const OwnTraceFile&) = delete;
  OwnTraceFile& operator=(const OwnTraceFile&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

std::uintmax_t SizeOf(const std::string& path) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  return error ? 0 : size;
}

class TracePrinter : public testing::EmptyTestEventListener {
 public:
  explicit TracePrinter(std::string path) : path_(std::move(path)) {}

  void OnTestStart(const testing::TestInfo&) override { start_ = SizeOf(path_); }

  void OnTestEnd(const testing::TestInfo& test) override {
    if (!test.result()->Failed()) return;
    std::ifstream trace(path_);
    trace.seekg(static_cast<std::streamoff>(start_));
    std::vector<std::string> lines;
    for (std::string line; std::getline(trace, line);) lines.push_back(line);
    const std::size_t first = lines.size() > kPrintedLines ? lines.size() - kPrintedLines : 0;
    std::ostringstream out;
    out << "-- wire trace of " << test.test_suite_name() << "." << test.name() << " (" << path_
        << "), " << lines.size() - first << " of " << lines.size() << " lines:\n";
    for (std::size_t i = first; i < lines.size(); ++i) out << lines[i] << '\n';
    std::cout << out.str() << std::flush;
  }

 private:
  std::string path_;
  std::uintmax_t start_ = 0;
};

}  // namespace

void PrintWireTraceOnFailure() {
  static const bool registered = [] {
    static OwnTraceFile own;
    const char* named = ::getenv(platform::kTraceVariable);
    std::string path = named != nullptr ? named : own.Path();
    if (path.empty()) return false;
    if (named == nullptr) ::setenv(platform::kTraceVariable, path.c_str(), 1);
    // The first test began before this call: what it traced is counted from the file's start.
    testing::UnitTest::GetInstance()->listeners().Append(new TracePrinter(std::move(path)));
    return true;
  }();
  static_cast<void>(registered);
}

}  // namespace testsupport
