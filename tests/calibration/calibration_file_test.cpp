// The calibration file: replacing it (never through a link, never half-written), loading it for
// a page window (bad files mean the defaults), and the staleness rule with its 365- and 30-day
// calendar.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/calibration/calibration_file.h"
#include "core/calibration/calibration_record.h"
#include "core/calibration/calibration_writer.h"
#include "core/calibration/staleness.h"
#include "orvel/test/temp_dir.h"

namespace orvel::device {
namespace {

namespace fs = std::filesystem;

// Fixture shared by the writer, page-load and staleness tests: each test object gets its own
// temporary folder and a calibration path inside it, and the helpers plant or read exact bytes so
// a test can set up any file content without going through the writer.
class CalibrationFolder : public ::testing::Test {
 protected:
  // Truncates or creates the file and writes exactly size bytes; a size of 0 leaves an empty
  // regular file. Callers only use it on paths that are not links.
  void writeBytes(const fs::path& path, const void* data, std::size_t size) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  // Reads the whole file as raw bytes; a file that cannot be opened gives an empty vector.
  std::vector<char> readBytes(const fs::path& path) const {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // A record that differs from the defaults everywhere it matters.
  static CalibrationRecord sampleRecord() {
    // Starting from the defaults keeps every field the shown code does not touch, such as the
    // format mark, at its default value. White 600 values run from 150 to 249 and black ones from
    // 1 to 5 (i = 0, c = 0 gives 150 and 1), so white is always above black; the 300 arrays give
    // 160 to 249 against 2 to 5. Every shading range is therefore a plain difference and never the
    // 255 case.
    CalibrationRecord r = defaultCalibrationRecord();
    r.afeGain[0] = 201;
    r.afeOffset[2] = 77;
    r.backgroundMean[1] = 40;
    for (int c = 0; c < 3; ++c) {
      for (std::size_t i = 0; i < kCalibrationPixels600; ++i) {
        r.white600[c][i] = static_cast<uint8_t>(150 + (i * 7 + c) % 100);
        r.black600[c][i] = static_cast<uint8_t>(1 + (i + c) % 5);
      }
      for (std::size_t i = 0; i < kCalibrationPixels300; ++i) {
        r.white300[c][i] = static_cast<uint8_t>(160 + (i * 3 + c) % 90);
        r.black300[c][i] = static_cast<uint8_t>(2 + (i + 2 * c) % 4);
      }
    }
    return r;
  }
  std::vector<std::string> folderEntries() const {
    std::vector<std::string> names;
    // Lists only the folder's top level, in directory order; the tests compare it with a single
    // name, so the order never matters.
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    return names;
  }

  // temp is declared before dir and file, so it is constructed first; moving it below them would
  // read an unset path.
  orvel::test::TempDir temp{"orv-clb"};
  fs::path dir = temp.path();
  fs::path file = dir / "ORV450.CLB";
};

// ---- writing -------------------------------------------------------------------------------

using CalibrationWriter = CalibrationFolder;

// Two rounds, defaults then the sample, so the second write must replace a file that already holds
// a full record rather than add to it or keep it.
TEST_F(CalibrationWriter, ReplacesTheFileWholeWritableByTheFoldersGroup) {
  const CalibrationRecord first = defaultCalibrationRecord();
  const CalibrationRecord second = sampleRecord();
  for (const CalibrationRecord* record : {&first, &second}) {
    ASSERT_TRUE(prepareCalibrationFile(file));
    ASSERT_TRUE(writeCalibrationFile(file, *record));
    const std::vector<char> bytes = readBytes(file);
    ASSERT_EQ(bytes.size(), sizeof(CalibrationRecord));
    EXPECT_EQ(std::memcmp(bytes.data(), record, bytes.size()), 0);
  }
  // Masking with 0777 drops the file-type bits from st_mode so that only the permission bits are
  // compared.
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0664u) << "the scanner's users write it, everybody reads it";
  // Nothing but the file is left in the folder.
  EXPECT_EQ(folderEntries(), std::vector<std::string>{"ORV450.CLB"});
}

// Both calls are refused, the link itself stays, and the target keeps its four bytes.
TEST_F(CalibrationWriter, NeverWritesThroughASymbolicLink) {
  const fs::path target = dir / "elsewhere";
  writeBytes(target, "keep", 4);
  fs::create_symlink(target, file);
  EXPECT_FALSE(prepareCalibrationFile(file));
  EXPECT_FALSE(writeCalibrationFile(file, sampleRecord()));
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_EQ(readBytes(target), (std::vector<char>{'k', 'e', 'e', 'p'}));
  // A dangling link is refused as well: writing through it would create its target.
  fs::remove(file);
  // The link points at a name that does not exist in the folder; the last check shows that neither
  // call created it.
  fs::create_symlink(dir / "not-there", file);
  EXPECT_FALSE(prepareCalibrationFile(file));
  EXPECT_FALSE(writeCalibrationFile(file, sampleRecord()));
  EXPECT_FALSE(fs::exists(dir / "not-there"));
}

// prepareCalibrationFile keeps a file only when its size is exactly one record; one byte short,
// one byte long or empty, the file is cut to zero bytes.
TEST_F(CalibrationWriter, ReplacesAForeignFileWithAnEmptyOneBeforeCalibrating) {
  const CalibrationRecord record = sampleRecord();
  struct Case {
    const char* name;
    std::size_t size;
    bool replaced;
  } cases[] = {{"truncated", sizeof record - 1, true},
               {"oversized", sizeof record + 1, true},
               {"empty", 0, true},
               {"a record", sizeof record, false}};
  for (const auto& c : cases) {
    // The buffer is never smaller than a record, so the memcpy fits; for "oversized" the extra
    // byte is 'x', and for shorter cases only the first c.size bytes are written.
    std::vector<char> bytes(std::max(c.size, sizeof record), 'x');
    std::memcpy(bytes.data(), &record, sizeof record);
    writeBytes(file, bytes.data(), c.size);
    ASSERT_TRUE(prepareCalibrationFile(file)) << c.name;
    EXPECT_EQ(fs::file_size(file), c.replaced ? 0u : sizeof record) << c.name;
  }
  // A named pipe is not a calibration file either, and must not stall the calibration.
  fs::remove(file);
  // Opening a FIFO for writing blocks until it has a reader, so this case checks that preparing
  // neither hangs nor leaves the pipe in place: it must end as a regular file.
  ASSERT_EQ(::mkfifo(file.c_str(), 0666), 0);
  ASSERT_TRUE(prepareCalibrationFile(file));
  EXPECT_TRUE(fs::is_regular_file(file));
  // A folder at the name cannot be replaced.
  fs::remove(file);
  // A directory at the name makes preparing fail rather than removing the directory.
  fs::create_directory(file);
  EXPECT_FALSE(prepareCalibrationFile(file));
}

// The old record is planted directly, without prepareCalibrationFile, and the child writes the
// default record over it.
TEST_F(CalibrationWriter, AWriteThatFailsHalfWayLeavesTheOldFileAndNoOther) {
  const CalibrationRecord old = sampleRecord();
  writeBytes(file, &old, sizeof old);
  // In a child limited to files of 10000 bytes, the new record cannot be written whole.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // With SIGXFSZ ignored, a write past the size limit fails with an error instead of killing the
    // child, so writeCalibrationFile sees the failure and can report it.
    std::signal(SIGXFSZ, SIG_IGN);
    // The limit is smaller than a record (the scanner test expects a 22220-byte file), so the new
    // record can never be written in full.
    const rlimit limit{10000, 10000};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // The exit code is inverted: 0 means the write reported failure, as wanted. _exit keeps the
    // child from running the test framework's exit handlers and flushing buffers copied from the
    // parent.
    _exit(writeCalibrationFile(file, defaultCalibrationRecord()) ? 1 : 0);
  }
  int status = 0;
  // The parent then checks that the old bytes are intact and that no temporary file is left in the
  // folder.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write reported success";
  const std::vector<char> bytes = readBytes(file);
  ASSERT_EQ(bytes.size(), sizeof old);
  EXPECT_EQ(std::memcmp(bytes.data(), &old, sizeof old), 0);
  EXPECT_EQ(folderEntries(), std::vector<std::string>{"ORV450.CLB"});
}

// A missing parent folder is not created: both calls fail.
TEST_F(CalibrationWriter, FailsWithoutAFolder) {
  const fs::path missing = dir / "gone" / "ORV450.CLB";
  EXPECT_FALSE(prepareCalibrationFile(missing));
  EXPECT_FALSE(writeCalibrationFile(missing, sampleRecord()));
}

// ---- loading for a page window -------------------------------------------------------------

using PageLoad = CalibrationFolder;

TEST_F(PageLoad, BadFilesMeanTheDefaults) {
  const CalibrationRecord record = sampleRecord();
  CalibrationRecord wrongMark = record;
  // Any value other than the valid mark makes the file unusable, even when its size is exactly one
  // record.
  wrongMark.formatMark = 100;
  struct Case {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"missing", [] {}},
      {"truncated", [&] { writeBytes(file, &record, sizeof record - 1); }},
      {"oversized",
       [&] {
         std::vector<char> bytes(sizeof record + 20, 0);
         std::memcpy(bytes.data(), &record, sizeof record);
         writeBytes(file, bytes.data(), bytes.size());
       }},
      {"one byte over",
       [&] {
         std::vector<char> bytes(sizeof record + 1, 0);
         std::memcpy(bytes.data(), &record, sizeof record);
         writeBytes(file, bytes.data(), bytes.size());
       }},
      {"empty", [&] { writeBytes(file, "", 0); }},
      {"wrong format mark", [&] { writeBytes(file, &wrongMark, sizeof wrongMark); }},
      {"a folder", [&] { fs::create_directory(file); }},
      {"a named pipe", [&] { ::mkfifo(file.c_str(), 0666); }},
  };
  const CalibrationRecord defaults = defaultCalibrationRecord();
  for (const auto& c : cases) {
    // remove_all also clears the directory that the "a folder" case leaves behind.
    fs::remove_all(file);
    c.make();
    PageCalibration page;
    // Filling the record with 0xEE makes the comparison prove that the load overwrote every byte
    // with the defaults, not just some fields.
    std::memset(&page.record, 0xEE, sizeof page.record);
    // At 600 dpi, pixel start 336 is the left edge of the whole scan area (see the next test).
    loadPageCalibration(file, 600, 336, page);
    EXPECT_FALSE(page.fromFile) << c.name;
    EXPECT_EQ(std::memcmp(&page.record, &defaults, sizeof defaults), 0) << c.name;
    // The uncalibrated front end and no background measure.
    EXPECT_EQ(page.record.afeGain[0], 170) << c.name;
    EXPECT_EQ(page.record.afeOffset[2], 130) << c.name;
    EXPECT_EQ(page.record.backgroundMean[1], 0) << c.name;
    for (int colour = 0; colour < 3; ++colour) {
      // Shading is checked at the first, the 1000th and the last of kSensorPixels entries, which
      // covers both ends of the array.
      for (std::size_t j : {std::size_t{0}, std::size_t{1000}, kSensorPixels - 1}) {
        EXPECT_EQ(page.shading.white[colour][j], 200) << c.name;
        EXPECT_EQ(page.shading.black[colour][j], 4) << c.name;
      }
    }
  }
}

