// A scripted stand-in for the device library's exports, so the tool's flow can be driven
// through every answer the library may give: cards that come late or never, failing exports
// with their codes, pages that end early, and a stop request in the middle of a page.
//
// The exports are plain C functions; they act on the one FakeDevice that is installed.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "device_library.h"
#include "device_session.h"

namespace orvel::pelliton::testing {

struct FakeCard {
  std::uint32_t lines = 0;     // lines the card yields before its page ends
  int absentPolls = 0;         // paper queries that find the slot empty before it arrives
};

struct FakeDevice {
  // Scanner.
  bool present = true;
  bool busy = false;
  std::deque<FakeCard> cards;
  ScannerAbility ability{};

  // Failures: an export fails with the code when it is set (non-zero).
  std::uint16_t initializeFails = 0;
  std::uint16_t startScanFails = 0;
  std::uint16_t setParameterFails = 0;
  std::uint16_t startPageFails = 0;
  std::uint16_t stopPageFails = 0;
  std::uint16_t paperQueryFails = 0;
  int readFailsAtCall = 0;  // 1-based; 0 never
  std::uint16_t readFailCode = QDX450_ERROR_DEVICE;

  // Called before each QDX450_ReadData and QDX450_IsPaperIn with its 1-based number.
  std::function<void(int)> onRead;
  std::function<void(int)> onPaperQuery;
  int paperQueries = 0;

  // What the tool did.
  std::vector<std::string> calls;
  std::vector<std::uint32_t> readRequests;
  ScanParameter parameter{};

  // Library state.
  std::uint16_t lastError = 0;
  bool jobOpen = false;
  bool pageRunning = false;
  std::uint32_t lineInPage = 0;

  FakeDevice();
  ~FakeDevice();
  FakeDevice(const FakeDevice&) = delete;
  FakeDevice& operator=(const FakeDevice&) = delete;

  const DeviceExports& exports() const;
  int count(const std::string& call) const;
};

// Line `index` of a page as the fake delivers it: its first two bytes hold the index, the rest
// a pattern of index and position.
std::uint8_t fakeLineByte(std::uint32_t index, std::uint32_t position);

// A clock that moves only when the tool sleeps.
class FakeClock final : public Clock {
 public:
  double seconds() override { return now; }
  void sleep(double s) override { now += s; }
  double now = 1000;
};

}  // namespace orvel::pelliton::testing
