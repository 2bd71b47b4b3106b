// The older chip in time and with the paper path's faults: lines at the programmed line period,
// moves taking the time of their tables, a finite image buffer that loses lines when the host
// does not read, and the line faults (unplug, jam, pulled card, double feed), each programmed
// with the literal values of older_test_support.h.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "older_test_support.h"

namespace orvel::vscan::test::older {
namespace {

using Clock = std::chrono::steady_clock;

// A folder whose settings and faults are written before the handle opens (the chip reads them
// at the open).
struct Session {
  Session(uint16_t productId, double speed)
      : product(productId), folder(ScannerSettings{productId, speed, 1}) {}
  bool open() {
    bus = folder->bus();
    device = bus->open(0);
    if (!device) return false;
    usb.emplace(*device);
    return olderOpen(*usb, product);
  }
  uint8_t status() {
    std::vector<uint8_t> reply;
    return usb->raw().read(kRead, 0, 1, reply) == usb::Status::Ok ? reply[0] : 0xFF;
  }
  uint16_t product;
  ScannerFolder folder;
  std::unique_ptr<usb::Bus> bus;
  std::unique_ptr<usb::Device> device;
  std::optional<OlderUsb> usb;
};

std::unique_ptr<Session> session(uint16_t product, double speed) {
  return std::make_unique<Session>(product, speed);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// 300 dpi colour over the whole bed: 630 ... 1230 pixels, 1874 ticks of 8/30 us per channel
// line, three channels: 1.4992 ms per colour line in real time.
constexpr double kColourLineSeconds300 = 3 * 1874 * 8.0 / 30.0 * 1e-6;
constexpr int kBusyStatus = 0x01;
constexpr int kDataStatus = 0x10;

// A move on a constant fast table of four 600-tick entries: `feed` full steps between its ramps.
bool startMove(OlderUsb& usb, uint32_t feed) {
  std::vector<uint8_t> table;
  for (int i = 0; i < 4; ++i) table.insert(table.end(), {600 & 0xFF, 600 >> 8});
  return usb.writeMemory(0x1000C000, table) && usb.writeRegister(0x6A, 1) &&
         usb.setBits(0x63, 0x20, 0xE0) && usb.setBits(0x1C, 0, 0x07) && usb.write24(0x3D, feed) &&
         usb.setBits(0x02, 0x18, 0x04) && usb.writeRegister(0x0F, 0xFF);
}

OlderScan scan300(uint16_t product) {
  OlderScan scan;
  scan.product = product;
  scan.resolution = 300;
  return scan;
}

// Lines arrive at the line period, whatever the host asks for: reading 200 lines as fast as they
// come takes 200 colour-line periods, scaled by the speed.
TEST(OlderTime, LinesComeAtTheLinePeriod) {
  for (const double speed : {1.0, 0.5}) {
    SCOPED_TRACE(::testing::Message() << "speed " << speed);
    auto s = session(0x0601, speed);
    ASSERT_TRUE(s->open());
    const OlderScan scan = scan300(0x0601);
    ASSERT_TRUE(olderStart(*s->usb, scan));
    const auto start = Clock::now();
    const auto lines = olderLines(*s->usb, scan, 200);
    const double took = seconds(Clock::now() - start);
    const double expected = 200 * kColourLineSeconds300 * speed;
    std::printf("speed %.1f: 200 lines in %.3f s (line period gives %.3f s)\n", speed, took,
                expected);
    ASSERT_EQ(lines.size(), 200u);
    EXPECT_GE(took, expected * 0.97);
    EXPECT_LT(took, expected + 0.25);
    EXPECT_EQ(s->folder->state().lostLines, 0u);
  }
}

// A move runs the fast table up, the feed and the table down, in the time the tables give: a
// feed length of 596 full steps is 1192 half steps, (2 x 4 x 600 + 1192 x 600) ticks of 8/30 us
// = 0.192 s; the motor bit stays set meanwhile, and the paper moves 1 in (1200 micro-steps of
// 1/1200 in) evenly over it.
TEST(OlderTime, AMoveTakesTheTimeOfItsTables) {
  for (const double speed : {1.0, 0.5}) {
    SCOPED_TRACE(::testing::Message() << "speed " << speed);
    auto s = session(0x0601, speed);
    ASSERT_TRUE(s->folder->insertCard("card", CardImage::filled(600, 2400, 600, 255, 255, 255)));
    ASSERT_TRUE(s->open());
    const double expected = (2 * 4 * 600 + 1192 * 600) * 8.0 / 30.0 * 1e-6 * speed;
    ASSERT_TRUE(startMove(*s->usb, 596));
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(expected / 2));
    const double halfway = s->folder->state().cardLeadingInches;
    EXPECT_EQ(s->status() & kBusyStatus, kBusyStatus) << "the motor runs";
    while ((s->status() & kBusyStatus) != 0 && Clock::now() - start < std::chrono::seconds(5))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double took = seconds(Clock::now() - start);
    std::printf("speed %.1f: move of 1 in in %.3f s (tables give %.3f s), %.2f in halfway\n", speed,
                took, expected, halfway);
    EXPECT_GE(took, expected * 0.97);
    EXPECT_LT(took, expected + 0.1);
    EXPECT_NEAR(halfway, 0.5, 0.15);
    EXPECT_NEAR(s->folder->state().cardLeadingInches, 1.0, 0.01);
  }
}

// The image buffer is what the buffer pages 10, 12, 14 leave of the 4 MiB: pages 16-511. A host
// that reads nothing while 1500 lines of 3690 bytes are scanned gets the 1101 that fit and
// the rest are lost: the status shows data while the buffer holds any, and
// reads past them time out. A host that keeps reading loses none.
TEST(OlderBuffer, AHostThatDoesNotReadLosesWhatDoesNotFit) {
  constexpr uint64_t kImageBuffer = (512 - 16) * 8192;
  const OlderScan scan = scan300(0x0601);
  const std::size_t lineBytes = static_cast<std::size_t>(olderPixels(scan)) * 3;
  const auto capacity = static_cast<uint32_t>(kImageBuffer / lineBytes);
  ASSERT_EQ(capacity, 1101u);
  constexpr uint32_t kLines = 1500;
  constexpr double kSpeed = 0.1;
  {
    auto s = session(0x0601, kSpeed);
    ASSERT_TRUE(s->open());
    ASSERT_TRUE(olderStart(*s->usb, scan, kLines));
    // The whole scan, 0.22 s at this speed, passes unread.
    std::this_thread::sleep_for(
        std::chrono::duration<double>(kLines * kColourLineSeconds300 * kSpeed + 0.2));
    const ModelState state = s->folder->state();
    EXPECT_FALSE(state.scanning);
    EXPECT_EQ(state.imageBufferBytes, kImageBuffer);
    EXPECT_EQ(state.lostLines, kLines - capacity);
    EXPECT_EQ(s->status() & kDataStatus, kDataStatus);
    std::vector<uint8_t> block;
    ASSERT_TRUE(s->usb->readImage(capacity * lineBytes, block));
    EXPECT_EQ(s->status() & kDataStatus, 0) << "nothing waits once the buffer is read";
    EXPECT_EQ(s->usb->raw().readImage(lineBytes, block), usb::Status::Timeout)
        << "lost lines came back";
  }
  {
    auto s = session(0x0601, kSpeed);
    ASSERT_TRUE(s->open());
    ASSERT_TRUE(olderStart(*s->usb, scan, kLines));
    EXPECT_EQ(olderLines(*s->usb, scan, kLines).size(), kLines);
    EXPECT_EQ(s->folder->state().lostLines, 0u);
  }
}

// The green level at the card's middle column of line `i`, and whether the card is under it.
struct LineLook {
  const OlderScan& scan;
  const std::vector<std::vector<uint8_t>>& lines;
  int level(std::size_t i) const {
    const int pixels = olderPixels(scan);
    return lines[i][static_cast<std::size_t>(pixels + pixels - 100)];
  }
  bool card(std::size_t i) const { return level(i) > 120; }
};

// A white card 1 in long, 1 in wide at 300 dpi: its first row reaches the image line 216 to 222
// lines into the scan (0.72 to 0.74 in), its tail leaves the paper sensor at line 300.
constexpr int kCardLines = 300;
CardImage whiteCard() { return CardImage::filled(600, 600, 600, 255, 255, 255); }
// The line faults below hit at this line: the card's first rows scanned, its tail still on the
// paper sensor.
constexpr int kFaultLine = 250;

// The white card scanned at 300 dpi in colour with `fault` at kFaultLine, `n` lines read.
struct FaultScan {
  std::unique_ptr<Session> session;
  OlderScan scan;
  std::vector<std::vector<uint8_t>> lines;
};
FaultScan scanWithFault(uint16_t product, double speed, Fault fault, int n) {
  FaultScan r{session(product, speed), scan300(product), {}};
  Session& s = *r.session;
  if (s.folder->insertCard("card", whiteCard()) && s.folder->setFault(fault, kFaultLine) &&
      s.open() && olderStart(*s.usb, r.scan))
    r.lines = olderLines(*s.usb, r.scan, n);
  return r;
}

// What the latched scan count of 0x0605 says, in colour lines, for a sensor that cleared at
// `line`: that line, or a debounce of 120 channel lines later.
void expectPageEndAt(OlderUsb& usb, int line) {
  EXPECT_NE(usb.read(0x40).value_or(0) & 0x40, 0u) << "the page end";
  const int count = static_cast<int>(usb.read(0x4B, 3).value_or(0)) / 3;
  EXPECT_GE(count, line - 2);
  EXPECT_LE(count, line + 40 + 2);
}

// The scanner pulled at line 250: lines 0-249 are delivered, then every transfer answers
// NoDevice, the folder says unplugged and the probe finds nothing; plugged in again, the chip
// comes up cold (0xA7 reads 0, not the ready mark the initialisation wrote).
TEST(OlderFaults, UnplugAtALine) {
  for (const double speed : {0.0, 0.5}) {
    SCOPED_TRACE(::testing::Message() << "speed " << speed);
    FaultScan r = scanWithFault(0x0601, speed, Fault::UnplugAtLine, 400);
    Session* s = r.session.get();
    EXPECT_EQ(r.lines.size(), 240u) << "whole transfers of 20 lines";
    const OlderScan& scan = r.scan;
    std::vector<uint8_t> block;
    EXPECT_EQ(s->usb->raw().readImage(10 * static_cast<std::size_t>(olderPixels(scan)) * 3, block),
              usb::Status::NoDevice);
    EXPECT_TRUE(std::filesystem::exists(s->folder->dir() / "unplugged"));
    EXPECT_EQ(s->folder->bus()->candidateCount(), 0u);
    EXPECT_FALSE(s->folder->state().powered);
    ASSERT_TRUE(s->folder->clearFault(Fault::UnplugAtLine));
    ASSERT_TRUE(s->folder->plugIn());
    s->usb.reset();
    s->device.reset();
    s->bus = s->folder->bus();
    s->device = s->bus->open(0);
    ASSERT_NE(s->device, nullptr);
    OlderUsb fresh(*s->device);
    EXPECT_EQ(fresh.read(0xA7), 0u) << "powered up cold";
    EXPECT_TRUE(olderOpen(fresh, 0x0601));
  }
}

// A jam at line 250: the card stops where it is, so every line
// after it shows the same row, the paper sensor stays covered and 0x0605 sees no page end; the
// stop lets it go and a move runs it out.
TEST(OlderFaults, AJamHoldsTheCardUntilTheScanStops) {
  for (const uint16_t product : {0x0601, 0x0605}) {
    for (const double speed : {0.0, 0.5}) {
      SCOPED_TRACE(::testing::Message() << "product " << product << " speed " << speed);
      FaultScan r = scanWithFault(product, speed, Fault::JamAtLine, 600);
      Session* s = r.session.get();
      ASSERT_EQ(r.lines.size(), 600u);
      const double stood = s->folder->state().cardLeadingInches;
      EXPECT_NEAR(stood, kFaultLine / 300.0, 0.01) << "the card stopped at the jam";
      EXPECT_TRUE(s->folder->state().paperAtSensor);
      LineLook look{r.scan, r.lines};
      for (std::size_t i = 300; i < r.lines.size(); ++i)
        ASSERT_TRUE(look.card(i)) << "line " << i << ": the standing card's row";
      if (hasPageSensor(product)) {
        EXPECT_EQ(s->usb->read(0x40).value_or(0) & 0x40, 0u) << "no page end";
      }
      // The stop lets the card go; a move carries it on.
      ASSERT_TRUE(s->usb->setBits(0x01, 0, 0x01));
      ASSERT_TRUE(startMove(*s->usb, 1200));
      while ((s->status() & kBusyStatus) != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      EXPECT_EQ(s->folder->ejectedCards(), std::vector<std::string>{"card.bmp"});
    }
  }
}

// The card pulled out by hand at line 250, still on the paper sensor: it is ejected at once, the
// lines after it show the empty path, and the sensor clears (0x0601: bit 0 of 0x6D; 0x0605: the
// page end with the scan count of then).
TEST(OlderFaults, APulledCardLeavesAtOnce) {
  for (const uint16_t product : {0x0601, 0x0605}) {
    for (const double speed : {0.0, 0.5}) {
      SCOPED_TRACE(::testing::Message() << "product " << product << " speed " << speed);
      FaultScan r = scanWithFault(product, speed, Fault::PullCardAtLine, 400);
      Session* s = r.session.get();
      ASSERT_EQ(r.lines.size(), 400u);
      LineLook look{r.scan, r.lines};
      EXPECT_TRUE(look.card(240)) << "the card before the pull";
      for (std::size_t i = kFaultLine + 1; i < r.lines.size(); ++i)
        ASSERT_FALSE(look.card(i)) << "line " << i << ": the empty path after the pull";
      EXPECT_EQ(s->folder->ejectedCards(), std::vector<std::string>{"card.bmp"});
      EXPECT_FALSE(s->folder->state().cardInside);
      if (hasPageSensor(product)) {
        expectPageEndAt(*s->usb, kFaultLine);
      } else {
        EXPECT_EQ(s->usb->read(0x6D).value_or(1) & 0x01, 0u) << "the paper bit clear";
      }
    }
  }
}

// Card 0 drawn in takes the next card of the feeder with it: one piece of paper twice as long,
// so the sensor stays covered over both (0x0605's page end comes after the second card) and the
// lines show both cards with no gap; both files leave together.
TEST(OlderFaults, ADoubleFeedIsOnePieceOfPaper) {
  for (const double speed : {0.0, 0.5}) {
    SCOPED_TRACE(::testing::Message() << "speed " << speed);
    auto s = session(0x0605, speed);
    ASSERT_TRUE(s->folder->insertCard("card1", whiteCard()));
    ASSERT_TRUE(s->folder->insertCard("card2", whiteCard()));
    ASSERT_TRUE(s->folder->setFault(Fault::DoubleFeedAt, 0));
    ASSERT_TRUE(s->open());
    const OlderScan scan = scan300(0x0605);
    ASSERT_TRUE(olderStart(*s->usb, scan));
    const auto lines = olderLines(*s->usb, scan, 1000);
    ASSERT_EQ(lines.size(), 1000u);
    LineLook look{scan, lines};
    int first = -1, last = -1;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (!look.card(i)) continue;
      if (first < 0) first = static_cast<int>(i);
      last = static_cast<int>(i);
    }
    for (int i = first; i <= last; ++i) ASSERT_TRUE(look.card(static_cast<std::size_t>(i)));
    EXPECT_NEAR(last - first + 1, 2 * kCardLines, 2) << "both cards, no gap";
    expectPageEndAt(*s->usb, 2 * kCardLines);
    EXPECT_EQ(s->folder->ejectedCards(), (std::vector<std::string>{"card1.bmp", "card2.bmp"}));
    EXPECT_TRUE(s->folder->feederCards().empty());
  }
}

}  // namespace
}  // namespace orvel::vscan::test::older
