/*
 * Implements the fake library's exports as free functions that act on the most recently
 * constructed FakeDevice, through a file-level pointer. Each export appends its name to calls,
 * checks the lock and job state, and sets lastError through result(). GetLastErrorCode then
 * reports that code. A scan runs StartScan to open the job, SetScanParameter to store the
 * parameters and StartScanPage to start the front card's page. ReadData then fills whole lines
 * with fakeLineByte, StopScanPage feeds the card out, and StopScan closes the job.
 */
#include "fake_device.h"

#include <algorithm>
#include <cstring>

namespace orvel::pelliton::testing {

namespace {

// Set by the constructor and cleared by the destructor, so exports may only run while a FakeDevice
// is alive.
FakeDevice* gDevice = nullptr;

FakeDevice& device() { return *gDevice; }

// Returns the library's 1 for success or 0 for failure. It records QDX450_SUCCESS or failCode as
// the code the next GetLastErrorCode reports.
int32_t result(bool ok, std::uint16_t failCode) {
  device().lastError = ok ? std::uint16_t{QDX450_SUCCESS} : failCode;
  return ok ? 1 : 0;
}

// Lock exports fail while the scanner is taken, by another program or by this one's job.
bool lockFree() { return !device().busy && !device().jobOpen; }

// Checks in order: a taken scanner, then a missing one, then the scripted failure. initializeFails
// serves both as the flag and as the code.
int32_t fakeInitializeDriver() {
  device().calls.push_back("InitializeDriver");
  if (!lockFree()) return result(false, QDX450_ERROR_NOT_COMPLETED);
  if (!device().present) return result(false, QDX450_ERROR_DEVICE);
  return result(device().initializeFails == 0, device().initializeFails);
}

// Fails only while the scanner is taken, and that includes while this tool's own job is still
// open.
int32_t fakeTerminateDriver() {
  device().calls.push_back("TerminateDriver");
  return result(lockFree(), QDX450_ERROR_NOT_COMPLETED);
}

// Calibration always fails with code 105, so tests reach only the failure path.
int32_t fakeDoCalibration() {
  device().calls.push_back("DoCalibration");
  return result(false, 105);
}

int32_t fakeHasDevice() {
  device().calls.push_back("HasDevice");
  if (!lockFree()) return result(false, QDX450_ERROR_NOT_COMPLETED);
  return result(device().present, QDX450_ERROR_DEVICE);
}

// Never reports a press. It fails when the scanner is taken or absent.
int32_t fakeButtonState(int32_t* pressed) {
  device().calls.push_back("ButtonState");
  *pressed = 0;
  return result(lockFree() && device().present, QDX450_ERROR_NOT_COMPLETED);
}

// onPaperQuery runs with the 1-based query count before any check, so a test can change the fake
// in the middle of a wait. Each query that finds absentPolls left uses one up. A card with
// absentPolls 2 is therefore found on the third query.
int32_t fakeIsPaperIn(uint8_t* paperIn, float) {
  FakeDevice& d = device();
  d.calls.push_back("IsPaperIn");
  if (d.onPaperQuery) d.onPaperQuery(++d.paperQueries);
  *paperIn = 0;
  if (!lockFree() || !d.present) return result(false, QDX450_ERROR_NOT_COMPLETED);
  if (d.paperQueryFails != 0) return result(false, d.paperQueryFails);
  // No card: the query succeeds, the out byte stays 0 and the code is "no paper".
  if (d.cards.empty() || d.cards.front().absentPolls > 0) {
    if (!d.cards.empty()) --d.cards.front().absentPolls;
    d.lastError = QDX450_ERROR_NO_PAPER;
    return 1;
  }
  *paperIn = 1;
  return result(true, 0);
}

// Opening the job makes every lock export fail as busy until StopScan closes it.
int32_t fakeStartScan() {
  FakeDevice& d = device();
  d.calls.push_back("StartScan");
  if (!lockFree()) return result(false, QDX450_ERROR_NOT_COMPLETED);
  if (d.startScanFails != 0 || !d.present) return result(false, QDX450_ERROR_NOT_COMPLETED);
  d.jobOpen = true;
  return result(true, 0);
}

// The parameters are stored even when the scripted failure is set, so lineBytesOf still sees what
// the tool asked for.
int32_t fakeSetScanParameter(const ScanParameter* parameter) {
  FakeDevice& d = device();
  d.calls.push_back("SetScanParameter");
  if (!d.jobOpen) return result(false, QDX450_ERROR_BAD_PARAMETER);
  d.parameter = *parameter;
  return result(d.setParameterFails == 0, d.setParameterFails);
}

// Needs an open job and a queued card. Each page restarts the line count at 0.
int32_t fakeStartScanPage() {
  FakeDevice& d = device();
  d.calls.push_back("StartScanPage");
  if (!d.jobOpen) return result(false, QDX450_ERROR_NOT_COMPLETED);
  if (d.startPageFails != 0 || d.cards.empty()) return result(false, QDX450_ERROR_DEVICE);
  d.pageRunning = true;
  d.lineInPage = 0;
  return result(true, 0);
}

// Width is in hundredths of an inch. A width of 360 at 300 dpi gives 1080 pixels, which is 3240
// bytes in colour, 1080 in grey and (1080+7)/8 = 135 in lineart.
std::uint32_t lineBytesOf(const ScanParameter& p) {
  const std::uint32_t pixels = static_cast<std::uint32_t>(p.width * p.xDpi / 100);
  switch (p.mode) {
    case QDX450_MODE_COLOR: return 3 * pixels;
    case QDX450_MODE_LINEART: return (pixels + 7) / 8;
    default: return pixels;
  }
}

// Records each request and calls onRead with its 1-based number before any check, and
// readFailsAtCall fails exactly that call. Only whole lines are delivered, so a 5000-byte request
// with 3240-byte lines gets one line. Once the front card's lines are used up, reads succeed with
// 0 bytes.
int32_t fakeReadData(uint8_t* buffer, uint32_t requested, uint32_t* received) {
  FakeDevice& d = device();
  d.calls.push_back("ReadData");
  d.readRequests.push_back(requested);
  const int call = static_cast<int>(d.readRequests.size());
  if (d.onRead) d.onRead(call);
  *received = 0;
  if (!d.jobOpen || !d.pageRunning) return result(false, QDX450_ERROR_NOT_COMPLETED);
  if (call == d.readFailsAtCall) return result(false, d.readFailCode);
  const std::uint32_t lineBytes = lineBytesOf(d.parameter);
  const std::uint32_t lines = std::min(requested / lineBytes, d.cards.front().lines - d.lineInPage);
  for (std::uint32_t i = 0; i < lines; ++i, ++d.lineInPage) {
    for (std::uint32_t b = 0; b < lineBytes; ++b) buffer[i * lineBytes + b] = fakeLineByte(d.lineInPage, b);
  }
  *received = lines * lineBytes;
  return result(true, 0);
}

int32_t fakeStopScanPage() {
  FakeDevice& d = device();
  d.calls.push_back("StopScanPage");
  if (!d.jobOpen) return result(false, QDX450_ERROR_NOT_COMPLETED);
  // Stopping feeds the card out, whether or not its page started.
  d.pageRunning = false;
  // The card is removed even when stopPageFails makes the call fail.
  if (!d.cards.empty()) d.cards.pop_front();
  return result(d.stopPageFails == 0, d.stopPageFails);
}

int32_t fakeStopScan() {
  FakeDevice& d = device();
  d.calls.push_back("StopScan");
  if (!d.jobOpen) return result(false, QDX450_ERROR_NOT_COMPLETED);
  d.jobOpen = false;
  return result(true, 0);
}

// Copies the ability set in the constructor and always succeeds.
int32_t fakeGetScannerAbility(ScannerAbility* ability) {
  device().calls.push_back("GetScannerAbility");
  *ability = device().ability;
  device().lastError = 0;
  return 1;
}

int32_t fakeGetLastErrorCode(uint16_t* code) {
  *code = device().lastError;
  return 1;
}

// Always reports calibration as needed with the no-calibration-file code, which the status test
// expects to see as due.
int32_t fakeIsNeedCalibration(int32_t* needed) {
  device().calls.push_back("IsNeedCalibration");
  *needed = 1;
  device().lastError = QDX450_ERROR_NO_CALIBRATION_FILE;
  return 1;
}

// The initializer is positional, so the order must follow the members of DeviceExports.
const DeviceExports kFakeExports = {
    fakeInitializeDriver, fakeTerminateDriver, fakeDoCalibration, fakeHasDevice,
    fakeButtonState,      fakeIsPaperIn,       fakeStartScan,     fakeSetScanParameter,
    fakeStartScanPage,    fakeReadData,        fakeStopScanPage,  fakeStopScan,
    fakeGetScannerAbility, fakeGetLastErrorCode, fakeIsNeedCalibration,
};

}  // namespace

// Installs itself as the device the exports act on and describes a 600 dpi scanner with a maximum
// width of 410 and length of 900.
FakeDevice::FakeDevice() {
  gDevice = this;
  std::strcpy(ability.vendor, "Bramco");
  std::strcpy(ability.model, "K9 2.0");
  ability.maxWidth = 410;
  ability.maxLength = 900;
  ability.opticalXDpi = ability.opticalYDpi = ability.maxDpi = 600;
}

FakeDevice::~FakeDevice() { gDevice = nullptr; }

const DeviceExports& FakeDevice::exports() const { return kFakeExports; }

int FakeDevice::count(const std::string& call) const {
  return static_cast<int>(std::count(calls.begin(), calls.end(), call));
}

std::uint8_t fakeLineByte(std::uint32_t index, std::uint32_t position) {
  if (position == 0) return static_cast<std::uint8_t>(index);
  if (position == 1) return static_cast<std::uint8_t>(index >> 8);
  return static_cast<std::uint8_t>(index * 3 + position);
}

}  // namespace orvel::pelliton::testing
