/*
 * Backs DeviceClock with steady_clock milliseconds and real thread sleeps.
 */
#include "hardware/device_clock.h"

#include <thread>

namespace orvel::device {
namespace {

class SystemClock final : public DeviceClock {
 public:
  std::chrono::milliseconds now() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
  }
  void sleep(std::chrono::milliseconds duration) override {
    std::this_thread::sleep_for(duration);
  }
};

}  // namespace

DeviceClock& systemClock() {
  // One function-local instance, built on first call and returned by reference to every caller.
  static SystemClock clock;
  return clock;
}

}  // namespace orvel::device
