// The textbin program, run as a process on small BMP files.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "orvel/imaging/bmp_file.h"
#include "orvel/test/temp_dir.h"
#include "text_threshold.h"

namespace orvel::textbin {
namespace {

namespace fs = std::filesystem;
using imaging::BmpFile;

// The full-image test checks 40 output columns, which is 44 rounded down to a multiple of 8.
constexpr int kWidth = 44;  // 5 whole bytes and 4 dropped columns
constexpr int kHeight = 24;
constexpr int kDpi = 300;

// Paper at 220 with dark strokes at 30 and a grey band at 120 that the threshold separates.
uint8_t Level(int x, int y) {
  // Stroke columns are those with x % 7 of 0 or 1 (0, 1, 7, 8, 14, ...), in rows 4 through 19.
  // This test runs first, so at row 10 those columns stay 30 and the band covers only the paper
  // between them.
  if (x % 7 < 2 && y > 3 && y < 20) return 30;
  if (y == 10) return 120;
  return 220;
}

class TextbinTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // Programs share build/bin; ORV_BUILD_DIR names the build folder when the test runs
    // from elsewhere.
    const char* buildDir = std::getenv("ORV_BUILD_DIR");
    // Without the variable, the program is looked for beside the running test binary, whose path
    // /proc/self/exe gives on Linux.
    tool_ = buildDir != nullptr ? fs::path(buildDir) / "bin" / "textbin"
                                : fs::read_symlink("/proc/self/exe").parent_path() / "textbin";
    ASSERT_TRUE(fs::exists(tool_)) << tool_;
    // grey_ is row-major with kWidth levels per row, so ExpectOutput can pass it as a GreyImage of
    // stride kWidth and check it against Level(x, y).
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        grey_.push_back(Level(x, y));
      }
    }
  }

  // Runs the program and waits for it. The result is its exit code, or -1 when it ended without
  // exiting normally, as on a signal; a failed execv makes the child exit with 127.
  int Run(const std::vector<std::string>& arguments) const {
    std::vector<char*> argv{const_cast<char*>(tool_.c_str())};
    for (const std::string& argument : arguments)
      argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
      execv(argv[0], argv.data());
      // _exit skips the forked copy's static destructors and buffer flushes, which belong to the
      // test process.
      _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string WriteInput(const char* name, uint32_t bits) const {
    const std::string path = (dir_ / name).string();
    BmpFile file;
    EXPECT_TRUE(file.Create(path, bits, kDpi, kWidth, kHeight));
    std::vector<uint8_t> rows;
    for (uint8_t level : grey_) {
      // Colour pixels whose channel mean is the grey level.
      const std::vector<uint8_t> pixel =
          bits == 24 ? std::vector<uint8_t>{uint8_t(level - 10), level, uint8_t(level + 10)}
                     : std::vector<uint8_t>{level};
      rows.insert(rows.end(), pixel.begin(), pixel.end());
    }
    EXPECT_EQ(file.WritePixelRows(0, 0, kHeight, kWidth, rows), uint32_t(kHeight));
    return path;
  }

  // The one-bit output against the grey input packed at the reference threshold of `window`.
  void ExpectOutput(const std::string& path, int top, int left, int rows, int columns,
                    const SampleWindow& window) const {
    BmpFile file;
    ASSERT_TRUE(file.Open(path));
    ASSERT_EQ(file.bitsPerPixel(), 1);
    ASSERT_EQ(file.width(), columns);
    ASSERT_EQ(file.height(), rows);
    EXPECT_EQ(imaging::PixelsPerMetreToDpi(file.xPixelsPerMetre()), kDpi);
    // Sized by the file's own row length, which may be padded past columns / 8 bytes; bits past
    // the image width are never checked.
    std::vector<uint8_t> packed(size_t(rows) * file.pixelRowBytes());
    ASSERT_EQ(file.ReadPixelRows(0, rows, packed), uint32_t(rows));
    // The reference threshold is taken on the whole grey input, so a region's window is given in
    // full-image coordinates.
    const uint8_t threshold = TextThresholdReference(GreyImage{grey_, kWidth}, window);
    ASSERT_GT(threshold, 30);
    ASSERT_LE(threshold, 120) << "the band must come out white for this test to show polarity";
    for (int y = 0; y < rows; ++y) {
      for (int x = 0; x < columns; ++x) {
        // The first pixel sits in the high bit and 1 means black; x = 10 reads byte 1, shift 5.
        const bool black = (packed[y * file.pixelRowBytes() + x / 8] >> (7 - x % 8)) & 1;
        ASSERT_EQ(black, Level(left + x, top + y) < threshold) << "pixel " << x << ", " << y;
      }
    }
  }

  fs::path tool_;
  orvel::test::TempDir temp_{"textbin-test"};
  // Initialised after temp_ only because it is declared after it, so the order of these two
  // members matters.
  fs::path dir_ = temp_.path();
  std::vector<uint8_t> grey_;
};

TEST_F(TextbinTool, ConvertsGreyAndColourImagesAlike) {
  // For 24 rows and 44 columns, 3.6, 20.4, 6.6 and 37.4 truncate to 3, 20, 6 and 37. The window
  // spans the full 44 columns although only 40 are written.
  const SampleWindow centre{3, 20, 6, 37};  // trunc(0.15 * size) .. trunc(0.85 * size)
  for (const uint32_t bits : {8u, 24u}) {
    const std::string input = WriteInput(bits == 8 ? "grey.bmp" : "colour.bmp", bits);
    const std::string output = (dir_ / "out.bmp").string();
    ASSERT_EQ(Run({input, output}), 0) << bits << " bits";
    ExpectOutput(output, 0, 0, kHeight, 40, centre);
  }
}

TEST_F(TextbinTool, ConvertsARegion) {
  const std::string input = WriteInput("grey.bmp", 8);
  const std::string output = (dir_ / "region.bmp").string();
  // Columns 5..30 align to 8..31; the statistics leave out the last row and column.
  ASSERT_EQ(Run({"--region", "2", "17", "5", "30", input, output}), 0);
  // Rows 2..17 give 16 output rows and columns 8..31 give 24, mapped back from input row 2 and
  // column 8.
  ExpectOutput(output, 2, 8, 16, 24, SampleWindow{2, 17, 8, 31});
}

TEST_F(TextbinTool, FailsCleanlyOnBadInput) {
  const std::string grey = WriteInput("grey.bmp", 8);
  const std::string output = (dir_ / "out.bmp").string();
  BmpFile fourBit;
  ASSERT_TRUE(fourBit.Create((dir_ / "four.bmp").string(), 4, kDpi, 16, 16, true));
  fourBit.Close();
  // Exit code 1 marks an input or region the program refuses; 2 marks arguments it cannot parse,
  // such as a missing output path or a non-numeric bound.
  EXPECT_EQ(Run({(dir_ / "missing.bmp").string(), output}), 1);
  EXPECT_EQ(Run({(dir_ / "four.bmp").string(), output}), 1);
  EXPECT_EQ(Run({"--region", "0", "30", "0", "20", grey, output}), 1) << "rows past the image";
  EXPECT_EQ(Run({"--region", "0", "5", "0", "20", grey, output}), 1) << "under 8 rows";
  EXPECT_EQ(Run({grey}), 2);
  EXPECT_EQ(Run({"--region", "0", "x", "0", "20", grey, output}), 2);
  // None of the failing runs may leave an output file behind.
  EXPECT_FALSE(fs::exists(output));
}

}  // namespace
}  // namespace orvel::textbin
