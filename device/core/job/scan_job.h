// The scan job and its pages behind the job exports: the caller's parameters turned into chip
// settings, the page start (chip set-up, calibration load, tone tables, scan thread), the scan
// thread that moves raw lines from the chip into the line ring, the hand-over of processed
// lines through m_LineInBuf, and the page stop.
//
// Two threads share a page: the caller's (Dev_ReadData, running the line pipeline) and the scan
// thread. They meet only at the ring (line_ring.h) and at a few flags each written by one side:
//   scan thread writes: started, ended, failed, scannedLines, the ring's slot contents;
//   caller writes:      run (cleared to stop the thread).
// The ring, the page state and m_LineInBuf belong to the job, not to the thread, and are only
// released after the thread has been joined; so the thread never touches freed memory.
//
// Stopping: std::thread cannot be terminated, so the thread stops by itself. It checks the run
// flag before every transfer and in every wait, and each transfer ends within the transport's
// time limit; Dev_StopScan clears the flag and waits up to kStopWaitMs (the limit callers know).
// A thread still inside a transfer after kCancelAfterMs has its transfer cancelled (the USB
// backends can), which ends it at once. Should the thread still be there at kStopWaitMs (a
// device that cannot cancel), the stop says so in the trace and waits for the transfer to end
// before it releases anything.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "core/calibration/calibration_file.h"
#include "core/job/line_ring.h"
#include "core/job/page_device.h"
#include "core/library_lock.h"
#include "core/pipeline/software_shading.h"
#include "core/pipeline/tone_tables.h"
#include "hardware/chip_settings.h"
#include "hardware/sensor_geometry.h"
#include "hardware/trace.h"
#include "orv450.h"
#include "orvel/imaging/line_ops.h"

namespace orvel::device {

// Where a page looks for its files; the shipped library uses the system's folders.
struct JobFiles {
  // The calibration file; empty: scan with the default calibration.
  std::filesystem::path calibrationFile;
  // The device settings file "ORV450dr.ini".
  std::filesystem::path deviceSettingsFile;
};

// The raw levels the top-edge search compares each channel with: the low bytes of the
// calibration's background means, or, when the background was never measured (all 0), a
// level between the uncalibrated black and white levels.
std::array<uint8_t, 3> edgeReferences(const CalibrationRecord& record);

class ScanJob {
 public:
  // Lines the scan thread reads per transfer.
  static constexpr uint32_t kTransferLines = 20;
  // How long the page stop waits for the scan thread before it reports it as stuck, and after
  // how much of that it cancels the transfer the thread is waiting in.
  static constexpr uint32_t kStopWaitMs = 5000;
  static constexpr uint32_t kCancelAfterMs = 1000;
  // Feed-out at the page stop: forward, 900 (1/200 inch).
  static constexpr int32_t kFeedOutDistance = 900;

  // `scanning` is the scan-job mark of this process (the thread and the reader run only while
  // it is set). `files` empty: the system's files, looked up at each page start.
  ScanJob(PageDevice& device, const Tracer& trace, const LibraryLock& scanning,
          std::optional<JobFiles> files = std::nullopt);
  ~ScanJob();
  ScanJob(const ScanJob&) = delete;
  ScanJob& operator=(const ScanJob&) = delete;

  // Stores the parameters and computes the chip settings. False for a grey channel other than
  // 0, 1, 2 on a one-channel scan, and for a window or resolution the scanner cannot take (a
  // window outside the 4.10-inch bed, no width, a negative top, a resolution outside 1..600),
  // and while a page is running.
  bool Dev_SetScanParameter(const ScanParameter& parameter);
  // Programs the chip, loads the calibration, builds the tone tables, starts the chip and the
  // scan thread. True when the thread is running.
  bool Dev_StartScan();
  // Delivers up to requested / line bytes whole processed lines; a null buffer releases
  // m_LineInBuf. False for an output mode outside 0..3, when memory is short, and when the scan
  // thread failed (a lost or stalled scanner) and no line is left to deliver; a page end is
  // not a failure (true with 0 bytes).
  bool Dev_ReadData(uint8_t* buffer, uint32_t requested, uint32_t& received);
  // Stops the thread, the chip and the motor, and feeds the card out. True when all of that
  // succeeded.
  bool Dev_StopScan();

