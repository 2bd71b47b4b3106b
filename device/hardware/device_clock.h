// Time as the hardware layer sees it. Every wait of the layer (motor idle, scan data, the open
// retry, the feed-out poll, the settling time after a scan set-up) reads and sleeps through a
// DeviceClock, so that tests can run the 60 s limits and the multi-second pauses without waiting
// for real. The shipped build uses systemClock().
#pragma once

#include <chrono>

namespace orvel::device {

class DeviceClock {
 public:
  virtual ~DeviceClock() = default;
  // Monotonic; the origin is arbitrary.
  virtual std::chrono::milliseconds now() = 0;
  virtual void sleep(std::chrono::milliseconds duration) = 0;
};

// steady_clock and this_thread::sleep_for.
DeviceClock& systemClock();

// A time limit measured on a DeviceClock from the moment it is made.
class Deadline {
 public:
  Deadline(DeviceClock& clock, std::chrono::milliseconds limit)
      : clock_(clock), end_(clock.now() + limit) {}
  bool passed() const { return clock_.now() >= end_; }

 private:
  DeviceClock& clock_;
  std::chrono::milliseconds end_;
};

}  // namespace orvel::device
