// Scans programmed register by register: what the lines hold, in which order, and where the
// page ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <thread>

#include "vscan_test_support.h"

namespace orvel::vscan::test {
namespace {

// Geometry of the paper path in lines: the image line is 0.71 in downstream of the paper
// sensor, where a card at the slot has its leading edge.
constexpr int kLead300 = 213;  // 0.71 in at 300 lines per inch
constexpr int kLead600 = 426;
// The page end comes after the card's tail has cleared the sensor; with the post-feed of
// trunc(xRes x 0.71) lines it falls a little way past the tail at the image line.
constexpr int kMaxTail300 = 30;  // lines of background after the card, at most 0.1 in

struct Session {
  explicit Session(ScannerFolder& folder)
      : bus(folder->bus()), device(bus->open(0)), usb(*device) {}
  std::unique_ptr<usb::Bus> bus;
  std::unique_ptr<usb::Device> device;
  Usb usb;
};

bool darkPlane(const uint8_t* plane, int32_t pixels, int level = 40) {
  return std::all_of(plane, plane + pixels, [&](uint8_t v) { return v < level; });
}

TEST(VirtualScannerScan, ColourPageDeliversCardRowsPlanarBetweenBackgroundAndEndsThePage) {
  ScannerFolder folder;
  constexpr int32_t kWidth = 600;   // 2 in at 300 dpi
  constexpr int32_t kHeight = 450;  // 1.5 in
  ASSERT_TRUE(folder->insertCard("card", rowCodedCard(kWidth, kHeight, 300)));
  Session s(folder);
  const ScanProgram p;  // 300 dpi colour page over the whole bed
  ASSERT_TRUE(programScan(s.usb, p));
  ASSERT_TRUE(startScan(s.usb));
  const PageRead page = readPage(s.usb, p);
  ASSERT_EQ(page.last, usb::Status::Ok);
  ASSERT_NE(page.pageEndLine, 0u) << "no page end";
  ASSERT_GE(page.lines.size(), page.pageEndLine);

  // The card lies against device x = 0, the right end of the window.
  const int32_t first = p.pixels - kWidth;
  for (int line = 0; line < static_cast<int>(page.pageEndLine); ++line) {
    const uint8_t* planes = page.lines[line].data();
    const int row = line - kLead300;
    if (row < 0 || row >= kHeight) {
      for (int c = 0; c < 3; ++c)
        ASSERT_TRUE(darkPlane(planes + c * p.pixels, p.pixels)) << "line " << line;
      continue;
    }
    for (int c = 0; c < 3; ++c) {
      ASSERT_EQ(decodePlane(planes + c * p.pixels, 1, first, 16), planeCode(c, row, kHeight))
          << "line " << line << " channel " << c;
    }
  }
  const int tail = static_cast<int>(page.pageEndLine) - (kLead300 + kHeight);
  EXPECT_GT(tail, 0) << "the page ends before the card's tail";
  EXPECT_LE(tail, kMaxTail300);
  ASSERT_TRUE(stopScan(s.usb));
  EXPECT_FALSE(folder->state().cardInside);
  EXPECT_EQ(folder->ejectedCards(), std::vector<std::string>{"card.bmp"});
  EXPECT_TRUE(folder->feederCards().empty());
}

TEST(VirtualScannerScan, OneChannelScanReadsTheFilteredColour) {
  ScannerFolder folder;
  constexpr int32_t kWidth = 600;  // 1 in at 600 dpi
  constexpr int32_t kHeight = 300;
  // Only the green plane carries the code; red and blue are black.
  CardImage card = rowCodedCard(kWidth, kHeight, 600);
  for (int32_t y = 0; y < kHeight; ++y)
    for (int32_t x = 0; x < kWidth; ++x) card.pixel(x, y)[0] = card.pixel(x, y)[2] = 0;
  ASSERT_TRUE(folder->insertCard("grey", card));
  Session s(folder);
  ScanProgram p;
  p.resolution = 600;
  p.colour = false;
  p.channelCode = 2;
  p.pixelStart = 336;
  p.pixels = 2460;
  ASSERT_TRUE(programScan(s.usb, p));
  ASSERT_TRUE(startScan(s.usb));
  const PageRead page = readPage(s.usb, p);
  ASSERT_NE(page.pageEndLine, 0u);
  const int32_t first = p.pixels - kWidth;
  for (int row = 0; row < kHeight; ++row) {
    ASSERT_EQ(decodePlane(page.lines[kLead600 + row].data(), 1, first, 16),
              planeCode(1, row, kHeight))
        << "row " << row;
  }
  EXPECT_TRUE(darkPlane(page.lines[kLead600 - 1].data(), p.pixels));
  EXPECT_TRUE(darkPlane(page.lines[kLead600 + kHeight].data(), p.pixels));
}

TEST(VirtualScannerScan, CardSampledAtItsOwnResolution) {
  // A 600-dpi card scanned at 300 dpi shows every second row and column.
  ScannerFolder folder;
  constexpr int32_t kWidth = 800;
  constexpr int32_t kHeight = 400;
  ASSERT_TRUE(folder->insertCard("fine", rowCodedCard(kWidth, kHeight, 600, 32)));
  Session s(folder);
  const ScanProgram p;
  ASSERT_TRUE(programScan(s.usb, p));
  ASSERT_TRUE(startScan(s.usb));
  const PageRead page = readPage(s.usb, p);
  ASSERT_NE(page.pageEndLine, 0u);
  const int32_t first = p.pixels - kWidth / 2;
  for (int line = 0; line < kHeight / 2; ++line) {
    ASSERT_EQ(decodePlane(page.lines[kLead300 + line].data(), 1, first, 16), 2 * line)
        << "line " << line;
  }
}

TEST(VirtualScannerScan, PlainScanStopsAtItsLineCountAndTheMotorStops) {
  ScannerFolder folder;
  Session s(folder);
  const ScanProgram p = plainScan(100);
  ASSERT_TRUE(programScan(s.usb, p));
  ASSERT_TRUE(startScan(s.usb));
  EXPECT_TRUE(s.usb.status() & 0x10) << "no data ready";
  std::vector<uint8_t> data;
  ASSERT_EQ(s.usb.readImage(100 * 3 * static_cast<std::size_t>(p.pixels), data), usb::Status::Ok);
  const uint8_t status = s.usb.status();
  EXPECT_EQ(status & 0x51, 0) << "still scanning, data or motor after the last line";
  EXPECT_EQ(s.usb.readImage(p.pixels, data), usb::Status::Timeout);
  EXPECT_TRUE(data.empty());
}

// The image buffer is what the three buffer page registers leave of the 8 MiB buffer memory
// (8 KiB pages) after the last shading block. "Bytes waiting" never exceeds its whole lines; a
// host that does not read while the card moves loses the lines that do not fit, the scan goes on.
// Without delays nothing is lost and the buffer never reads full: one line short of it.
TEST(VirtualScannerScan, ImageBufferFollowsTheBufferPagesAndASlowHostLosesLines) {
  constexpr std::size_t kLineBytes = 3 * 1230;
  constexpr uint32_t kLines = 3000;
  struct Case {
    double speed;
    std::array<uint8_t, 3> pages;
    uint32_t freePages;  // from the end of the last block (last page + spacing) to page 1024
  };
  const Case cases[] = {
      {0, {10, 16, 22}, 1024 - 28},     // the driver's layout: no loss without delays
      {0.01, {10, 16, 22}, 1024 - 28},  // 45 ms of scanning, nothing read for 300 ms
      {0.01, {0xF2, 0xF8, 0xFE}, 1024 - 260},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "speed " << c.speed << " last page " << int{c.pages[2]});
    ScannerFolder folder(ScannerSettings{.speed = c.speed});
    Session s(folder);
    const ScanProgram p = plainScan(kLines);
    ASSERT_TRUE(programScan(s.usb, p));
    ASSERT_TRUE(s.usb.writeRegisters({{0xD0, c.pages[0]}, {0xD1, c.pages[1]}, {0xD2, c.pages[2]}}));
    const std::size_t capacityLines = c.freePages * std::size_t{8192} / kLineBytes;
    ASSERT_LT(capacityLines, kLines);
    ASSERT_TRUE(startScan(s.usb));
    if (c.speed > 0) std::this_thread::sleep_for(300ms);
    EXPECT_EQ(folder->state().imageBufferBytes, c.freePages * uint64_t{8192});
    const std::size_t heldLines = c.speed > 0 ? capacityLines : capacityLines - 1;
    EXPECT_EQ(s.usb.readRegister(0x102, 4).value_or(0), heldLines * kLineBytes);
    // Half a line read: what is left of it still counts, no further line fits yet.
    std::vector<uint8_t> data;
    ASSERT_EQ(s.usb.readImage(kLineBytes / 2, data), usb::Status::Ok);
    EXPECT_EQ(s.usb.readRegister(0x102, 4).value_or(0), heldLines * kLineBytes - kLineBytes / 2);
    const std::size_t expectLost = c.speed > 0 ? kLines - capacityLines : 0;
    EXPECT_EQ(folder->state().lostLines, expectLost);
    const std::size_t rest = (kLines - expectLost) * kLineBytes - kLineBytes / 2;
    ASSERT_EQ(s.usb.readImage(rest, data), usb::Status::Ok);
    if (c.speed > 0) {
      EXPECT_EQ(s.usb.readImage(kLineBytes, data), usb::Status::Timeout) << "lost lines came back";
    }
    EXPECT_EQ(s.usb.readRegister(0x102, 4).value_or(1), 0u);
  }
}

TEST(VirtualScannerScan, ByteStreamDoesNotDependOnTransferSizes) {
  // Two scanners with the same seed and card: one read in 20-line blocks, one in transfers
  // that split lines at odd places.
  const CardImage card = rowCodedCard(500, 200, 300);
  std::vector<uint8_t> streams[2];
  for (int run = 0; run < 2; ++run) {
    ScannerFolder folder;
    ASSERT_TRUE(folder->insertCard("card", card));
    Session s(folder);
    const ScanProgram p = plainScan(500);
    ASSERT_TRUE(programScan(s.usb, p));
    ASSERT_TRUE(startScan(s.usb));
    const std::size_t total = 500 * 3 * static_cast<std::size_t>(p.pixels);
    if (run == 0) {
      for (std::size_t done = 0; done < total; done += 20 * 3 * p.pixels) {
        std::vector<uint8_t> block;
        ASSERT_EQ(s.usb.readImage(20 * 3 * static_cast<std::size_t>(p.pixels), block),
                  usb::Status::Ok);
        streams[0].insert(streams[0].end(), block.begin(), block.end());
      }
    } else {
      ASSERT_EQ(s.usb.readImage(total, streams[1], 1001), usb::Status::Ok);
    }
  }
  EXPECT_TRUE(streams[0] == streams[1]);
}

TEST(VirtualScannerScan, ScanWithoutMotorSeesOneRowOnly) {
  ScannerFolder folder;
  ASSERT_TRUE(folder->insertCard("card", rowCodedCard(600, 600, 300)));
  Session s(folder);
  // 1.5 in in: the image line sees row (1.5 - 0.71) x 300 = 237.
  ASSERT_TRUE(motorMove(s.usb, true, 900));
  ScanProgram p;
  p.sheet = false;
  p.motor = false;
  p.lines = 30;
  ASSERT_TRUE(programScan(s.usb, p));
  ASSERT_TRUE(startScan(s.usb));
  const PageRead page = readPage(s.usb, p, 20);
  ASSERT_EQ(page.lines.size(), 20u);
  for (const auto& line : page.lines)
    EXPECT_EQ(decodePlane(line.data(), 1, p.pixels - 600, 16), 237);
  EXPECT_NEAR(folder->state().cardLeadingInches, 1.5, 1e-9);
}

// One wrong value in the readout set-up and the chip delivers garbage instead of the card; the
// model says why. The window is placed by the timing set's own pixel offset: a window start
// written one pixel off moves the card by one pixel, whatever 0x80 says.
TEST(VirtualScannerScan, MisprogrammedReadoutDeliversGarbage) {
  struct Case {
    const char* what;
    std::vector<std::pair<uint16_t, uint8_t>> writes;  // after the good set-up
    const char* fault;
  };
  const Case cases[] = {
      {"good", {}, ""},
      {"0x20 of no timing set", {{0x20, 0x05}}, "no sensor timing set"},
      {"0x22", {{0x22, 0x0E}}, "no sensor timing set"},
      {"0x79", {{0x79, 0xF8}}, "no sensor timing set"},
      {"0x1C high bits", {{0x1C, 0x08}}, "no sensor timing set"},
      {"pixel clock 24 MHz", {{0x0B, 0x09}}, "pixel clock"},
      {"16-bit samples", {{0x06, 0x60}}, "sample format"},
      {"line art", {{0x04, 0x80}}, "sample format"},
      {"optical resolution 2400", {{0x05, 0x80}}, "optical resolution"},
      {"resolution 600", {{0x2C, 0x02}, {0x2D, 0x58}}, "resolution"},
      {"colour with a filter", {{0x04, 0x20}}, "filter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScannerFolder folder;
    ASSERT_TRUE(folder->insertCard("card", rowCodedCard(600, 300, 300)));
    Session s(folder);
    ScanProgram p = plainScan(300);
    ASSERT_TRUE(programScan(s.usb, p));
    ASSERT_TRUE(s.usb.writeRegisters(c.writes));
    ASSERT_TRUE(startScan(s.usb));
    EXPECT_EQ(folder->state().readoutFault, c.fault);
    const PageRead page = readPage(s.usb, p, 300);
    ASSERT_EQ(page.lines.size(), 300u);
    int rowsFound = 0;
    int darkLines = 0;
    for (int line = 0; line < 300; ++line) {
      const uint8_t* planes = page.lines[line].data();
      rowsFound += decodePlane(planes + p.pixels, 1, p.pixels - 600, 16) ==
                   planeCode(1, line - kLead300, 300);
      darkLines += darkPlane(planes, p.pixels);
    }
    if (*c.fault == 0) {
      EXPECT_EQ(rowsFound, 300 - kLead300);
      EXPECT_EQ(darkLines, kLead300);
      const uint8_t* red = page.lines[kLead300 + 10].data();
      EXPECT_GT(red[p.pixels - 600], 80);
      EXPECT_LT(red[p.pixels - 601], 40);
    } else {
      EXPECT_EQ(rowsFound, 0);
      EXPECT_EQ(darkLines, 0);
    }
  }

  // The window start one divided pixel further, 0x80 unchanged: the card moves one pixel left.
  ScannerFolder folder;
  ASSERT_TRUE(folder->insertCard("card", rowCodedCard(600, 300, 300)));
  Session s(folder);
  ScanProgram p = plainScan(300);
  ASSERT_TRUE(programScan(s.usb, p));
  ASSERT_TRUE(s.usb.write24(0x82, p.pixelStart / 4 + 34 + 1) &&
              s.usb.write24(0x85, p.pixelStart / 4 + 34 + 1 + p.pixels));
  ASSERT_TRUE(startScan(s.usb));
  const PageRead page = readPage(s.usb, p, 300);
  ASSERT_EQ(page.lines.size(), 300u);
  const uint8_t* red = page.lines[kLead300 + 10].data();
  const int32_t edge = p.pixels - 600;  // the card's first column with the window right
  EXPECT_GT(red[edge - 1], 80);
  EXPECT_LT(red[edge - 2], 40);
}

}  // namespace
}  // namespace orvel::vscan::test
