// The device operations against the register double: open with the chip initialisation and its
// retry, lamp and front end, motor moves, the feed-out, the paper sensor and the button.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include "hardware/chip_registers.h"
#include "hardware/chip_tables.h"
#include "hardware/scanner.h"
#include "register_device.h"

namespace orvel::device {
namespace {

using std::chrono::milliseconds;
using testing::caseName;
using testing::FakeClock;
using testing::RegisterBus;
using testing::RegisterChip;

// The bus, the transport, the fake clock and the Scanner are declared in dependency order; dev_
// refers into bus_ and must come after it.
class ScannerTest : public ::testing::Test {
 protected:
  // After the open, the write, memory and read logs and the clock's sleeps are cleared, so
  // assertions see only later traffic. regs and transfers keep their values.
  void open(uint16_t product = 0x0609) {
    dev_.descriptor.productId = product;
    ASSERT_TRUE(scanner_.Dev_OpenDevice());
    dev_.writes.clear();
    dev_.memory.clear();
    dev_.reads.clear();
    clock_.sleeps.clear();
  }

  // The status register (paper at the sensor, motor running) by poll number; nullopt fails the
  // read.
  void status(std::function<std::optional<uint8_t>(int poll)> answer) {
    // Both hooks share one poll counter. control() consults readFails before the read reaches
    // onRead. A nullopt answer fails the read and advances the poll; any other answer passes
    // readFails untouched and is returned by onRead, which advances the poll. Because answer is
    // called twice for each poll number, it must give the same result both times.
    auto polls = std::make_shared<int>(0);
    dev_.readFails = [polls, answer](uint16_t r) {
      if (r != reg::kStatus || answer(*polls)) return false;
      ++*polls;
      return true;
    };
    dev_.onRead = [polls, answer](uint16_t r, std::size_t) -> std::optional<uint32_t> {
      if (r == reg::kStatus) return *answer((*polls)++);
      return std::nullopt;
    };
  }