  // True while a scan thread exists (from Dev_StartScan to Dev_StopScan).
  bool pageRunning() const { return thread_.joinable(); }
  // The end of a scan job or of the library: a page the caller did not stop loses its thread
  // and its state, so that nothing uses the scanner after it is closed. Chip and motor are left
  // as they are.
  void abandonPage();

  // State for tests and the single-line and file scans.
  const ScanParameter& parameters() const { return parameters_; }
  const ChipSettings& chipSettings() const { return chip_; }
  uint32_t chipBitsPerPixel() const { return chip_.bitsPerPixel; }
  int32_t topSkipLines() const { return topSkipLines_; }
  const PageCalibration& calibration() const { return *calibration_; }
  const ToneTables& toneTables() const { return tones_; }
  // Bytes of one delivered line for the current parameters; 0 for an invalid mode.
  uint32_t outputLineBytes() const;
  // The calibration-file and device-settings paths a page start uses.
  JobFiles files() const;

 private:
  struct Cycle {
    uint32_t lines = 0;     // finished lines placed in m_LineInBuf
    bool consumed = false;  // a ring block was used up (possibly without output)
  };

  // Dev_StartScan's steps: the chip's set-up, the calibration and tone tables, the page's
  // counters and ring, lamp, front end and chip start, and the scan thread.
  bool programChip(const JobFiles& paths);
  void loadPageTables(const JobFiles& paths);
  void resetPageState();
  bool startChip();
  bool startThread();

  // The scan thread and its stop (scan_thread.cpp).
  void ScanImageThread();
  // The block pipeline (block_pipeline.cpp). One cycle of the line pipeline into m_LineInBuf.
  Cycle GetOriginalData();
  // Top skip, shading and tone, scaling and the output conversion of `lines` raw lines at the
  // start of `raw`, into m_LineInBuf; the number of finished lines.
  uint32_t processLines(std::span<uint8_t> raw, uint32_t lines);
  // Raw lines from the page's first line are kept while no top edge has shown.
  void hold(std::span<const uint8_t> block, uint32_t lines);
  // One cycle over the kept lines, which turned out to be the card.
  Cycle replayHeld();
  void releaseHeld();
  // The scan thread has left its read loop: no more lines will come.
  bool threadEnded() const;
  void releasePageState();
  // Stops and joins the scan thread, if any.
  void stopThread();

  PageDevice& device_;
  const Tracer& trace_;
  const LibraryLock& scanning_;
  std::optional<JobFiles> files_;

  // Job: the caller's parameters and what they mean for the chip.
  ScanParameter parameters_{};
  ChipSettings chip_{};
  int32_t topSkipLines_ = 0;
  uint32_t chipLineBytes_ = 0;
  bool parametersSet_ = false;

  // Page, set up by Dev_StartScan.
  uint32_t startTime_ = 0;
  uint32_t postFeedBytes_ = 0;
  std::unique_ptr<PageCalibration> calibration_;
  ToneTables tones_{};
  std::unique_ptr<LineRing> ring_;
  std::thread thread_;

  // Shared with the scan thread (see the top of this file).
  std::atomic<bool> run_{false};
  std::atomic<bool> started_{false};
  std::atomic<bool> ended_{false};
  std::atomic<bool> failed_{false};
  std::atomic<bool> exited_{false};
  std::atomic<uint32_t> scannedLines_{0};

  // Reader side only.
  uint32_t userLineCount_ = 0;  // gUserLineCount
  uint32_t scanLineCount_ = 0;  // gScanLineCount
  uint32_t readSlot_ = 0;
  bool edgePending_ = true;
  int32_t topSkipLeft_ = 0;
  // The page's raw lines up to the first block with a top edge: dropped when an edge shows,
  // delivered from the first line when the page ends without one (or grows longer than any
  // card). `holding_` is false once memory for them could not be had.
  std::vector<uint8_t> held_;
  uint32_t heldLines_ = 0;
  uint32_t heldReplayed_ = 0;
  bool replaying_ = false;
  bool holding_ = true;
  std::unique_ptr<uint8_t[]> lineInBuf_;  // m_LineInBuf
  std::size_t lineInBufBytes_ = 0;
  uint32_t bufferedLines_ = 0;
  uint32_t bufferedFirst_ = 0;
  imaging::LineProcessor processor_;
  SoftwareShading shading_;
};

}  // namespace orvel::device
