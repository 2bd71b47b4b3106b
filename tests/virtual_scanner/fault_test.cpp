// Each fault of scanner.ini's [faults] section does what the README says, and only that.
#include <gtest/gtest.h>

#include "vscan_test_support.h"

namespace orvel::vscan::test {
namespace {

constexpr uint32_t kHalfStepsPerInch = 600;

class VirtualScannerFaults : public ::testing::Test {
 protected:
  std::unique_ptr<usb::Device> open() { return bus->open(0); }
  // Sets `fault`, feeds a white 2 x 2 in card and reads a 300-dpi colour page on a new handle.
  PageRead faultyPage(Fault fault, int64_t value, uint32_t maxLines) {
    EXPECT_TRUE(folder->setFault(fault, value));
    EXPECT_TRUE(folder->insertCard("card", CardImage::filled(600, 600, 300, 255, 255, 255)));
    pageDevice = open();
    pageUsb = std::make_unique<Usb>(*pageDevice);
    const ScanProgram p;
    EXPECT_TRUE(programScan(*pageUsb, p));
    EXPECT_TRUE(startScan(*pageUsb));
    return readPage(*pageUsb, p, maxLines);
  }
  std::unique_ptr<usb::Device> pageDevice;
  std::unique_ptr<Usb> pageUsb;
  ScannerFolder folder;
  std::unique_ptr<usb::Bus> bus = folder->bus();
};

TEST_F(VirtualScannerFaults, ControlTransfersTimeOutAfterTheFirstNOfAHandle) {
  ASSERT_TRUE(folder->setFault(Fault::ControlFailAfter, 3));
  auto device = open();
  Usb usb(*device);
  std::vector<uint8_t> reply;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(usb.read(0x8E, 0, 1, reply), usb::Status::Ok) << i;
  EXPECT_EQ(usb.read(0x8E, 0, 1, reply), usb::Status::Timeout);
  EXPECT_EQ(usb.write(0x83, 0, {0x30, 1}), usb::Status::Timeout);
  EXPECT_EQ(folder->registerValue(0x30), 0) << "a failed write reached the chip";
  usb::DeviceDescriptor d;
  EXPECT_EQ(device->descriptor(d), usb::Status::Ok) << "the descriptor is not a control transfer";
  auto second = open();
  Usb again(*second);
  EXPECT_EQ(again.read(0x8E, 0, 1, reply), usb::Status::Ok) << "the count is per handle";
}

TEST_F(VirtualScannerFaults, RegisterReadsAfterTheFirstNCarryAWrongAcknowledgement) {
  ASSERT_TRUE(folder->setFault(Fault::BadAckAfter, 2));
  auto device = open();
  Usb usb(*device);
  ASSERT_TRUE(usb.writeRegister(0x30, 0x42));
  std::vector<uint8_t> reply;
  ASSERT_EQ(usb.read(0x8E, 0, 1, reply), usb::Status::Ok) << "status reads carry no acknowledgement";
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(usb.read(0x8E, 0x3022, 2, reply), usb::Status::Ok);
    EXPECT_EQ(reply, (std::vector<uint8_t>{0x42, 0x55}));
  }
  ASSERT_EQ(usb.read(0x8E, 0x3022, 2, reply), usb::Status::Ok);
  EXPECT_EQ(reply, (std::vector<uint8_t>{0x42, 0x54}));
}

TEST_F(VirtualScannerFaults, BulkReadsAfterTheFirstNHangUntilTheirLimit) {
  ASSERT_TRUE(folder->setFault(Fault::BulkReadHangAfter, 1));
  auto device = open();
  Usb usb(*device, 200ms);
  const ScanProgram p = plainScan(40);
  ASSERT_TRUE(programScan(usb, p));
  ASSERT_TRUE(startScan(usb));
  std::vector<uint8_t> data;
  ASSERT_EQ(usb.readImage(20 * 3 * static_cast<std::size_t>(p.pixels), data), usb::Status::Ok);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(usb.readImage(20 * 3 * static_cast<std::size_t>(p.pixels), data), usb::Status::Timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_TRUE(data.empty());
}

TEST_F(VirtualScannerFaults, UnpluggedAtAScanLine) {
  const PageRead page = faultyPage(Fault::UnplugAtLine, 50, 100000);
  EXPECT_EQ(page.lines.size(), 40u) << "whole 20-line blocks before line 50";
  EXPECT_EQ(page.last, usb::Status::NoDevice);
  EXPECT_TRUE(std::filesystem::exists(folder->dir() / "unplugged"));
  EXPECT_EQ(bus->candidateCount(), 0u);
  EXPECT_EQ(pageUsb->readRegister(0x30), std::nullopt);
  ASSERT_TRUE(folder->plugIn());
  EXPECT_NE(open(), nullptr);
}

TEST_F(VirtualScannerFaults, FirstRegisterWriteAfterPowerUpFails) {
  ASSERT_TRUE(folder->setFault(Fault::FailFirstInit, 1));
  auto device = open();
  Usb usb(*device);
  std::vector<uint8_t> reply;
  ASSERT_EQ(usb.read(0x8A, 0x26FE, 1, reply), usb::Status::Ok) << "the probe's requests are not affected";
  EXPECT_EQ(usb.write(0x83, 0, {0x01, 0x00, 0x02, 0x78}), usb::Status::Timeout);
  EXPECT_EQ(folder->registerValue(0x02), 0);
  device.reset();
  auto retry = open();
  Usb again(*retry);
  EXPECT_EQ(again.write(0x83, 0, {0x01, 0x00, 0x02, 0x78}), usb::Status::Ok) << "only the first one fails";
  // After a power loss the next first write fails again.
  ASSERT_TRUE(folder->unplug());
  EXPECT_EQ(bus->candidateCount(), 0u);
  ASSERT_TRUE(folder->plugIn());
  auto powered = open();
  Usb fresh(*powered);
  EXPECT_EQ(fresh.write(0x83, 0, {0x01, 0x00}), usb::Status::Timeout);
}

TEST_F(VirtualScannerFaults, StuckCardNeverClearsTheSensor) {
  // A sheet page sees no page end however far the motor runs...
  const PageRead page = faultyPage(Fault::CardStuck, 1, 2000);
  EXPECT_EQ(page.pageEndLine, 0u);
  Usb& usb = *pageUsb;
  ASSERT_TRUE(stopScan(usb));
  // ... and a feed-out leaves the card on the sensor.
  ASSERT_TRUE(motorMove(usb, true, 9 * kHalfStepsPerInch));
  EXPECT_EQ(usb.status() & 0x08, 0x08);
  EXPECT_TRUE(folder->state().cardInside);
  EXPECT_TRUE(folder->ejectedCards().empty());
}

TEST_F(VirtualScannerFaults, ClearedFaultIsGoneAtTheNextOpen) {
  ASSERT_TRUE(folder->setFault(Fault::ControlFailAfter, 0));
  std::vector<uint8_t> reply;
  auto failing = open();
  EXPECT_EQ(Usb(*failing).read(0x8E, 0, 1, reply), usb::Status::Timeout);
  ASSERT_TRUE(folder->clearFault(Fault::ControlFailAfter));
  auto healthy = open();
  EXPECT_EQ(Usb(*healthy).read(0x8E, 0, 1, reply), usb::Status::Ok);
}

}  // namespace
}  // namespace orvel::vscan::test
