#include "scan_flow.h"

#include <algorithm>
#include <optional>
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
  std::optional<PageImage> image;  // the page, when all its lines arrived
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

// Reads the page's lines into `page`. Returns the code of a failed read (0 when none);
// `interrupted` tells that a stop was requested before the page was complete.
std::uint16_t readPage(ToolContext& ctx, const ScanJob& job, const std::string& label,
                       PageImage& page, bool& interrupted) {
  const std::uint32_t pixels = job.pixelsPerLine();
  const std::uint32_t lines = job.lines();
  const std::uint32_t lineBytes = deviceLineBytes(job.mode, pixels);
  const std::uint32_t block = blockLines(lineBytes, lines);
  std::vector<std::uint8_t> buffer(std::size_t{lineBytes} * block);
  page.pixels.reserve(page.rowBytes() * lines);

  ctx.console.progressStart("Scanning " + label, lines);
  std::uint16_t failure = 0;
  std::uint32_t remaining = lines;
  while (remaining > 0) {
    if (ctx.stopRequested.load()) {
      interrupted = true;
      break;
    }
    const std::uint32_t wanted = std::min(remaining, block);
    std::uint32_t received = 0;
    if (!ctx.device.ReadData(buffer.data(), wanted * lineBytes, &received)) {
      failure = ctx.device.lastError();
      if (failure == 0) failure = QDX450_ERROR_DEVICE;
      break;
    }
    // Whole lines only; a library that claims more than was asked is held to the request.
    const std::uint32_t got = std::min(received / lineBytes, wanted);
    appendDeviceLines(page, job.mode, buffer.data(), got, lineBytes);
    remaining -= got;
    ctx.console.progress(lines - remaining);
    // Fewer lines than asked: the card has ended and the page with it.
    if (got < wanted) break;
  }
  ctx.console.progressEnd();
  return failure;
}

PageOutcome scanPage(ToolContext& ctx, const ScanJob& job, const std::string& label) {
  const DeviceExports& d = ctx.device;
  if (!d.StartScan()) return {reportFailure(ctx, d.lastError()), std::nullopt};

  // The first failure is the one reported; the stops after it still run.
  std::uint16_t failure = 0;
  auto note = [&failure, &d](bool ok) {
    if (!ok && failure == 0) failure = std::max<std::uint16_t>(d.lastError(), 1);
    return ok;
  };
  bool interrupted = false;
  bool complete = false;
  PageImage page = makePage(job.pixelsPerLine(), 0, pixelTypeOf(job.mode), job.resolution);
  const ScanParameter parameter = makeScanParameter(job);
  if (note(d.SetScanParameter(&parameter))) {
    // On a terminal the progress bar carries the same words.
    if (!ctx.console.terminal()) ctx.console.say("Scanning " + label + "...");
    if (note(d.StartScanPage())) {
      failure = readPage(ctx, job, label, page, interrupted);
      complete = failure == 0 && !interrupted;
    }
    // Also after a failed start: stopping the page is what feeds the card out.
    note(d.StopScanPage());
  }
  note(d.StopScan());

  PageOutcome outcome;
  if (complete && page.height > 0) outcome.image = std::move(page);
  if (interrupted) {
    ctx.console.say("Stopped; the card has been fed out.");
    outcome.status = ExitStatus::Interrupted;
  } else if (failure != 0) {
    outcome.status = reportFailure(ctx, failure);
  } else if (!outcome.image) {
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

ExitStatus runScan(ToolContext& ctx, const ScanJob& job, PageSink& sink) {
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

    PageOutcome page = scanPage(ctx, job, pageLabel(job, image));
    if (page.image) {
      ctx.console.say("Scanned " + std::to_string(page.image->width) + " x " +
                      std::to_string(page.image->height) + " pixels, " +
                      std::to_string(job.resolution) + " dpi, " +
                      std::string(pixelTypeName(page.image->type)) + ".");
      if (!sink.add(*page.image)) {
        ctx.console.say("pelliton: " + sink.error());
        return ExitStatus::Failure;
      }
    }
    if (page.status != ExitStatus::Done) return page.status;
  }
  return ExitStatus::Done;
}

}  // namespace orvel::pelliton
