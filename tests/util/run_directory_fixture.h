// A fresh temporary directory that is the current directory for the duration of one test (the
// batch run's own files, its fallback report and its copy directory are looked for there), with
// helpers that write and read whole files byte for byte, and the driver's batch state put back
// to its starting values around each test.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstddef>

#include <filesystem>
#include <string>

namespace utiltest {

class RunDirectory : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Paths relative to the run directory.
  static void WriteFile(const std::string& path, const std::string& content);
  static std::string ReadFile(const std::string& path);
  static bool Exists(const std::string& path);

  std::filesystem::path directory_;
  std::filesystem::path previous_;
};

// While it lives, files of this process cannot grow beyond `bytes` (RLIMIT_FSIZE, with SIGXFSZ
// ignored): a write that reaches the limit goes out in part and the next one fails (EFBIG), as
// on a full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::size_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  sighandler_t previous_ = SIG_DFL;
};

}  // namespace utiltest
