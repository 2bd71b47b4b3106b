// The older chip's USB conversation: the product chooses the chip, register requests with
// 8-bit numbers and the write acknowledgement, the status byte, the packet pairing of bulk
// transfers in both directions, and the ready mark the initialisation checks.
#include <gtest/gtest.h>

#include <fstream>

#include "older_test_support.h"

namespace orvel::vscan::test::older {
namespace {

struct Session {
  explicit Session(uint16_t product, bool fullSpeed = false)
      : folder(ScannerSettings{product, 0, 1}) {
    if (fullSpeed) std::ofstream(folder->dir() / "scanner.ini", std::ios::app) << "full_speed=1\n";
    bus = folder->bus();
    device = bus->open(0);
  }
  ScannerFolder folder;
  std::unique_ptr<usb::Bus> bus;
  std::unique_ptr<usb::Device> device;
};

std::optional<uint8_t> writeAck(Usb& usb) {
  std::vector<uint8_t> reply;
  if (usb.read(kRead, 0x20, 1, reply) != usb::Status::Ok) return std::nullopt;
  return reply[0];
}

TEST(OlderRequests, TheProductChoosesTheChip) {
  for (const uint16_t product : {0x0601, 0x0603, 0x0605, 0x0607}) {
    SCOPED_TRACE(product);
    Session s(product);
    ASSERT_TRUE(s.device);
    usb::DeviceDescriptor d;
    ASSERT_EQ(s.device->descriptor(d), usb::Status::Ok);
    EXPECT_EQ(d.productId, product);
    Usb usb(*s.device);
    // A register write is acknowledged through the status byte at index 0x20.
    ASSERT_EQ(usb.write(kWrite, 0, {0x95, 0x12, 0x96, 0x34, 0x97, 0x56}), usb::Status::Ok);
    EXPECT_EQ(writeAck(usb), 0x55);
    std::vector<uint8_t> reply;
    ASSERT_EQ(usb.read(kRead, 0x9522, 4, reply), usb::Status::Ok);  // 24-bit: 4 bytes
    EXPECT_EQ(reply, (std::vector<uint8_t>{0x12, 0x34, 0x56, 0x55}));
    // No high bank: such a write is refused and not acknowledged.
    EXPECT_EQ(usb.write(0x183, 0, {0x01, 0x01}), usb::Status::Stall);
    EXPECT_EQ(writeAck(usb), 0x00);
    EXPECT_FALSE(s.folder->state().protocolError.empty());
    EXPECT_EQ(usb.read(0x18E, 0x0122, 2, reply), usb::Status::Stall);
  }
  // The newer chip has no write acknowledgement: index 0x20 is no register read there.
  Session newer(0x0609);
  Usb usb(*newer.device);
  EXPECT_EQ(writeAck(usb), std::nullopt);
}

TEST(OlderRequests, StatusByteTellsTheBusSpeed) {
  for (const bool full : {false, true}) {
    Session s(0x0605, full);
    Usb usb(*s.device);
    std::vector<uint8_t> reply;
    ASSERT_EQ(usb.read(kRead, 0, 1, reply), usb::Status::Ok);
    EXPECT_EQ((reply[0] & 0x08) != 0, full);
  }
}

// A write lost on the bus (the write_drop_at fault) is answered but not acknowledged.
TEST(OlderRequests, ADroppedWriteIsNotAcknowledged) {
  Session s(0x0607);
  std::ofstream(s.folder->dir() / "scanner.ini", std::ios::app) << "[faults]\nwrite_drop_at=1\n";
  s.device = s.bus->open(0);
  Usb usb(*s.device);
  for (const auto& [value, acknowledged] :
       std::vector<std::pair<uint8_t, bool>>{{0x11, true}, {0x22, false}, {0x33, true}}) {
    ASSERT_EQ(usb.write(kWrite, 0, {0x95, value}), usb::Status::Ok);
    EXPECT_EQ(writeAck(usb), acknowledged ? 0x55 : 0x00);
    EXPECT_EQ(s.folder->registerValue(0x95), acknowledged ? value : 0x11);
  }
}

// The ready mark: 0xA7 holds 0x0F only once it has been written so, which the initialisation
// reads before it writes the register below it.
TEST(OlderRequests, InitialisationFindsTheReadyMark) {
  Session s(0x0603);
  OlderUsb usb(*s.device);
  EXPECT_NE(usb.read(0xA7), 0x0Fu);
  ASSERT_TRUE(olderOpen(usb, 0x0603));
  EXPECT_EQ(usb.read(0xA7), 0x0Fu);
  EXPECT_EQ(s.folder->auxValue(0x10), 11);
  EXPECT_EQ(s.folder->auxValue(0x13), 14);
  EXPECT_EQ(s.folder->afeValue(0x28), 0xA8);
  EXPECT_EQ(s.folder->registerValue(0x06) >> 5, 2);
}

struct PairingCase {
  uint32_t bytes;
  bool fullSpeed;
  bool pairingDue;
};

class OlderPairing : public ::testing::TestWithParam<PairingCase> {};

// After a memory write the chip wants the 4-byte pairing write exactly when the rule says: a
// missing one makes the next transfer fail, an unexpected one fails itself.
TEST_P(OlderPairing, MemoryWrites) {
  const PairingCase c = GetParam();
  // Whether the pairing write (when sent) and then another memory write were taken.
  const auto conversation = [&](bool sendPairing) {
    Session s(0x0601, c.fullSpeed);
    Usb usb(*s.device);
    EXPECT_TRUE(usb.writeMemory(0x10000000, std::vector<uint8_t>(c.bytes, 0x11)));
    const bool pairing = sendPairing && usb.writeMemory(kPairWriteAddress, {0, 0, 0, 0});
    const bool next = usb.writeMemory(0x10004000, {1, 2, 3, 4});
    EXPECT_EQ(s.folder->state().protocolError.empty(), pairing == sendPairing && next);
    return std::pair{pairing, next};
  };
  EXPECT_EQ(conversation(true), std::pair(c.pairingDue, true));
  EXPECT_EQ(conversation(false), std::pair(false, !c.pairingDue));
}

// The same rule for image reads, on a running scan.
TEST_P(OlderPairing, ImageReads) {
  const PairingCase c = GetParam();
  const auto conversation = [&](bool sendPairing) {
    Session s(0x0601, c.fullSpeed);
    OlderUsb usb(*s.device, c.fullSpeed ? 64 : 512);
    EXPECT_TRUE(olderOpen(usb, 0x0601));
    EXPECT_TRUE(olderStart(usb, OlderScan{}));
    std::vector<uint8_t> data;
    EXPECT_EQ(usb.raw().readImage(c.bytes, data), usb::Status::Ok);
    bool pairing = false;
    if (sendPairing && sendHeader(usb.raw(), kPairReadAddress, 4, false)) {
      std::vector<uint8_t> pad(4);
      std::size_t transferred = 0;
      pairing = s.device->bulkRead(pad, 1000ms, transferred) == usb::Status::Ok;
    }
    const bool next = usb.raw().readImage(100, data) == usb::Status::Ok;
    return std::pair{pairing, next};
  };
  EXPECT_EQ(conversation(true), std::pair(c.pairingDue, true));
  EXPECT_EQ(conversation(false), std::pair(false, !c.pairingDue));
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, OlderPairing,
    ::testing::Values(PairingCase{4, false, true}, PairingCase{511, false, true},
                      PairingCase{512, false, true}, PairingCase{513, false, false},
                      PairingCase{1024, false, false}, PairingCase{1536, false, true},
                      PairingCase{64, true, true}, PairingCase{100, true, false},
                      PairingCase{7380, false, true}, PairingCase{7380, true, false}));

}  // namespace
}  // namespace orvel::vscan::test::older
