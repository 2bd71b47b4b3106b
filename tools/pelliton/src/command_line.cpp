/*
 * Parses the tool's arguments into a CommandLine. The first argument picks a command from
 * kCommands. Each later argument is looked up in kOptions, which says whether the option takes a
 * value and which commands accept it. parseCommandLine splits long options at '=' and short ones
 * after their letter, and takes the next argument when a value is required, or when one is
 * optional and the next argument does not start with '-'. It passes each option and its value to
 * apply, which checks the value and stores it. A help request is only remembered until the loop
 * ends, so a bad option after it still fails the parse.
 */
#include "command_line.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace orvel::pelliton {

namespace {

// Returned unchanged by helpText; the raw string keeps its line breaks and quotes as printed. The
// limits it states are enforced separately by kResolutions, kMostCards, kLongestWait and apply, so
// a change to one must be made in the other too.
constexpr std::string_view kHelp = R"(Usage: pelliton COMMAND [OPTIONS]

Scans cards with the Pelliton 450 card scanner.

Commands:
  scan        wait for a card, scan it and write the image
  calibrate   calibrate the scanner with its white calibration sheet
  status      say whether the scanner is there, a card is in, calibration is due
              and the button is pressed
  info        show the scanner's description (vendor, model, sizes, resolutions)

Options of scan:
  -o, --output FILE    the image file (default scan.png); its extension picks the
                       format unless --format is given (.bmp, .png, .tif, .tiff,
                       .pdf, .jpg, .jpeg)
  --resolution DPI     75, 100, 150, 200, 300, 400 or 600 (default 300)
  --mode MODE          color, gray, halftone or lineart (default color)
  --area L,T,W,H       the scan area: left, top, width, height in inches, or in
                       millimetres with "mm" (one "mm" at the end applies to all
                       four: 0,0,91,55mm). Left is measured from the right-hand
                       border of the slot, which the card rests against.
                       Default 0,0,3.6,2.2 (a business card)
  --cards N            scan N cards, asking for each next one (default 1)
  --duplex             scan both sides: turn the card over and feed it again when
                       asked
  --format FORMAT      bmp, png, tiff, pdf or jpeg (also jpg, tif)
  --quality N          JPEG quality of jpeg files and of the colour and grey
                       images in pdf files, 1 to 100 (default 90)
  --wait SECONDS       how long to wait for a card, also at each prompt (default 30)
  --crop, --no-crop    cut the image to the card, away from the dark paper path
                       around it (default: on)
  --straighten, --no-straighten
                       turn a card fed at a slant back straight (default: on)
  --merge HOW          put the sides of a card (--duplex) and the cards of a job
                       (--cards) into one image: vertical or horizontal (front
                       first), back-first-vertical, back-first-horizontal; the
                       cards go one below the other. separate (default) keeps
                       every side and card an image of its own
  --barcodes FILE      read the barcodes of each image (driver-licence data, 2D
                       and 1D codes) and add what is found to FILE; - prints it

Options of calibrate: --wait SECONDS (for the sheet).

Options of every command:
  --virtual [DIR]      use the virtual scanner in DIR (cards wait in DIR/feeder/
                       as 24-bit BMP files, fed-out cards go to DIR/ejected/);
                       without DIR a temporary one fed with the bundled sample card
  --library FILE       the device library to drive the scanner with. Without it
                       the tool takes the one that finds the attached scanner:
                       liborv45064.so (the older scanners, 0x0601 to 0x0607; it
                       hands every other scanner on to liborv450n64.so), then
                       liborv450.so
  -h, --help           show this help

Several images (--cards, --duplex) go into one file with tiff and pdf, and into
numbered files with bmp, png and jpeg (scan-1.png, scan-2.png, ...), in the
order card 1 front, card 1 back, card 2 front, ... An image ends where its card
ends when the card is shorter than the area. The image is written while the card
passes, so the file is complete when the card comes out. Ctrl-C stops the scan:
the card is fed out, the images of the cards already scanned are kept, and no
part of the image being scanned is left behind. With --crop or --straighten (the
default) each image is finished when its card is out and then written; black
and white is then made from a grey scan at level 128, as the TWAIN source does.

Exit status:
  0    done
  1    the image could not be written, or the device library could not be loaded
  2    usage: a wrong command line, or an area larger than the scanner's
  3    no scanner found (unplugged, switched off, or no permission)
  4    no card came within the wait
  5    the scanner is busy: another program is using it
  6    the scanner reported an error
  130  stopped with Ctrl-C (143 when stopped with SIGTERM)
)";

