// The temporary run directory of the batch tests.
#include "run_directory_fixture.h"

#include <stdlib.h>

#include <fstream>
#include <iterator>

#include "driver/state/driver_state.h"
#include "test_support.h"
#include "util/data_file.h"
#include "util/driver_configuration.h"
#include "util/driver_paths.h"
#include "util/util_state.h"

namespace utiltest {

namespace fs = std::filesystem;

// Gives each test a private working directory and resets the driver state, and lets a test cap
// file sizes through a scoped object. SetUp saves the current directory before entering the new
// one, and TearDown closes leftover handles, returns to the saved directory and deletes the
// temporary tree.
void RunDirectory::SetUp() {
  previous_ = fs::current_path();
  std::string pattern = (fs::temp_directory_path() / "kesta-run-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so pattern holds the created directory's real name
  // afterwards.
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  directory_ = pattern;
  fs::current_path(directory_);
  // Each test starts as a fresh process would, then as a run starts.
  drivertest::UseFreshStateOfEveryFloor();
  util::ResetDriverState();
}

void RunDirectory::TearDown() {
  for (std::int32_t* handle : {&util::Util.InputFileHandle, &util::Util.OutputFileHandle,
                               &util::Util.ConfigFileHandle, &util::Util.ReportFileHandle,
                               &util::Util.IdentifierFileHandle, &util::Util.SettingsFileHandle}) {
    if (*handle != util::kClosedHandle) ZamknieciePliku(handle);
  }
  util::RestoreDefaultLineTerminator();
  fs::current_path(previous_);
  // With an error code argument, a failed removal is not thrown out of the teardown.
  std::error_code ignored;
  fs::remove_all(directory_, ignored);
}

void RunDirectory::WriteFile(const std::string& path, const std::string& content) {
  // The temporary stream closes at the end of this statement, so the content is flushed before a
  // reader opens the file.
  std::ofstream(path, std::ios::binary) << content;
}

std::string RunDirectory::ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool RunDirectory::Exists(const std::string& path) { return fs::exists(path); }

FileSizeLimit::FileSizeLimit(std::size_t bytes) {
  getrlimit(RLIMIT_FSIZE, &saved_);
  previous_ = signal(SIGXFSZ, SIG_IGN);
  rlimit limit = saved_;
  // Only the soft limit drops; the unchanged hard limit lets the destructor raise it again without
  // privileges.
  limit.rlim_cur = bytes;
  setrlimit(RLIMIT_FSIZE, &limit);
}

FileSizeLimit::~FileSizeLimit() {
  setrlimit(RLIMIT_FSIZE, &saved_);
  signal(SIGXFSZ, previous_);
}

}  // namespace utiltest
