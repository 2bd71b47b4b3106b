#include "scan_flow.h"

#include <algorithm>
#include <vector>

namespace orvel::pelliton {

namespace {

constexpr std::uint32_t kMostBlockBytes = 2097152;
constexpr std::uint32_t kFewestBlockLines = 5;

// The data source's prompts between two scans.
constexpr std::string_view kFirstCardPrompt = "Waiting for input card";
constexpr std::string_view kNextCardPrompt = "Please insert next card for scanning";
constexpr std::string_view kOtherSidePrompt = "Please place second side of card onto the scanner now.";

struct PageOutcome {
  ExitStatus status = ExitStatus::Done;
  std::uint32_t rows = 0;  // rows of the page committed to the sink, 0 when none
};

std::string pageLabel(const ScanJob& job, int image) {
  const int sides = job.duplex ? 2 : 1;
  std::string label = "card " + std::to_string(image / sides + 1) + " of " + std::to_string(job.cards);
  if (job.duplex) label += image % sides == 0 ? ", front" : ", back";
  return label;
}

// Checks the area against the scanner's description; Usage with a message when it does not fit.
ExitStatus checkArea(ToolContext& ctx, const ScanJob& job) {
  ScannerAbility ability{};
  ctx.device.GetScannerAbility(&ability);
  const ScanArea& a = job.area;
  if (a.left + a.width > ability.maxWidth || a.top + a.height > ability.maxLength) {
    ctx.console.say("pelliton: the area " + std::to_string(a.left) + "," + std::to_string(a.top) +
                    "," + std::to_string(a.width) + "," + std::to_string(a.height) +
                    " (1/100 in) does not fit the scanner's " + std::to_string(ability.maxWidth) +
                    " x " + std::to_string(ability.maxLength) + " (1/100 in)");
    return ExitStatus::Usage;
  }
  if (job.pixelsPerLine() == 0 || job.lines() == 0) {
    ctx.console.say("pelliton: the area is smaller than one pixel at " +
                    std::to_string(job.resolution) + " dpi");
    return ExitStatus::Usage;
  }
  return ExitStatus::Done;
}

// What reading a page came to.
struct ReadResult {
  std::uint16_t failure = 0;  // the code of a failed read, 0 when none
  bool interrupted = false;   // a stop was requested before the page was complete
  bool sinkFailed = false;    // the sink refused rows; its error() says why
  std::uint32_t rows = 0;
};

// Reads the page's lines and hands them to `sink` block by block, as they arrive.
ReadResult readPage(ToolContext& ctx, const ScanJob& job, const std::string& label, RowSink& sink) {
  const std::uint32_t pixels = job.pixelsPerLine();
  const std::uint32_t lines = job.lines();
  const std::uint32_t lineBytes = deviceLineBytes(job.deviceMode(), pixels);
  const std::uint32_t block = blockLines(lineBytes, lines);
  std::vector<std::uint8_t> buffer(std::size_t{lineBytes} * block);
  std::vector<std::uint8_t> rows;

  ctx.console.progressStart("Scanning " + label, lines);
  ReadResult result;
  std::uint32_t remaining = lines;
  while (remaining > 0) {
    if (ctx.stopRequested.load()) {
      result.interrupted = true;
      break;
    }
    const std::uint32_t wanted = std::min(remaining, block);
    std::uint32_t received = 0;
    if (!ctx.device.ReadData(buffer.data(), wanted * lineBytes, &received)) {
      result.failure = ctx.device.lastError();
      if (result.failure == 0) result.failure = QDX450_ERROR_DEVICE;
      break;
    }
    // Whole lines only; a library that claims more than was asked is held to the request.
    const std::uint32_t got = std::min(received / lineBytes, wanted);
    if (got > 0 &&
        !sink.write(pageRows(job.deviceMode(), pixels, buffer.data(), got, lineBytes, rows))) {
      result.sinkFailed = true;
      break;
    }
    remaining -= got;
    result.rows += got;
    ctx.console.progress(lines - remaining);
    // Fewer lines than asked: the card has ended and the page with it.
    if (got < wanted) break;
  }
  ctx.console.progressEnd();
  return result;
}

PageOutcome scanPage(ToolContext& ctx, const ScanJob& job, const std::string& label,
                     RowSink& sink) {
  const DeviceExports& d = ctx.device;
  if (!d.StartScan()) return {reportFailure(ctx, d.lastError()), 0};

  // The first failure is the one reported; the stops after it still run.
  std::uint16_t failure = 0;
  auto note = [&failure, &d](bool ok) {
    if (!ok && failure == 0) failure = std::max<std::uint16_t>(d.lastError(), 1);
    return ok;
  };
  ReadResult read;
  bool begun = false;
  const ScanParameter parameter = makeScanParameter(job);
  if (note(d.SetScanParameter(&parameter))) {
    // On a terminal the progress bar carries the same words.
    if (!ctx.console.terminal()) ctx.console.say("Scanning " + label + "...");
    if (note(d.StartScanPage())) {
      begun = sink.begin(PageLayout{job.pixelsPerLine(), pixelTypeOf(job.deviceMode()),
                                    job.resolution, job.lines()});
      if (begun) {
        read = readPage(ctx, job, label, sink);
      } else {
        read.sinkFailed = true;
      }
    }
    // Also after a failed start: stopping the page is what feeds the card out.
    note(d.StopScanPage());
  }
  note(d.StopScan());

  // The page is kept when all its lines arrived, even should stopping it fail after that.
  const bool complete =
      begun && read.failure == 0 && !read.interrupted && !read.sinkFailed && read.rows > 0;
  PageOutcome outcome;
  if (complete && sink.commit()) {
    outcome.rows = read.rows;
  } else if (begun) {
    read.sinkFailed = read.sinkFailed || complete;
    sink.abort();
  }
  if (read.sinkFailed) {
    ctx.console.say("pelliton: " + sink.error());
    outcome.status = ExitStatus::Failure;
  } else if (read.interrupted) {
    ctx.console.say("Stopped; the card has been fed out.");
    outcome.status = ExitStatus::Interrupted;
  } else if (failure != 0 || read.failure != 0) {
    outcome.status = reportFailure(ctx, read.failure != 0 ? read.failure : failure);
  } else if (outcome.rows == 0) {
    ctx.console.say("pelliton: the scanner delivered no image lines");
    outcome.status = ExitStatus::DeviceError;
  }
  return outcome;
}

}  // namespace

std::uint32_t blockLines(std::uint32_t lineBytes, std::uint32_t lines) {
  const std::uint32_t byBytes = lineBytes == 0 ? lines : kMostBlockBytes / lineBytes;
  return std::max(kFewestBlockLines, std::min(byBytes, lines / 2));
}

ExitStatus runScan(ToolContext& ctx, const ScanJob& job, RowSink& sink) {
  DriverSession session(ctx);
  if (ExitStatus status = session.open(); status != ExitStatus::Done) return status;
  if (ExitStatus status = checkArea(ctx, job); status != ExitStatus::Done) return status;

  for (int image = 0; image < job.images(); ++image) {
    const std::string_view prompt = image == 0                   ? kFirstCardPrompt
                                    : job.duplex && image % 2 == 1 ? kOtherSidePrompt
                                                                   : kNextCardPrompt;
    const ExitStatus waited = waitForCard(ctx, prompt, job.waitSeconds);
    if (waited == ExitStatus::NoCard) {
      ctx.console.say("pelliton: " + std::string(deviceErrorText(QDX450_ERROR_NO_PAPER)) +
                      " (no card came within " + secondsText(job.waitSeconds) + ")");
    }
    if (waited != ExitStatus::Done) return waited;

    const PageOutcome page = scanPage(ctx, job, pageLabel(job, image), sink);
    if (page.rows > 0) {
      ctx.console.say("Scanned " + std::to_string(job.pixelsPerLine()) + " x " +
                      std::to_string(page.rows) + " pixels, " + std::to_string(job.resolution) +
                      " dpi, " + std::string(pixelTypeName(pixelTypeOf(job.mode))) + ".");
    }
    if (page.status != ExitStatus::Done) return page.status;
  }
  return ExitStatus::Done;
}

}  // namespace orvel::pelliton
