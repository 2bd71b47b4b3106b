// The older generation's chip against the register double: the initialisation list with its
// clock check, the sensor outputs of each product, and the scan recipe's registers for both
// timing sets, all against the values of the chip's documentation written out here.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "hardware/older/older_chip.h"
#include "hardware/scanner.h"
#include "register_device.h"

namespace orvel::device::older {
namespace {

using testing::FakeClock;
using testing::RegisterBus;
using testing::RegisterChip;
using Pairs = std::vector<std::pair<uint16_t, uint8_t>>;

// The documented initialisation list.
const Pairs kDocumentedList = {
    {0x06, 0xD8}, {0x0B, 0x01}, {0x0B, 0x29}, {0xA7, 0x0F}, {0xA6, 0x0F}, {0x01, 0x80},
    {0x02, 0x58}, {0x03, 0x9F}, {0x04, 0x10}, {0x05, 0x04}, {0x06, 0xD8}, {0x08, 0x00},
    {0x09, 0x00}, {0x0A, 0x00}, {0x0B, 0x29}, {0x0C, 0x00}, {0x0D, 0x00}, {0x10, 0x00},
    {0x11, 0x00}, {0x12, 0x00}, {0x13, 0x00}, {0x14, 0x00}, {0x15, 0x00}, {0x16, 0x3B},
    {0x17, 0x0C}, {0x18, 0x10}, {0x19, 0x2A}, {0x1A, 0x30}, {0x1B, 0x20}, {0x1C, 0x00},
    {0x1D, 0x9A}, {0x1E, 0x10}, {0x1F, 0x01}, {0x20, 0x10}, {0x21, 0x04}, {0x22, 0x50},
    {0x23, 0x50}, {0x24, 0x04}, {0x25, 0x00}, {0x26, 0x00}, {0x27, 0x00}, {0x2C, 0x02},
    {0x2D, 0x58}, {0x2E, 0x80}, {0x2F, 0x80}, {0x30, 0x00}, {0x31, 0x14}, {0x32, 0x10},
    {0x33, 0x0E}, {0x34, 0x00}, {0x35, 0x00}, {0x36, 0x40}, {0x37, 0x00}, {0x38, 0x00},
    {0x39, 0x00}, {0x3D, 0x00}, {0x3E, 0x01}, {0x3F, 0x01}, {0x52, 0x01}, {0x53, 0x04},
    {0x54, 0x07}, {0x55, 0x0A}, {0x56, 0x0D}, {0x57, 0x10}, {0x58, 0x1B}, {0x59, 0x00},
    {0x5A, 0x40}, {0x5E, 0x88}, {0x5F, 0x01}, {0x67, 0x7F}, {0x68, 0x7F}, {0x69, 0x01},
    {0x6A, 0x04}, {0x6B, 0x33}, {0x6C, 0x6D}, {0x6D, 0x20}, {0x6E, 0x7E}, {0x6F, 0x20},
    {0x9D, 0x04}, {0xA2, 0x0F},
};

// The documented timing sets, register writes only.
const Pairs kDocumentedDivider2 = {
    {0x05, 0x00}, {0x0C, 0x02}, {0x16, 0x81}, {0x17, 0x01}, {0x18, 0x00}, {0x1A, 0x26},
    {0x1C, 0x00}, {0x1D, 0x0F}, {0x34, 0x1F}, {0x5A, 0x40}, {0x58, 0x31}, {0x52, 0x00},
    {0x53, 0x01}, {0x54, 0x02}, {0x55, 0x03}, {0x56, 0x04}, {0x57, 0x05}, {0x70, 0x04},
    {0x71, 0x06}, {0x72, 0x07}, {0x73, 0x08}, {0x74, 0x00}, {0x75, 0x00}, {0x76, 0x00},
    {0x77, 0x00}, {0x78, 0x07}, {0x79, 0xFC}, {0x7A, 0x03}, {0x7B, 0xFF}, {0x7C, 0xFF},
    {0x6E, 0x6E}, {0x6C, 0x6D}, {0xA8, 0x00}, {0xA9, 0x00}, {0xAD, 0x08}, {0xB8, 0x00},
    {0xBE, 0x47},
};
const Pairs kDocumentedDivider4 = {
    {0x16, 0x33}, {0x16, 0x33}, {0x18, 0x01}, {0x1A, 0x2C}, {0x1C, 0x20}, {0x1D, 0x04},
    {0x70, 0x03}, {0x71, 0x05}, {0x72, 0x06}, {0x73, 0x07}, {0x58, 0x8B}, {0x52, 0x0F},
    {0x53, 0x00}, {0x54, 0x03}, {0x55, 0x06}, {0x56, 0x09}, {0x57, 0x0C}, {0x80, 0x00},
    {0x74, 0x00}, {0x75, 0x00}, {0x76, 0x00}, {0x77, 0x00}, {0x78, 0x3F}, {0x79, 0xF8},
    {0x7A, 0x03}, {0x7B, 0xFF}, {0x7C, 0xFF}, {0x5A, 0xC0}, {0xA6, 0x0E}, {0x05, 0x00},
    {0xA9, 0x00}, {0x59, 0x5B}, {0x00, 0x00}, {0x00, 0x00}, {0x00, 0x00}, {0x00, 0x00},
    {0x00, 0x00},
};

class OlderChipTest : public ::testing::Test {
 protected:
  void open(uint16_t product) {
    regs().descriptor.productId = product;
    // The clock comes up: 0xA7 reads what was written to it.
    ASSERT_TRUE(transport_.ProbeDevice());
    ASSERT_TRUE(transport_.highSpeed());
  }
  RegisterChip& regs() { return bus_.chip(); }
  Pairs writtenFrom(std::size_t first, std::size_t count) const {
    Pairs out;
    const auto& w = const_cast<RegisterBus&>(bus_).chip().writes;
    for (std::size_t i = first; i < first + count && i < w.size(); ++i)
      out.emplace_back(w[i].reg, w[i].value);
    return out;
  }
  // Index of the first write of (reg, value) from `from` on.
  std::size_t findWrite(uint16_t reg, uint8_t value, std::size_t from = 0) const {
    const auto& w = const_cast<RegisterBus&>(bus_).chip().writes;
    for (std::size_t i = from; i < w.size(); ++i)
      if (w[i].reg == reg && w[i].value == value) return i;
    return w.size();
  }

