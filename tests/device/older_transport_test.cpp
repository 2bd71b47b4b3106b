// The transport of the older scanner generation against scripted devices: which devices its
// probe takes, the bus speed from the status byte, acknowledged register writes with their
// tries, 8-bit register numbers, opening on demand, and the packet parity of bulk transfers.
#include <gtest/gtest.h>

#include <vector>

#include "hardware/transport.h"
#include "scripted_usb.h"

namespace orvel::device {
namespace {

using testing::bulkRead;
using testing::bulkWrite;
using testing::Bytes;
using testing::controlIn;
using testing::controlOut;
using testing::ScriptedBus;
using testing::ScriptedDevice;
using testing::Transfer;

constexpr uint8_t kMany = 0x04;
constexpr uint8_t kOne = 0x0C;
constexpr uint8_t kFullSpeed = 0x08;  // status bit 3

Transfer statusRead(uint8_t status) { return controlIn(kOne, 0x8E, 0, {status}); }
Transfer latchRead() { return controlIn(kOne, 0x8A, 0x26FE, {0}); }
Transfer writeStatus(uint8_t reply) { return controlIn(kOne, 0x8E, 0x20, {reply}); }
Transfer header(uint32_t address, uint32_t count, bool toChip) {
  Bytes b(8);
  for (int i = 0; i < 4; ++i) {
    b[i] = static_cast<uint8_t>(address >> (8 * i));
    b[4 + i] = static_cast<uint8_t>(count >> (8 * i));
  }
  return controlOut(kMany, 0x82, toChip ? 1 : 0, b);
}

class OlderTransportTest : public ::testing::Test {
 protected:
  // An older scanner, opened; its script starts after the probe.
  ScriptedDevice& openScanner(bool highSpeed, uint16_t product = 0x0605) {
    ScriptedDevice& d = bus_.add(0x1234, product);
    d.expect(statusRead(highSpeed ? 0 : kFullSpeed)).expect(latchRead());
    EXPECT_TRUE(transport_.ProbeDevice());
    EXPECT_EQ(transport_.highSpeed(), highSpeed);
    return d;
  }

  void TearDown() override {
    for (std::size_t i = 0; i < bus_.candidateCount(); ++i)
      EXPECT_TRUE(bus_.device(i).script.empty())
          << "device " << i << " still expects " << describe(bus_.device(i).script.front());
  }

