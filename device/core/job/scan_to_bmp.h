// QDX450_ScanBMPImage behind the export frame: one card scanned straight into a BMP file, as a
// scan job and page of its own.
//
// The image is written to "$tmpImg.bmp" in the user's private temporary folder and moved onto
// the target once the whole page has been scanned; a failed scan leaves the target as it was
// and removes the temporary file. A page stop that fails after the last line (the card not fed
// out) does not undo the scan: the image is delivered and the device error reported.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/job/page_device.h"
#include "core/job/scan_job.h"
#include "core/library_lock.h"
#include "hardware/trace.h"
#include "orv450.h"

namespace orvel::device {

// Attempts at stopping the page after the last line before the scan counts as failed.
inline constexpr int kBmpPageStopAttempts = 3;

// Runs inside the library lock. Sets the scan-job mark for the duration of the scan. True when
// the image is in the target file. `code` is the last error code to leave: 0 on success, 110
// when the image was delivered but the page could not be stopped (the card may still be inside);
// on failure 104 for parameters the scan cannot take (a grey channel, window or resolution
// Dev_SetScanParameter refuses, or an output mode that does not match bitsPerPixel: colour 24,
// grey 8, black-and-white and halftone 1), else 110.
bool scanBmpImage(ScanJob& job, PageDevice& device, LibraryLock& lock, const Tracer& trace,
                  const std::filesystem::path& target, const ScanParameter& parameter,
                  uint16_t& code);

// Replaces `target` by `source` in one step (rename); across file systems through a copy
// beside the target. `source` is gone afterwards whatever the outcome; on failure `target` is
// as it was.
bool moveIntoPlace(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace orvel::device
