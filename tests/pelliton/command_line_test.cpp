// The command line: what each option sets, what is refused, and areas in inches and mm.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "command_line.h"

namespace orvel::pelliton {
namespace {

using ::testing::HasSubstr;

// Splits `line` at whitespace into words and parses them. The views in `args` point into `words`,
// so both must live until parseCommandLine returns. When the caller passes no error pointer, the
// parser still gets a scratch string to write its reason into.
std::optional<CommandLine> parse(const std::string& line, std::string* error = nullptr) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  std::vector<std::string_view> args(words.begin(), words.end());
  std::string ignored;
  return parseCommandLine(args, error ? error : &ignored);
}

// With no options the job is the whole 360 by 220 area in hundredths of an inch, at 300 dpi in
// colour. It scans one card, waits 30 s for it, and writes scan.png.
TEST(CommandLine, DefaultsAreTheDataSourcesBusinessCardInColour) {
  auto line = parse("scan");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->command, Command::Scan);
  EXPECT_EQ(line->job.area, (ScanArea{0, 0, 360, 220}));
  EXPECT_EQ(line->job.resolution, 300);
  EXPECT_EQ(line->job.mode, ScanMode::Color);
  EXPECT_EQ(line->job.cards, 1);
  EXPECT_FALSE(line->job.duplex);
  EXPECT_DOUBLE_EQ(line->job.waitSeconds, 30);
  EXPECT_FALSE(line->virtualScanner);
  EXPECT_EQ(line->outputPath(), "scan.png");
  EXPECT_EQ(line->outputFormat(), ImageFormat::Png);
  // Finished as the data source finishes its images by default, sides and cards apart.
  EXPECT_TRUE(line->job.crop);
  EXPECT_TRUE(line->job.straighten);
  EXPECT_EQ(line->job.merge, postprocess::Merge::Separate);
  EXPECT_TRUE(line->job.barcodes.empty());
  EXPECT_TRUE(line->job.finishesPages());
}

// The area is given in inches and stored in hundredths, so 0.5,0.25,3,2 becomes 50,25,300,200. The
// .tif extension alone selects TIFF.
TEST(CommandLine, EveryScanOptionTakesEffect) {
  auto line = parse(
      "scan -o out/card.tif --resolution 600 --mode lineart --area 0.5,0.25,3,2 --cards 4 "
      "--duplex --wait 2.5 --virtual /tmp/vs");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->outputPath(), "out/card.tif");
  EXPECT_EQ(line->outputFormat(), ImageFormat::Tiff);
  EXPECT_EQ(line->job.resolution, 600);
  EXPECT_EQ(line->job.mode, ScanMode::Lineart);
  EXPECT_EQ(line->job.area, (ScanArea{50, 25, 300, 200}));
  EXPECT_EQ(line->job.cards, 4);
  EXPECT_TRUE(line->job.duplex);
  // images() counts sides, so 4 cards with --duplex give 4 times 2.
  EXPECT_EQ(line->job.images(), 8);
  EXPECT_DOUBLE_EQ(line->job.waitSeconds, 2.5);
  EXPECT_TRUE(line->virtualScanner);
  EXPECT_EQ(line->virtualFolder, "/tmp/vs");
}