// Worked example: at 600 dpi a start of 336 + 12 × 200 = 2736 is (2736 − 336) / 2 = 1200 pixels
// in, and 2.10 in is 1260 pixels, ending at 2460. At 300 dpi, 480 + 600 gives 600 / 4 = 150, and
// 150 + 1080 = 1230.
TEST_F(PageLoad, DerivesTheWindowFromTheArraysOfItsResolution) {
  const CalibrationRecord record = sampleRecord();
  writeBytes(file, &record, sizeof record);
  // Windows of the page scan: left edge at device x = 410 - left - width hundredths, so
  // pixelStart = 336 or 480 plus 12 units per hundredth; one pixel is 2 units at 600 dpi and 4
  // at 300 dpi.
  struct Case {
    int resolution;
    int32_t pixelStart;
    std::size_t firstPixel;  // array index of window pixel 0
    std::size_t pixels;      // the window's width in pixels
  } cases[] = {
      {600, 336, 0, 2460},                // the whole scan area
      {600, 336 + 12 * 200, 1200, 1260},  // the right-hand 2.10 inch
      {300, 480, 0, 1230},
      {300, 480 + 12 * 50, 150, 1080},
      {600, 336 + 2 * 123, 123, 501},  // windows that start on an odd pixel
      {300, 480 + 4 * 77, 77, 501},
  };
  for (const auto& c : cases) {
    PageCalibration page;
    loadPageCalibration(file, c.resolution, c.pixelStart, page);
    // A valid file sets fromFile and supplies the front-end values from the sample (201, 77, 40)
    // in place of the defaults.
    ASSERT_TRUE(page.fromFile);
    EXPECT_EQ(page.record.afeGain[0], 201);
    EXPECT_EQ(page.record.afeOffset[2], 77);
    EXPECT_EQ(page.record.backgroundMean[1], 40);
    for (int colour = 0; colour < 3; ++colour) {
      const uint8_t* white =
          c.resolution == 600 ? record.white600[colour] : record.white300[colour];
      const uint8_t* black =
          c.resolution == 600 ? record.black600[colour] : record.black300[colour];
      for (std::size_t j = 0; j < c.pixels; ++j) {
        const std::size_t p = c.firstPixel + j;
        ASSERT_EQ(page.shading.black[colour][j], black[p])
            << c.resolution << " dpi from " << c.pixelStart << ", pixel " << j;
        // The white shading is stored as a range over black, not as the raw white value.
        ASSERT_EQ(page.shading.white[colour][j], white[p] - black[p])
            << c.resolution << " dpi from " << c.pixelStart << ", pixel " << j;
      }
    }
  }
}

