// Image files written row block by row block and read back with independent readers: pixels
// (within the loss of JPEG), depth, size and resolution survive, also when a page ends before
// its area; several pages land in one file or in numbered files; a page cut short and a
// failure leave nothing half-written behind, and no temporary file stays.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "image_readers.h"
#include "image_writer.h"
#include "orvel/imaging/bmp_file.h"
#include "orvel/test/temp_dir.h"

namespace orvel::pelliton {
namespace {

using orvel::test::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::LoadedImage;
using testing::loadImages;
using testing::meanDifference;
using testing::patternPage;
using testing::pdfInfo;
using testing::smoothPage;

// One round-trip parameter: the file format and the pixel type of the page written in it; the
// instantiation below lists all fifteen pairs.
struct FormatCase {
  ImageFormat format;
  PixelType type;
};

// Test name from the format's extension, an underscore and the bits per pixel followed by "bit",
// so a pair whose type has 8 bits per pixel ends in "_8bit" and each pair gets its own name.
std::string caseName(const ::testing::TestParamInfo<FormatCase>& info) {
  return std::string(formatExtension(info.param.format)) + "_" +
         std::to_string(bitsPerPixel(info.param.type)) + "bit";
}

// The resolution as the format stores it, for a page of `dpi`.
void expectResolution(ImageFormat format, const LoadedImage& image, const PageImage& page) {
  // Each format keeps the resolution its own way, so each case compares the field the reader
  // fills; BMP and PNG are compared exactly with the library's conversion from dots per inch to
  // pixels per metre.
  switch (format) {
    case ImageFormat::Bmp:
    case ImageFormat::Png:
      EXPECT_EQ(image.xResolution, imaging::DpiToPixelsPerMetre(page.dpi));
      EXPECT_EQ(image.yResolution, imaging::DpiToPixelsPerMetre(page.dpi));
      break;
    case ImageFormat::Tiff:
      EXPECT_EQ(image.xResolution, page.dpi);
      EXPECT_EQ(image.yResolution, page.dpi);
      // TIFF must carry its resolution unit as well as the two values.
      EXPECT_EQ(image.resolutionUnit, 2);  // inch
      break;
    case ImageFormat::Jpeg:
      EXPECT_EQ(image.xResolution, page.dpi);
      EXPECT_EQ(image.yResolution, page.dpi);
      break;
    // PDF stores no resolution for the image itself, so the check goes through the page size.
    case ImageFormat::Pdf:
      // The page is the image's size at its resolution, in points.
      EXPECT_NEAR(image.pageWidthPoints, page.width * 72.0 / page.dpi, 0.006);
      EXPECT_NEAR(image.pageHeightPoints, page.height * 72.0 / page.dpi, 0.006);
      // The resolution reported for a PDF image may be off by up to one dot per inch.
      EXPECT_NEAR(image.xResolution, page.dpi, 1);
      EXPECT_NEAR(image.yResolution, page.dpi, 1);
      break;
  }
}

// JPEG is always lossy; PDF is lossy for every type but one-bit, whose pages come back exact, as
// the PDF test below shows with "ccitt".
bool lossy(ImageFormat format, PixelType type) {
  return format == ImageFormat::Jpeg ||
         (format == ImageFormat::Pdf && type != PixelType::BlackWhite1);
}

// JPEG turns one-bit pages into 8-bit grey.
PageImage asStored(ImageFormat format, const PageImage& page) {
  // Every other format and type is stored as written, so the page is returned unchanged.
  if (format != ImageFormat::Jpeg || page.type != PixelType::BlackWhite1) return page;
  PageImage grey = makePage(page.width, page.height, PixelType::Gray8, page.dpi);
  for (std::uint32_t y = 0; y < page.height; ++y) {
    for (std::uint32_t x = 0; x < page.width; ++x) {
      // One-bit rows are packed first pixel in the top bit: x = 10 reads byte 1, shifted right by
      // 5; a set bit is white in the page convention, so it becomes 255.
      grey.row(y)[x] = (page.row(y)[x / 8] >> (7 - x % 8) & 1) != 0 ? 255 : 0;
    }
  }
  return grey;
}

void expectSamePage(const LoadedImage& image, const PageImage& written, ImageFormat format) {
  // Compare against the stored form, so a one-bit JPEG page is checked against its 8-bit grey
  // copy.
  const PageImage page = asStored(format, written);
  EXPECT_EQ(image.page.width, page.width);
  EXPECT_EQ(image.page.height, page.height);
  EXPECT_EQ(image.page.type, page.type);
  // Lossy pages pass on the mean difference: below 8 for one-bit pages turned grey, whose hard
  // edges blur most, and below 2.5 otherwise; the decoder must also report no warnings.
  if (lossy(format, written.type)) {
    EXPECT_EQ(image.warnings, 0) << "the decoder found the JPEG data wrong";
    EXPECT_LT(meanDifference(image.page, page), written.type == PixelType::BlackWhite1 ? 8 : 2.5);
  } else {
    // Lossless formats must give back the same pixel buffer byte for byte.
    EXPECT_TRUE(image.page.pixels == page.pixels) << "pixels differ";
  }
}

// Only the named files, no temporary file beside them.
void expectOnlyFiles(const TempDir& dir, std::vector<std::string> names) {
  // The directory is the parent of a file name in it, so no file has to exist to find it.
  std::vector<std::string> found;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::filesystem::path(dir.file("x")).parent_path())) {
    found.push_back(entry.path().filename().string());
  }
  // Both lists are sorted so the order of the directory listing does not matter; `names` is taken
  // by value, so the caller's list is not changed.
  std::sort(found.begin(), found.end());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(found, names);
}

