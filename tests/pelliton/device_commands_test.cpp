// status and calibrate against scripted exports: their report and their exit status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "captured_console.h"
#include "device_commands.h"
#include "fake_device.h"

namespace orvel::pelliton {
namespace {

using ::testing::HasSubstr;
using testing::CapturedConsole;
using testing::FakeCard;
using testing::FakeClock;
using testing::FakeDevice;

// Each test gets a fresh fake device, clock, console and stop flag. context() bundles them the way
// runStatus and runCalibrate take them. The fake must stay alive while the context is used, since
// the exports act on it.
class DeviceCommandsTest : public ::testing::Test {
 protected:
  ToolContext context() { return ToolContext{device.exports(), console.console(), clock, stop}; }
  FakeDevice device;
  FakeClock clock;
  CapturedConsole console;
  std::atomic<bool> stop{false};
};

TEST_F(DeviceCommandsTest, StatusReportsScannerCardCalibrationAndButton) {
  device.cards = {FakeCard{100}};
  ToolContext ctx = context();
  EXPECT_EQ(runStatus(ctx), ExitStatus::Done);
  EXPECT_EQ(console.out(),
            "Scanner:        found (Bramco K9 2.0)\n"
            "Card in:        yes\n"
            "Calibration:    due (no calibration file)\n"
            "Button:         not pressed\n");
}

// Each case builds its own FakeDevice, which becomes the device the exports act on, and its own
// console. The fixture's device plays no part in these cases.
TEST_F(DeviceCommandsTest, StatusWithoutScannerOrWhileBusy) {
  struct Case {
    std::function<void(FakeDevice&)> setUp;
    ExitStatus status;
    const char* line;
  };
  const Case cases[] = {
      {[](FakeDevice& d) { d.present = false; }, ExitStatus::NoScanner, "Scanner:        not found\n"},
      {[](FakeDevice& d) { d.busy = true; }, ExitStatus::Busy, "Scanner:        busy (another program is using it)\n"},
  };
  for (const Case& c : cases) {
    FakeDevice fresh;
    c.setUp(fresh);
    CapturedConsole out;
    ToolContext ctx{fresh.exports(), out.console(), clock, stop};
    EXPECT_EQ(runStatus(ctx), c.status);
    EXPECT_EQ(out.out(), c.line);
  }
}

// The fake's calibration export always fails, so with a card in the slot the command reports a
// device error in words. It still ends the driver exactly once.
TEST_F(DeviceCommandsTest, CalibrationFailureIsADeviceErrorInWords) {
  device.cards = {FakeCard{100}};
  ToolContext ctx = context();
  EXPECT_EQ(runCalibrate(ctx, 1), ExitStatus::DeviceError);
  EXPECT_THAT(console.err(), HasSubstr("Calibration scanner failed!"));
  EXPECT_EQ(device.count("TerminateDriver"), 1);
}

// With no cards queued, the paper query never finds one. After the 0.5 s wait, which passes on the
// fake clock, the command returns NoCard and never tries to calibrate.
TEST_F(DeviceCommandsTest, CalibrationWithoutSheetTellsWhatToFeed) {
  ToolContext ctx = context();
  EXPECT_EQ(runCalibrate(ctx, 0.5), ExitStatus::NoCard);
  EXPECT_THAT(console.err(), HasSubstr("put the white calibration sheet into the feeder"));
  EXPECT_EQ(device.count("DoCalibration"), 0);
}

}  // namespace
}  // namespace orvel::pelliton
