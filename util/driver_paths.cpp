// The paths of the driver's own files, empty at the start.
#include "util/driver_paths.h"

namespace util {

TextStore ConfigPath{};
TextStore SavedConfigPath{};
TextStore ReportPath{};
TextStore MessagePath{};
TextStore ModelConfigPath{};
TextStore IdentifierPath{};

}  // namespace util