// Checked by exact membership, so 250 is refused even though it lies between 200 and 300.
constexpr std::array<int, 7> kResolutions = {75, 100, 150, 200, 300, 400, 600};
// Upper bound of --cards; the lower bound of 1 is checked in apply.
constexpr int kMostCards = 100;
// Checked in parseSeconds after the number is read, so 3600 itself passes and 3600.5 fails.
constexpr double kLongestWait = 3600;

// One bit per Command, at the position of its enumerator: kScan is 2, kCalibrate 4, and kEvery is
// 30, which covers Scan, Calibrate, Status and Info. Command::Help, at value 0, has no bit in any
// mask, so after the help command only -h or --help gets past the check in parseCommandLine.
enum Allowed : unsigned {
  kScan = 1u << static_cast<unsigned>(Command::Scan),
  kCalibrate = 1u << static_cast<unsigned>(Command::Calibrate),
  kEvery = kScan | kCalibrate | 1u << static_cast<unsigned>(Command::Status) |
           1u << static_cast<unsigned>(Command::Info),
};

enum class Option : std::uint8_t {
  Output,
  Resolution,
  Mode,
  Area,
  Cards,
  Duplex,
  Format,
  Quality,
  Wait,
  Crop,
  NoCrop,
  Straighten,
  NoStraighten,
  Merge,
  Barcodes,
  Virtual,
  Library,
  Help
};

// None refuses an inline value. Required takes the inline value or else the next argument.
// Optional takes the inline value, or the next argument only when that does not start with '-'.
enum class Value : std::uint8_t { None, Required, Optional };

// A shortName of 0 means the option has no one-letter form; commands is a mask built from Allowed.
struct OptionSpec {
  Option option;
  std::string_view longName;
  char shortName;
  Value value;
  unsigned commands;
};

// Searched one entry at a time by findLong and findShort; only output and help have short forms
// (-o, -h).
constexpr OptionSpec kOptions[] = {
    {Option::Output, "output", 'o', Value::Required, kScan},
    {Option::Resolution, "resolution", 0, Value::Required, kScan},
    {Option::Mode, "mode", 0, Value::Required, kScan},
    {Option::Area, "area", 0, Value::Required, kScan},
    {Option::Cards, "cards", 0, Value::Required, kScan},
    {Option::Duplex, "duplex", 0, Value::None, kScan},
    {Option::Format, "format", 0, Value::Required, kScan},
    {Option::Quality, "quality", 0, Value::Required, kScan},
    {Option::Wait, "wait", 0, Value::Required, kScan | kCalibrate},
    {Option::Crop, "crop", 0, Value::None, kScan},
    {Option::NoCrop, "no-crop", 0, Value::None, kScan},
    {Option::Straighten, "straighten", 0, Value::None, kScan},
    {Option::NoStraighten, "no-straighten", 0, Value::None, kScan},
    {Option::Merge, "merge", 0, Value::Required, kScan},
    {Option::Barcodes, "barcodes", 0, Value::Required, kScan},
    {Option::Virtual, "virtual", 0, Value::Optional, kEvery},
    {Option::Library, "library", 0, Value::Required, kEvery},
    {Option::Help, "help", 'h', Value::None, kEvery},
};

struct CommandName {
  std::string_view name;
  Command command;
};
// The "help" entry lets `pelliton help` parse as Command::Help; commandName searches the same
// table the other way for error messages.
constexpr CommandName kCommands[] = {
    {"scan", Command::Scan},
    {"calibrate", Command::Calibrate},
    {"status", Command::Status},
    {"info", Command::Info},
    {"help", Command::Help},
};

// Succeeds only if from_chars reports no error and consumed the whole text. So "300dpi", an empty
// text and a value too large for T all fail, while "-3" parses and is left for the caller's range
// check.
template <typename T>
bool parseWhole(std::string_view text, T& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

bool parseSeconds(std::string_view text, double& seconds) {
  // Only digits and dots may appear, so signs, exponents, spaces, "inf" and "nan" are refused
  // before from_chars is called.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || c == '.';
      })) {
    return false;
  }
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds,
                                         std::chars_format::fixed);
  // "1.2.3" fails because from_chars stops at the second dot and the end check sees text left
  // over.
  return ec == std::errc() && end == text.data() + text.size() && seconds <= kLongestWait;
}

struct MergeName {
  std::string_view name;
  postprocess::Merge merge;
};
// Names are matched exactly and case-sensitively against the --merge value.
constexpr MergeName kMerges[] = {
    {"separate", postprocess::Merge::Separate},
    {"vertical", postprocess::Merge::Vertical},
    {"horizontal", postprocess::Merge::Horizontal},
    {"back-first-vertical", postprocess::Merge::BackFirstVertical},
    {"back-first-horizontal", postprocess::Merge::BackFirstHorizontal},
};