  RegisterBus bus_;
  RegisterChip& dev_ = bus_.chip();
  Transport transport_{bus_};
  FakeClock clock_;
  Tracer trace_{"liborv450.so", true};
  Scanner scanner_{transport_, trace_, clock_};
};

// ---------------------------------------------------------------------------------------------
// Open and chip initialisation.

TEST_F(ScannerTest, OpenWritesTheInitialisationListInOrderInBatchesOf32) {
  // The initialisation list comes first after the open, with 32 entries per transfer, so entry i
  // lies in transfer first + i / 32 (entry 32 starts the second batch).
  ASSERT_TRUE(scanner_.Dev_OpenDevice());
  ASSERT_GE(dev_.writes.size(), kChipInitialisation.size());
  for (std::size_t i = 0; i < kChipInitialisation.size(); ++i) {
    EXPECT_EQ(dev_.writes[i].reg, kChipInitialisation[i].reg) << i;
    EXPECT_EQ(dev_.writes[i].value, kChipInitialisation[i].value) << i;
    EXPECT_EQ(dev_.writes[i].request, dev_.writes[0].request + i / 32) << i;
  }
  // A first-time success must not pause.
  EXPECT_TRUE(clock_.sleeps.empty());
}

TEST_F(ScannerTest, InitialisationSetsClockFormatBuffersAndUnityGammaAndShading) {
  ASSERT_TRUE(scanner_.Dev_OpenDevice());
  // 0x0B: the list's 0x69, segment size 1, then clock + 32.
  EXPECT_EQ(dev_.history(reg::kClock).front(), 0x01u);
  // (0x69 & 0x1F) + 32 = 9 + 32 = 41.
  EXPECT_EQ(dev_.value(reg::kClock), (0x69u & 0x1F) + 32);
  EXPECT_EQ(dev_.aux, (std::vector<std::pair<uint8_t, uint8_t>>{{0x10, 11}, {0x13, 11}}));
  EXPECT_EQ(dev_.bits(0x34, 1, 1), 1u);
  EXPECT_EQ(dev_.bits(0x31, 1, 1), 0u);
  EXPECT_EQ(dev_.bits(0x35, 5, 1), 1u);
  EXPECT_EQ(dev_.bits(0x32, 5, 1), 1u);
  EXPECT_EQ(dev_.bits(reg::kBufferControl, 1, 1), 0u);
  EXPECT_EQ(dev_.bits(reg::kBufferControl, 7, 1), 0u);
  EXPECT_EQ(dev_.bits(reg::kBufferControl, 6, 1), 1u);
  EXPECT_EQ(dev_.bits(0x14, 0, 1), 0u);
  EXPECT_EQ(dev_.bits(reg::kSampleFormat, 5, 3), 2u);
  EXPECT_EQ(dev_.value(0x0D), 2u);
  // The three bytes are the colours' buffer pages 10, 16 and 22, which the shading loop below also
  // uses.
  EXPECT_EQ(dev_.value(reg::kBufferPages, 3), (10u << 16) | (16u << 8) | 22u);
  EXPECT_EQ(dev_.value(0xC5, 2), 0u);
  EXPECT_EQ(dev_.value(0xBD), 0u);
  EXPECT_EQ(dev_.value(0xBE), 7u);
  EXPECT_EQ(dev_.value(reg::kFastStartLength, 2), 80u);
  EXPECT_EQ(dev_.bits(reg::kScanControl, 1, 1), 0u);

  for (uint32_t colour = 0; colour < 3; ++colour) {
    // The three gamma tables start at 0x01000000, 0x200 bytes apart, and each holds 256
    // little-endian 16-bit entries. Entry i is i * 256, except the last, which is 0xFFFF.
    const testing::MemoryWrite* gamma = dev_.memoryAt(0x01000000 + 0x200 * colour);
    ASSERT_NE(gamma, nullptr) << colour;
    ASSERT_EQ(gamma->bytes.size(), 512u);
    auto entry = [&](std::size_t i) { return gamma->bytes[2 * i] | gamma->bytes[2 * i + 1] << 8; };
    EXPECT_EQ(entry(0), 256);
    EXPECT_EQ(entry(127), 128 * 256);
    EXPECT_EQ(entry(254), 255 * 256);
    EXPECT_EQ(entry(255), 0xFFFF);
  }
  // Shading memory at 8192 x the colour's buffer page: four words, then (dark 0, gain 0x4000)
  // for 10500 pixels.
  for (const uint32_t page : {10u, 16u, 22u}) {
    const testing::MemoryWrite* shading = dev_.memoryAt(0x10000000 + 8192 * page);
    ASSERT_NE(shading, nullptr) << page;
    // 42008 = 2 * (4 + 2 * 10500): four header words and then a word pair for each pixel.
    ASSERT_EQ(shading->bytes.size(), 42008u);
    // The loop samples pixels 0, 1499, ... 10493.
    for (std::size_t p = 0; p < 10500; p += 1499) {
      const std::size_t at = 2 * (4 + 2 * p);
      EXPECT_EQ(shading->bytes[at] | shading->bytes[at + 1] << 8, 0) << p;
      EXPECT_EQ(shading->bytes[at + 2] | shading->bytes[at + 3] << 8, 0x4000) << p;
    }
  }
}

TEST_F(ScannerTest, Product060BKeepsRegister32Bit5Off) {
  // Both opens run in one fixture. regs keeps the latest writes, so each iteration checks its own
  // open.
  for (const auto& [product, bit] : {std::pair<uint16_t, uint32_t>{0x060B, 0}, {0x0608, 1}}) {
    dev_.descriptor.productId = product;
    ASSERT_TRUE(scanner_.Dev_OpenDevice());
    EXPECT_EQ(dev_.bits(0x32, 5, 1), bit) << std::hex << product;
  }
}

struct OpenCase {
  const char* name;
  std::function<void(RegisterChip&)> arrange;
  bool result;
  std::vector<milliseconds> sleeps;
  int opens;
};

// failNext(4) fails the fourth transfer of the open, after which the retry succeeds. failFrom = 5
// fails that transfer and everything later, so the retry fails as well.
const OpenCase kOpens[] = {
    {"unplugged", [](RegisterChip& d) { d.plugged = false; }, false, {}, 0},
    {"first initialisation fails",
     [](RegisterChip& d) { d.failNext(4); },  // status, GPIO latch, then the list's batches
     true,
     {milliseconds(3000)},
     2},
    {"initialisation fails twice",
     [](RegisterChip& d) {
       d.failFrom = 5;
       d.failStatus = usb::Status::NoDevice;
     },
     false,
     {milliseconds(3000)},
     2},
};

class Open : public ScannerTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(Open, RetriesTheInitialisationOnceAfterThreeSeconds) {
  const OpenCase& c = GetParam();
  c.arrange(dev_);
  EXPECT_EQ(scanner_.Dev_OpenDevice(), c.result);
  EXPECT_EQ(clock_.sleeps, c.sleeps);
  // opens counts the Device objects created, so 2 means the retry reopened the device.
  EXPECT_EQ(dev_.opens, c.opens);
  EXPECT_EQ(dev_.isOpen(), c.result);
  EXPECT_EQ(transport_.IsOpen(), c.result);
}

INSTANTIATE_TEST_SUITE_P(Scanner, Open, ::testing::ValuesIn(kOpens), caseName);

TEST_F(ScannerTest, OpenFailsWhenTheScannerGoesDuringThePause) {
  // The third transfer fails, so the open pauses. The clock unplugs the chip during that pause,
  // and the retry's open gets no device.
  dev_.failNext(3);
  struct UnplugOnSleep final : DeviceClock {
    RegisterChip* dev;
    std::chrono::milliseconds now() override { return {}; }
    void sleep(std::chrono::milliseconds) override { dev->plugged = false; }
  } unplug;
  unplug.dev = &dev_;
  // This Scanner shares the fixture's transport but uses the unplugging clock.
  Scanner scanner(transport_, trace_, unplug);
  EXPECT_FALSE(scanner.Dev_OpenDevice());
  EXPECT_FALSE(dev_.isOpen());
}

TEST_F(ScannerTest, CloseAlwaysSucceedsAndClosesTheDevice) {
  open();
  EXPECT_TRUE(scanner_.Dev_CloseDevice());
  EXPECT_FALSE(dev_.isOpen());
  // Closing an already closed scanner still reports success.
  EXPECT_TRUE(scanner_.Dev_CloseDevice());
}

// ---------------------------------------------------------------------------------------------
// Lamp and front end.

TEST_F(ScannerTest, LampIsBit4OfRegister03) {
  open();
  const uint8_t before = dev_.regs[reg::kLamp];
  ASSERT_TRUE(scanner_.SetLamp(true));
  // Only bit 4 changes; the other bits keep the values from the open.
  EXPECT_EQ(dev_.regs[reg::kLamp], before | 0x10);
  ASSERT_TRUE(scanner_.SetLamp(false));
  EXPECT_EQ(dev_.regs[reg::kLamp], before & ~0x10);
}

TEST_F(ScannerTest, FrontEndWritesAndReadsGoThroughTheAsic) {
  open();
  ASSERT_TRUE(scanner_.SetAfeGains(170, 171, 0x1AB));
  ASSERT_TRUE(scanner_.SetAfeOffsets(130, 131, 132));
  // 0x1AB shows that afeWrites() joins the high and low registers into a value wider than a byte.
  EXPECT_EQ(dev_.afeWrites(),
            (std::vector<std::pair<uint32_t, uint32_t>>{
                {0x28, 170}, {0x29, 171}, {0x2A, 0x1AB}, {0x20, 130}, {0x21, 131}, {0x22, 132}}));

  // The hook answers the two front-end read registers. ReadAfe must combine them high then low,
  // and must first write the front-end address 0x29 to the address register.
  dev_.onRead = [](uint16_t r, std::size_t) -> std::optional<uint32_t> {
    if (r == reg::kAfeReadHigh) return 0x12;
    if (r == reg::kAfeReadLow) return 0x34;
    return std::nullopt;
  };
  uint16_t value = 0;
  ASSERT_TRUE(scanner_.chip().ReadAfe(0x29, value));
  EXPECT_EQ(value, 0x1234);
  EXPECT_EQ(dev_.history(reg::kAfeReadAddress).back(), 0x29u);
}

// ---------------------------------------------------------------------------------------------
// Motor.

TEST_F(ScannerTest, MotorMoveOf189FeedsTwiceTheDistanceLessBothRamps) {
  open();
  ASSERT_TRUE(scanner_.Dev_MotorMove(true, 189, true));
  const uint32_t ramp = dev_.value(reg::kScanTableLength[0], 2);
  // Ramps over the fast profile's start (15, 31, ... up to 600 steps/s): about 30 entries.
  EXPECT_GT(ramp, 20u);
  EXPECT_LT(ramp, 40u);
  EXPECT_EQ(ramp % 4, 0u);
  // Each ramp entry takes two bytes of chip memory.
  EXPECT_EQ(dev_.memoryAt(reg::kScanTableAddress[0])->bytes.size(), 2 * ramp);
  EXPECT_EQ(dev_.value(reg::kFastTableLength[0], 2), ramp);
  // Each ramp is subtracted once; a 32-entry ramp gives 189 * 3 * 2 - 64 = 1070.
  EXPECT_EQ(dev_.value(reg::kFeedLength, 3), (189u * 3) * 2 - 2 * ramp);
  EXPECT_EQ(dev_.bits(reg::kStepMultiplier, 0, 3), 0u);
  EXPECT_EQ(dev_.bits(reg::kMotorControl, reg::kBackwardBit, 1), 0u);
  EXPECT_EQ(dev_.bits(reg::kMotorControl, reg::kFastFeedBit, 1), 1u);
  EXPECT_EQ(dev_.bits(reg::kMotorControl, reg::kMotorOnBit, 1), 1u);
  // The go register is written exactly once, with 0xFF.
  EXPECT_EQ(dev_.history(reg::kMotorGo), std::vector<uint32_t>{0xFF});
  EXPECT_EQ(dev_.readsOf(reg::kStatus), 1u);  // the wait
}

TEST_F(ScannerTest, MotorMoveBackwardWithoutWait) {
  open();
  ASSERT_TRUE(scanner_.Dev_MotorMove(false, 900, false));
  EXPECT_EQ(dev_.bits(reg::kMotorControl, reg::kBackwardBit, 1), 1u);
  // A move without a wait never reads the status register.
  EXPECT_EQ(dev_.readsOf(reg::kStatus), 0u);
}

TEST_F(ScannerTest, MotorMoveShorterThanItsRampsDoesNotWrapToAMillionSteps) {
  open();
  for (const int32_t distance : {0, 5, -100}) {
    ASSERT_TRUE(scanner_.Dev_MotorMove(true, distance, false));
    // Any distance at most twice the ramp, negatives included, must program a feed of 0.
    EXPECT_EQ(dev_.value(reg::kFeedLength, 3), 0u) << distance;
  }
}

TEST_F(ScannerTest, StalledMotorFailsTheMoveAfterSixtySeconds) {
  open();
  // Every poll answers 0x01, so the move never finishes and the wait gives up. The elapsed time
  // must fall within 100 ms after 60 s.
  status([](int) { return uint8_t{0x01}; });
  EXPECT_FALSE(scanner_.Dev_MotorMove(true, 189, true));
  EXPECT_GE(clock_.elapsed(), milliseconds(60000));
  EXPECT_LT(clock_.elapsed(), milliseconds(60000 + 100));
}

// ---------------------------------------------------------------------------------------------
// Feed-out.

struct FeedOutCase {
  const char* name;
  uint16_t product;
  bool endedByThread;
  std::function<std::optional<uint8_t>(int poll)> status;  // nullopt: the read fails
  bool result;
  bool moves;           // the motor was started
  bool runOut;          // the 408-step run-out was programmed
  milliseconds waited;  // on the scanner's clock
};

// Each status function is indexed by poll number: "card leaves" shows paper for polls 0 to 2 and
// none after that. In "sensor read fails" the third poll fails before the run-out is programmed.
const FeedOutCase kFeedOuts[] = {
    {"card leaves", 0x0609, false, [](int n) { return uint8_t(n < 3 ? 0x08 : 0x00); }, true, true,
     true, milliseconds(0)},
    {"card never clears the sensor", 0x0609, false, [](int) { return uint8_t{0x08}; }, true, true,
     true, Scanner::kFeedOutLimit},
    {"motor stalls after the run-out", 0x0609, false,
     [](int n) { return uint8_t(n < 3 ? 0x09 : 0x01); }, false, true, true, Chip::kWaitLimit},
    {"sensor read fails", 0x0609, false,
     [](int n) { return n < 2 ? std::optional<uint8_t>(0x08) : std::nullopt; }, false, true, false,
     milliseconds(0)},
    {"page already ended by the scan thread", 0x0609, true, [](int) { return uint8_t{0x08}; }, true,
     false, false, milliseconds(0)},
    {"page ended by the scan thread on 0x0605", 0x0605, true, [](int) { return uint8_t{0x00}; },
     true, false, false, milliseconds(0)},
    {"0x0607 feeds out after any page", 0x0607, true, [](int) { return uint8_t{0x00}; }, true, true,
     true, milliseconds(0)},
};

class FeedOut : public ScannerTest, public ::testing::WithParamInterface<FeedOutCase> {};

TEST_P(FeedOut, RunsTheCardOut) {
  const FeedOutCase& c = GetParam();
  open(c.product);
  scanner_.setPageEndedByThread(c.endedByThread);
  status(c.status);
  // This count is taken before the call, so a case that makes no move can require no traffic at
  // all.
  const std::size_t before = dev_.transfers;
  const bool result = scanner_.Dev_FeedOutPaper(true, 900);
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(!dev_.history(reg::kMotorGo).empty(), c.moves);
  if (!c.moves) {
    EXPECT_EQ(dev_.transfers, before);
  }
  const std::vector<uint32_t> feeds = dev_.history(reg::kFeedLength, 3);
  // The last three-byte feed length equals 408 exactly when the case expects the run-out.
  EXPECT_EQ(!feeds.empty() && feeds.back() == 408, c.runOut);
  if (c.moves) {
    // The first feed is the requested 900, converted as in a motor move: 900 * 3 * 2 less both
    // ramps.
    EXPECT_EQ(feeds.front(), 900u * 3 * 2 - 2 * dev_.value(reg::kScanTableLength[0], 2));
  }
  // The elapsed time on the fake clock must lie in [waited, waited + 100 ms).
  EXPECT_GE(clock_.elapsed(), c.waited);
  EXPECT_LT(clock_.elapsed(), c.waited + milliseconds(100));
}

INSTANTIATE_TEST_SUITE_P(Scanner, FeedOut, ::testing::ValuesIn(kFeedOuts), caseName);

// ---------------------------------------------------------------------------------------------
// Paper sensor and button.

TEST_F(ScannerTest, PaperIsBit3OfTheStatusAndAFailedReadCountsAsNone) {
  struct Case {
    uint16_t product;
    std::optional<uint8_t> status;  // nullopt: the read fails
    uint8_t paper;
    bool switchesOff;  // 0x35 = 0xFF, 0x32 = 0
  };
  // Each case reopens and answers every poll with a fixed status. 0xF7 has bit 3 clear, so it
  // reads as no paper. A non-empty history() needs a write after the open, because the open
  // cleared the log.
  for (const Case c : {Case{0x0609, 0x08, 1, false}, Case{0x0609, 0xF7, 0, false},
                       Case{0x0609, std::nullopt, 0, false}, Case{0x060B, 0x00, 0, true},
                       Case{0x060B, 0x08, 1, false}, Case{0x060B, std::nullopt, 0, true}}) {
    open(c.product);
    status([s = c.status](int) { return s; });
    // The sentinel 0xEE shows that the call overwrote paper, even when the read failed.
    uint8_t paper = 0xEE;
    EXPECT_TRUE(scanner_.Dev_IsPaperOn(paper, 0.2f));
    EXPECT_EQ(paper, c.paper);
    const bool switched = !dev_.history(0x35).empty() && dev_.value(0x35) == 0xFF &&
                          !dev_.history(0x32).empty() && dev_.value(0x32) == 0;
    EXPECT_EQ(switched, c.switchesOff) << std::hex << c.product;
  }
}

TEST_F(ScannerTest, ButtonIsPressedWhileBit1IsClear) {
  open();
  for (const auto& [value, pressed] :
       {std::pair<uint8_t, uint32_t>{0x00, 1}, {0x02, 0}, {0xFD, 1}, {0xFF, 0}}) {
    // Setting regs directly chooses the button read's answer, because a read without a hook
    // returns the stored bytes.
    dev_.regs[reg::kButton] = value;
    uint32_t state = 7;
    ASSERT_TRUE(scanner_.Dev_ButtonStatus(state));
    // 0x00 and 0xFD have bit 1 clear and read as pressed; 0x02 and 0xFF do not.
    EXPECT_EQ(state, pressed) << int(value);
  }
  // A failed read must leave state at its sentinel 7.
  dev_.failNext(1);
  uint32_t state = 7;
  EXPECT_FALSE(scanner_.Dev_ButtonStatus(state));
  EXPECT_EQ(state, 7u);
}

}  // namespace
}  // namespace orvel::device