// Each case pairs a command line with a predicate on the parsed result. The case fails when the
// line is refused and also when the predicate is false. Both messages carry the line, so the
// failing case can be told apart.
TEST(CommandLine, OptionSpellings) {
  struct Case {
    const char* line;
    std::function<bool(const CommandLine&)> holds;
  };
  const Case cases[] = {
      {"scan --output=a.pdf",
       [](const CommandLine& l) { return l.outputFormat() == ImageFormat::Pdf; }},
      {"scan -oa.bmp", [](const CommandLine& l) { return l.outputPath() == "a.bmp"; }},
      {"scan --format tiff", [](const CommandLine& l) { return l.outputPath() == "scan.tiff"; }},
      // --format wins over the file's extension.
      {"scan -o a.png --format=PDF",
       [](const CommandLine& l) {
         // The path keeps its .png extension even though the file will hold PDF.
         return l.outputFormat() == ImageFormat::Pdf && l.outputPath() == "a.png";
       }},
      {"scan -o noextension",
       [](const CommandLine& l) { return l.outputFormat() == ImageFormat::Png; }},
      {"scan --format jpeg",
       [](const CommandLine& l) { return l.outputPath() == "scan.jpg" && l.quality == 90; }},
      {"scan --format JPG --quality 75",
       [](const CommandLine& l) {
         // Without --quality, JPEG output gets 90, as the jpeg case above checks.
         return l.outputFormat() == ImageFormat::Jpeg && l.quality == 75;
       }},
      {"scan -o photo.jpeg",
       [](const CommandLine& l) { return l.outputFormat() == ImageFormat::Jpeg; }},
      {"scan --mode grey", [](const CommandLine& l) { return l.job.mode == ScanMode::Gray; }},
      {"scan --mode colour", [](const CommandLine& l) { return l.job.mode == ScanMode::Color; }},
      {"scan --mode halftone",
       [](const CommandLine& l) { return l.job.mode == ScanMode::Halftone; }},
      // --virtual takes a folder only when the next word is not an option.
      {"scan --virtual -o card.png",
       [](const CommandLine& l) {
         // The -o after --virtual is not taken as the folder, so the folder stays empty and -o
         // still sets the output.
         return l.virtualScanner && l.virtualFolder.empty() && l.outputPath() == "card.png";
       }},
      {"scan --virtual",
       [](const CommandLine& l) { return l.virtualScanner && l.virtualFolder.empty(); }},
      {"status --virtual=dir", [](const CommandLine& l) { return l.virtualFolder == "dir"; }},
      // Without --library the tool looks for the library; with it, it takes that one.
      {"status", [](const CommandLine& l) { return l.library.empty(); }},
      {"calibrate --library /opt/liborv45064.so",
       [](const CommandLine& l) { return l.library == "/opt/liborv45064.so"; }},
      {"calibrate --wait 0",
       [](const CommandLine& l) {
         // A wait of 0 is accepted. The refused cases show that the range rejects -1 and 3601.
         return l.command == Command::Calibrate && l.job.waitSeconds == 0;
       }},
      {"scan --resolution 75 --resolution 150",
       [](const CommandLine& l) { return l.job.resolution == 150; }},
      {"scan --no-crop --no-straighten",
       [](const CommandLine& l) {
         // With neither finishing step, the device is asked for exactly the requested mode, and no
         // finished page files are made.
         return !l.job.crop && !l.job.straighten && !l.job.finishesPages() &&
                l.job.deviceMode() == l.job.mode;
       }},
      {"scan --no-crop --crop --no-straighten",
       [](const CommandLine& l) { return l.job.crop && !l.job.straighten; }},
      {"scan --no-straighten --straighten --no-crop",
       [](const CommandLine& l) { return !l.job.crop && l.job.straighten; }},
      // Black and white of a finished page is made from grey; as scanned it is the device's.
      {"scan --mode lineart",
       [](const CommandLine& l) { return l.job.deviceMode() == ScanMode::Gray; }},
      {"scan --mode halftone --no-crop --no-straighten",
       [](const CommandLine& l) { return l.job.deviceMode() == ScanMode::Halftone; }},
      {"scan --duplex --cards 2 --merge back-first-horizontal",
       [](const CommandLine& l) {
         // The test expects 4 scanned images from 2 duplex cards, but only a single output image
         // once a merge is chosen.
         return l.job.merge == postprocess::Merge::BackFirstHorizontal &&
                l.job.outputImages() == 1 && l.job.images() == 4;
       }},
      {"scan --duplex --merge=separate",
       [](const CommandLine& l) { return l.job.outputImages() == 2; }},
      // A merge or barcodes alone also need the finished page files.
      {"scan --no-crop --no-straighten --merge vertical",
       [](const CommandLine& l) { return l.job.finishesPages(); }},
      {"scan --no-crop --no-straighten --barcodes -",
       [](const CommandLine& l) { return l.job.barcodes == "-" && l.job.finishesPages(); }},
      {"scan --help", [](const CommandLine& l) { return l.command == Command::Help; }},
      {"-h", [](const CommandLine& l) { return l.command == Command::Help; }},
      {"info -h", [](const CommandLine& l) { return l.command == Command::Help; }},
  };
  // ASSERT ends the loop at the first line that does not parse and prints the parser's reason. A
  // false predicate only marks that case and goes on to the next.
  for (const Case& c : cases) {
    std::string error;
    auto line = parse(c.line, &error);
    ASSERT_TRUE(line) << c.line << ": " << error;
    EXPECT_TRUE(c.holds(*line)) << c.line;
  }
}

