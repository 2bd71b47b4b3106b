// Writing the calibration file. The folder is shared by the scanner's users (group "scanner"),
// so any of them may have put something at the file's name: a calibration never writes through a
// symbolic link, and it replaces the file in one step (a complete temporary file in the same folder
// renamed over it), so a crash or a failed calibration never leaves a half-written record that a
// page start would take for a calibration.
#pragma once

#include <filesystem>

#include "core/calibration/calibration_record.h"

namespace orvel::device {

// Before the scanner is touched: false when the file cannot be replaced by this process (its
// name is a symbolic link or a folder, the file or its folder is not writable). A file of any
// size but the record's is not a calibration file: it is deleted and an empty one created in
// its place.
bool prepareCalibrationFile(const std::filesystem::path& file);

// Replaces `file` with `record`, writable by the folder's group and readable by everybody. On
// failure the file is as it was and no temporary file is left.
bool writeCalibrationFile(const std::filesystem::path& file, const CalibrationRecord& record);

}  // namespace orvel::device
