/*
 * Loads the device library, resolves its initialise, calibrate and terminate entries, and runs
 * them in that order. runCalibration then reports success or failure in a message box owned by the
 * page.
 */
#include "panel/calibration.h"

#include "orv450.h"
#include "orvel/platform/dynamic_library.h"
#include "orvel/platform/trace.h"
#include "panel/prompts.h"

namespace orvel::wiapanel {
namespace {

bool calibrateWith(const std::string& library) {
  // A name containing '/' is used as a path exactly as given. Any other name goes through
  // libraryFileName, so "ORV45064.dll" becomes "liborv45064.so".
  const std::string file =
      library.find('/') != std::string::npos ? library : platform::libraryFileName(library);
  auto lib = platform::DynamicLibrary::load(file);
  if (!lib) {
    ORV_TRACE(1, "", "LoadLibrary fail!");
    return false;
  }
  auto initialize = lib->entry<QDX450_InitializeDriverFn>("QDX450_InitializeDriver");
  auto terminate = lib->entry<QDX450_TerminateDriverFn>("QDX450_TerminateDriver");
  auto calibrate = lib->entry<QDX450_DoCalibrationFn>("QDX450_DoCalibration");
  if (initialize == nullptr || terminate == nullptr || calibrate == nullptr) {
    ORV_TRACE(1, "", "LoadLibrary fail!");
    return false;
  }
  // Termination follows every initialisation attempt, failed or not, as the library expects.
  const bool ok = initialize() != 0 && calibrate() != 0;
  terminate();
  return ok;
}

}  // namespace

bool runCalibration(QWidget* owner, const CalibrationTexts& texts, const std::string& library) {
  const bool ok = calibrateWith(library);
  showMessageBox({owner, texts.caption, ok ? texts.success : texts.failure,
                  ok ? BoxIcon::Information : BoxIcon::Error});
  return ok;
}

}  // namespace orvel::wiapanel
