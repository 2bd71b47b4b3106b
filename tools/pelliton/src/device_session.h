// Talking to the scanner through the device library's exports: what every command shares.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "console.h"
#include "device_errors.h"
#include "device_library.h"

namespace orvel::pelliton {

// Time as the waits for a card see it; tests give one that does not sleep.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual double seconds() = 0;  // monotonic
  virtual void sleep(double seconds) = 0;
};

class SystemClock final : public Clock {
 public:
  double seconds() override;
  void sleep(double seconds) override;
};

struct ToolContext {
  const DeviceExports& device;
  Console& console;
  Clock& clock;
  // Set by the signal handler (Ctrl-C); every loop that waits or reads looks at it.
  const std::atomic<bool>& stopRequested;
};

// Says what went wrong with an export that failed with `code` and picks the exit status.
// Outside a scan job a "not completed" code (102) is what a busy lock and a device that would
// not open both leave, so a device probe tells them apart: no scanner, busy, or a device error.
ExitStatus reportFailure(ToolContext& ctx, std::uint16_t code);

// The driver from QDX450_InitializeDriver to QDX450_TerminateDriver, as the data source holds
// it from opening to closing.
class DriverSession {
 public:
  explicit DriverSession(ToolContext& ctx) : ctx_(ctx) {}
  ~DriverSession();
  DriverSession(const DriverSession&) = delete;
  DriverSession& operator=(const DriverSession&) = delete;

  // Probes for the scanner (so a missing one is told at once, without the driver's retry) and
  // initialises the driver. Done, or the status reportFailure chose.
  ExitStatus open();

 private:
  ToolContext& ctx_;
  bool initialised_ = false;
};

// "30 s", "0.5 s": a wait as the user gave it.
std::string secondsText(double seconds);

// Polls the paper sensor until a card is in, `seconds` have passed (NoCard, nothing said), a
// stop is requested (Interrupted) or the scanner is gone or busy. `what` is shown while waiting.
ExitStatus waitForCard(ToolContext& ctx, std::string_view what, double seconds);

}  // namespace orvel::pelliton
