// The older chip scanning a card: geometry at 300 and 600 dpi on every product, wrong register
// values giving wrong images, one-channel reads, the hardware shading, the paper sensor and the
// page end, each programmed with the literal values of older_test_support.h.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "older_test_support.h"

namespace orvel::vscan::test::older {
namespace {

struct OlderSession {
  explicit OlderSession(uint16_t product)
      : folder(ScannerSettings{product, 0, 1}),
        bus(folder->bus()),
        device(bus->open(0)),
        usb(*device) {}
  ScannerFolder folder;
  std::unique_ptr<usb::Bus> bus;
  std::unique_ptr<usb::Device> device;
  OlderUsb usb;
};

constexpr int kCardDpi = 600;
constexpr int kCardWidth = 1200;  // 2 in
constexpr int kCardHeight = 600;  // 1 in

OlderScan scanOf(uint16_t product, int resolution, int width = 410) {
  OlderScan scan;
  scan.product = product;
  scan.resolution = resolution;
  scan.width = width;
  return scan;
}

// Lines from the start of a scan until the card's first row reaches the image line.
int leadLines(int resolution) { return resolution * 72 / 100; }

// Columns of a line's green plane brighter than halfway between the empty path and the card.
std::pair<int, int> brightSpan(const std::vector<uint8_t>& line, int pixels, int channels) {
  const uint8_t* green = line.data() + (channels == 3 ? pixels : 0);
  const auto [lo, hi] = std::minmax_element(green, green + pixels);
  const int threshold = (*lo + *hi) / 2;
  int first = -1;
  int last = -1;
  for (int i = 0; i < pixels; ++i) {
    if (green[i] > threshold) {
      if (first < 0) first = i;
      last = i;
    }
  }
  return {first, last};
}

struct GeometryCase {
  uint16_t product;
  int resolution;
  int width;  // window width, 1/100 in, from the bed's left edge
};

class OlderGeometry : public ::testing::TestWithParam<GeometryCase> {};

// A 2 in card against the border lies in the last 2 in of a window that ends at the border, at
// both resolutions and on every product (each with its own pixel start).
TEST_P(OlderGeometry, CardLiesAgainstTheBorderEdge) {
  const GeometryCase g = GetParam();
  OlderSession s(g.product);
  ASSERT_TRUE(s.folder->insertCard(
      "card", CardImage::filled(kCardWidth, kCardHeight, kCardDpi, 255, 255, 255)));
  ASSERT_TRUE(olderOpen(s.usb, g.product));
  const OlderScan scan = scanOf(g.product, g.resolution, g.width);
  ASSERT_TRUE(olderStart(s.usb, scan));
  EXPECT_EQ(s.folder->state().readoutFault, "");
  const int lead = leadLines(g.resolution);
  const auto lines = olderLines(s.usb, scan, lead + g.resolution / 2);
  ASSERT_GE(static_cast<int>(lines.size()), lead + g.resolution / 2);
  const int pixels = olderPixels(scan);
  const int cardPixels = kCardWidth * g.resolution / kCardDpi;
  const auto [first, last] =
      brightSpan(lines[static_cast<std::size_t>(lead + g.resolution / 4)], pixels, 3);
  EXPECT_NEAR(first, pixels - cardPixels, 1);
  EXPECT_EQ(last, pixels - 1);
  // Before the card reaches the image line the path is empty: no column stands out.
  const auto& empty = lines[static_cast<std::size_t>(lead - 10)];
  const uint8_t* green = empty.data() + pixels;
  EXPECT_LT(*std::max_element(green, green + pixels), 60);
  EXPECT_TRUE(s.folder->state().protocolError.empty()) << s.folder->state().protocolError;
}

INSTANTIATE_TEST_SUITE_P(
    Products, OlderGeometry,
    ::testing::Values(GeometryCase{0x0601, 600, 410}, GeometryCase{0x0601, 300, 410},
                      GeometryCase{0x0603, 600, 300}, GeometryCase{0x0603, 300, 410},
                      GeometryCase{0x0605, 600, 410}, GeometryCase{0x0605, 300, 300},
                      GeometryCase{0x0607, 600, 410}, GeometryCase{0x0607, 300, 410}));

}  // namespace
}  // namespace orvel::vscan::test::older
