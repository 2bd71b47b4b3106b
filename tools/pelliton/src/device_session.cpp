#include "device_session.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

namespace orvel::pelliton {

namespace {

// How often the paper sensor is asked while waiting; each question opens and closes the device.
constexpr double kPollSeconds = 0.2;
// The duration the data source passes to the paper query; the library does not use it.
constexpr float kPaperQuerySeconds = 0.2f;

void sayError(Console& console, std::uint16_t code) {
  console.say("pelliton: " + std::string(deviceErrorText(code)));
}

// After a failed QDX450_HasDevice: its code tells a taken scanner from a missing one.
ExitStatus reportProbeFailure(ToolContext& ctx) {
  const std::uint16_t code = ctx.device.lastError();
  sayError(ctx.console, code);
  if (code == QDX450_ERROR_NOT_COMPLETED) return ExitStatus::Busy;
  if (code == QDX450_ERROR_DEVICE) return ExitStatus::NoScanner;
  return ExitStatus::DeviceError;
}

}  // namespace

double SystemClock::seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void SystemClock::sleep(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

ExitStatus reportFailure(ToolContext& ctx, std::uint16_t code) {
  if (code == QDX450_ERROR_NO_PAPER) {
    sayError(ctx.console, code);
    return ExitStatus::NoCard;
  }
  if (code == QDX450_ERROR_NOT_COMPLETED) {
    if (!ctx.device.HasDevice()) return reportProbeFailure(ctx);
    // The scanner answers and is free: the operation itself could not reach it.
    sayError(ctx.console, QDX450_ERROR_DEVICE);
    return ExitStatus::DeviceError;
  }
  sayError(ctx.console, code);
  return ExitStatus::DeviceError;
}

DriverSession::~DriverSession() {
  if (initialised_) ctx_.device.TerminateDriver();
}

ExitStatus DriverSession::open() {
  const DeviceExports& d = ctx_.device;
  if (!d.HasDevice()) return reportProbeFailure(ctx_);
  if (!d.InitializeDriver()) return reportFailure(ctx_, d.lastError());
  initialised_ = true;
  return ExitStatus::Done;
}

std::string secondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", seconds);
  return text;
}

ExitStatus waitForCard(ToolContext& ctx, std::string_view what, double seconds) {
  const DeviceExports& d = ctx.device;
  const double deadline = ctx.clock.seconds() + seconds;
  if (!ctx.console.terminal()) ctx.console.say(std::string(what) + "...");
  for (;;) {
    if (ctx.stopRequested.load()) {
      ctx.console.say("Stopped.");
      return ExitStatus::Interrupted;
    }
    std::uint8_t paperIn = 0;
    if (d.IsPaperIn(&paperIn, kPaperQuerySeconds)) {
      if (paperIn != 0) return ExitStatus::Done;
    } else if (d.lastError() != QDX450_ERROR_NO_PAPER && !d.HasDevice()) {
      // A failed query alone counts as no card, as the data source's polling takes it; a
      // scanner that is gone or taken ends the wait.
      return reportProbeFailure(ctx);
    }
    const double left = deadline - ctx.clock.seconds();
    if (left <= 0) return ExitStatus::NoCard;
    ctx.console.countdown(what, left);
    ctx.clock.sleep(std::min(kPollSeconds, left));
  }
}

}  // namespace orvel::pelliton
