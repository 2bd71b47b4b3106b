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
  ASSERT_EQ(usb.read(0x8E, 0, 1, reply), usb::Status::Ok)
      << "status reads carry no acknowledgement";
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
  ASSERT_EQ(usb.read(0x8A, 0x26FE, 1, reply), usb::Status::Ok)
      << "the probe's requests are not affected";
  EXPECT_EQ(usb.write(0x83, 0, {0x01, 0x00, 0x02, 0x78}), usb::Status::Timeout);
  EXPECT_EQ(folder->registerValue(0x02), 0);
  device.reset();
  auto retry = open();
  Usb again(*retry);
  EXPECT_EQ(again.write(0x83, 0, {0x01, 0x00, 0x02, 0x78}), usb::Status::Ok)
      << "only the first one fails";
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

// Transfer faults at request N: once, or from N on; the transfers before and (once) after go
// through untouched and nothing is lost.
TEST_F(VirtualScannerFaults, TransferFaultsHitTheirRequestOnceOrFromItOn) {
  for (const bool permanent : {false, true}) {
    SCOPED_TRACE(permanent ? "permanent" : "once");
    // Control transfer 2 (counted from 0) times out and nothing reaches the chip.
    {
      ScannerFolder f;
      ASSERT_TRUE(f->setFault(Fault::ControlFailAt, 2, permanent));
      auto device = f->bus()->open(0);
      Usb usb(*device);
      EXPECT_EQ(usb.write(0x83, 0, {0x30, 1}), usb::Status::Ok);
      EXPECT_EQ(usb.write(0x83, 0, {0x31, 1}), usb::Status::Ok);
      EXPECT_EQ(usb.write(0x83, 0, {0x32, 1}), usb::Status::Timeout);
      EXPECT_EQ(usb.write(0x83, 0, {0x33, 1}), permanent ? usb::Status::Timeout : usb::Status::Ok);
      EXPECT_EQ(f->registerValue(0x32), 0);
      EXPECT_EQ(f->registerValue(0x33), permanent ? 0 : 1);
    }
    // Bulk write 1 to chip memory times out and stores nothing.
    {
      ScannerFolder f;
      ASSERT_TRUE(f->setFault(Fault::MemoryWriteFailAt, 1, permanent));
      auto device = f->bus()->open(0);
      Usb usb(*device);
      EXPECT_TRUE(usb.writeMemory(0x10000000, {1, 2}));
      EXPECT_FALSE(usb.writeMemory(0x10000010, {3, 4}));
      EXPECT_EQ(f->chipMemory(0x10000010, 2), (std::vector<uint8_t>{0, 0}));
      EXPECT_EQ(usb.writeMemory(0x10000020, {5, 6}), !permanent);
      EXPECT_EQ(f->chipMemory(0x10000000, 2), (std::vector<uint8_t>{1, 2}));
    }
  }

  // Bulk reads: read 1 of each handle hits; the data a failed read did not deliver comes with
  // the next one, the half a partial read delivered is gone from the chip.
  struct Case {
    Fault fault;
    usb::Status status;
    bool half;
  };
  for (const Case& c : {Case{Fault::BulkStallAt, usb::Status::Stall, false},
                        Case{Fault::BulkFailAt, usb::Status::Error, false},
                        Case{Fault::BulkPartialAt, usb::Status::Timeout, true}}) {
    SCOPED_TRACE(faultKey(c.fault));
    ScannerFolder f;
    ASSERT_TRUE(f->insertCard("card", rowCodedCard(600, 600, 300)));
    ASSERT_TRUE(f->setFault(c.fault, 1));
    auto device = f->bus()->open(0);
    Usb usb(*device);
    const ScanProgram p = plainScan(400);
    ASSERT_TRUE(programScan(usb, p));
    ASSERT_TRUE(startScan(usb));
    const std::size_t line = 3 * static_cast<std::size_t>(p.pixels);
    std::vector<uint8_t> stream;
    ASSERT_EQ(usb.readImage(300 * line, stream), usb::Status::Ok);  // read 0
    std::vector<uint8_t> failed;
    EXPECT_EQ(usb.readImage(20 * line, failed), c.status);  // read 1
    EXPECT_EQ(failed.size(), c.half ? 10 * line : 0u);
    std::vector<uint8_t> next;
    ASSERT_EQ(usb.readImage(20 * line, next), usb::Status::Ok);  // read 2
    // Line 300 + (10 if half were taken) holds card row 300 (+10) - 213.
    const int row = 300 + (c.half ? 10 : 0) - 213;
    EXPECT_EQ(decodePlane(next.data(), 1, p.pixels - 600, 16), planeCode(0, row, 600));
  }
}

// A device reset at control transfer N: that request fails, the handle stays usable and the
// chip is back at its power-up values.
TEST_F(VirtualScannerFaults, ResetLosesTheRegistersWhileTheHandleStaysOpen) {
  ASSERT_TRUE(folder->setFault(Fault::ResetAt, 2));
  auto device = open();
  Usb usb(*device);
  ASSERT_TRUE(usb.writeRegister(0x30, 0x42));
  ASSERT_TRUE(usb.writeMemory(0x10000000, {7, 7}));  // transfer 1: the header
  EXPECT_EQ(usb.write(0x83, 0, {0x31, 1}), usb::Status::Error);
  EXPECT_EQ(usb.readRegister(0x30), 0u);
  EXPECT_EQ(usb.readRegister(0xA0), 0x09u) << "power-up step type";
  EXPECT_EQ(folder->chipMemory(0x10000000, 2), (std::vector<uint8_t>{0, 0}));
  EXPECT_TRUE(usb.writeRegister(0x31, 5));
  EXPECT_EQ(folder->registerValue(0x31), 5);
}