// The older generation counts window starts on its 600 dpi sensor grid from the bed edge of its
// product (148 or 152 at 600 dpi, 216 or 244 at 300 dpi); without a file it scans with its own
// uncalibrated front end.
TEST_F(PageLoad, OlderProductsFindTheirWindowOnTheirOwnGrid) {
  // On the older grid one hundredth is 6 units. At 600 dpi 6 × 200 units is 1200 pixels; at 300
  // dpi 6 × 50 = 300 units is 150 pixels, so there a pixel is 2 units, from bed edges 216 or 244.
  struct Case {
    uint16_t product;
    int resolution;
    int32_t pixelStart;
    std::size_t firstPixel;
  } cases[] = {
      {0x0605, 600, 148, 0},
      {0x0601, 600, 148 + 6 * 200, 1200},
      {0x0607, 600, 152 + 6 * 200, 1200},
      {0x0603, 300, 216 + 6 * 50, 150},
      {0x0607, 300, 244 + 6 * 50, 150},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.product << std::dec << " " << c.resolution
                                      << " dpi from " << c.pixelStart);
    // The file is removed first, so the first load must fall back to the older defaults for this
    // product, which differ by product.
    fs::remove_all(file);
    PageCalibration page;
    loadPageCalibration(file, c.resolution, c.pixelStart, page, c.product, Generation::Older);
    EXPECT_FALSE(page.fromFile);
    const CalibrationRecord defaults = olderCalibrationRecord(c.product);
    EXPECT_EQ(std::memcmp(&page.record, &defaults, sizeof defaults), 0);

    const CalibrationRecord record = sampleRecord();
    // The same PageCalibration is reloaded after the file appears, so the second load must replace
    // the defaults left by the first.
    writeBytes(file, &record, sizeof record);
    loadPageCalibration(file, c.resolution, c.pixelStart, page, c.product, Generation::Older);
    ASSERT_TRUE(page.fromFile);
    for (int colour = 0; colour < 3; ++colour) {
      const uint8_t* white =
          c.resolution == 600 ? record.white600[colour] : record.white300[colour];
      const uint8_t* black =
          c.resolution == 600 ? record.black600[colour] : record.black300[colour];
      for (std::size_t j : {std::size_t{0}, std::size_t{1}, std::size_t{777}}) {
        const std::size_t p = c.firstPixel + j;
        EXPECT_EQ(page.shading.black[colour][j], black[p]) << j;
        EXPECT_EQ(page.shading.white[colour][j], white[p] - black[p]) << j;
      }
    }
  }
}

