/*
 * Runs the calibrate, status and info commands on the exports in ctx.device and prints through
 * ctx.console. Both calibration paths open a DriverSession before calling DoCalibration, and
 * runCalibrate also waits for the sheet. runStatus and runInfo call the exports directly without a
 * session. Each report line is a "name: value" pair padded by line.
 */
#include "device_commands.h"

#include <cstdio>
#include <string_view>

namespace orvel::pelliton {

namespace {

// A text field of the record, which need not be terminated within its bytes.
template <std::size_t N>
std::string field(const char (&text)[N]) {
  std::size_t length = 0;
  while (length < N && text[length] != '\0') ++length;
  return std::string(text, length);
}

std::string inches(std::uint16_t hundredths) {
  char text[48];
  // For 360 hundredths: "3.60 in (91.4 mm)", since 360 × 0.254 = 91.44.
  std::snprintf(text, sizeof text, "%u.%02u in (%.1f mm)", hundredths / 100u, hundredths % 100u,
                hundredths * 0.254);
  return text;
}

std::string line(std::string_view name, const std::string& value) {
  std::string text(name);
  text += ':';
  // Pads the name and colon to 16 columns, with at least one blank: "Card in:" gets 8 blanks,
  // "Maximum length:" gets 1.
  text.append(text.size() < 16 ? 16 - text.size() : 1, ' ');
  return text + value;
}

}  // namespace

ExitStatus calibrateFedSheet(ToolContext& ctx) {
  DriverSession session(ctx);
  if (ExitStatus status = session.open(); status != ExitStatus::Done) return status;
  // No wait comes first: the sheet must already be in the feeder.
  if (!ctx.device.DoCalibration()) return reportFailure(ctx, ctx.device.lastError());
  return ExitStatus::Done;
}

ExitStatus runCalibrate(ToolContext& ctx, double waitSeconds) {
  DriverSession session(ctx);
  if (ExitStatus status = session.open(); status != ExitStatus::Done) return status;
  const ExitStatus waited = waitForCard(ctx, "Waiting for the white calibration sheet", waitSeconds);
  // Only a missing sheet gets the extra hint; other statuses from the wait are returned without a
  // message here.
  if (waited == ExitStatus::NoCard) {
    ctx.console.say("pelliton: " + std::string(deviceErrorText(QDX450_ERROR_NO_PAPER)) +
                    " (put the white calibration sheet into the feeder)");
  }
  if (waited != ExitStatus::Done) return waited;
  ctx.console.say("Calibrating...");
  if (!ctx.device.DoCalibration()) return reportFailure(ctx, ctx.device.lastError());
  ctx.console.result("Calibration done.");
  return ExitStatus::Done;
}

ExitStatus runStatus(ToolContext& ctx) {
  const DeviceExports& d = ctx.device;
  if (!d.HasDevice()) {
    const std::uint16_t code = d.lastError();
    // When no device answers, the last error code tells a busy scanner from an absent one.
    const bool busy = code == QDX450_ERROR_NOT_COMPLETED;
    ctx.console.result(line("Scanner", busy ? "busy (another program is using it)" : "not found"));
    return busy ? ExitStatus::Busy : ExitStatus::NoScanner;
  }
  ScannerAbility ability{};
  // The record is zero-initialised, so any field the call does not fill prints as an empty text.
  d.GetScannerAbility(&ability);
  ctx.console.result(line("Scanner", "found (" + field(ability.vendor) + " " + field(ability.model) + ")"));

  std::uint8_t paperIn = 0;
  // A zero return means the answer is unknown, and the line then shows the last error's text
  // instead.
  const bool paperKnown = d.IsPaperIn(&paperIn, 0.2f) != 0;
  ctx.console.result(line("Card in", !paperKnown ? "unknown (" + std::string(deviceErrorText(d.lastError())) + ")"
                                     : paperIn != 0 ? "yes" : "no"));

  // The query sets no code of its own on entry; it leaves 106 only when the file is missing.
  std::int32_t needed = -1;
  // needed starts at -1, so a query that leaves it unchanged prints "unknown".
  d.IsNeedCalibration(&needed);
  const bool noFile = d.lastError() == QDX450_ERROR_NO_CALIBRATION_FILE;
  ctx.console.result(line("Calibration", needed == 1 ? (noFile ? "due (no calibration file)" : "due")
                                         : needed == 0 ? "not due" : "unknown"));

  std::int32_t pressed = 0;
  const bool buttonKnown = d.ButtonState(&pressed) != 0;
  ctx.console.result(line("Button", !buttonKnown ? "unknown (" + std::string(deviceErrorText(d.lastError())) + ")"
                                    : pressed != 0 ? "pressed" : "not pressed"));
  // Done even when the card, calibration or button state was unknown; only a missing or busy
  // scanner changes the status.
  return ExitStatus::Done;
}

ExitStatus runInfo(ToolContext& ctx, const std::string& libraryFile) {
  ScannerAbility ability{};
  // No session is opened; the record is read straight from the loaded library.
  ctx.device.GetScannerAbility(&ability);
  Console& c = ctx.console;
  c.result(line("Vendor", field(ability.vendor)));
  c.result(line("Model", field(ability.model)));
  c.result(line("Version", field(ability.version)));
  c.result(line("Interface", field(ability.interfaceType)));
  c.result(line("Serial number", field(ability.serial)));
  c.result(line("Maximum width", inches(ability.maxWidth)));
  c.result(line("Maximum length", inches(ability.maxLength)));
  c.result(line("Optical dpi", std::to_string(ability.opticalXDpi) + " x " + std::to_string(ability.opticalYDpi)));
  c.result(line("Maximum dpi", std::to_string(ability.maxDpi)));
  c.result(line("Device library", libraryFile));
  return ExitStatus::Done;
}

}  // namespace orvel::pelliton
