// A DeviceClock for tests: time moves by `step` every time it is read and by the full duration
// of every sleep, so the hardware layer's 60 s limits and multi-second pauses pass at once and a
// loop that polls without sleeping still reaches its limit. The sleeps are logged.
//
// Threads: now() and sleep() may be called from several threads (a scan thread and the caller);
// set `step`, and read `sleeps` and elapsed(), while no other thread uses the clock.
// Needs the device library's private headers (orv_device_internal).
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "hardware/device_clock.h"

namespace orvel::test {

class FakeClock final : public device::DeviceClock {
 public:
  std::chrono::milliseconds now() override {
    return std::chrono::milliseconds(now_.fetch_add(step.count(), std::memory_order_relaxed));
  }
  void sleep(std::chrono::milliseconds duration) override {
    {
      std::lock_guard<std::mutex> lock(sleepsMutex_);
      sleeps.push_back(duration);
    }
    now_.fetch_add(duration.count(), std::memory_order_relaxed);
  }
  std::chrono::milliseconds elapsed() const {
    return std::chrono::milliseconds(now_.load(std::memory_order_relaxed));
  }

  std::chrono::milliseconds step{1};
  std::vector<std::chrono::milliseconds> sleeps;

 private:
  std::atomic<int64_t> now_{0};
  std::mutex sleepsMutex_;
};

}  // namespace orvel::test