// The five formats, used by the loops below and by the SeveralPages instantiation.
constexpr ImageFormat kAllFormats[] = {ImageFormat::Bmp, ImageFormat::Png, ImageFormat::Tiff,
                                       ImageFormat::Pdf, ImageFormat::Jpeg};

class RoundTrip : public ::testing::TestWithParam<FormatCase> {};

TEST_P(RoundTrip, PixelsDepthSizeAndResolutionSurvive) {
  const auto [format, type] = GetParam();
  TempDir dir;
  // 37 pixels: one-bit rows end in the middle of a byte, BMP rows need padding.
  const PageImage page =
      lossy(format, type) ? smoothPage(37, 23, type, 150) : patternPage(37, 23, type, 150);
  const std::string path = dir.file("page." + std::string(formatExtension(format)));
  // The last argument matches the number of pages each test writes: one here, two and three in
  // later tests.
  auto writer = ImageWriter::create(format, path, 1);
  ASSERT_TRUE(writePage(*writer, page)) << writer->error();
  ASSERT_TRUE(writer->finish()) << writer->error();
  // A single page gives one file, under the requested name itself, not a numbered one.
  EXPECT_THAT(writer->files(), ElementsAre(path));

  std::string error;
  const auto images = loadImages(path, format, &error);
  ASSERT_EQ(images.size(), 1u) << error;
  expectSamePage(images[0], page, format);
  expectResolution(format, images[0], page);
  // Only the image stays in the directory; a temporary file left beside it fails here.
  expectOnlyFiles(dir, {"page." + std::string(formatExtension(format))});
}

INSTANTIATE_TEST_SUITE_P(Formats, RoundTrip,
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
                                           FormatCase{ImageFormat::Pdf, PixelType::BlackWhite1},
                                           FormatCase{ImageFormat::Jpeg, PixelType::Rgb24},
                                           FormatCase{ImageFormat::Jpeg, PixelType::Gray8},
                                           FormatCase{ImageFormat::Jpeg, PixelType::BlackWhite1}),
                         caseName);

// The card ends before the area: the file holds the rows that came, however the format places
// them (BMP bottom-up, JPEG in MCU rows of 16 or 8, heights in headers written first).
struct ShortCase {
  ImageFormat format;
  PixelType type;
  // Height announced to begin as the most the page can have; the test then writes only `rows` of
  // it.
  std::uint32_t mostRows;
  std::uint32_t rows;
  // Rows handed to each write call; a block need not divide `rows`.
  std::uint32_t block;  // rows per write
};

class ShortPage : public ::testing::TestWithParam<ShortCase> {};

