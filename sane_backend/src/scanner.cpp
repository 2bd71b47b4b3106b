#include "scanner.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "orvel/imaging/bmp_file.h"
#include "orvel/platform/dynamic_library.h"
#include "orvel/platform/folders.h"
#include "orvel/postprocess/barcodes.h"
#include "orvel/postprocess/page_finishing.h"

namespace orvel::sane {

namespace {

// The data source's paper query duration (the library does not use it) and poll interval.
constexpr float kPaperQuerySeconds = 0.2f;
constexpr auto kPollInterval = std::chrono::milliseconds(200);
// A cancel during the wait is seen within this time.
constexpr auto kCancelSlice = std::chrono::milliseconds(20);
// At most this many bytes of device lines are held at once (at least one line).
constexpr std::uint32_t kBlockBytes = 256 * 1024;

// Converts one device line into a SANE line. SANE's one-bit pixels are 1 for black: the
// device's black-and-white lines mark bright pixels, its halftone lines (one byte per pixel
// long, bits packed at the start) mark dark dots. Bits past the last pixel are cleared.
void convertLine(const ScanGeometry& g, const std::uint8_t* in, std::uint8_t* out) {
  const std::uint32_t bytes = g.saneLineBytes();
  if (g.mode == ScanMode::Color || g.mode == ScanMode::Gray) {
    std::copy_n(in, bytes, out);
    return;
  }
  const std::uint8_t flip = g.mode == ScanMode::Lineart ? 0xFF : 0x00;
  std::transform(in, in + bytes, out,
                 [flip](std::uint8_t b) { return static_cast<std::uint8_t>(b ^ flip); });
  if (const unsigned used = g.pixels() % 8; used != 0 && bytes > 0)
    out[bytes - 1] &= static_cast<std::uint8_t>(0xFF << (8 - used));
}

}  // namespace

std::unique_ptr<Scanner> Scanner::open(const DeviceExports& device, SANE_Status* status) {
  if (!device.HasDevice()) {
    *status = probeFailureStatus(device);
    return nullptr;
  }
  if (!device.InitializeDriver()) {
    *status = failureStatus(device, device.lastError());
    return nullptr;
  }
  ScannerAbility ability{};
  device.GetScannerAbility(&ability);
  *status = SANE_STATUS_GOOD;
  return std::unique_ptr<Scanner>(new Scanner(device, ability));
}

Scanner::~Scanner() {
  if (scanning_) endScan(0);
  device_.TerminateDriver();
}

SANE_Status Scanner::readSensor(SANE_Int option, SANE_Word* value) const {
  switch (option) {
    case kButton: {
      std::int32_t pressed = 0;
      if (!device_.ButtonState(&pressed)) return failureStatus(device_, device_.lastError());
      *value = pressed != 0 ? SANE_TRUE : SANE_FALSE;
      return SANE_STATUS_GOOD;
    }
    case kCardIn: {
      std::uint8_t paperIn = 0;
      if (!device_.IsPaperIn(&paperIn, kPaperQuerySeconds) &&
          device_.lastError() != QDX450_ERROR_NO_PAPER)
        return failureStatus(device_, device_.lastError());
      *value = paperIn != 0 ? SANE_TRUE : SANE_FALSE;
      return SANE_STATUS_GOOD;
    }
    case kNeedCalibration: {
      std::int32_t needed = 1;
      device_.IsNeedCalibration(
          &needed);  // its result is the lock release's; the value is what counts
      *value = needed != 0 ? SANE_TRUE : SANE_FALSE;
      return SANE_STATUS_GOOD;
    }
    default:
      return SANE_STATUS_INVAL;
  }
}

SANE_Status Scanner::calibrate() const {
  if (device_.DoCalibration()) return SANE_STATUS_GOOD;
  const std::uint16_t code = device_.lastError();
  return code == QDX450_ERROR_NOT_COMPLETED ? failureStatus(device_, code) : SANE_STATUS_IO_ERROR;
}

SANE_Status Scanner::control(SANE_Int option, SANE_Action action, void* value, SANE_Int* info) {
  if (info) *info = 0;
  const SANE_Option_Descriptor* d = options_.descriptor(option);
  if (d == nullptr || d->type == SANE_TYPE_GROUP) return SANE_STATUS_INVAL;
  if (action == SANE_ACTION_GET_VALUE) {
    if (d->type == SANE_TYPE_BUTTON) return SANE_STATUS_GOOD;
    if (value == nullptr) return SANE_STATUS_INVAL;
    if (option == kButton || option == kCardIn || option == kNeedCalibration)
      return readSensor(option, static_cast<SANE_Word*>(value));
    return options_.get(option, value);
  }
  if (action != SANE_ACTION_SET_VALUE)
    return SANE_STATUS_INVAL;  // no option has an automatic value
  if (!SANE_OPTION_IS_SETTABLE(d->cap)) return SANE_STATUS_INVAL;
  if (scanning_) return SANE_STATUS_DEVICE_BUSY;
  if (option == kCalibrate) return calibrate();
  if (value == nullptr) return SANE_STATUS_INVAL;
  return options_.set(option, value, info);
}

SANE_Status Scanner::parameters(SANE_Parameters* params) const {
  if (params == nullptr) return SANE_STATUS_INVAL;
  if (holding_) {
    *params = finishedParameters_;
    return SANE_STATUS_GOOD;
  }
  if (!scanning_ && !finished_) {
    // Before a scan: the area's size, the most a card can give.
    *params = options_.geometry().parameters();
    return SANE_STATUS_GOOD;
  }
  if (finishedParameters_.pixels_per_line > 0) {
    *params = finishedParameters_;  // the finished page, read to its end
    return SANE_STATUS_GOOD;
  }
  *params = scan_.parameters();
  // A page ends with its card, so its length is known once the last line has come.
  params->lines = finished_ ? static_cast<SANE_Int>(linesDelivered_) : -1;
  return SANE_STATUS_GOOD;
}

SANE_Status Scanner::waitForCard() {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::seconds(options_.settings().waitSeconds);
  for (;;) {
    std::uint8_t paperIn = 0;
    if (device_.IsPaperIn(&paperIn, kPaperQuerySeconds)) {
      if (paperIn != 0) return SANE_STATUS_GOOD;
    } else if (device_.lastError() != QDX450_ERROR_NO_PAPER) {
      // A failed query alone counts as no card; a scanner gone or taken ends the wait.
      if (!device_.HasDevice()) return probeFailureStatus(device_);
    }
    const auto next = std::min(deadline, Clock::now() + kPollInterval);
    if (Clock::now() >= deadline) return SANE_STATUS_NO_DOCS;
    while (Clock::now() < next) {
      if (cancelled_.load()) return SANE_STATUS_CANCELLED;
      std::this_thread::sleep_for(kCancelSlice);
    }
    if (cancelled_.load()) return SANE_STATUS_CANCELLED;
  }
}

SANE_Status Scanner::start() {
  if (scanning_) endScan(0);  // a frontend that starts again before the end of the last page
  dropFinishedPage();
  finished_ = false;
  cancelled_.store(false);
  const ScanGeometry g = options_.geometry();
  if (g.pixels() == 0 || g.lines() == 0) return SANE_STATUS_INVAL;

  const Settings& settings = options_.settings();
  const bool finishing = settings.finishesPages();
  ScanGeometry device = g;
  ScanParameter parameter = options_.scanParameter();
  // Black and white of a finished page is made from grey, as the TWAIN source makes it.
  if (finishing && (g.mode == ScanMode::Lineart || g.mode == ScanMode::Halftone)) {
    device.mode = ScanMode::Gray;
    parameter.mode = QDX450_MODE_GRAY;
    parameter.bitsPerPixel = 8;
  }

  if (SANE_Status waited = waitForCard(); waited != SANE_STATUS_GOOD) return waited;
  if (!device_.StartScan()) return failureStatus(device_, device_.lastError());
  if (!device_.SetScanParameter(&parameter)) {
    device_.StopScan();
    return SANE_STATUS_INVAL;
  }
  scanning_ = true;
  scan_ = device;
  if (!device_.StartScanPage())
    return endScan(std::max<std::uint16_t>(device_.lastError(), QDX450_ERROR_DEVICE));
  pageEnded_ = false;
  linesLeft_ = g.lines();
  linesDelivered_ = 0;
  const std::uint32_t lineBytes = g.deviceLineBytes();
  const std::uint32_t blockLines =
      std::clamp<std::uint32_t>(kBlockBytes / lineBytes, 1, linesLeft_);
  deviceBlock_.assign(std::size_t{blockLines} * lineBytes, 0);
  pending_.clear();
  pending_.reserve(std::size_t{blockLines} * g.saneLineBytes());
  pendingOffset_ = 0;
  return finishing ? finishPage() : SANE_STATUS_GOOD;
}

void Scanner::dropFinishedPage() {
  holding_ = false;
  finishedParameters_ = {};
  pending_ = {};
  pendingOffset_ = 0;
}

SANE_Status Scanner::finishPage() {
  const Settings& settings = options_.settings();
  const auto folder = platform::tempFolder();
  if (!folder) return endScan(QDX450_ERROR_DEVICE);
  // Named after the process and the handle: several handles and programs may finish at once.
  const std::string stem = (*folder / ("sane-" + std::to_string(::getpid()) + "-" +
                                       std::to_string(reinterpret_cast<std::uintptr_t>(this))))
                               .string();
  const std::string pagePath = stem + "-page.bmp";
  const std::string workPath = stem + "-work.bmp";
  struct Cleanup {
    const std::string& page;
    const std::string& work;
    ~Cleanup() {
      ::unlink(page.c_str());
      ::unlink(work.c_str());
    }
  } cleanup{pagePath, workPath};

  // Rows the card does not reach keep the first content: the paper path's dark when the page is
  // cropped (the margin finder takes it for background), else white.
  postprocess::PageFile page;
  if (!page.create(pagePath, scan_.mode == ScanMode::Color ? 24 : 8, scan_.resolution,
                   static_cast<std::int32_t>(scan_.pixels()),
                   static_cast<std::int32_t>(scan_.lines()), settings.crop == SANE_FALSE))
    return endScan(QDX450_ERROR_DEVICE);
  const std::uint32_t lineBytes = scan_.deviceLineBytes();
  while (!pageEnded_) {
    if (cancelled_.load()) {
      endScan(0);
      return SANE_STATUS_CANCELLED;
    }
    const std::uint32_t wanted = std::min<std::uint32_t>(
        linesLeft_, static_cast<std::uint32_t>(deviceBlock_.size() / lineBytes));
    std::uint32_t received = 0;
    if (!device_.ReadData(deviceBlock_.data(), wanted * lineBytes, &received))
      return endScan(std::max<std::uint16_t>(device_.lastError(), QDX450_ERROR_DEVICE));
    const std::uint32_t got = std::min(received / lineBytes, wanted);
    if (!page.append(std::span(deviceBlock_).first(std::size_t{got} * lineBytes)))
      return endScan(QDX450_ERROR_DEVICE);
    linesLeft_ -= got;
    if (got < wanted || linesLeft_ == 0) pageEnded_ = true;
  }
  page.close();
  // The card goes out before the page is finished: the scanner is free sooner.
  if (const SANE_Status ended = endScan(0); ended != SANE_STATUS_GOOD) return ended;
  if (page.rows() == 0) return SANE_STATUS_JAMMED;

  const bool blackAndWhite = options_.geometry().mode == ScanMode::Lineart ||
                             options_.geometry().mode == ScanMode::Halftone;
  if (postprocess::finishPage(pagePath, workPath,
                              {.straighten = settings.straighten == SANE_TRUE,
                               .crop = settings.crop == SANE_TRUE,
                               .blackAndWhite = blackAndWhite}) != postprocess::FinishResult::Done)
    return SANE_STATUS_IO_ERROR;

  // The finished file's rows are SANE's: red-green-blue, grey, or one bit with 1 for black.
  imaging::BmpFile finished(imaging::BmpFlavour::DataSource);
  if (!finished.Open(pagePath)) return SANE_STATUS_IO_ERROR;
  const std::size_t rowBytes = finished.pixelRowBytes();
  const std::int32_t rows = finished.height();
  pending_.assign(rowBytes * static_cast<std::size_t>(rows), 0);
  if (finished.ReadPixelRows(0, rows, pending_) != static_cast<std::uint32_t>(rows))
    return SANE_STATUS_IO_ERROR;
  pendingOffset_ = 0;
  finishedParameters_ = options_.geometry().parameters();
  finishedParameters_.pixels_per_line = finished.width();
  finishedParameters_.bytes_per_line = static_cast<SANE_Int>(rowBytes);
  finishedParameters_.lines = rows;
  finished.Close();

  if (!settings.barcodes.empty()) {
    std::string library = platform::libraryFileName("Barcode.dll");  // beside the backend
    if (auto barcodeFolder = postprocess::barcodeFolder()) library = *barcodeFolder + "/" + library;
    constexpr std::int32_t kOptions = postprocess::kBarcodeLicence |
                                      postprocess::kBarcodePrimaryInfo | postprocess::kBarcode2D |
                                      postprocess::kBarcode1D | postprocess::kBarcodeFile;
    postprocess::readImageFileBarcodes(pagePath, library, kOptions, settings.barcodes);
  }
  holding_ = true;
  return SANE_STATUS_GOOD;
}

bool Scanner::readBlock(SANE_Status* status) {
  const std::uint32_t lineBytes = scan_.deviceLineBytes();
  const std::uint32_t wanted = std::min<std::uint32_t>(
      linesLeft_, static_cast<std::uint32_t>(deviceBlock_.size() / lineBytes));
  std::uint32_t received = 0;
  if (!device_.ReadData(deviceBlock_.data(), wanted * lineBytes, &received)) {
    *status = endScan(std::max<std::uint16_t>(device_.lastError(), QDX450_ERROR_DEVICE));
    return false;
  }
  // Whole lines only; a library that claims more than was asked is held to the request.
  const std::uint32_t got = std::min(received / lineBytes, wanted);
  const std::uint32_t saneBytes = scan_.saneLineBytes();
  pending_.resize(std::size_t{got} * saneBytes);
  for (std::uint32_t i = 0; i < got; ++i)
    convertLine(scan_, deviceBlock_.data() + std::size_t{i} * lineBytes,
                pending_.data() + std::size_t{i} * saneBytes);
  pendingOffset_ = 0;
  linesLeft_ -= got;
  linesDelivered_ += got;
  // Fewer lines than asked: the card, and the page with it, has ended.
  if (got < wanted || linesLeft_ == 0) pageEnded_ = true;
  return true;
}

SANE_Status Scanner::read(std::span<SANE_Byte> data, SANE_Int* length) {
  if (length == nullptr) return SANE_STATUS_INVAL;
  *length = 0;
  if (holding_) {
    if (cancelled_.load()) {
      dropFinishedPage();
      return SANE_STATUS_CANCELLED;
    }
    if (pendingOffset_ == pending_.size()) {
      const SANE_Parameters done = finishedParameters_;
      dropFinishedPage();
      finishedParameters_ = done;
      finished_ = true;
      return SANE_STATUS_EOF;
    }
    const std::size_t n = std::min(data.size(), pending_.size() - pendingOffset_);
    std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(pendingOffset_), n, data.begin());
    pendingOffset_ += n;
    *length = static_cast<SANE_Int>(n);
    return SANE_STATUS_GOOD;
  }
  if (!scanning_) return finished_ ? SANE_STATUS_EOF : SANE_STATUS_INVAL;
  if (cancelled_.load()) {
    endScan(0);
    return SANE_STATUS_CANCELLED;
  }
  while (pendingOffset_ == pending_.size()) {
    if (pageEnded_) {
      const SANE_Status status = endScan(0);
      if (status != SANE_STATUS_GOOD) return status;
      finished_ = true;
      return SANE_STATUS_EOF;
    }
    if (SANE_Status status; !readBlock(&status)) return status;
  }
  const std::size_t n = std::min(data.size(), pending_.size() - pendingOffset_);
  std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(pendingOffset_), n, data.begin());
  pendingOffset_ += n;
  *length = static_cast<SANE_Int>(n);
  return SANE_STATUS_GOOD;
}

SANE_Status Scanner::endScan(std::uint16_t failure) {
  scanning_ = false;
  // Stopping the page is what feeds the card out, also after a failed start or read.
  const bool pageStopped = device_.StopScanPage();
  if (failure == 0 && !pageStopped)
    failure = std::max<std::uint16_t>(device_.lastError(), QDX450_ERROR_DEVICE);
  device_.StopScan();
  deviceBlock_ = {};
  pending_ = {};
  pendingOffset_ = 0;
  if (failure == 0) return SANE_STATUS_GOOD;
  // A page that failed while the scanner still answers has stopped in the paper path.
  return device_.HasDevice() ? SANE_STATUS_JAMMED : probeFailureStatus(device_);
}

SANE_Status Scanner::setIoMode(SANE_Bool nonBlocking) const {
  if (!scanning_ && !holding_) return SANE_STATUS_INVAL;
  // Reads block until the device delivers lines; there is no non-blocking mode.
  return nonBlocking ? SANE_STATUS_UNSUPPORTED : SANE_STATUS_GOOD;
}

}  // namespace orvel::sane