// One page object is reused across loads, so each load must overwrite the shading left by the one
// before it.
TEST_F(PageLoad, WhiteBelowBlackGetsTheWidestRangeAndWindowsOffTheRecordStayInIt) {
  CalibrationRecord record = sampleRecord();
  // White 3 below black 9 must give the widest range, 255, not a wrapped difference.
  record.white600[2][5] = 3;
  record.black600[2][5] = 9;
  writeBytes(file, &record, sizeof record);
  // One PageCalibration through several loads, as a job's pages use it.
  PageCalibration page;
  loadPageCalibration(file, 600, 336, page);
  EXPECT_EQ(page.shading.white[2][5], 255);
  // A window whose arrays would begin beyond the record's pixels repeats the last pixel.
  loadPageCalibration(file, 600, 336 + 2 * 3000, page);
  EXPECT_EQ(page.shading.black[0][0], record.black600[0][kCalibrationPixels600 - 1]);
  // One that would begin before the bed edge starts at its first pixel.
  loadPageCalibration(file, 300, 0, page);
  EXPECT_EQ(page.shading.black[1][0], record.black300[1][0]);
}

TEST(ShadingRange, IsWhiteMinusBlackAndTheWidestRangeWhenWhiteIsBelowBlack) {
  EXPECT_EQ(shadingRange(200, 4), 196);
  EXPECT_EQ(shadingRange(255, 0), 255);
  // Equal values give 0; only white strictly below black gives 255.
  EXPECT_EQ(shadingRange(4, 4), 0);
  EXPECT_EQ(shadingRange(3, 9), 255);
}