  RegisterBus bus_;
  FakeClock clock_;
  Transport transport_{bus_, Transport::kTransferLimit, Generation::Older};
  OlderChip chip_{transport_, clock_};
};

// A 600 dpi colour page of the whole bed width.
ChipSettings page600() {
  ChipSettings s;
  s.xRes = s.yRes = 600;
  s.stepDivider = 1;
  s.pixelStart = 148;
  s.pixels = 2460;
  s.lines = 0xFFFF;
  s.current = 2;
  return s;
}

TEST_F(OlderChipTest, InitialisationWritesTheListOneByOneAfterTheClockCheck) {
  open(0x0605);
  ASSERT_TRUE(chip_.Initialise(0x0605));
  ASSERT_GE(regs().writes.size(), kDocumentedList.size());
  EXPECT_EQ(writtenFrom(0, kDocumentedList.size()), kDocumentedList);
  // One register per request.
  for (std::size_t i = 1; i < kDocumentedList.size(); ++i)
    EXPECT_NE(regs().writes[i].request, regs().writes[i - 1].request) << i;
  // 0xA7 was read once, between its own write and the write of 0xA6.
  EXPECT_EQ(regs().readsOf(0xA7), 1u);
  // Front end: the set-up values through 0x51 / 0x3A / 0x3B.
  const std::vector<std::pair<uint32_t, uint32_t>> afe{{0x01, 0x35}, {0x02, 0x88}, {0x03, 0x02},
                                                       {0x20, 0xA5}, {0x21, 0xA5}, {0x22, 0xA5},
                                                       {0x28, 0xA8}, {0x29, 0xA5}, {0x2A, 0xA5}};
  EXPECT_EQ(regs().afeWrites(0x3A, 0x3B), afe);
  // 30 MHz clock, 8-bit samples, buffer pages.
  EXPECT_EQ(regs().aux, (std::vector<std::pair<uint8_t, uint8_t>>{{0x10, 11}, {0x13, 14}}));
  EXPECT_EQ(regs().bits(0x06, 5, 3), 2u);
  EXPECT_EQ(regs().bits(0x0B, 5, 3), 1u);
  EXPECT_EQ(regs().value(0xD0, 3), 0x0A0C0Eu);
}

TEST_F(OlderChipTest, InitialisationStopsWhenTheClockCheckFails) {
  open(0x0603);
  regs().onRead = [](uint16_t reg, std::size_t) -> std::optional<uint32_t> {
    if (reg == 0xA7) return 0x0E;
    return std::nullopt;
  };
  EXPECT_FALSE(chip_.Initialise(0x0603));
  EXPECT_EQ(regs().writes.size(), 4u);  // up to 0xA7 = 0x0F, never 0xA6
}

// The sensor outputs after the open, per product.
TEST_F(OlderChipTest, SensorOutputsFollowTheProduct) {
  struct Case {
    uint16_t product;
    uint8_t a7, a6, x6e, x6c;
  };
  // List values: 0xA7 0x0F, 0xA6 0x0F, 0x6E 0x7E, 0x6C 0x6D.
  const Case cases[] = {
      {0x0605, 0x0F, 0x0F, 0x7E, 0x6D},
      {0x0607, 0x0F, 0x0F, 0x7E, 0x6D},
      {0x0601, 0x0F, 0x0F, 0xFE, 0x6D},
      {0x0603, 0x0F, 0x0F, 0xFE, 0x6D},
  };
  for (const Case& c : cases) {
    RegisterBus bus;
    bus.chip().descriptor.productId = c.product;
    FakeClock clock;
    Transport t(bus, Transport::kTransferLimit, Generation::Older);
    OlderChip chip(t, clock);
    ASSERT_TRUE(t.ProbeDevice());
    ASSERT_TRUE(chip.Initialise(c.product));
    const RegisterChip& r = bus.chip();
    EXPECT_EQ(r.regs[0xA7], c.a7) << c.product;
    EXPECT_EQ(r.regs[0xA6], c.a6) << c.product;
    EXPECT_EQ(r.regs[0x6E], c.x6e) << c.product;
    EXPECT_EQ(r.regs[0x6C], c.x6c) << c.product;
    // Which registers the output sequence touched at all.
    const bool sensor = c.product == 0x0605 || c.product == 0x0607;
    EXPECT_EQ(bus.chip().history(0x9F).size(), sensor ? 1u : 0u) << c.product;
    EXPECT_EQ(bus.chip().history(0xA8).size(), sensor ? 1u : 0u) << c.product;
    EXPECT_EQ(bus.chip().history(0x6E).size(), sensor ? 1u : 3u) << c.product;
  }
}

TEST_F(OlderChipTest, RecipeAt600DpiColour) {
  open(0x0605);
  ASSERT_TRUE(chip_.Initialise(0x0605));
  const std::size_t start = regs().writes.size();
  const std::size_t afeStart = regs().afeWrites(0x3A, 0x3B).size();
  ASSERT_TRUE(chip_.Api_SetScanParameter(page600()));
  // The front end: 0x04 = 0 first, then the timing set's three.
  const auto afe = regs().afeWrites(0x3A, 0x3B);
  ASSERT_GE(afe.size(), afeStart + 4);
  EXPECT_EQ(std::vector(afe.begin() + static_cast<std::ptrdiff_t>(afeStart), afe.end()),
            (std::vector<std::pair<uint32_t, uint32_t>>{
                {0x04, 0x00}, {0x01, 0x33}, {0x02, 0x20}, {0x03, 0x1F}}));
  // The timing set, in order, after the lines-per-step and lamp-mode writes.
  const std::size_t set = findWrite(0x05, 0x00, start);
  EXPECT_EQ(writtenFrom(set, kDocumentedDivider2.size()), kDocumentedDivider2);
  // Format: 24 bits on 0x04 = 0x10 from the list.
  EXPECT_EQ(regs().regs[0x04], 0x10);
  // Pixel offset (0x17 & 0x3F) + 2 x (0x1D & 0x1F) = 1 + 2 x 15 = 31; window 148 + 31 and
  // (2460 + 148) + 31; resolution 600; lines x 3.
  EXPECT_EQ(regs().regs[0x34], 31);
  EXPECT_EQ(regs().value(0x30, 2), 179u);
  EXPECT_EQ(regs().value(0x32, 2), 2639u);
  EXPECT_EQ(regs().bits(0x05, 6, 2), 0u);
  EXPECT_EQ(regs().value(0x2C, 2), 600u);
  EXPECT_EQ(regs().value(0x25, 3), 0xFFFFu * 3);
  // 1 ms line: 3749 ticks; exposures 0.7, 0.7, 0.4 ms; step multiplier 1.
  EXPECT_EQ(regs().value(0x38, 2), 3749u);
  EXPECT_EQ(regs().value(0x10, 2), 2624u);
  EXPECT_EQ(regs().value(0x12, 2), 2624u);
  EXPECT_EQ(regs().value(0x14, 2), 1499u);
  EXPECT_EQ(regs().bits(0x1C, 0, 3), 0u);
  // Motor: step fields, step types in the Z modulo registers, table lengths in quarters.
  EXPECT_EQ(regs().regs[0x80], 0x55);
  EXPECT_EQ(regs().value(0x60, 3) >> 21, 1u);
  EXPECT_EQ(regs().value(0x63, 3) >> 21, 1u);
  EXPECT_LT(regs().value(0x60, 3) & 0x1FFFFF, 3u * 3749u);
  // Target 10^6 / tick / (3749 x 3) = 333 steps/s: a 40-entry curve.
  const auto* scan = regs().memoryAt(0x10000000);
  ASSERT_NE(scan, nullptr);
  EXPECT_EQ(scan->bytes.size(), 80u);
  for (uint32_t a : {0x10004000u, 0x10008000u}) {
    ASSERT_NE(regs().memoryAt(a), nullptr);
    EXPECT_EQ(regs().memoryAt(a)->bytes, scan->bytes);
  }
  EXPECT_EQ(regs().regs[0x21], 10);
  EXPECT_EQ(regs().regs[0x24], 10);
  EXPECT_EQ(regs().regs[0x69], 10);
  const uint16_t lastTicks = static_cast<uint16_t>(scan->bytes[78] | scan->bytes[79] << 8);
  EXPECT_EQ(lastTicks, 3749u * 3 / 2);  // one step at the target, in half steps
  const uint16_t firstTicks = static_cast<uint16_t>(scan->bytes[0] | scan->bytes[1] << 8);
  EXPECT_EQ(firstTicks, static_cast<uint16_t>(1e6 / 15 / Chip::kTick / 2));
  ASSERT_NE(regs().memoryAt(0x1000C000), nullptr);
  ASSERT_NE(regs().memoryAt(0x10010000), nullptr);
  EXPECT_EQ(regs().regs[0x6A], regs().memoryAt(0x1000C000)->bytes.size() / 8);
  EXPECT_EQ(regs().regs[0x5F], regs().regs[0x6A]);
  // Feed, motor on, segments from the buffer base 24, buffer words, options and enables.
  EXPECT_EQ(regs().regs[0x1F], 1);
  EXPECT_EQ(regs().bits(0x02, 4, 1), 1u);
  EXPECT_EQ(regs().bits(0x02, 6, 1), 1u);
  EXPECT_EQ(regs().value(0xE0, 2), 64u);
  EXPECT_EQ(regs().regs[0xF8], 1);
  EXPECT_EQ(regs().value(0x35, 3), 2460u * 3 / 2 / 4);
  EXPECT_EQ(regs().bits(0x0C, 0, 4), 2u);
  EXPECT_EQ(regs().bits(0x01, 7, 1), 1u);
  EXPECT_EQ(regs().bits(0x08, 4, 1), 1u);
  // Buffer mode, 0x0D, the sensor clock with current 2.
  EXPECT_EQ(regs().bits(0x06, 0, 3), 0u);
  EXPECT_EQ(regs().regs[0x0D], 5);
  EXPECT_EQ(regs().regs[0x6C], 0x61 | 2 << 2);
  EXPECT_EQ(chip_.bytesPerLine(), 2460u * 3);
}

TEST_F(OlderChipTest, RecipeAt300DpiTakesTheDivider4Set) {
  open(0x0607);
  ASSERT_TRUE(chip_.Initialise(0x0607));
  ChipSettings s = page600();
  s.xRes = s.yRes = 300;
  s.stepDivider = 4;
  s.pixelStart = 244;
  s.pixels = 1230;
  s.current = 9;  // clamped to 3
  const std::size_t start = regs().writes.size();
  ASSERT_TRUE(chip_.Api_SetScanParameter(s));
  const std::size_t set = findWrite(0x16, 0x33, start);
  EXPECT_EQ(writtenFrom(set, kDocumentedDivider4.size()), kDocumentedDivider4);
  const auto afe = regs().afeWrites(0x3A, 0x3B);
  EXPECT_EQ(afe[afe.size() - 2], (std::pair<uint32_t, uint32_t>{0x02, 0x24}));
  // Offset (0x17 & 0x3F) + 2 x (0x1D & 0x1F) = 0x0C + 2 x 4 = 20 (0x17 kept from the list).
  EXPECT_EQ(regs().regs[0x34], 20);
  EXPECT_EQ(regs().value(0x30, 2), 244u / 4 + 20);
  EXPECT_EQ(regs().value(0x32, 2), (1230u * 2 + 244) / 4 + 20);
  EXPECT_EQ(regs().value(0x2C, 2), 1200u);
  EXPECT_EQ(regs().regs[0x6C], 0x51 | 3 << 2);
  // 0x0607 keeps its sensor outputs.
  EXPECT_EQ(regs().bits(0xA7, 1, 1), 1u);
  EXPECT_EQ(regs().bits(0x0A, 5, 1), 0u);
}

TEST_F(OlderChipTest, FormatCodeOfEachSampleLayout) {
  open(0x0605);
  ASSERT_TRUE(chip_.Initialise(0x0605));
  struct Case {
    bool oneChannel;
    uint8_t channel;
    uint8_t bits;
    uint8_t reg04;
  };
  const Case cases[] = {
      {false, 0, 8, 0x10}, {true, 0, 8, 0x14},  {true, 1, 8, 0x18},   {true, 2, 8, 0x1C},
      {true, 0, 16, 0x54}, {true, 2, 16, 0x5C}, {false, 0, 16, 0x50}, {true, 1, 1, 0x98},
  };
  for (const Case& c : cases) {
    ChipSettings s = page600();
    s.oneChannel = c.oneChannel;
    s.channel = c.channel;
    s.bitsPerChannel = c.bits;
    ASSERT_TRUE(chip_.Api_SetScanParameter(s));
    EXPECT_EQ(regs().regs[0x04], c.reg04) << int(c.bits) << " bits, channel " << int(c.channel);
  }
}

TEST_F(OlderChipTest, RecipeStopsAtTheFirstFailedWriteAndRefusesOddDividers) {
  open(0x0605);
  ASSERT_TRUE(chip_.Initialise(0x0605));
  ChipSettings s = page600();
  s.stepDivider = 3;
  EXPECT_FALSE(chip_.Api_SetScanParameter(s));
  // The fifth write from here fails (each write is followed by its acknowledgement read):
  // nothing is sent after it.
  regs().failNext(9);
  const std::size_t before = regs().transfers;
  EXPECT_FALSE(chip_.Api_SetScanParameter(page600()));
  EXPECT_EQ(regs().transfers, before + 9);
}

// The paper sensor after each block of lines, per product: what is read, what ends the page.
TEST_F(OlderChipTest, ReadLinesAsksThePaperSensorOfTheProduct) {
  struct Case {
    uint16_t product;
    uint8_t sensor;  // what the paper register reads
    bool pageOpen;
    uint16_t asked;  // the register read after the lines
  };
  const Case cases[] = {
      {0x0605, 0x00, true, 0x40},
      {0x0607, 0x40, false, 0x40},
      {0x0603, 0x01, true, 0x6D},
      {0x0601, 0x00, false, 0x6D},
  };
  for (const Case& c : cases) {
    RegisterBus bus;
    bus.chip().descriptor.productId = c.product;
    bus.chip().onRead = [&c](uint16_t reg, std::size_t width) -> std::optional<uint32_t> {
      if (reg == c.asked && width == 1) return c.sensor;
      if (reg == 0x4B && width == 3) return 4321;
      return std::nullopt;
    };
    FakeClock clock;
    Transport t(bus, Transport::kTransferLimit, Generation::Older);
    OlderChip chip(t, clock);
    ASSERT_TRUE(t.ProbeDevice());
    ASSERT_TRUE(chip.Initialise(c.product));
    ChipSettings s = page600();
    s.pixels = 8;
    ASSERT_TRUE(chip.Api_SetScanParameter(s));
    bus.chip().reads.clear();
    const std::size_t writes = bus.chip().writes.size();
    std::vector<uint8_t> buffer(2 * 8 * 3);
    bool pageOpen = !c.pageOpen;
    ASSERT_EQ(chip.ChipReadLines(buffer, 2, pageOpen), Chip::ReadResult::Read) << c.product;
    EXPECT_EQ(pageOpen, c.pageOpen) << c.product;
    ASSERT_FALSE(bus.chip().reads.empty());
    EXPECT_EQ(bus.chip().reads.front(), c.asked) << c.product;
    // Only a page sensor that reports the card gone gives a scan count.
    const bool counted = c.asked == 0x40 && !c.pageOpen;
    EXPECT_EQ(bus.chip().readsOf(0x4B), counted ? 1u : 0u) << c.product;
    EXPECT_EQ(chip.scanCount(), counted ? 4321u : 0u) << c.product;
    EXPECT_EQ(chip.pageEndSeen(), counted) << c.product;
    // Sensor outputs before the transfer: 0xA7 and 0xA6 for the page sensor; for 0x0603 bits 1
    // and 7 of 0x6E, which the timing set has just written as 0x6E.
    Pairs before;
    for (std::size_t i = writes; i < bus.chip().writes.size(); ++i)
      before.emplace_back(bus.chip().writes[i].reg, bus.chip().writes[i].value);
    const Pairs expected = c.asked == 0x40       ? Pairs{{0xA7, 0x0F}, {0xA6, 0x0F}}
                           : c.product == 0x0603 ? Pairs{{0x6E, 0x6E}, {0x6E, 0xEE}}
                                                 : Pairs{};
    EXPECT_EQ(before, expected) << c.product;
  }
}

TEST_F(OlderChipTest, PaperQueryReadsThePageSensorTenTimes) {
  open(0x0605);
  ASSERT_TRUE(chip_.Initialise(0x0605));
  // The card is there for the first nine readings of 0x40 and gone at the tenth.
  int readings = 0;
  regs().onRead = [&readings](uint16_t reg, std::size_t) -> std::optional<uint32_t> {
    if (reg == 0x6D) return 0x00;
    if (reg == 0x40) return ++readings < 10 ? 0x00 : 0x40;
    return std::nullopt;
  };
  testing::FakeClock clock;
  const Tracer trace("liborv45064.so", false);
  Scanner scanner(transport_, trace, clock);
  uint8_t paper = 7;
  EXPECT_TRUE(scanner.Dev_IsPaperOn(paper, 0.2f));
  EXPECT_EQ(paper, 0);
  EXPECT_EQ(regs().readsOf(0x40), 10u);
  EXPECT_EQ(regs().readsOf(0x6D), 10u);
  EXPECT_EQ(regs().bits(0x0A, 5, 1), 1u);
  EXPECT_EQ(regs().bits(0x9F, 3, 2), 0u);
}

// After a page the scan thread ended itself, the feed-out succeeds at once on the products with
// the page sensor (0x0607 among them, unlike the newer generation's rule); the others run out.
TEST(OlderFeedOut, SkippedAfterAThreadEndedPageOnlyWithThePageSensor) {
  for (uint16_t product : {0x0605, 0x0607, 0x0601, 0x0603}) {
    RegisterBus bus;
    bus.chip().descriptor.productId = product;
    FakeClock clock;
    Transport t(bus, Transport::kTransferLimit, Generation::Older);
    const Tracer trace("liborv45064.so", false);
    Scanner scanner(t, trace, clock);
    ASSERT_TRUE(t.ProbeDevice());
    scanner.setPageEndedByThread(true);
    const std::size_t before = bus.chip().transfers;
    scanner.Dev_FeedOutPaper(true, 900);
    const bool skipped = bus.chip().transfers == before;
    EXPECT_EQ(skipped, product == 0x0605 || product == 0x0607) << product;
  }
}

TEST_F(OlderChipTest, PaperQueryWithoutPageSensorWaitsForTheCardToGo) {
  open(0x0601);
  ASSERT_TRUE(chip_.Initialise(0x0601));
  regs().onRead = [](uint16_t reg, std::size_t) -> std::optional<uint32_t> {
    if (reg == 0x6D) return 0x01;  // the card stays
    return std::nullopt;
  };
  const Tracer trace("liborv45064.so", false);
  struct Case {
    float seconds;
    std::size_t reads;
  };
  // 0.2 s (the data source's value) reads once; 1.5 s polls every 50 ms for one second.
  for (const Case c : {Case{0.2f, 1}, Case{0.5f, 1}, Case{1.5f, 21}}) {
    testing::FakeClock clock;
    clock.step = std::chrono::milliseconds(0);
    Scanner scanner(transport_, trace, clock);
    regs().reads.clear();
    uint8_t paper = 0;
    EXPECT_TRUE(scanner.Dev_IsPaperOn(paper, c.seconds));
    EXPECT_EQ(paper, 1);
    EXPECT_EQ(regs().readsOf(0x6D), c.reads) << c.seconds;
    EXPECT_EQ(clock.sleeps.size(), c.reads - 1) << c.seconds;
  }
}

TEST(OlderShading, GainPerPixelAndPageGaps) {
  // 0x4000 x 61440 / (white x 256): white 240 gives 0x4000; 0 counts as 1 and saturates.
  const std::vector<uint8_t> white{240, 120, 0, 255};
  const std::vector<uint8_t> block = OlderChip::shadingBlock(white, true);
  ASSERT_EQ(block.size(), (4 + 2 * white.size()) * 2);
  auto word = [&](std::size_t i) { return block[2 * i] | block[2 * i + 1] << 8; };
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(word(i), 0) << i;
  const int gains[] = {0x4000, 0x8000, 0xFFFF, 15420};
  for (std::size_t p = 0; p < white.size(); ++p) {
    EXPECT_EQ(word(4 + 2 * p), 0) << p;
    EXPECT_EQ(word(5 + 2 * p), gains[p]) << p;
  }
  // Without whole pages, words 252-255 of every 256 stay empty: 200 pixels = 400 words after
  // the first four cross one gap.
  const std::vector<uint8_t> flat(200, 240);
  const std::vector<uint8_t> gapped = OlderChip::shadingBlock(flat, false);
  std::vector<uint16_t> words(gapped.size() / 2);
  for (std::size_t i = 0; i < words.size(); ++i) words[i] = gapped[2 * i] | gapped[2 * i + 1] << 8;
  ASSERT_EQ(words.size(), 4u + 400u + 4u);
  for (std::size_t i = 252; i < 256; ++i) EXPECT_EQ(words[i], 0) << i;
  EXPECT_EQ(words[251], 0x4000);  // word 251: the gain of pixel 123
  EXPECT_EQ(words[256], 0);       // dark of pixel 124
  EXPECT_EQ(words[257], 0x4000);
}

TEST_F(OlderChipTest, ShadingLoadFillsEachColoursPageAndEndsTheLoad) {
  open(0x0605);
  ASSERT_TRUE(chip_.Initialise(0x0605));
  ASSERT_TRUE(transport_.SetRegisterBits(0x01, 1, 1, 1));
  std::vector<uint8_t> white(3 * 10);
  for (std::size_t i = 0; i < white.size(); ++i) white[i] = static_cast<uint8_t>(100 + 5 * i);
  ASSERT_TRUE(chip_.LoadShading(white, 10));
  for (std::size_t c = 0; c < 3; ++c) {
    const uint32_t address = 0x10000000 + 8192 * (10 + 2 * static_cast<uint32_t>(c));
    const auto* block = regs().memoryAt(address);
    ASSERT_NE(block, nullptr) << c;
    EXPECT_EQ(block->bytes, OlderChip::shadingBlock(std::span(white).subspan(c * 10, 10), true))
        << c;
  }
  EXPECT_EQ(regs().bits(0x01, 1, 1), 0u);
  EXPECT_FALSE(chip_.LoadShading(std::span(white).first(29), 10));
}

TEST_F(OlderChipTest, PageStartArmsTheSheetOnTheProductsWithThePageSensor) {
  struct Case {
    uint16_t product;
    uint16_t xRes;
  };
  for (const Case c :
       {Case{0x0607, 600}, Case{0x0607, 300}, Case{0x0605, 600}, Case{0x0601, 600}}) {
    RegisterBus bus;
    bus.chip().descriptor.productId = c.product;
    FakeClock clock;
    Transport t(bus, Transport::kTransferLimit, Generation::Older);
    OlderChip chip(t, clock);
    ASSERT_TRUE(t.ProbeDevice());
    ASSERT_TRUE(chip.Initialise(c.product));
    ChipSettings s = page600();
    if (c.xRes == 300) {
      s.xRes = s.yRes = 300;
      s.stepDivider = 2;
      s.pixelStart = 244;
      s.pixels = 1230;
    }
    ASSERT_TRUE(chip.Api_SetScanParameter(s));
    const uint8_t x17 = bus.chip().regs[0x17];
    bus.chip().reads.clear();
    const std::size_t writes = bus.chip().writes.size();
    // trunc(0.74 x 600 x 3) post-feed bytes.
    ASSERT_TRUE(chip.PrepareStart(1332));
    const RegisterChip& r = bus.chip();
    SCOPED_TRACE(::testing::Message() << std::hex << c.product << std::dec << " " << c.xRes);
    EXPECT_EQ(r.bits(0x03, 4, 1), 1u);
    EXPECT_EQ(r.bits(0x6F, 7, 1), 1u);
    EXPECT_EQ(r.bits(0x7F, 0, 3), 1u);
    EXPECT_EQ(r.bits(0x7E, 0, 1), 1u);
    if (c.product == 0x0607) {
      EXPECT_EQ(r.bits(0x16, 4, 1), 1u);
      EXPECT_EQ(r.regs[0x17], (x17 & 0xC0) | (c.xRes == 600 ? 6 : 4));
    } else {
      for (std::size_t i = writes; i < r.writes.size(); ++i) EXPECT_NE(r.writes[i].reg, 0x17);
    }
    const bool sensor = c.product != 0x0601;
    const std::vector<uint16_t> reads =
        sensor ? std::vector<uint16_t>{0x6D, 0x40, 0x41} : std::vector<uint16_t>{};
    EXPECT_EQ(r.reads, reads);
    if (sensor) {
      EXPECT_EQ(r.bits(0x0A, 5, 1), 1u);
      EXPECT_EQ(r.value(0x3D, 3), 6000u);
      EXPECT_EQ(r.value(0x90, 2), 120u);
      EXPECT_EQ(r.value(0x92, 2), 1332u);
      EXPECT_EQ(r.value(0x95, 3), 12000u);
    } else {
      EXPECT_TRUE(r.history(0x90, 2).empty());
      EXPECT_TRUE(r.history(0x95, 3).empty());
    }
  }
}

// Start, waits, stop, move and feed-out speak only this chip's 8-bit registers: the transport
// of this generation refuses every register above 0xFF, so a newer-chip register anywhere in
// them fails the operation.
class OlderChipOperations : public OlderChipTest {
 protected:
  void SetUp() override {
    open(0x0603);
    ASSERT_TRUE(chip_.Initialise(0x0603));
    regs().reads.clear();
    regs().writes.clear();
    regs().memory.clear();
  }
  // Answers the status read with `status(n)` at its n-th time from now (from 1).
  void statusSequence(std::function<uint8_t(int)> status) {
    statusReads_ = 0;
    regs().onStatus = [this, status] { return status(++statusReads_); };
  }
  int statusReads_ = 0;
};

TEST_F(OlderChipOperations, StartDumpsTheRegistersThenScansAndWaitsForData) {
  // Data is ready (bit 4 of the status byte) at the third poll; before, the chip is scanning.
  statusSequence([](int n) -> uint8_t { return n < 3 ? 0x40 : 0x50; });
  ASSERT_TRUE(chip_.ChipStartScan());
  // The dump: 0x01 to 0xFF once each, in order; then the status polls.
  ASSERT_EQ(regs().reads.size(), 255u);
  for (uint16_t r = 1; r <= 0xFF; ++r) EXPECT_EQ(regs().reads[r - 1], r);
  EXPECT_EQ(statusReads_, 3);
  // Scan bit, then go.
  ASSERT_EQ(regs().writes.size(), 2u);
  EXPECT_EQ(regs().writes[0].reg, 0x01);
  EXPECT_EQ(regs().writes[0].value, 0x81);  // 0x80 of the list with the scan bit
  EXPECT_EQ(regs().writes[1].reg, 0x0F);
  EXPECT_EQ(regs().writes[1].value, 0xFF);
}

TEST_F(OlderChipOperations, WaitsEndAtTheLimitOrAtAFailedRead) {
  // Data never comes: the start fails once a minute has passed.
  statusSequence([](int) -> uint8_t { return 0x41; });
  EXPECT_FALSE(chip_.ChipStartScan());
  EXPECT_GE(clock_.elapsed(), Chip::kWaitLimit);
  regs().reads.clear();
  // The motor never stops.
  clock_.step = std::chrono::milliseconds(1000);
  EXPECT_FALSE(chip_.WaitMotorIdle());
  // The motor stops at the third poll.
  statusSequence([](int n) -> uint8_t { return n < 3 ? 0x01 : 0x10; });
  EXPECT_TRUE(chip_.WaitMotorIdle());
  EXPECT_EQ(statusReads_, 3);
  // A status read that fails ends the wait.
  regs().failNext(1);
  EXPECT_FALSE(chip_.WaitMotorIdle());
  regs().failNext(1);
  EXPECT_FALSE(chip_.WaitScanData());
  // Neither wait reads a register: the status byte is the chip's state.
  EXPECT_TRUE(regs().reads.empty());
}

TEST_F(OlderChipOperations, StopClearsOnlyTheScanBit) {
  ASSERT_TRUE(transport_.SetRegisterBits(0x01, 0, 1, 1));
  regs().writes.clear();
  ASSERT_TRUE(chip_.ChipStopScan());
  ASSERT_EQ(regs().writes.size(), 1u);
  EXPECT_EQ(regs().writes[0].reg, 0x01);
  EXPECT_EQ(regs().writes[0].value, 0x80);
  EXPECT_TRUE(regs().reads.empty());
}

// The plain move on this chip's tables: both fast tables and the three scan tables, their
// lengths in quarters, the feed length in half steps less the two ramps.
TEST_F(OlderChipOperations, MotorMoveWritesThisChipsTablesAndFeed) {
  struct Case {
    bool forward;
    int32_t distance;
  };
  for (const Case c : {Case{true, 189}, Case{false, 900}, Case{true, 1}}) {
    regs().memory.clear();
    ASSERT_TRUE(chip_.StartMotorMove(c.forward, c.distance)) << c.distance;
    const auto* scan = regs().memoryAt(0x10000000);
    ASSERT_NE(scan, nullptr);
    const std::size_t entries = scan->bytes.size() / 2;
    ASSERT_EQ(entries % 4, 0u);
    for (uint32_t address : {0x10004000u, 0x10008000u, 0x1000C000u, 0x10010000u})
      ASSERT_NE(regs().memoryAt(address), nullptr) << std::hex << address;
    for (uint16_t reg : {0x21, 0x24, 0x69}) EXPECT_EQ(regs().regs[reg] * 4u, entries) << reg;
    EXPECT_EQ(regs().regs[0x6A], regs().regs[0x5F]);
    EXPECT_EQ(regs().bits(0x1C, 0, 3), 0u);
    // Half steps on both tables (step type code 1 in bits 5-7).
    EXPECT_EQ(regs().bits(0x60, 5, 3), 1u);
    EXPECT_EQ(regs().bits(0x63, 5, 3), 1u);
    EXPECT_EQ(regs().bits(0x02, 2, 1), c.forward ? 0u : 1u);
    EXPECT_EQ(regs().bits(0x02, 3, 2), 3u);  // fast feed, motor on
    const int64_t length = int64_t{c.distance} * 6 - 2 * static_cast<int64_t>(entries);
    EXPECT_EQ(regs().value(0x3D, 3), static_cast<uint32_t>(std::max<int64_t>(length, 0)));
    EXPECT_EQ(regs().writes.back().reg, 0x0F);
    EXPECT_EQ(regs().writes.back().value, 0xFF);
  }
  // One hundredth of an inch is shorter than the two ramps: the move runs just them.
  EXPECT_EQ(regs().value(0x3D, 3), 0u);
}

// The feed-out on this chip: the move, the paper sensor of the product until the card has gone,
// the run-out of 408 steps and the motor wait, all on 8-bit registers.
TEST(OlderFeedOut, RunsTheCardOutOnThisChipsRegisters) {
  struct Case {
    uint16_t product;
    uint16_t sensor;
    uint8_t present, gone;
  };
  for (const Case c : {Case{0x0601, 0x6D, 0x01, 0x00}, Case{0x0603, 0x6D, 0x01, 0x00},
                       Case{0x0605, 0x40, 0x00, 0x40}, Case{0x0607, 0x40, 0x00, 0x40}}) {
    RegisterBus bus;
    bus.chip().descriptor.productId = c.product;
    int sensorReads = 0;
    bus.chip().onRead = [&](uint16_t reg, std::size_t) -> std::optional<uint32_t> {
      if (reg == c.sensor) return ++sensorReads < 3 ? c.present : c.gone;
      return std::nullopt;
    };
    // The motor runs for two polls after the run-out.
    int polls = 0;
    bus.chip().onStatus = [&polls] { return static_cast<uint8_t>(++polls < 3 ? 0x01 : 0x00); };
    FakeClock clock;
    Transport t(bus, Transport::kTransferLimit, Generation::Older);
    const Tracer trace("liborv45064.so", false);
    Scanner scanner(t, trace, clock);
    ASSERT_TRUE(scanner.Dev_OpenDevice()) << c.product;
    polls = 0;
    ASSERT_TRUE(scanner.Dev_FeedOutPaper(true, 900)) << c.product;
    EXPECT_EQ(sensorReads, 3) << c.product;
    EXPECT_EQ(bus.chip().value(0x3D, 3), 408u) << c.product;
    EXPECT_EQ(polls, 3) << c.product;
  }
}

TEST(OlderScanCurve, RisesFromTheStartSpeedToTheTarget) {
  for (float target : {300.0f, 600.0f, 601.0f, 2000.0f}) {
    const std::vector<float> v = OlderChip::scanCurve(target);
    EXPECT_EQ(v.size(), target > 600.0f ? 60u : 40u) << target;
    EXPECT_FLOAT_EQ(v.front(), 15.0f);
    EXPECT_FLOAT_EQ(v.back(), target);
    for (std::size_t i = 1; i < v.size(); ++i) EXPECT_GT(v[i], v[i - 1]);
    // A power curve: the rise grows along it.
    EXPECT_LT(v[1] - v[0], v.back() - v[v.size() - 2]);
  }
}

TEST(OlderPixelStart, FromTheBedsRightEdge) {
  struct Case {
    uint16_t product;
    int32_t resolution, left, width;
    uint32_t start;
  };
  const Case cases[] = {
      {0x0605, 600, 0, 410, 148},
      {0x0607, 600, 0, 410, 152},
      {0x0601, 300, 0, 410, 216},
      {0x0607, 300, 0, 410, 244},
      {0x0603, 600, 10, 200, 200 * 6 + 148},
      {0x0607, 300, 100, 310, 244},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pixelStartFor(c.product, c.resolution, c.left, c.width), c.start) << c.product;
  EXPECT_EQ(evenUp(147), 148u);
  EXPECT_EQ(evenUp(148), 148u);
}

}  // namespace
}  // namespace orvel::device::older