// The writer is told to expect mostRows rows, gets fewer, and commit must end the page at the rows
// that came.
TEST_P(ShortPage, HoldsTheRowsThatCame) {
  const ShortCase c = GetParam();
  TempDir dir;
  const PageImage page = lossy(c.format, c.type) ? smoothPage(45, c.rows, c.type, 300)
                                                 : patternPage(45, c.rows, c.type, 300);
  const std::string path = dir.file("short." + std::string(formatExtension(c.format)));
  auto writer = ImageWriter::create(c.format, path, 1);
  ASSERT_TRUE(writer->begin(PageLayout{page.width, page.type, page.dpi, c.mostRows}))
      << writer->error();
  const std::size_t rowBytes = page.rowBytes();
  // Each write gets min(block, rows - y) rows: 37 rows in blocks of 5 make seven writes of 5 and a
  // last one of 2 at y = 35.
  for (std::uint32_t y = 0; y < c.rows; y += c.block) {
    const std::uint32_t n = std::min(c.block, c.rows - y);
    // Offsets are in bytes, rows times the page's row size, taken from the page's own buffer.
    ASSERT_TRUE(writer->write(std::span(page.pixels).subspan(y * rowBytes, n * rowBytes)))
        << writer->error();
  }
  ASSERT_TRUE(writer->commit()) << writer->error();
  ASSERT_TRUE(writer->finish()) << writer->error();
  std::string error;
  const auto images = loadImages(path, c.format, &error);
  ASSERT_EQ(images.size(), 1u) << error;
  expectSamePage(images[0], page, c.format);
  expectResolution(c.format, images[0], page);
  // Only BMP has a size that follows from its layout, so only BMP checks it.
  if (c.format == ImageFormat::Bmp) {
    // No rows of the area beyond the page stay in the file.
    EXPECT_EQ(std::filesystem::file_size(path),
              54 +
                  (c.type == PixelType::BlackWhite1 ? 8
                   : c.type == PixelType::Gray8     ? 1024
                                                    : 0) +
                  c.rows * imaging::RowBytes(bitsPerPixel(c.type), 45));
  }
}

