// The feeder, the paper path and the motor: which card the sensor sees, how far moves take a
// card, when it leaves for ejected/, and the real-time pace at speed 1.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "vscan_test_support.h"

namespace orvel::vscan::test {
namespace {

constexpr uint32_t kHalfStepsPerInch = 600;
constexpr uint8_t kPaper = 0x08;
constexpr uint8_t kMotorBusy = 0x01;

class VirtualScannerMechanics : public ::testing::Test {
 protected:
  explicit VirtualScannerMechanics(ScannerSettings settings = {}) : folder(settings) {}
  ScannerFolder folder;
  std::unique_ptr<usb::Bus> bus = folder->bus();
  std::unique_ptr<usb::Device> device = bus->open(0);
  Usb usb{*device};
};

TEST_F(VirtualScannerMechanics, SensorSeesTheFirstCardInNameOrderAndNothingElse) {
  EXPECT_EQ(usb.status() & kPaper, 0);
  std::ofstream(folder->dir() / "feeder" / "notes.txt") << "not a card";
  std::ofstream(folder->dir() / "feeder" / ".half-written.bmp") << "BM";
  std::filesystem::create_directory(folder->dir() / "feeder" / "folder.bmp");
  EXPECT_EQ(usb.status() & kPaper, 0);
  ASSERT_TRUE(folder->insertCard("b", CardImage::filled(300, 300, 300, 255, 255, 255)));
  ASSERT_TRUE(folder->insertCard("a", CardImage::filled(300, 300, 300, 255, 255, 255)));
  EXPECT_EQ(usb.status() & kPaper, kPaper);
  ASSERT_TRUE(motorMove(usb, true, 9 * kHalfStepsPerInch));
  EXPECT_EQ(folder->ejectedCards(), std::vector<std::string>{"a.bmp"});
  EXPECT_EQ(folder->feederCards(), std::vector<std::string>{"b.bmp"});
  EXPECT_EQ(usb.status() & kPaper, kPaper);
}

TEST_F(VirtualScannerMechanics, CardTravelsThePathAndLeavesPastTheImageLine) {
  // 2 in long; a second card waits behind it.
  ASSERT_TRUE(folder->insertCard("1", CardImage::filled(300, 600, 300, 255, 255, 255)));
  ASSERT_TRUE(folder->insertCard("2", CardImage::filled(300, 600, 300, 255, 255, 255)));
  struct Step {
    uint32_t halfSteps;
    bool inside;
    double leading;
    bool paper;
  };
  // Sensor clear once the tail has passed it (2 in); out once the tail passes the image line
  // 0.71 in further on, when the next card is at the slot.
  const Step steps[] = {{600, true, 1.0, true}, {660, true, 2.1, false}, {420, false, 0.0, true}};
  for (const Step& s : steps) {
    ASSERT_TRUE(motorMove(usb, true, s.halfSteps));
    const ModelState state = folder->state();
    EXPECT_EQ(state.cardInside, s.inside) << s.halfSteps;
    if (s.inside) {
      EXPECT_NEAR(state.cardLeadingInches, s.leading, 1e-9);
    }
    EXPECT_EQ((usb.status() & kPaper) != 0, s.paper) << s.halfSteps;
  }
  EXPECT_EQ(folder->ejectedCards(), std::vector<std::string>{"1.bmp"});
}

TEST_F(VirtualScannerMechanics, BackwardMoveReturnsTheCardToTheSlot) {
  ASSERT_TRUE(folder->insertCard("card", CardImage::filled(300, 600, 300, 255, 255, 255)));
  ASSERT_TRUE(motorMove(usb, true, 600));
  ASSERT_TRUE(folder->state().cardInside);
  ASSERT_TRUE(motorMove(usb, false, 300));
  EXPECT_NEAR(folder->state().cardLeadingInches, 0.5, 1e-9);
  ASSERT_TRUE(motorMove(usb, false, 600));
  EXPECT_FALSE(folder->state().cardInside);
  EXPECT_EQ(folder->feederCards(), std::vector<std::string>{"card.bmp"});
  EXPECT_EQ(usb.status() & kPaper, kPaper);
}

TEST_F(VirtualScannerMechanics, UnreadableCardIsStillPaper) {
  std::ofstream(folder->dir() / "feeder" / "broken.bmp") << "BM not really";
  EXPECT_EQ(usb.status() & kPaper, kPaper);
  ASSERT_TRUE(motorMove(usb, true, 600));
  EXPECT_TRUE(folder->state().cardInside);
  ASSERT_TRUE(motorMove(usb, true, 9 * kHalfStepsPerInch));
  EXPECT_EQ(folder->ejectedCards(), std::vector<std::string>{"broken.bmp"});
}

class VirtualScannerRealTime : public VirtualScannerMechanics {
 protected:
  VirtualScannerRealTime() : VirtualScannerMechanics(ScannerSettings{0x0609, 1, 1}) {}
  using Clock = std::chrono::steady_clock;
  Clock::duration untilMotorIdle() {
    const auto start = Clock::now();
    while (usb.status() & kMotorBusy) std::this_thread::sleep_for(2ms);
    return Clock::now() - start;
  }
};

TEST_F(VirtualScannerRealTime, MotorMoveTakesItsStepsTime) {
  ASSERT_TRUE(folder->insertCard("card", CardImage::filled(300, 900, 300, 255, 255, 255)));
  // 600 half steps of 3125 ticks (8/30 us each): half a second.
  ASSERT_TRUE(motorMove(usb, true, 600));
  EXPECT_EQ(usb.status() & kMotorBusy, kMotorBusy);
  EXPECT_GE(untilMotorIdle(), 450ms);
  EXPECT_NEAR(folder->state().cardLeadingInches, 1.0, 1e-9);
}

TEST_F(VirtualScannerRealTime, NewFeedLengthWhileRunningStopsTheMotorThatFarOn) {
  ASSERT_TRUE(folder->insertCard("card", CardImage::filled(300, 900, 300, 255, 255, 255)));
  ASSERT_TRUE(motorMove(usb, true, 9 * kHalfStepsPerInch));  // 4.5 s at full length
  std::this_thread::sleep_for(100ms);
  const double before = folder->state().cardLeadingInches;
  ASSERT_TRUE(usb.write24(0x3D, 408));
  EXPECT_LT(untilMotorIdle(), 2s);
  // From where it was, 408 + 4 half steps more (and what it ran between the two requests).
  EXPECT_NEAR(folder->state().cardLeadingInches, before + 412.0 / kHalfStepsPerInch, 0.05);
}

TEST_F(VirtualScannerRealTime, LinesArriveAtTheProgrammedLinePeriod) {
  const ScanProgram p = plainScan(60);
  ASSERT_TRUE(programScan(usb, p));
  const auto start = Clock::now();
  ASSERT_TRUE(startScan(usb));
  std::vector<uint8_t> data;
  ASSERT_EQ(usb.readImage(60 * 3 * static_cast<std::size_t>(p.pixels), data), usb::Status::Ok);
  // 60 lines of three channels of 1874 ticks: 90 ms.
  EXPECT_GE(Clock::now() - start, 85ms);
}

TEST_F(VirtualScannerRealTime, StatusPolledFromAnotherThreadWhileLinesArrive) {
  const ScanProgram p = plainScan(100);
  ASSERT_TRUE(programScan(usb, p));
  ASSERT_TRUE(startScan(usb));
  std::atomic<bool> done{false};
  bool sawData = false;
  std::thread poller([&] {
    auto other = bus->open(0);
    Usb polling(*other);
    while (!done) {
      sawData |= (polling.status() & 0x10) != 0;
      std::this_thread::sleep_for(1ms);
    }
  });
  std::vector<uint8_t> data;
  EXPECT_EQ(usb.readImage(100 * 3 * static_cast<std::size_t>(p.pixels), data, 20 * 3 * p.pixels),
            usb::Status::Ok);
  done = true;
  poller.join();
  EXPECT_TRUE(sawData);
}

// speed = 0.1: the same mechanics ten times faster than real time. A move of half a second is
// busy for about 50 ms and over well before 500 ms; a scan of 200 lines (300 ms real) has all
// of them waiting after 100 ms. The paper ends up where it would at speed 1.
class VirtualScannerFastTime : public VirtualScannerMechanics {
 protected:
  VirtualScannerFastTime() : VirtualScannerMechanics(ScannerSettings{0x0609, 0.1, 1}) {}
  using Clock = std::chrono::steady_clock;
};

TEST_F(VirtualScannerFastTime, MovesAndLinesRunAtTheScaledPace) {
  ASSERT_TRUE(folder->insertCard("card", CardImage::filled(300, 900, 300, 255, 255, 255)));
  const auto start = Clock::now();
  ASSERT_TRUE(motorMove(usb, true, 600));
  EXPECT_EQ(usb.status() & kMotorBusy, kMotorBusy);
  while (usb.status() & kMotorBusy) std::this_thread::sleep_for(1ms);
  EXPECT_GE(Clock::now() - start, 45ms);
  ASSERT_TRUE(motorMove(usb, true, 600));
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(usb.status() & kMotorBusy, 0) << "the move took real time";
  EXPECT_NEAR(folder->state().cardLeadingInches, 2.0, 1e-9);

  const ScanProgram p = plainScan(200);
  ASSERT_TRUE(programScan(usb, p));
  ASSERT_TRUE(startScan(usb));
  // At speed 1 at most 67 lines (three channels of 1874 ticks each) would be waiting.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(usb.readRegister(0x102, 4), 200u * 3 * static_cast<uint32_t>(p.pixels));
  EXPECT_EQ(usb.status() & 0x40, 0) << "the scan is still producing lines";
}

}  // namespace
}  // namespace orvel::vscan::test
