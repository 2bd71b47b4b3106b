// The virtual scanner as the tool sets it up: the device library looks for it in the folder
// named by ORV450_VIRTUAL_SCANNER, with cards waiting in feeder/ (24-bit BMP files, fed in name
// order) and fed-out cards moved to ejected/.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace orvel::pelliton {

// Points the device library, before it is loaded, at the virtual scanner in `folder`. Unless
// ORVEL_COMMON_DIR is set already, the virtual scanner's calibration file is kept in `folder`
// too, so calibrating it never replaces the calibration of a real scanner.
void useVirtualScanner(const std::filesystem::path& folder);

// A virtual scanner in a private temporary folder, removed with everything in it at the end.
class TemporaryVirtualScanner {
 public:
  // Feeds a white calibration sheet first when `calibrationSheet` is set, then `cards` sample
  // cards, each front followed by its back when `backs` is set. nullptr with a reason in
  // `error` on failure.
  static std::unique_ptr<TemporaryVirtualScanner> create(bool calibrationSheet, int cards,
                                                         bool backs, std::string* error);
  ~TemporaryVirtualScanner();
  TemporaryVirtualScanner(const TemporaryVirtualScanner&) = delete;
  TemporaryVirtualScanner& operator=(const TemporaryVirtualScanner&) = delete;

  const std::filesystem::path& folder() const { return folder_; }
  // Takes the calibration sheet out of the feeder if it is still there (a calibration that
  // failed before feeding it), so that it is not scanned as a card.
  void removeCalibrationSheet() const;

 private:
  explicit TemporaryVirtualScanner(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::filesystem::path folder_;
};

}  // namespace orvel::pelliton