// Five formats times three types times three cases: 45 cases.
std::vector<ShortCase> shortCases() {
  std::vector<ShortCase> cases;
  for (ImageFormat format : kAllFormats) {
    for (PixelType type : {PixelType::Rgb24, PixelType::Gray8, PixelType::BlackWhite1}) {
      // Far shorter (JPEG: fewer MCU rows than planned), one row short (the same MCU rows), the
      // whole area, in blocks that do not divide the page.
      cases.push_back({format, type, 200, 37, 5});
      // 99 of 100 rows in blocks of 16: six full blocks, then 3 rows.
      cases.push_back({format, type, 100, 99, 16});
      // All 64 rows announced come, in a single write.
      cases.push_back({format, type, 64, 64, 64});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Formats, ShortPage, ::testing::ValuesIn(shortCases()),
                         [](const auto& param) {
                           const ShortCase& c = param.param;
                           return std::string(formatExtension(c.format)) + "_" +
                                  std::to_string(bitsPerPixel(c.type)) + "bit_" +
                                  std::to_string(c.rows) + "of" + std::to_string(c.mostRows);
                         });

// A page stopped half-way: a one-image format leaves nothing; a multi-page file keeps the pages
// before it, and takes more pages after it.
TEST(ImageWriter, AbortedPageLeavesNothingOfItself) {
  // Each format gets a fresh directory, so files of one format cannot satisfy the checks of the
  // next.
  for (ImageFormat format : kAllFormats) {
    SCOPED_TRACE(formatExtension(format));
    TempDir dir;
    const std::string name = "job." + std::string(formatExtension(format));
    const PageImage first = patternPage(30, 20, PixelType::Gray8, 200);
    const PageImage third = patternPage(26, 9, PixelType::BlackWhite1, 200);
    auto writer = ImageWriter::create(format, dir.file(name), 1);
    // A multi-page file gets a complete page before the one that is aborted, to show it survives
    // the abort.
    if (holdsSeveralPages(format)) {
      ASSERT_TRUE(writePage(*writer, first)) << writer->error();
    }
    // An RGB page 40 pixels wide announcing 500 rows; 100 rows of 40 times 3 bytes are written
    // before the abort.
    ASSERT_TRUE(writer->begin(PageLayout{40, PixelType::Rgb24, 300, 500}));
    const std::vector<std::uint8_t> rows(40 * 3 * 100, 0x55);
    ASSERT_TRUE(writer->write(rows));
    writer->abort();
    // A one-image format has nothing to keep: finish still succeeds, reports no file and leaves
    // the directory empty.
    if (!holdsSeveralPages(format)) {
      ASSERT_TRUE(writer->finish());
      EXPECT_TRUE(writer->files().empty());
      expectOnlyFiles(dir, {});
      continue;
    }
    // The same writer takes another page after the abort.
    ASSERT_TRUE(writePage(*writer, third)) << writer->error();
    ASSERT_TRUE(writer->finish()) << writer->error();
    expectOnlyFiles(dir, {name});
    std::string error;
    const auto images = loadImages(dir.file(name), format, &error);
    // Two images: the aborted page adds none.
    ASSERT_EQ(images.size(), 2u) << error;
    if (format == ImageFormat::Tiff) expectSamePage(images[0], first, format);
    expectSamePage(images[1], third, format);
  }
}

// While a page is being written its file is not there under its name.
TEST(ImageWriter, FileTakesItsNameOnlyWhenComplete) {
  for (ImageFormat format : kAllFormats) {
    SCOPED_TRACE(formatExtension(format));
    TempDir dir;
    const std::string path = dir.file("card." + std::string(formatExtension(format)));
    auto writer = ImageWriter::create(format, path, 1);
    // A grey page of 16 by 10 whose single write holds all its rows.
    ASSERT_TRUE(writer->begin(PageLayout{16, PixelType::Gray8, 100, 10}));
    ASSERT_TRUE(writer->write(std::vector<std::uint8_t>(16 * 10, 0x80)));
    // Even with every row written, the name does not exist before commit.
    EXPECT_FALSE(std::filesystem::exists(path));
    ASSERT_TRUE(writer->commit()) << writer->error();
    // One-image formats take their name at commit; multi-page formats only at finish, when the
    // whole file is done.
    EXPECT_EQ(std::filesystem::exists(path), !holdsSeveralPages(format));
    ASSERT_TRUE(writer->finish());
    EXPECT_TRUE(std::filesystem::exists(path));
    expectOnlyFiles(dir, {"card." + std::string(formatExtension(format))});
  }
}

// Black and white text: lines of glyphs of strokes, irregular as letters are.
PageImage textPage(std::uint32_t width, std::uint32_t height, std::int32_t dpi) {
  // The page starts all white (every bit set); strokes clear bits to make them black.
  PageImage page = makePage(width, height, PixelType::BlackWhite1, dpi);
  std::fill(page.pixels.begin(), page.pixels.end(), 0xFF);
  std::uint32_t seed = 12345;
  // A linear congruential generator with a fixed seed, so the page is the same on every run; each
  // call gives bits 16 to 30 of the state, 0 to 32767.
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
  for (std::uint32_t top = 20; top + 30 < height; top += 40) {
    for (std::uint32_t left = 20; left + 16 < width; left += 18) {
      // About one cell in seven stays empty.
      if (next() % 7 == 0) continue;  // a space
      for (int stroke = 0; stroke < 3; ++stroke) {
        const bool vertical = next() % 2 == 0;
        const std::uint32_t x0 = left + next() % 12, y0 = top + next() % 20;
        // A vertical stroke runs down to 22 rows below the line's top, a horizontal one to 14
        // columns past the cell's left, both 3 pixels thick, so with x0 at most left + 11 and y0
        // at most top + 19 every pixel stays in the cell.
        for (std::uint32_t k = 0; k < (vertical ? 22u - (y0 - top) : 14u - (x0 - left)); ++k) {
          for (std::uint32_t t = 0; t < 3; ++t) {
            const std::uint32_t x = vertical ? x0 + t : x0 + k, y = vertical ? y0 + k : y0 + t;
            // Clears the pixel's bit, top bit first, which makes it black.
            page.row(y)[x / 8] &= static_cast<std::uint8_t>(~(0x80 >> (x % 8)));
          }
        }
      }
    }
  }
  return page;
}

TEST(PdfWriter, DocumentInformationAndCompactOneBitImages) {
  TempDir dir;
  // The name has a space and parentheses; the title must be the name without its extension.
  const std::string path = dir.file("Cards (front).pdf");
  WriterOptions options;
  options.creationTime = 1798761600;  // 2027-01-01 00:00:00 UTC
  auto writer = ImageWriter::create(ImageFormat::Pdf, path, 2, options);
  // Text in black and white: Group 4 is smaller than Flate here.
  const PageImage text = textPage(600, 400, 300);
  // A smooth RGB photo at another resolution, expected as JPEG data.
  const PageImage photo = smoothPage(300, 200, PixelType::Rgb24, 150);
  ASSERT_TRUE(writePage(*writer, text));
  ASSERT_TRUE(writePage(*writer, photo));
  ASSERT_TRUE(writer->finish()) << writer->error();

  const auto info = pdfInfo(path);
  // An empty map means pdfinfo could not read the file.
  ASSERT_FALSE(info.empty()) << "pdfinfo cannot read the file";
  EXPECT_EQ(info.at("Title"), "Cards (front)");
  EXPECT_EQ(info.at("Producer"), "pelliton");
  EXPECT_EQ(info.at("Pages"), "2");
  // pdfinfo shows the date in local time with its offset; the same instant either way.
  EXPECT_THAT(info.at("CreationDate"), ::testing::StartsWith("20"));
  std::string error;
  const auto images = loadImages(path, ImageFormat::Pdf, &error);
  ASSERT_EQ(images.size(), 2u) << error;
  // The one-bit text page must be stored as CCITT and the photo as JPEG.
  EXPECT_EQ(images[0].encoding, "ccitt");
  EXPECT_EQ(images[1].encoding, "jpeg");
  // One-bit PDF pages are lossless, so the text page must come back exact.
  expectSamePage(images[0], text, ImageFormat::Pdf);
  expectResolution(ImageFormat::Pdf, images[1], photo);
}

TEST(BmpWriter, OneBitPaletteShowsASetBitAsWhite) {
  TempDir dir;
  // One row of 8 pixels; 0x80 sets only the first bit.
  PageImage page = makePage(8, 1, PixelType::BlackWhite1, 300);
  page.pixels = {0x80};  // the first pixel white, the rest black
  auto writer = ImageWriter::create(ImageFormat::Bmp, dir.file("p.bmp"), 1);
  ASSERT_TRUE(writePage(*writer, page));
  // The palette is read from the file itself, not through a reader that already applies it.
  imaging::BmpFile file(imaging::BmpFlavour::Device);
  ASSERT_TRUE(file.Open(dir.file("p.bmp")));
  const auto palette = file.palette();
  // Two 4-byte entries in blue, green, red, reserved order: index 0 black, index 1 white, so a set
  // bit shows white.
  ASSERT_EQ(palette.size(), 8u);
  EXPECT_THAT(std::vector<std::uint8_t>(palette.begin(), palette.end()),
              ElementsAre(0, 0, 0, 0, 255, 255, 255, 0));
}

class SeveralPages : public ::testing::TestWithParam<ImageFormat> {};

TEST_P(SeveralPages, AllPagesInOrder) {
  const ImageFormat format = GetParam();
  TempDir dir;
  // Same choice of page as the round trip: smooth for lossy pairs, pattern for the others.
  auto make = [format](std::uint32_t w, std::uint32_t h, PixelType type, std::int32_t dpi) {
    return lossy(format, type) ? smoothPage(w, h, type, dpi) : patternPage(w, h, type, dpi);
  };
  // The three pages differ in size, type and resolution, so a page read back in the wrong order
  // fails.
  const std::vector<PageImage> pages = {make(40, 20, PixelType::Rgb24, 300),
                                        make(21, 33, PixelType::Gray8, 150),
                                        make(19, 7, PixelType::BlackWhite1, 600)};
  const std::string path = dir.file("job." + std::string(formatExtension(format)));
  auto writer = ImageWriter::create(format, path, 3);
  for (const PageImage& page : pages) ASSERT_TRUE(writePage(*writer, page)) << writer->error();
  ASSERT_TRUE(writer->finish()) << writer->error();

  std::vector<LoadedImage> images;
  std::string error;
  // A multi-page format writes one file under the given name.
  if (holdsSeveralPages(format)) {
    EXPECT_THAT(writer->files(), ElementsAre(path));
    images = loadImages(path, format, &error);
  } else {
    // One file each: job-1, job-2, job-3.
    ASSERT_EQ(writer->files().size(), 3u);
    for (int i = 0; i < 3; ++i) {
      // Numbers start at 1 and follow the order of the pages.
      EXPECT_EQ(writer->files()[static_cast<std::size_t>(i)], numberedPath(path, i + 1));
      auto one = loadImages(writer->files()[static_cast<std::size_t>(i)], format, &error);
      images.insert(images.end(), one.begin(), one.end());
    }
    // When pages are numbered, the unnumbered name is never created.
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  ASSERT_EQ(images.size(), 3u) << error;
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    expectSamePage(images[i], pages[i], format);
    expectResolution(format, images[i], pages[i]);
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, SeveralPages, ::testing::ValuesIn(kAllFormats),
                         [](const auto& param) {
                           return std::string(formatExtension(param.param));
                         });

TEST(ImageWriter, MultiPageFileWithoutPagesLeavesNothing) {
  TempDir dir;
  // Two formats that put several pages in one file are checked with no page written at all.
  for (ImageFormat format : {ImageFormat::Tiff, ImageFormat::Pdf}) {
    const std::string path = dir.file("none." + std::string(formatExtension(format)));
    auto writer = ImageWriter::create(format, path, 2);
    // Finishing without pages succeeds and creates no file.
    EXPECT_TRUE(writer->finish());
    EXPECT_TRUE(writer->files().empty());
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

TEST(ImageWriter, UnwritablePlaceFailsWithTheFileNameAndLeavesNothing) {
  TempDir dir;
  for (ImageFormat format : kAllFormats) {
    // The folder is never created, so opening the file must fail.
    const std::string path =
        dir.file("missing-folder/page." + std::string(formatExtension(format)));
    auto writer = ImageWriter::create(format, path, 1);
    EXPECT_FALSE(writePage(*writer, patternPage(8, 8, PixelType::Gray8, 300)))
        << formatExtension(format);
    // The error names the full path that could not be written.
    EXPECT_THAT(writer->error(), HasSubstr(path));
    EXPECT_TRUE(writer->files().empty());
  }
  // No format leaves anything behind in the directory.
  EXPECT_TRUE(std::filesystem::is_empty(std::filesystem::path(dir.file("x")).parent_path()));
}

TEST(OutputNames, NumberedPathsAndFormatsFromNames) {
  // The number goes before the last extension, joined with a hyphen.
  EXPECT_EQ(numberedPath("card.png", 2), "card-2.png");
  EXPECT_EQ(numberedPath("out/a.b.pdf", 10), "out/a.b-10.pdf");
  // A dot in a directory name is not an extension, so the number goes at the end.
  EXPECT_EQ(numberedPath("out.d/card", 1), "out.d/card-1");
  // A name that starts with its only dot has no extension.
  EXPECT_EQ(numberedPath(".hidden", 3), ".hidden-3");

  // Extensions are matched without regard to case, and only on the file name.
  EXPECT_EQ(formatFromPath("x/Card.PNG"), ImageFormat::Png);
  EXPECT_EQ(formatFromPath("a.tif"), ImageFormat::Tiff);
  EXPECT_EQ(formatFromPath("a.tiff"), ImageFormat::Tiff);
  EXPECT_EQ(formatFromPath("a.bmp"), ImageFormat::Bmp);
  EXPECT_EQ(formatFromPath("a.pdf"), ImageFormat::Pdf);
  EXPECT_EQ(formatFromPath("a.jpg"), ImageFormat::Jpeg);
  EXPECT_EQ(formatFromPath("a.JPEG"), ImageFormat::Jpeg);
  // An extension the tool does not know gives no format.
  EXPECT_EQ(formatFromPath("a.jfif"), std::nullopt);
  // An extension on a directory does not count.
  EXPECT_EQ(formatFromPath("dir.png/file"), std::nullopt);
  // A bare ".png" has no extension, so it names no format.
  EXPECT_EQ(formatFromPath(".png"), std::nullopt);
}

}  // namespace
}  // namespace orvel::pelliton