// Accepts both spellings of colour and grey; case matters, so "Color" is refused.
std::optional<ScanMode> parseMode(std::string_view text) {
  if (text == "color" || text == "colour") return ScanMode::Color;
  if (text == "gray" || text == "grey") return ScanMode::Gray;
  if (text == "halftone") return ScanMode::Halftone;
  if (text == "lineart") return ScanMode::Lineart;
  return std::nullopt;
}

// Applies one option with its value; false with a reason in `error`.
bool apply(CommandLine& line, Option option, std::string_view value, std::string* error) {
  // Stores the reason only when the caller gave an error string, and always returns false, so each
  // case can end with `return bad(...)`.
  auto bad = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  switch (option) {
    case Option::Output:
      // An empty value reaches here from "--output=" or from an empty next argument.
      if (value.empty()) return bad("--output needs a file name");
      line.output = value;
      return true;
    case Option::Resolution: {
      int dpi = 0;
      // The text must parse as a whole number and then be one of kResolutions; both failures give
      // the same message.
      if (!parseWhole(value, dpi) ||
          std::find(kResolutions.begin(), kResolutions.end(), dpi) == kResolutions.end()) {
        return bad("--resolution must be 75, 100, 150, 200, 300, 400 or 600, not '" +
                   std::string(value) + "'");
      }
      line.job.resolution = dpi;
      return true;
    }
    case Option::Mode: {
      auto mode = parseMode(value);
      if (!mode) return bad("--mode must be color, gray, halftone or lineart, not '" + std::string(value) + "'");
      line.job.mode = *mode;
      return true;
    }
    case Option::Area: {
      std::string why;
      // The reason from parseArea is kept and prefixed with the option name.
      auto area = parseArea(value, &why);
      if (!area) return bad("--area: " + why);
      line.job.area = *area;
      return true;
    }
    case Option::Cards: {
      int cards = 0;
      // "0", "101" and "2x" all fail here, each with the same message.
      if (!parseWhole(value, cards) || cards < 1 || cards > kMostCards) {
        return bad("--cards must be a number from 1 to " + std::to_string(kMostCards) +
                   ", not '" + std::string(value) + "'");
      }
      line.job.cards = cards;
      return true;
    }
    case Option::Duplex:
      line.job.duplex = true;
      return true;
    case Option::Format: {
      auto format = formatFromName(value);
      if (!format) {
        return bad("--format must be bmp, png, tiff, pdf or jpeg, not '" + std::string(value) +
                   "'");
      }
      line.format = format;
      return true;
    }
    case Option::Quality: {
      int quality = 0;
      // Both bounds are inclusive: 1 and 100 pass.
      if (!parseWhole(value, quality) || quality < 1 || quality > 100) {
        return bad("--quality must be a number from 1 to 100, not '" + std::string(value) + "'");
      }
      line.quality = quality;
      return true;
    }
    case Option::Wait: {
      double seconds = 0;
      // parseSeconds refuses any negative value as text, so the 0 in the message is the real lower
      // bound.
      if (!parseSeconds(value, seconds)) {
        return bad("--wait must be a number of seconds from 0 to 3600, not '" + std::string(value) + "'");
      }
      line.job.waitSeconds = seconds;
      return true;
    }
    case Option::Crop:
    case Option::NoCrop:
      // Each flag overwrites the last, so in "--no-crop --crop" the later one wins.
      line.job.crop = option == Option::Crop;
      return true;
    case Option::Straighten:
    case Option::NoStraighten:
      line.job.straighten = option == Option::Straighten;
      return true;
    case Option::Merge: {
      const auto found = std::find_if(std::begin(kMerges), std::end(kMerges),
                                      [&](const MergeName& m) { return m.name == value; });
      if (found == std::end(kMerges)) {
        return bad(
            "--merge must be separate, vertical, horizontal, back-first-vertical or "
            "back-first-horizontal, not '" +
            std::string(value) + "'");
      }
      line.job.merge = found->merge;
      return true;
    }
    // The value is stored as given; "-" is not turned into anything here.
    case Option::Barcodes:
      if (value.empty()) return bad("--barcodes needs a file name, or - for the standard output");
      line.job.barcodes = value;
      return true;
    // A bare --virtual passes an empty value, which clears a folder set by an earlier --virtual
    // DIR.
    case Option::Virtual:
      line.virtualScanner = true;
      line.virtualFolder = value;
      return true;
    case Option::Library:
      if (value.empty()) return bad("--library needs the file of a device library");
      line.library = value;
      return true;
    case Option::Help:
      line.command = Command::Help;
      return true;
  }
  return bad("unknown option");
}

// Compares the name after the leading "--" and before any '=' with each long name exactly.
const OptionSpec* findLong(std::string_view name) {
  for (const OptionSpec& spec : kOptions) {
    if (spec.longName == name) return &spec;
  }
  return nullptr;
}

