// The batch job's steps in their order; each later step runs only while DriverError is 0, and
// the run's end always runs.
#include "runner/driver_job.h"

#include "driver/state/driver_state.h"
#include "util/device_identification.h"
#include "util/driver_configuration.h"
#include "util/driver_paths.h"
#include "util/run_report.h"

namespace runner {

std::uint8_t RunDriverJob(const std::string& runName, const std::string& inputAndSettings) {
  // The reset clears the parameter texts, so it comes before they are filled.
  util::ResetDriverState();
  driver::Driver.ParameterTexts[util::kRunNameText] =
      runName.substr(0, driver::kMaxParameterTextLength);
  driver::Driver.ParameterTexts[util::kInputPathText] =
      inputAndSettings.substr(0, driver::kMaxParameterTextLength);
  util::ReadDriverSettings();
  if (driver::DriverOk()) util::StartDriverRun();
  // The job of this program: which device the run reaches, and its number.
  if (driver::DriverOk() && OdczytanieTypuUrzadzenia() != 0) OdczytanieNumeruUrzadzenia();
  util::FinishRun();
  return driver::Driver.DriverError;
}

}  // namespace runner
