// A device library with the three entries the calibration command binds, whose answers a test
// sets and whose calls it reads back.
#include <cstdint>
#include <string>

namespace {
int32_t gInitialize = 1;
int32_t gCalibrate = 1;
std::string gCalls;
}  // namespace

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

FAKE_EXPORT void FakeDevice_Configure(int32_t initialize, int32_t calibrate) {
  gInitialize = initialize;
  gCalibrate = calibrate;
  gCalls.clear();
}
FAKE_EXPORT const char* FakeDevice_Calls() { return gCalls.c_str(); }

FAKE_EXPORT int32_t QDX450_InitializeDriver() {
  gCalls += "initialize ";
  return gInitialize;
}
FAKE_EXPORT int32_t QDX450_DoCalibration() {
  gCalls += "calibrate ";
  return gCalibrate;
}
FAKE_EXPORT int32_t QDX450_TerminateDriver() {
  gCalls += "terminate ";
  return 1;
}
