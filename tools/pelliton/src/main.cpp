// pelliton: scans cards from a terminal or a script (see helpText() for the command line).
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "command_line.h"
#include "device_commands.h"
#include "device_library.h"
#include "finishing_sink.h"
#include "orvel/platform/folders.h"
#include "scan_flow.h"
#include "virtual_scanner_dir.h"

namespace {

using namespace orvel::pelliton;

// Written by the signal handler only; an always-lock-free atomic is safe to touch there.
std::atomic<bool> gStopRequested{false};
std::atomic<int> gStopSignal{0};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

extern "C" void onStopSignal(int signal) {
  gStopSignal.store(signal);
  gStopRequested.store(true);
}

// The first Ctrl-C asks the scan to stop cleanly; the handler is then reset (SA_RESETHAND), so
// a second one ends the process at once should the device library hang.
void catchStopSignals() {
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

int exitCode(ExitStatus status) {
  if (status == ExitStatus::Interrupted && gStopSignal.load() != 0) return 128 + gStopSignal.load();
  return static_cast<int>(status);
}

// A temporary virtual scanner is new at every run, so it gets the white sheet ahead of the
// cards to be calibrated with, as a new scanner is (calibrate gets the sheet alone).
std::unique_ptr<TemporaryVirtualScanner> prepareVirtualScanner(const CommandLine& line,
                                                               std::string* error) {
  const bool sheet = line.command == Command::Scan || line.command == Command::Calibrate;
  const int cards = line.command == Command::Calibrate ? 0 : line.job.cards;
  auto scanner = TemporaryVirtualScanner::create(sheet, cards, line.job.duplex, error);
  if (scanner) useVirtualScanner(scanner->folder());
  return scanner;
}

// Calibrates the temporary scanner before its cards; should that fail, the scan goes on with
// the library's default shading rather than not at all.
ExitStatus calibrateTemporaryScanner(ToolContext& ctx, const TemporaryVirtualScanner& scanner) {
  ctx.console.say("Calibrating the new virtual scanner with its white sheet...");
  const ExitStatus status = calibrateFedSheet(ctx);
  scanner.removeCalibrationSheet();
  if (status == ExitStatus::DeviceError) ctx.console.say("Scanning without calibration.");
  return status == ExitStatus::DeviceError ? ExitStatus::Done : status;
}

// The output folder is checked before a card is fed, so that a scan is not lost to a file that
// could never be written.
bool outputFolderWritable(const std::string& path, std::string* folder) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  *folder = parent.empty() ? "." : parent.string();
  return ::access(folder->c_str(), W_OK | X_OK) == 0;
}

ExitStatus scan(ToolContext& ctx, const CommandLine& line,
                const TemporaryVirtualScanner* temporaryScanner) {
  if (std::string folder; !outputFolderWritable(line.outputPath(), &folder)) {
    ctx.console.say("pelliton: cannot write into " + folder + ": " + std::strerror(errno));
    return ExitStatus::Failure;
  }
  if (temporaryScanner != nullptr) {
    if (ExitStatus status = calibrateTemporaryScanner(ctx, *temporaryScanner); status != ExitStatus::Done) {
      return status;
    }
  }
  WriterOptions options;
  options.jpegQuality = line.quality;
  auto writer =
      ImageWriter::create(line.outputFormat(), line.outputPath(), line.job.outputImages(), options);
  ExitStatus status = ExitStatus::Done;
  if (line.job.finishesPages()) {
    const auto folder = orvel::platform::tempFolder();
    if (!folder) {
      ctx.console.say("pelliton: no private temporary folder for the work files");
      return ExitStatus::Failure;
    }
    FinishingSink finisher(line.job, folder->string(), *writer, ctx.console);
    status = runScan(ctx, line.job, finisher);
    // A merged image holds the cards scanned before a stop too.
    if (!finisher.finish()) {
      ctx.console.say("pelliton: " + finisher.error());
      if (status == ExitStatus::Done) status = ExitStatus::Failure;
    }
  } else {
    status = runScan(ctx, line.job, *writer);
  }
  // Pages committed before a stop or a failure are kept; a page cut short is gone with its
  // temporary file.
  if (!writer->finish()) {
    ctx.console.say("pelliton: " + writer->error());
    if (status == ExitStatus::Done) status = ExitStatus::Failure;
  }
  for (const std::string& file : writer->files()) {
    std::error_code ec;
    const std::filesystem::path where = std::filesystem::absolute(file, ec);
    ctx.console.result("Wrote " + (ec ? file : where.string()));
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  std::string error;
  const auto line = parseCommandLine(args, &error);
  if (!line) {
    std::fprintf(stderr, "pelliton: %s\nTry 'pelliton --help'.\n", error.c_str());
    return static_cast<int>(ExitStatus::Usage);
  }
  if (line->command == Command::Help) {
    std::fputs(helpText().data(), stdout);
    return static_cast<int>(ExitStatus::Done);
  }
  catchStopSignals();

  std::unique_ptr<TemporaryVirtualScanner> temporaryScanner;
  if (line->virtualScanner) {
    if (!line->virtualFolder.empty()) {
      useVirtualScanner(line->virtualFolder);
    } else if (!(temporaryScanner = prepareVirtualScanner(*line, &error))) {
      std::fprintf(stderr, "pelliton: %s\n", error.c_str());
      return static_cast<int>(ExitStatus::Failure);
    }
  }

  // A library named on the command line is taken as it is; otherwise the one that finds the
  // scanner.
  std::string libraryFile = line->library;
  const auto library = libraryFile.empty()
                           ? DeviceLibrary::find(DeviceLibrary::candidates(), &libraryFile, &error)
                           : DeviceLibrary::load(libraryFile, &error);
  if (!library) {
    std::fprintf(stderr, "pelliton: %s\n", error.c_str());
    return static_cast<int>(ExitStatus::Failure);
  }
  Console console = Console::standard();
  SystemClock clock;
  ToolContext ctx{library->exports(), console, clock, gStopRequested};

  ExitStatus status = ExitStatus::Done;
  switch (line->command) {
    case Command::Scan:
      status = scan(ctx, *line, temporaryScanner.get());
      break;
    case Command::Calibrate:
      status = runCalibrate(ctx, line->job.waitSeconds);
      break;
    case Command::Status:
      status = runStatus(ctx);
      break;
    case Command::Info:
      status = runInfo(ctx, libraryFile);
      break;
    case Command::Help:
      break;
  }
  if (status == ExitStatus::Done && gStopRequested.load()) status = ExitStatus::Interrupted;
  return exitCode(status);
}
