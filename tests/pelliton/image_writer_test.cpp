// Image files written and read back with each format's own reader: pixels, depth, size and
// resolution survive; several pages land in one file or in numbered files; failures leave
// nothing half-written behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "image_readers.h"
#include "image_writer.h"
#include "orvel/imaging/bmp_file.h"
#include "temp_dir.h"  // tests/imaging

namespace orvel::pelliton {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::LoadedImage;
using testing::loadImages;
using testing::patternPage;
using imaging::testing::TempDir;

struct FormatCase {
  ImageFormat format;
  PixelType type;
};

std::string caseName(const ::testing::TestParamInfo<FormatCase>& info) {
  return std::string(formatExtension(info.param.format)) + "_" +
         std::to_string(bitsPerPixel(info.param.type)) + "bit";
}

// The resolution as the format stores it, for a page of `dpi`.
void expectResolution(ImageFormat format, const LoadedImage& image, const PageImage& page) {
  switch (format) {
    case ImageFormat::Bmp:
    case ImageFormat::Png:
      EXPECT_EQ(image.xResolution, imaging::DpiToPixelsPerMetre(page.dpi));
      EXPECT_EQ(image.yResolution, imaging::DpiToPixelsPerMetre(page.dpi));
      break;
    case ImageFormat::Tiff:
      EXPECT_EQ(image.xResolution, page.dpi);
      EXPECT_EQ(image.yResolution, page.dpi);
      EXPECT_EQ(image.resolutionUnit, 2);  // inch
      break;
    case ImageFormat::Pdf:
      // The page is the image's size at its resolution, in points.
      EXPECT_NEAR(image.pageWidthPoints, page.width * 72.0 / page.dpi, 0.006);
      EXPECT_NEAR(image.pageHeightPoints, page.height * 72.0 / page.dpi, 0.006);
      break;
  }
}

void expectSamePage(const LoadedImage& image, const PageImage& page) {
  EXPECT_EQ(image.page.width, page.width);
  EXPECT_EQ(image.page.height, page.height);
  EXPECT_EQ(image.page.type, page.type);
  EXPECT_TRUE(image.page.pixels == page.pixels) << "pixels differ";
}

class RoundTrip : public ::testing::TestWithParam<FormatCase> {};

TEST_P(RoundTrip, PixelsDepthSizeAndResolutionSurvive) {
  const auto [format, type] = GetParam();
  TempDir dir;
  // 37 pixels: one-bit rows end in the middle of a byte, BMP rows need padding.
  const PageImage page = patternPage(37, 23, type, 150);
  const std::string path = dir.file("page." + std::string(formatExtension(format)));
  auto writer = ImageWriter::create(format, path, 1);
  ASSERT_TRUE(writer->add(page)) << writer->error();
  ASSERT_TRUE(writer->finish()) << writer->error();
  EXPECT_THAT(writer->files(), ElementsAre(path));

  std::string error;
  const auto images = loadImages(path, format, &error);
  ASSERT_EQ(images.size(), 1u) << error;
  expectSamePage(images[0], page);
  expectResolution(format, images[0], page);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, RoundTrip,
    ::testing::Values(FormatCase{ImageFormat::Bmp, PixelType::Rgb24},
                      FormatCase{ImageFormat::Bmp, PixelType::Gray8},
                      FormatCase{ImageFormat::Bmp, PixelType::BlackWhite1},
                      FormatCase{ImageFormat::Png, PixelType::Rgb24},
                      FormatCase{ImageFormat::Png, PixelType::Gray8},
                      FormatCase{ImageFormat::Png, PixelType::BlackWhite1},
                      FormatCase{ImageFormat::Tiff, PixelType::Rgb24},
                      FormatCase{ImageFormat::Tiff, PixelType::Gray8},
                      FormatCase{ImageFormat::Tiff, PixelType::BlackWhite1},
                      FormatCase{ImageFormat::Pdf, PixelType::Rgb24},
                      FormatCase{ImageFormat::Pdf, PixelType::Gray8},
                      FormatCase{ImageFormat::Pdf, PixelType::BlackWhite1}),
    caseName);

TEST(BmpWriter, OneBitPaletteShowsASetBitAsWhite) {
  TempDir dir;
  PageImage page = makePage(8, 1, PixelType::BlackWhite1, 300);
  page.pixels = {0x80};  // the first pixel white, the rest black
  auto writer = ImageWriter::create(ImageFormat::Bmp, dir.file("p.bmp"), 1);
  ASSERT_TRUE(writer->add(page));
  imaging::BmpFile file(imaging::BmpFlavour::Device);
  ASSERT_TRUE(file.Open(dir.file("p.bmp")));
  const auto palette = file.palette();
  ASSERT_EQ(palette.size(), 8u);
  EXPECT_THAT(std::vector<std::uint8_t>(palette.begin(), palette.end()),
              ElementsAre(0, 0, 0, 0, 255, 255, 255, 0));
}

class SeveralPages : public ::testing::TestWithParam<ImageFormat> {};

TEST_P(SeveralPages, AllPagesInOrder) {
  const ImageFormat format = GetParam();
  TempDir dir;
  const std::vector<PageImage> pages = {patternPage(40, 20, PixelType::Rgb24, 300),
                                        patternPage(21, 33, PixelType::Gray8, 150),
                                        patternPage(19, 7, PixelType::BlackWhite1, 600)};
  const std::string path = dir.file("job." + std::string(formatExtension(format)));
  auto writer = ImageWriter::create(format, path, 3);
  for (const PageImage& page : pages) ASSERT_TRUE(writer->add(page)) << writer->error();
  ASSERT_TRUE(writer->finish()) << writer->error();

  std::vector<LoadedImage> images;
  std::string error;
  if (holdsSeveralPages(format)) {
    EXPECT_THAT(writer->files(), ElementsAre(path));
    images = loadImages(path, format, &error);
  } else {
    // One file each: job-1, job-2, job-3.
    ASSERT_EQ(writer->files().size(), 3u);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(writer->files()[static_cast<std::size_t>(i)], numberedPath(path, i + 1));
      auto one = loadImages(writer->files()[static_cast<std::size_t>(i)], format, &error);
      images.insert(images.end(), one.begin(), one.end());
    }
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  ASSERT_EQ(images.size(), 3u) << error;
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    expectSamePage(images[i], pages[i]);
    expectResolution(format, images[i], pages[i]);
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, SeveralPages,
                         ::testing::Values(ImageFormat::Bmp, ImageFormat::Png, ImageFormat::Tiff,
                                           ImageFormat::Pdf),
                         [](const auto& param) { return std::string(formatExtension(param.param)); });

TEST(ImageWriter, MultiPageFileWithoutPagesLeavesNothing) {
  TempDir dir;
  for (ImageFormat format : {ImageFormat::Tiff, ImageFormat::Pdf}) {
    const std::string path = dir.file("none." + std::string(formatExtension(format)));
    auto writer = ImageWriter::create(format, path, 2);
    EXPECT_TRUE(writer->finish());
    EXPECT_TRUE(writer->files().empty());
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

TEST(ImageWriter, UnwritablePlaceFailsWithTheFileNameAndLeavesNothing) {
  TempDir dir;
  for (ImageFormat format : {ImageFormat::Bmp, ImageFormat::Png, ImageFormat::Tiff, ImageFormat::Pdf}) {
    const std::string path = dir.file("missing-folder/page." + std::string(formatExtension(format)));
    auto writer = ImageWriter::create(format, path, 1);
    EXPECT_FALSE(writer->add(patternPage(8, 8, PixelType::Gray8, 300))) << formatExtension(format);
    EXPECT_THAT(writer->error(), HasSubstr(path));
    EXPECT_TRUE(writer->files().empty());
  }
  EXPECT_TRUE(std::filesystem::is_empty(std::filesystem::path(dir.file("x")).parent_path()));
}

TEST(OutputNames, NumberedPathsAndFormatsFromNames) {
  EXPECT_EQ(numberedPath("card.png", 2), "card-2.png");
  EXPECT_EQ(numberedPath("out/a.b.pdf", 10), "out/a.b-10.pdf");
  EXPECT_EQ(numberedPath("out.d/card", 1), "out.d/card-1");
  EXPECT_EQ(numberedPath(".hidden", 3), ".hidden-3");

  EXPECT_EQ(formatFromPath("x/Card.PNG"), ImageFormat::Png);
  EXPECT_EQ(formatFromPath("a.tif"), ImageFormat::Tiff);
  EXPECT_EQ(formatFromPath("a.tiff"), ImageFormat::Tiff);
  EXPECT_EQ(formatFromPath("a.bmp"), ImageFormat::Bmp);
  EXPECT_EQ(formatFromPath("a.pdf"), ImageFormat::Pdf);
  EXPECT_EQ(formatFromPath("a.jpg"), std::nullopt);
  EXPECT_EQ(formatFromPath("dir.png/file"), std::nullopt);
  EXPECT_EQ(formatFromPath(".png"), std::nullopt);
}

}  // namespace
}  // namespace orvel::pelliton