// Slow USB: each transfer takes the latency on top, also at speed 0.
TEST_F(VirtualScannerFaults, LatencyDelaysEveryTransfer) {
  ASSERT_TRUE(folder->setFault(Fault::LatencyMs, 20));
  auto device = open();
  Usb usb(*device);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(usb.writeRegister(0x30, 1));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
}

// A jam stops the card at line N: the rows seen stop changing and the page never ends; the
// jam lets go when the scan stops. A card pulled out at line N leaves the path at once and the
// page ends early.
TEST_F(VirtualScannerFaults, JammedCardStandsStillAndPulledCardEndsThePageEarly) {
  ASSERT_TRUE(folder->setFault(Fault::JamAtLine, 300));
  ASSERT_TRUE(folder->insertCard("card", rowCodedCard(600, 600, 300)));
  {
    auto device = open();
    Usb usb(*device);
    ScanProgram p;
    p.lines = 1200;
    ASSERT_TRUE(programScan(usb, p));
    ASSERT_TRUE(startScan(usb));
    const PageRead page = readPage(usb, p, 1200);
    ASSERT_EQ(page.lines.size(), 1200u);
    EXPECT_EQ(page.pageEndLine, 0u) << "a jammed card ends no page";
    const int stuck = decodePlane(page.lines[299].data(), 1, p.pixels - 600, 16);
    EXPECT_EQ(stuck, 299 - 213);
    EXPECT_EQ(decodePlane(page.lines[1100].data(), 1, p.pixels - 600, 16), stuck + 1);
    ASSERT_TRUE(stopScan(usb));
    EXPECT_TRUE(folder->state().cardInside);
  }
  ASSERT_TRUE(folder->clearFault(Fault::JamAtLine));
  ASSERT_TRUE(folder->setFault(Fault::PullCardAtLine, 300));
  auto device = open();
  Usb usb(*device);
  ASSERT_TRUE(motorMove(usb, false, 6000));  // back to the slot
  const ScanProgram p;
  ASSERT_TRUE(programScan(usb, p));
  ASSERT_TRUE(startScan(usb));
  const PageRead page = readPage(usb, p, 2000);
  EXPECT_GT(page.pageEndLine, 300u);
  EXPECT_LT(page.pageEndLine, 300u + 213u + 40u) << "the page did not end soon after the pull";
  EXPECT_FALSE(folder->state().cardInside);
  EXPECT_EQ(folder->ejectedCards().size(), 1u);
}

// A double feed at card 1: the second card drawn in takes the third with it, shingled with no
// gap, so one page shows both (each against the border) and both leave the feeder with it.
TEST_F(VirtualScannerFaults, DoubleFedCardsPassAsOnePageAndLeaveTogether) {
  ASSERT_TRUE(folder->setFault(Fault::DoubleFeedAt, 1));
  struct Piece {
    const char* name;
    int32_t width;
    int32_t height;
  };
  const Piece pieces[] = {{"a", 600, 300}, {"b", 600, 250}, {"c", 480, 200}, {"d", 600, 150}};
  const auto insert = [&](const Piece& piece) {
    return folder->insertCard(piece.name, rowCodedCard(piece.width, piece.height, 300));
  };
  // d comes after the double feed (a card waiting at the slot would be drawn in behind it).
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(insert(pieces[i]));
  auto device = open();
  Usb usb(*device);
  const ScanProgram p;
  // Pages: a alone, then b with c, then d alone (the fault is one-shot).
  const std::vector<std::vector<Piece>> pages = {{pieces[0]}, {pieces[1], pieces[2]}, {pieces[3]}};
  for (const auto& page : pages) {
    SCOPED_TRACE(page.front().name);
    if (page.front().name == pieces[3].name) {
      ASSERT_TRUE(insert(pieces[3]));
    }
    ASSERT_TRUE(programScan(usb, p));
    ASSERT_TRUE(startScan(usb));
    const PageRead read = readPage(usb, p, 3000);
    ASSERT_NE(read.pageEndLine, 0u);
    int line = 213;
    for (const Piece& piece : page) {
      for (int row = 0; row < piece.height; row += 7, line += 7) {
        ASSERT_EQ(decodePlane(read.lines[line].data(), 1, p.pixels - piece.width, 16),
                  planeCode(0, row, piece.height))
            << piece.name << " row " << row;
      }
      line += piece.height - (piece.height + 6) / 7 * 7;
    }
    EXPECT_GT(static_cast<int>(read.pageEndLine), line);
    EXPECT_LE(static_cast<int>(read.pageEndLine), line + 30);
    ASSERT_TRUE(stopScan(usb));
    EXPECT_FALSE(folder->state().cardInside);
  }
  EXPECT_EQ(folder->ejectedCards(), (std::vector<std::string>{"a.bmp", "b.bmp", "c.bmp", "d.bmp"}));
  EXPECT_TRUE(folder->feederCards().empty());
}

}  // namespace
}  // namespace orvel::vscan::test