// Each line must be refused, and the reason must contain the expected text. Only a substring is
// checked, so the wording around it may change without breaking the test.
TEST(CommandLine, RefusesWithAReason) {
  struct Case {
    const char* line;
    const char* reason;
  };
  const Case cases[] = {
      {"", "a command is needed"},
      {"print", "unknown command 'print'"},
      {"scan --resolution 250", "--resolution must be 75, 100, 150, 200, 300, 400 or 600"},
      {"scan --resolution", "--resolution needs a value"},
      {"scan --mode sepia", "--mode must be color, gray, halftone or lineart"},
      {"scan --format gif", "--format must be bmp, png, tiff, pdf or jpeg"},
      {"scan --quality 0", "--quality must be a number from 1 to 100"},
      {"scan --quality 101", "--quality must be a number from 1 to 100"},
      {"status --quality 80", "'--quality' is not an option of status"},
      {"scan --cards 0", "--cards must be a number from 1 to 100"},
      {"scan --cards 101", "--cards must be a number from 1 to 100"},
      {"scan --cards 2x", "--cards must be"},
      {"scan --wait -1", "--wait must be a number of seconds"},
      {"scan --wait 3601", "--wait must be a number of seconds"},
      {"scan --area 1,2,3", "four values"},
      {"scan --area 0,0,0,2", "larger than zero"},
      {"scan --duplex=yes", "--duplex takes no value"},
      {"scan --merge diagonal", "--merge must be separate, vertical, horizontal"},
      {"scan --merge", "--merge needs a value"},
      {"scan --crop=no", "--crop takes no value"},
      {"scan --barcodes=", "--barcodes needs a file name"},
      {"info --library=", "--library needs the file of a device library"},
      {"scan --library", "--library needs a value"},
      {"status --no-crop", "'--no-crop' is not an option of status"},
      {"scan --colour", "unknown option '--colour'"},
      {"scan extra", "unexpected argument 'extra'"},
      {"status --duplex", "'--duplex' is not an option of status"},
      {"info -o x.png", "'-o' is not an option of info"},
      {"calibrate --cards 2", "is not an option of calibrate"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(parse(c.line, &error)) << c.line;
    EXPECT_THAT(error, HasSubstr(c.reason)) << c.line;
  }
}

// Values are inches unless marked in or mm, and are rounded to whole hundredths of an inch. For
// example, 50 mm is 196.85 hundredths, which becomes 197.
TEST(Area, InchesAndMillimetresRoundToHundredthsOfAnInch) {
  struct Case {
    const char* text;
    ScanArea area;
  };
  // The last case shows the rounding at the half. An x of 0.004 in is 0.4 hundredths and becomes
  // 0, while a width of 0.005 in is 0.5 and becomes 1.
  const Case cases[] = {
      {"0,0,3.6,2.2", {0, 0, 360, 220}},
      {"0.5,0.25,3,2", {50, 25, 300, 200}},
      {"1in,0,2in,1in", {100, 0, 200, 100}},
      // 50 mm = 1.9685 in, 25 mm = 0.98425 in, 10 mm = 0.3937 in, 5 mm = 0.19685 in.
      {"10mm,5mm,50mm,25mm", {39, 20, 197, 98}},
      // One mm at the end names the unit of all four.
      {"10,5,50,25mm", {39, 20, 197, 98}},
      {"10, 5, 50, 25 mm", {39, 20, 197, 98}},
      // Mixed units: each value its own.
      {"0,5mm,3.5,25MM", {0, 20, 350, 98}},
      {".5,0,1.,1", {50, 0, 100, 100}},
      {"0.004,0,0.005,1", {0, 0, 1, 100}},
  };
  for (const Case& c : cases) {
    std::string error;
    auto area = parseArea(c.text, &error);
    ASSERT_TRUE(area) << c.text << ": " << error;
    EXPECT_EQ(*area, c.area) << c.text;
  }
}

// The refused texts cover a wrong count of values, a negative value, an exponent and two decimal
// points. They also cover inf, a cm unit, a width that rounds to zero, an empty last value and a
// width of 400 in. Each must also leave a non-empty reason.
TEST(Area, RefusesWhatIsNotALength) {
  for (const char* text : {"", "1,2,3", "1,2,3,4,5", "-1,0,1,1", "a,0,1,1", "1e2,0,1,1",
                           "1.2.3,0,1,1", "inf,0,1,1", "0,0,1,1cm", "0,0,0.004,1", "0,0,1,",
                           "0,0,400,1"}) {
    std::string error;
    EXPECT_FALSE(parseArea(text, &error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
}

// Each status is matched with its exact indentation and column spacing, so any change to the help
// text's layout fails here.
TEST(HelpText, NamesEveryExitStatus) {
  const std::string help(helpText());
  for (const char* line : {"  0    done", "  2    usage", "  3    no scanner found",
                           "  4    no card came within the wait", "  5    the scanner is busy",
                           "  6    the scanner reported an error", "  130  stopped with Ctrl-C"}) {
    EXPECT_THAT(help, HasSubstr(line));
  }
}

}  // namespace
}  // namespace orvel::pelliton