// ---- staleness -----------------------------------------------------------------------------

std::tm utc(int year, int month, int day) {
  // Noon on the given date, with the other fields zero. timegm ignores the weekday and day-of-year
  // fields.
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = 12;
  return t;
}

using Staleness = CalibrationFolder;

// Age = 365 × year difference + 30 × month difference + day difference. For example, 15 December
// 2024 to 15 March 2025 is 365 + (3 − 12) × 30 + 0 = 95. In these cases, stale means older than
// 90.
TEST_F(Staleness, CountsYearsOf365AndMonthsOf30Days) {
  struct Case {
    const char* name;
    std::tm written, now;
    int age;
    bool stale;
  } cases[] = {
      // 90 calendar days, but March to May counts as two months of 30.
      {"28 February to 29 May", utc(2025, 2, 28), utc(2025, 5, 29), 91, true},
      {"28 February to 28 May", utc(2025, 2, 28), utc(2025, 5, 28), 90, false},
      // 90 calendar days across the year's end: 365 - 9 x 30.
      {"15 December to 15 March", utc(2024, 12, 15), utc(2025, 3, 15), 95, true},
      {"same day", utc(2025, 6, 1), utc(2025, 6, 1), 0, false},
      {"written later than now", utc(2025, 6, 1), utc(2025, 1, 1), -150, false},
  };
  const CalibrationRecord record = defaultCalibrationRecord();
  for (const auto& c : cases) {
    EXPECT_EQ(calibrationAgeDays(c.written, c.now), c.age) << c.name;
    writeBytes(file, &record, sizeof record);
    std::tm written = c.written;
    // Both the access and the modification time are set to the written date, so the check sees
    // that date whichever stamp it reads.
    const timespec times[2] = {{::timegm(&written), 0}, {::timegm(&written), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    std::tm now = c.now;
    const CalibrationNeed need =
        calibrationNeed(file, std::chrono::system_clock::from_time_t(::timegm(&now)));
    EXPECT_EQ(need.needed, c.stale) << c.name;
    EXPECT_FALSE(need.noFile) << c.name;
  }
}

// needed and noFile are separate: every case here needs a calibration except the fresh file, and
// only a missing file or a link counts as having no file.
TEST_F(Staleness, FilesThatAreNotACalibrationAreStaleAndAMissingOneIsNoFile) {
  const auto now = std::chrono::system_clock::now();
  CalibrationRecord wrongMark = defaultCalibrationRecord();
  wrongMark.formatMark = 102;
  const CalibrationRecord good = defaultCalibrationRecord();
  struct Case {
    const char* name;
    std::function<void()> make;
    bool needed, noFile;
  } cases[] = {
      {"missing", [] {}, true, true},
      {"empty", [&] { writeBytes(file, "", 0); }, true, false},
      {"wrong format mark", [&] { writeBytes(file, &wrongMark, sizeof wrongMark); }, true, false},
      {"fresh", [&] { writeBytes(file, &good, sizeof good); }, false, false},
      // A page start would not use it, mark or not.
      {"oversized with the mark",
       [&] {
         std::vector<char> bytes(sizeof good + 1, 0);
         std::memcpy(bytes.data(), &good, sizeof good);
         writeBytes(file, bytes.data(), bytes.size());
       },
       true, false},
      {"a named pipe", [&] { ::mkfifo(file.c_str(), 0666); }, true, false},
      // Fresh through a link, but calibrating would not write through it.
      {"a link to a fresh file",
       [&] {
         writeBytes(dir / "target", &good, sizeof good);
         fs::create_symlink(dir / "target", file);
       },
       true, true},
  };
  for (const auto& c : cases) {
    // Each case starts from an absent name; the link case's "target" file remains, but it is the
    // last case.
    fs::remove_all(file);
    c.make();
    const CalibrationNeed need = calibrationNeed(file, now);
    EXPECT_EQ(need.needed, c.needed) << c.name;
    EXPECT_EQ(need.noFile, c.noFile) << c.name;
  }
}

}  // namespace
}  // namespace orvel::device