  ScriptedBus bus_;
  Transport transport_{bus_, Transport::kTransferLimit, Generation::Older};
};

TEST_F(OlderTransportTest, ProbeTakesOnlyTheOlderProductsAndReadsTheBusSpeed) {
  // A newer scanner first: answered, identified and closed again.
  ScriptedDevice& newer = bus_.add(0x1234, 0x0609);
  newer.expect(statusRead(0));
  ScriptedDevice& older = openScanner(false, 0x0607);
  EXPECT_EQ(transport_.ProductId(), 0x0607);
  EXPECT_EQ(transport_.packetSize(), 64u);
  EXPECT_FALSE(newer.isOpen());
  EXPECT_TRUE(older.isOpen());
  EXPECT_EQ(newer.opens, 1);
}

TEST_F(OlderTransportTest, ProbeFindsNothingWithoutAnOlderScanner) {
  for (uint16_t product : {0x0600, 0x0608, 0x0609, 0x060B})
    bus_.add(0x1234, product).expect(statusRead(0));
  EXPECT_FALSE(transport_.ProbeDevice());
  EXPECT_FALSE(transport_.IsOpen());
}

TEST_F(OlderTransportTest, HighSpeedWriteIsTriedUntilTheStatusByteTakesIt) {
  ScriptedDevice& d = openScanner(true);
  EXPECT_EQ(transport_.packetSize(), 512u);
  const Transfer write = controlOut(kMany, 0x83, 0, {0x6C, 0x61});
  // Taken at the third try.
  d.expect(write).expect(writeStatus(0x00)).expect(write).expect(writeStatus(0x54));
  d.expect(write).expect(writeStatus(0x55));
  EXPECT_TRUE(transport_.WriteRegister(0x6C, 0x61));
  // Never taken: three tries, then failure.
  for (int i = 0; i < 3; ++i) d.expect(write).expect(writeStatus(0xAA));
  EXPECT_FALSE(transport_.WriteRegister(0x6C, 0x61));
  // A failed status read counts as not taken.
  d.expect(write).expect(writeStatus(0x55).fails(usb::Status::Stall));
  d.expect(write).expect(writeStatus(0x55));
  EXPECT_TRUE(transport_.WriteRegister(0x6C, 0x61));
  // A write that fails outright is not tried again.
  d.expect(write.fails(usb::Status::Timeout));
  EXPECT_FALSE(transport_.WriteRegister(0x6C, 0x61));
}

TEST_F(OlderTransportTest, FullSpeedWritesGoOnceWithoutStatusRead) {
  ScriptedDevice& d = openScanner(false);
  d.expect(controlOut(kMany, 0x83, 0, {0x01, 0x80, 0x02, 0x58}));
  const std::vector<RegisterValue> list{{0x01, 0x80}, {0x02, 0x58}};
  EXPECT_TRUE(transport_.WriteRegisterList(list));
}

TEST_F(OlderTransportTest, RegisterNumbersAreEightBit) {
  ScriptedDevice& d = openScanner(false);
  // No high bank: refused before any transfer.
  EXPECT_FALSE(transport_.WriteRegister(0x100, 1));
  uint8_t v = 0;
  EXPECT_FALSE(transport_.ReadRegister(0x140, v));
  // 24-bit read: three value bytes, most significant first, then the acknowledgement.
  d.expect(controlIn(kMany, 0x8E, 0x4B22, {0x01, 0x02, 0x03, 0x55}));
  uint32_t count = 0;
  EXPECT_TRUE(transport_.ReadRegister24(0x4B, count));
  EXPECT_EQ(count, 0x010203u);
  // A reply without the acknowledgement fails and leaves the value.
  d.expect(controlIn(kMany, 0x8E, 0xA722, {0x0F, 0x00}));
  v = 7;
  EXPECT_FALSE(transport_.ReadRegister(0xA7, v));
  EXPECT_EQ(v, 7);
}

TEST_F(OlderTransportTest, ARequestOpensTheScannerWhenNoneIsOpen) {
  ScriptedDevice& d = bus_.add(0x1234, 0x0603);
  d.expect(statusRead(kFullSpeed)).expect(latchRead());
  d.expect(controlIn(kMany, 0x8E, 0x6D22, {0x01, 0x55}));
  uint8_t v = 0;
  EXPECT_TRUE(transport_.ReadRegister(0x6D, v));
  EXPECT_EQ(v, 1);
  EXPECT_TRUE(transport_.IsOpen());
}

// The parity flag after one transfer of n bytes, from a clear and from a set flag.
TEST(PacketParity, FollowsTheByteAndPacketCounts) {
  struct Case {
    uint64_t bytes;
    uint32_t packet;
    bool fromClear;
    bool fromSet;
  };
  const Case cases[] = {
      {512, 512, true, false}, {1024, 512, false, true}, {1536, 512, true, false},
      {100, 512, true, false}, {600, 512, false, true},  {64, 64, true, false},
      {128, 64, false, true},  {4, 64, true, false},     {0, 512, false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nextPacketParity(false, c.bytes, c.packet), c.fromClear)
        << c.bytes << "/" << c.packet;
    EXPECT_EQ(nextPacketParity(true, c.bytes, c.packet), c.fromSet) << c.bytes << "/" << c.packet;
  }
}

TEST_F(OlderTransportTest, ReadOfOnePacketIsFollowedByTheParityRead) {
  ScriptedDevice& d = openScanner(true);
  d.expect(header(0x10000000, 512, false)).expect(writeStatus(0x55));
  d.expect(bulkRead(Bytes(512, 0x11)));
  d.expect(header(0x01000000, 4, false)).expect(writeStatus(0x55)).expect(bulkRead(Bytes(4, 0)));
  // Two packets: the cleared flag stays clear.
  d.expect(header(0x10000000, 1024, false)).expect(writeStatus(0x55));
  d.expect(bulkRead(Bytes(1024, 0x22)));
  std::vector<uint8_t> buffer(512);
  ASSERT_TRUE(transport_.ReadImageData(buffer));
  EXPECT_EQ(buffer[511], 0x11);
  buffer.resize(1024);
  ASSERT_TRUE(transport_.ReadImageData(buffer));
  EXPECT_EQ(buffer[0], 0x22);
}

TEST_F(OlderTransportTest, WriteParityIsKeptApartFromReadParity) {
  ScriptedDevice& d = openScanner(false);
  // 64 bytes at full speed sets the write flag: a 4-byte write follows.
  d.expect(header(0x10000000, 64, true)).expect(bulkWrite(Bytes(64, 0x33)));
  d.expect(header(0x01100000, 4, true)).expect(bulkWrite(Bytes(4, 0)));
  // 128 bytes from the cleared flag: nothing follows. The read flag is still clear, so a
  // 128-byte read needs no parity read either.
  d.expect(header(0x10004000, 128, true)).expect(bulkWrite(Bytes(128, 0x44)));
  d.expect(header(0x10000000, 128, false)).expect(bulkRead(Bytes(128, 0)));
  EXPECT_TRUE(transport_.WriteChipMemory(0x10000000, Bytes(64, 0x33)));
  EXPECT_TRUE(transport_.WriteChipMemory(0x10004000, Bytes(128, 0x44)));
  std::vector<uint8_t> buffer(128);
  EXPECT_TRUE(transport_.ReadImageData(buffer));
}

}  // namespace
}  // namespace orvel::device
