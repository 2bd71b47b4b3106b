// The command line of pelliton: a command, then its options.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "image_writer.h"
#include "scan_job.h"

namespace orvel::pelliton {

enum class Command : std::uint8_t { Help, Scan, Calibrate, Status, Info };

struct CommandLine {
  Command command = Command::Help;
  ScanJob job;
  // --output as given; empty: "scan." plus the format's extension.
  std::string output;
  // --format; without it the output file's extension decides, then PNG.
  std::optional<ImageFormat> format;
  // --quality: JPEG quality of jpeg files and of the images in pdf files.
  int quality = kDefaultJpegQuality;
  // --virtual: use the virtual scanner; an empty folder means a temporary one.
  bool virtualScanner = false;
  std::string virtualFolder;
  // --library: the device library to load; empty: the one that finds the scanner.
  std::string library;

  ImageFormat outputFormat() const;
  std::string outputPath() const;
};

// nullopt with a one-line reason in `error` for a command line the tool does not accept.
// `args` excludes the program name.
std::optional<CommandLine> parseCommandLine(std::span<const std::string_view> args,
                                            std::string* error);

// The text of --help, exit statuses included.
std::string_view helpText();

}  // namespace orvel::pelliton
