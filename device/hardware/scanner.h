// The scanner as the device layer sees it, on top of the transport: opening it with the chip
// initialisation and closing it again, the lamp and the analogue front end, the feed motor, the
// feed-out of a card, the paper sensor and the front button. The chip's scan recipe is chip().
//
// Every operation stops at the first failed transfer and reports failure. The waits run on the
// scanner's DeviceClock; the shipped build uses the system clock, tests their own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "hardware/chip.h"
#include "hardware/device_clock.h"
#include "hardware/trace.h"
#include "hardware/transport.h"

namespace orvel::device {

class Scanner {
 public:
  // Pause before an open retries a failed chip initialisation.
  static constexpr std::chrono::milliseconds kOpenRetryPause{3000};
  // How long a feed-out waits for the card to leave the paper sensor.
  static constexpr std::chrono::milliseconds kFeedOutLimit{5000};
  // Motor steps the feed-out runs on once the card has left the sensor (or the wait is over).
  static constexpr uint32_t kRunOutSteps = 408;
  // The older generation's paper query: readings of the page sensor, and the poll interval of
  // the products without it.
  static constexpr int kOlderPaperReadings = 10;
  static constexpr std::chrono::milliseconds kOlderPaperPoll{50};

  // The chip follows the transport's generation.
  Scanner(Transport& transport, const Tracer& trace, DeviceClock& clock = systemClock());
  ~Scanner();
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  // Finds and opens the scanner and initialises the chip; a failed initialisation is retried
  // once on a fresh open after kOpenRetryPause. Closed again on failure.
  bool Dev_OpenDevice();
  // Always true.
  bool Dev_CloseDevice();

  // Lamp on or off.
  bool SetLamp(bool on);
  // AFE codes for red, green, blue.
  bool SetAfeGains(uint16_t red, uint16_t green, uint16_t blue);
  bool SetAfeOffsets(uint16_t red, uint16_t green, uint16_t blue);

  // Moves the feed motor by `distance` (1/100 inch), forward or backward; with `wait`, until
  // the motor has stopped. A distance shorter than the motor's two ramps moves just the ramps.
  bool Dev_MotorMove(bool forward, int32_t distance, bool wait);
  // Runs the card out: moves, waits for the card to leave the sensor and runs on kRunOutSteps.
  // Succeeds at once on products whose scan thread has already run the card out
  // (pageEndedByThread()).
  bool Dev_FeedOutPaper(bool forward, int32_t distance);
  // Always true; `paper` is 1 when a card is at the sensor (a failed read counts as none).
  // `seconds` is used by the older generation's products without page sensor only: they wait
  // up to (seconds - 0.5) for the card to leave, polling every kOlderPaperPoll.
  bool Dev_IsPaperOn(uint8_t& paper, float seconds);
  // `state` is 1 while the front button is pressed; fails only when the read fails.
  bool Dev_ButtonStatus(uint32_t& state);

  // Set by the scan thread when it stopped at the page end it computed itself (the card then
  // leaves during the post-feed); cleared at every page start and by calibration.
  void setPageEndedByThread(bool ended) {
    pageEndedByThread_.store(ended, std::memory_order_release);
  }
  bool pageEndedByThread() const { return pageEndedByThread_.load(std::memory_order_acquire); }

  Transport& transport() { return transport_; }
  Chip& chip() { return *chip_; }
  DeviceClock& clock() { return clock_; }
  uint16_t productId() const { return transport_.ProductId(); }

 private:
  bool openAndInitialise();
  bool readPaper(bool& present);
  bool olderPaper(uint8_t& paper, float seconds);

  Transport& transport_;
  const Tracer& trace_;
  DeviceClock& clock_;
  std::unique_ptr<Chip> chip_;
  std::atomic<bool> pageEndedByThread_{false};
};

}  // namespace orvel::device
