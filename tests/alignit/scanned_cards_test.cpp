// Straightening scans of our own cards from the virtual scanner, as the scan flow gets them:
// a representative part of the angle table (the whole table: bench/alignit's alignit_sweep),
// a card turned beyond the range, and the virtual scanner's placement keys.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "alignit.h"
#include "alignit_scans.h"
#include "virtual_pages_environment.h"

namespace orvel::alignit_testing {
namespace {

namespace fs = std::filesystem;

class ScanEnvironment : public device::pages::VirtualPagesEnvironment {
 public:
  ScanEnvironment() : VirtualPagesEnvironment("alignit") {}
};
[[maybe_unused]] const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new ScanEnvironment);

class ScannedCards : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(scanner(), nullptr);
    for (const auto& name : scanner()->feederCards())
      fs::remove(scanner()->dir() / "feeder" / name);
  }
  static vscan::VirtualScanner* scanner() { return ScanEnvironment::scanner; }
  static const device::pages::Exports& lib() { return ScanEnvironment::lib; }
  static fs::path work() { return ScanEnvironment::env->root() / "tmp"; }
};

// Level (grey) of pixel x of row y.
int levelAt(const Image& image, int32_t x, int32_t y) {
  const uint8_t* p = image.row(y) + x * 3;
  return (p[0] + 2 * p[1] + p[2]) / 4;
}

TEST_F(ScannedCards, AnglesOfTheTableAreFoundWithinATenthOfADegree) {
  struct Case {
    CardKind card;
    int dpi;
    double degrees;
    bool crop;
  };
  // Cards drawn at the resolution they are scanned at; one case at 600 dpi (slow under the
  // sanitizers), the full table in alignit_sweep.
  const Case cases[] = {
      {CardKind::Text, 300, -12.5, false},  {CardKind::Text, 300, 7.5, true},
      {CardKind::IdCard, 300, -15.0, true}, {CardKind::White, 300, 2.5, false},
      {CardKind::Dark, 300, 15.0, true},    {CardKind::Photo, 300, -5.0, false},
      {CardKind::IdCard, 600, 10.0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << cardName(c.card) << " " << c.dpi << " dpi " << c.degrees
                                    << (c.crop ? " auto-cropped" : " as scanned"));
    Image image = scanTurned(lib(), *scanner(), makeCard(c.card, c.dpi), c.degrees, c.dpi);
    ASSERT_FALSE(image.bytes.empty());
    if (c.crop) image = autoCrop(image, c.dpi, work());
    ASSERT_FALSE(image.bytes.empty());
    float angle = 0.0f;
    EXPECT_EQ(DetectAndDeSkewImage_InPlace(image.bytes.data(), image.height, image.width, 24,
                                           image.stride, &angle),
              1);
    EXPECT_NEAR(angle, c.degrees, 0.1);
  }
}

TEST_F(ScannedCards, ACardTurnedBeyondTheRangeIsLeftAsScanned) {
  const Image scanned = scanTurned(lib(), *scanner(), makeCard(CardKind::Text, 300), 21.0, 300);
  ASSERT_FALSE(scanned.bytes.empty());
  Image image = scanned;
  float angle = 1.0f;
  EXPECT_EQ(DetectAndDeSkewImage_InPlace(image.bytes.data(), image.height, image.width, 24,
                                         image.stride, &angle),
            0);
  EXPECT_EQ(angle, 0.0f);
  EXPECT_TRUE(image.bytes == scanned.bytes);
}

// `offset` moves the card away from the slot's right-hand border (the window's right end);
// `angle` turns it so that its top edge rises to the right for a positive angle.
TEST_F(ScannedCards, PlacementKeysShiftAndTurnTheCard) {
  const int dpi = 300;
  const vscan::CardImage card = makeCard(CardKind::White, dpi);
  const Image straight = scanTurned(lib(), *scanner(), card, 0.0, dpi);
  const Image shifted = scanTurned(lib(), *scanner(), card, 0.0, dpi, 0.5);
  const Image turned = scanTurned(lib(), *scanner(), card, 8.0, dpi);
  ASSERT_FALSE(straight.bytes.empty() || shifted.bytes.empty() || turned.bytes.empty());
  auto rightEdge = [](const Image& image, int32_t y) {
    int32_t x = image.width - 1;
    while (x > 0 && levelAt(image, x, y) < 128) --x;
    return image.width - 1 - x;  // path columns right of the card
  };
  EXPECT_LE(rightEdge(straight, straight.height / 2), 1);
  EXPECT_NEAR(rightEdge(shifted, shifted.height / 2), 0.5 * dpi, 2);
  // The top edge of the turned card: the first card row of two columns 1.5 in apart.
  auto topEdge = [](const Image& image, int32_t x) {
    int32_t y = 0;
    while (y + 1 < image.height && levelAt(image, x, y) < 128) ++y;
    return y;
  };
  const int32_t right = turned.width - dpi;
  const int32_t left = right - 3 * dpi / 2;
  EXPECT_NEAR(topEdge(turned, left) - topEdge(turned, right),
              1.5 * dpi * std::tan(8.0 * std::acos(-1.0) / 180.0), 3);
  // The card's settings leave the feeder with it.
  EXPECT_FALSE(fs::exists(scanner()->dir() / "feeder" / "card.ini"));
  EXPECT_TRUE(fs::exists(scanner()->dir() / "ejected" / "card.ini"));
}

TEST_F(ScannedCards, PlacementValuesOutOfRangeOrUnreadableAreIgnored) {
  const vscan::CardImage card = makeCard(CardKind::White, 300);
  for (const char* settings :
       {"[card]\nangle=60\noffset=-1\n", "[card]\nangle=ten\noffset=0.5in\n"}) {
    SCOPED_TRACE(settings);
    std::ofstream(scanner()->dir() / "feeder" / "card.ini") << settings;
    ASSERT_TRUE(scanner()->insertCard("card", card));  // writes no settings of its own
    std::ofstream(scanner()->dir() / "feeder" / "card.ini") << settings;
    const device::pages::Page page = device::pages::scanPage(lib(), cardRequest(300));
    ASSERT_TRUE(page.started && !page.readFailed && page.lines() > 10);
    // Straight at the border: the middle line's last pixel is card.
    const uint8_t* last = page.line(page.lines() / 2) + page.lineBytes - 3;
    EXPECT_GT((last[0] + 2 * last[1] + last[2]) / 4, 128);
    // The card's top edge is level: its first row is card in both of two columns far apart.
    const uint8_t* top = page.line(2);
    EXPECT_GT(top[page.lineBytes - 3 * 10], 128);
    EXPECT_GT(top[page.lineBytes - 3 * 900], 128);
  }
}

}  // namespace
}  // namespace orvel::alignit_testing
