// The utility library's process-wide variables: the six data-file handles, the line reader's and
// the output file's state, the texts of a batch run and the paths of the driver's own files, the
// record of the connected device and the outcome of the last number parse. They are the members
// of one record, Util, whose member initializers are their program-start values; a reset takes
// its values from a fresh record. One thread at a time; nothing is locked.
#pragma once

#include <array>
#include <cstdint>

#include "util/data_file.h"
#include "util/driver_configuration.h"
#include "util/validators.h"
#include "varnodrv.h"

namespace util {

struct UtilState {
  // The data files, kClosedHandle while closed.
  std::int32_t InputFileHandle = kClosedHandle;
  std::int32_t OutputFileHandle = kClosedHandle;
  std::int32_t ConfigFileHandle = kClosedHandle;
  std::int32_t ReportFileHandle = kClosedHandle;
  std::int32_t IdentifierFileHandle = kClosedHandle;
  std::int32_t SettingsFileHandle = kClosedHandle;

  // The bytes that end every line read and written; CR LF until a settings file replaces it.
  TextStore LineTerminator{'\r', '\n'};
  // Reader state, set by every ReadRawLine: the last line was ended by the terminator (false for
  // a last line that ends at the end of the file), and it was the terminator alone.
  bool LineEndedWithTerminator = true;
  bool LineWasEmpty = false;

  // Output settings: false appends to the output file and commits every line at once; the
  // header lines go out before the first data line; how others may share the output file; the
  // output file's name (empty: none is set).
  bool OutputOverwrite = false;
  bool OutputHeaderPending = false;
  OutputSharing OutputShareMode = OutputSharing::None;
  TextStore OutputPath{};
  // The header lines read from the input file.
  std::array<TextStore, kHeaderTextCount> HeaderTexts{};

  // The paths of the driver's own files in a batch run, empty at the start.
  TextStore ConfigPath{};       // the configuration file in use
  TextStore SavedConfigPath{};  // the configuration file the settings name
  TextStore ReportPath{};
  TextStore MessagePath{};  // the texts of the error codes
  TextStore ModelConfigPath{};
  TextStore IdentifierPath{};  // the file of known devices

  // The text of the report's last data line; "?" after a reset.
  TextStore ReportTailText{};

  // The names an input file must not have: the five paths and the working copy, in this order.
  std::array<TextStore, kOwnFileCount> OwnFileNames{};
  // The report's result line also names the file the error concerns.
  bool ShowFileNames = true;
  // The printer the input file is for, 1 to 99.
  std::uint8_t PrinterNumber = 0;
  // Names the configuration entry that was used.
  TextStore ConfigIdentifierText{};

  // The driver's one record of the connected device; all zero at start.
  DeviceRecord ConnectedDevice{};
  // The last OdczytanieTypuUrzadzenia found the device in the file of known devices.
  bool IdentifierFromFile = false;
  // The flag SygnalizowanieBleduWeryfikacjiNumeruUrzadzenia stores.
  std::uint8_t DeviceNumberErrorFlag = 1;

  // The outcome of the last DecimalToUInt64.
  NumberStatus NumberParseStatus = NumberStatus::Valid;
};

extern UtilState Util;

// A record with every member at its program-start value, for the resets that put back part of
// the state.
const UtilState& InitialUtilState() noexcept;

}  // namespace util