const OptionSpec* findShort(char name) {
  for (const OptionSpec& spec : kOptions) {
    // The zero check keeps options without a short form from ever matching.
    if (spec.shortName != 0 && spec.shortName == name) return &spec;
  }
  return nullptr;
}

// Used only to name the command in an error message; an unlisted command gives an empty name.
std::string_view commandName(Command command) {
  for (const CommandName& entry : kCommands) {
    if (entry.command == command) return entry.name;
  }
  return "";
}

}  // namespace

// --format wins. Otherwise the format comes from formatFromPath on the --output text, and Png is
// used when that yields nothing.
ImageFormat CommandLine::outputFormat() const {
  if (format) return *format;
  return formatFromPath(output).value_or(ImageFormat::Png);
}

// With no --output the name is "scan." plus the extension of outputFormat, so --format alone also
// renames the default file.
std::string CommandLine::outputPath() const {
  if (!output.empty()) return output;
  return "scan." + std::string(formatExtension(outputFormat()));
}

std::optional<CommandLine> parseCommandLine(std::span<const std::string_view> args,
                                            std::string* error) {
  auto bad = [&](const std::string& why) -> std::optional<CommandLine> {
    if (error) *error = why;
    return std::nullopt;
  };
  CommandLine line;
  // A call with no arguments fails, because the command is needed before any option can be
  // checked.
  if (args.empty()) return bad("a command is needed: scan, calibrate, status or info");
  const std::string_view first = args[0];
  // -h or --help as the first argument returns a default CommandLine, whose command is Help, and
  // leaves the other arguments unchecked.
  if (first == "-h" || first == "--help") return line;
  const auto command = std::find_if(std::begin(kCommands), std::end(kCommands),
                                    [&](const CommandName& c) { return c.name == first; });
  if (command == std::end(kCommands)) {
    return bad("unknown command '" + std::string(first) + "' (scan, calibrate, status or info)");
  }
  line.command = command->command;
  // Options are checked against this command even after a help request has been seen.
  const Command chosen = line.command;
  bool help = chosen == Command::Help;

  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    const OptionSpec* spec = nullptr;
    std::optional<std::string_view> inlineValue;
    // "--" alone is only two characters and falls through to the unexpected-argument branch. For
    // "--wait=5", equals is 6, the name is substr(2, 4) = "wait", and the inline value is "5".
    if (arg.starts_with("--") && arg.size() > 2) {
      const std::size_t equals = arg.find('=');
      spec = findLong(arg.substr(2, equals == std::string_view::npos ? arg.npos : equals - 2));
      if (equals != std::string_view::npos) inlineValue = arg.substr(equals + 1);
    } else if (arg.size() >= 2 && arg[0] == '-' && arg[1] != '-') {
      spec = findShort(arg[1]);
      if (spec != nullptr && arg.size() > 2) inlineValue = arg.substr(2);
    } else {
      return bad("unexpected argument '" + std::string(arg) + "'");
    }
    if (spec == nullptr) return bad("unknown option '" + std::string(arg) + "'");
    // Help is accepted with any command and skips the value and command checks.
    if (spec->option == Option::Help) {
      help = true;
      continue;
    }
    // With chosen Scan the bit is 2; --library's mask of 30 has it, while a Status command (bit 8)
    // would be refused for --output, whose mask is 2.
    if ((spec->commands & (1u << static_cast<unsigned>(chosen))) == 0) {
      return bad("'" + std::string(arg) + "' is not an option of " + std::string(commandName(chosen)));
    }
    std::string_view value;
    switch (spec->value) {
      case Value::None:
        // The message names the long form even when the short form was typed.
        if (inlineValue) return bad("--" + std::string(spec->longName) + " takes no value");
        break;
      case Value::Required:
        if (inlineValue) {
          value = *inlineValue;
        } else if (i + 1 < args.size()) {
          value = args[++i];
        } else {
          return bad("--" + std::string(spec->longName) + " needs a value");
        }
        break;
      case Value::Optional:
        // The next argument is the value unless it is an option.
        if (inlineValue) {
          value = *inlineValue;
        } else if (i + 1 < args.size() && !args[i + 1].starts_with("-")) {
          value = args[++i];
        }
        break;
    }
    // apply has already filled `error`, so the result is returned directly. Repeated options
    // overwrite one another, so "--resolution 150 --resolution 600" keeps 600.
    if (!apply(line, spec->option, value, error)) return std::nullopt;
  }
  // Set only after the loop, so every option after the command was checked first even when help
  // was asked for.
  if (help) line.command = Command::Help;
  return line;
}

std::string_view helpText() { return kHelp; }

}  // namespace orvel::pelliton