namespace orvel::device {
namespace {

// The older generation's uncalibrated front end; everything else is the common default.
TEST(OlderCalibrationDefaults, GainsAndOffsetsPerProduct) {
  // Only product 0x0607 differs, in colour 0, with gain 90 and offset 30; every other listed
  // product uses 230 and 130 for all colours.
  struct Case {
    uint16_t product;
    uint8_t gains[3], offsets[3];
  };
  const Case cases[] = {
      {0x0601, {230, 230, 230}, {130, 130, 130}},
      {0x0603, {230, 230, 230}, {130, 130, 130}},
      {0x0605, {230, 230, 230}, {130, 130, 130}},
      {0x0607, {90, 230, 230}, {30, 130, 130}},
  };
  for (const Case& c : cases) {
    CalibrationRecord record = olderCalibrationRecord(c.product);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(record.afeGain[i], c.gains[i]) << c.product << " colour " << i;
      EXPECT_EQ(record.afeOffset[i], c.offsets[i]) << c.product << " colour " << i;
    }
    // Copying the common gains and offsets over the older record shows that nothing else in it
    // differs from the common default.
    CalibrationRecord defaults = defaultCalibrationRecord();
    std::memcpy(record.afeGain, defaults.afeGain, sizeof defaults.afeGain);
    std::memcpy(record.afeOffset, defaults.afeOffset, sizeof defaults.afeOffset);
    EXPECT_EQ(std::memcmp(&record, &defaults, sizeof defaults), 0) << c.product;
  }
}

}  // namespace
}  // namespace orvel::device
