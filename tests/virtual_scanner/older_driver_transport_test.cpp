// The older chip driven by the device library's transport in its older mode: the same requests,
// acknowledgements and packet pairing a real older scanner gets, with no refusal from the chip.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "hardware/transport.h"
#include "older_test_support.h"

namespace orvel::vscan::test::older {
namespace {

class OlderDriverTransport : public ::testing::TestWithParam<bool> {
 protected:
  OlderDriverTransport() : folder(ScannerSettings{0x0605, 0, 1}) {
    if (GetParam()) std::ofstream(folder->dir() / "scanner.ini", std::ios::app) << "full_speed=1\n";
  }
  ScannerFolder folder;
  std::unique_ptr<usb::Bus> bus = folder->bus();
  device::Transport transport{*bus, 500ms, device::Generation::Older};
};

TEST_P(OlderDriverTransport, TalksToTheOlderChipWithoutARefusal) {
  const bool fullSpeed = GetParam();
  ASSERT_TRUE(transport.ProbeDevice());
  EXPECT_EQ(transport.highSpeed(), !fullSpeed);
  ASSERT_TRUE(transport.WriteRegister24(0x95, 0x123456));
  uint32_t v = 0;
  ASSERT_TRUE(transport.ReadRegister24(0x95, v));
  EXPECT_EQ(v, 0x123456u);
  for (const std::size_t n : {4, 64, 100, 512, 1024, 1536, 7380}) {
    ASSERT_TRUE(transport.WriteChipMemory(0x10000000, std::vector<uint8_t>(n, 0x5A))) << n;
  }
  // A scan set up by hand on another handle, read through the transport in blocks of lines.
  {
    auto device = bus->open(0);
    ASSERT_TRUE(device);
    OlderUsb usb(*device, fullSpeed ? 64 : 512);
    ASSERT_TRUE(olderOpen(usb, 0x0605));
    OlderScan scan;
    scan.product = 0x0605;
    ASSERT_TRUE(olderStart(usb, scan));
  }
  ASSERT_TRUE(transport.ProbeDevice());
  std::vector<uint8_t> lines(7380 * 20);
  for (const std::size_t n : {lines.size(), std::size_t{7380}, std::size_t{512}, lines.size()}) {
    ASSERT_TRUE(transport.ReadImageData(std::span(lines).first(n))) << n;
  }
  EXPECT_EQ(folder->state().protocolError, "");
  EXPECT_EQ(folder->state().readoutFault, "");
}

// A write the chip answers but drops is tried again on a high-speed bus, at most three times.
TEST(OlderDriverTransportRetries, DroppedWritesAreTriedAgain) {
  for (const auto& [fault, taken] :
       std::vector<std::pair<std::string, bool>>{{"1", true}, {"1..", false}}) {
    SCOPED_TRACE(fault);
    ScannerFolder folder(ScannerSettings{0x0601, 0, 1});
    std::ofstream(folder->dir() / "scanner.ini", std::ios::app)
        << "[faults]\nwrite_drop_at=" << fault << "\n";
    auto bus = folder->bus();
    device::Transport transport{*bus, 500ms, device::Generation::Older};
    ASSERT_TRUE(transport.ProbeDevice());
    ASSERT_TRUE(transport.WriteRegister(0x95, 0x11));  // write request 0
    EXPECT_EQ(transport.WriteRegister(0x95, 0x22), taken);
    EXPECT_EQ(folder->registerValue(0x95), taken ? 0x22 : 0x11);
  }
}

INSTANTIATE_TEST_SUITE_P(BusSpeeds, OlderDriverTransport, ::testing::Values(false, true));

}  // namespace
}  // namespace orvel::vscan::test::older
