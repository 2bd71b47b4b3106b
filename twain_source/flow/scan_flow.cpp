/*
 * Scans each side of each card of a job into its own numbered temporary BMP, then finishes, merges
 * and barcode-reads the results through the post-processing library. ScanImageAndProc drives the
 * job over the shared ImageJob: it names the files, makes sure a card is in, and for each image
 * calls ScanImageToFileEx. That call scans into a work file through ScanImageToFile and
 * ScanOnePage, post-processes it and moves it into place. Between images the flow UI prompts for
 * the next side or card while polling the device for paper. gBusy is cleared on every return of
 * ScanImageAndProc.
 */
#include "scan_flow.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "../core/message_box.h"
#include "orvel/imaging/bmp_file.h"
#include "orvel/platform/folders.h"
#include "orvel/platform/trace.h"
#include "orvel/postprocess/page_finishing.h"

namespace orvel::twain {
namespace {

using imaging::BmpFile;

// Passed to the failure reporter as the context of every reported failure.
constexpr const char* kTransferContext = "General failure in transfer.  ";
// Caps one read block at 2 MiB of padded rows.
constexpr std::size_t kReadBlockLimit = 2097152;

// DuplexMode as a merge arrangement; values of 0 and below keep the sides apart.
postprocess::Merge mergeOf(int32_t duplexMode) {
  return duplexMode > 0 ? static_cast<postprocess::Merge>(duplexMode)
                        : postprocess::Merge::Separate;
}

void traceStep(const char* text) { ORV_TRACE(1, "", "%s", text); }

}  // namespace

// Returns nullopt when the temporary folder cannot be had, and each caller treats that as a
// failure or a skipped step.
std::optional<std::string> tempFile(const std::string& name) {
  auto folder = platform::tempFolder();
  if (!folder) return std::nullopt;
  return (*folder / name).string();
}

std::optional<std::string> imagePathName(int index) {
  return tempFile("tw_tmp" + std::to_string(index) + "$.bmp");
}

bool WriteNullBMP(const std::string& path, int32_t bitsPerPixel, int32_t dpi, int32_t width,
                  int32_t height, bool fill) {
  // Only these depths are accepted; any other shows a box with an empty caption and writes
  // nothing.
  if (bitsPerPixel != 1 && bitsPerPixel != 4 && bitsPerPixel != 8 && bitsPerPixel != 24) {
    BoxRequest box;
    box.caption = "";
    box.text = "WriteNullBMP() error";
    showMessageBox(box);
    return false;
  }
  return postprocess::createPageFile(path, bitsPerPixel, dpi, width, height, fill);
}

bool BMP_BMPDeSkew(const std::string& source, const std::string& destination) {
  return postprocess::straightenFile(source, destination);
}

bool MergeImageFiles(const std::string& a, const std::string& b, int32_t arrangement) {
  // The merge goes through the same "twn_tag$.bmp" work file that ScanImageAndProc uses.
  const auto merged = tempFile("twn_tag$.bmp");
  if (!merged) return false;
  return postprocess::mergeImageFiles(a, b, static_cast<postprocess::Merge>(arrangement), *merged);
}

ScanFlow::Result ScanFlow::fail(TW_UINT16 code, bool withBox) {
  // The box goes up only when it is asked for and a reporter was given. gBusy is cleared either
  // way.
  if (withBox && report_) report_(kTransferContext, code);
  job_.gBusy = 0;
  return {TWRC_FAILURE, code};
}

ScanFlow::Result ScanFlow::ScanImageAndProc(
    const std::function<void(const std::string&)>& readBarcodes) {
  // Images still waiting from an earlier scan are delivered first, so nothing is scanned while the
  // count is 1 or more.
  if (job_.gImageCount >= 1) {
    job_.gBusy = 0;
    return {TWRC_SUCCESS, TWCC_SUCCESS};
  }
  const ScanSettings& s = settings_;
  const bool twoSides = s.OutType > 0;
  // NumCards is kept within 1..4, so two-sided jobs fill at most the eight slots. For example, 6
  // cards two-sided gives a total of 4*2 = 8.
  const int cards = std::clamp(s.NumCards, 1, kMaxImages / 2);  // the list holds four cards
  job_.gImageTotal = twoSides ? cards * 2 : cards;
  for (int i = 0; i < job_.gImageTotal; ++i) {
    auto path = imagePathName(i);
    if (!path) return fail(TWCC_OPERATIONERROR, true);
    job_.gImagePathName[i] = *path;
    // Stale files of an earlier job are removed, so a later step cannot mistake them for fresh
    // images.
    deleteFile(*path);
  }

  if (job_.gPaperIn == 0) {
    uint8_t paper = 0;
    device_.IsPaperIn(&paper, 0.0f);
    job_.gPaperIn = paper;
  }
  // Without a card the job fails quietly, with no box shown.
  if (job_.gPaperIn == 0) return fail(TWCC_OPERATIONERROR, false);

  job_.gBusy = 1;
  bool cancelled = false;
  for (int i = 0; i < job_.gImageTotal; ++i) {
    if (!ScanImageToFileEx(job_.gImagePathName[i], s.Crop != 0, s.DeSkew != 0)) {
      job_.gPaperIn = 0;
      // The card has left or is in an unknown state, so paper is marked absent before failing.
      return fail(TWCC_SEQERROR, true);
    }
    // The card that was in has been fed out.
    job_.gPaperIn = 0;
    ++job_.gImageCount;

    if (job_.gImageCount < job_.gImageTotal) {
      // With two sides, an odd count means a front has just been scanned. For example, a count of
      // 1 asks for the back, and a count of 2 asks for the next card.
      const std::string_view text =
          (job_.gImageCount % 2 == 1 && twoSides) ? kPromptSecondSide : kPromptNextCard;
      const bool arrived = ui_.PromptNextCard(text, [this] {
        uint8_t paper = 0;
        device_.IsPaperIn(&paper, 0.2f);
        job_.gPaperIn = paper;
        return paper != 0;
      });
      cancelled = !arrived;
    }

    // The merge runs after every image, even one that ends in a cancel, so a completed pair is
    // merged before the loop stops.
    if (const auto merged = tempFile("twn_tag$.bmp"))
      postprocess::mergeAfterImage(std::span(job_.gImagePathName).first(job_.gImageTotal), i,
                                   twoSides, mergeOf(s.DuplexMode), *merged);

    if (cancelled) {
      // When two sides are expected and only the first front exists, there is nothing to deliver,
      // so the job reports a cancel.
      if (job_.gImageCount == 1 && twoSides) {
        // Only a front: nothing to deliver.
        job_.gImageCount = 0;
        job_.gImageTotal = 0;
        if (report_) report_(kTransferContext, TWCC_NODS);
        job_.gBusy = 0;
        return {TWRC_CANCEL, TWCC_NODS};
      }
      // An unpaired front is dropped from the count. For example, a count of 3 becomes 2, leaving
      // the last complete card.
      if (twoSides) job_.gImageCount = static_cast<int16_t>(job_.gImageCount & ~1);
      break;
    }
  }

  // Merged pairs collapse into fewer files, and the count and total then describe the finished
  // files to deliver.
  job_.gImageCount = static_cast<int16_t>(
      postprocess::imagesAfterMerges(job_.gImageCount, twoSides, mergeOf(s.DuplexMode)));
  job_.gImageTotal = job_.gImageCount;
  if (readBarcodes && !cancelled)
    for (int i = 0; i < job_.gImageCount; ++i) readBarcodes(job_.gImagePathName[i]);
  job_.gBusy = 0;
  return {TWRC_SUCCESS, TWCC_SUCCESS};
}

bool ScanFlow::ScanImageToFileEx(const std::string& destination, bool crop, bool straighten) {
  const auto page = tempFile("tw_tmp$70.bmp");
  const auto work = tempFile("tw_tmp$71.bmp");
  if (!page || !work) return false;
  const std::string& S = *page;
  const std::string& W = *work;

  ScanParameter copy = settings_.parameter;
  // Modes below grey are black and white. These are scanned as 8-bit grey and converted by
  // finishPage.
  const bool blackAndWhite = copy.mode < QDX450_MODE_GRAY;
  // The device always delivers grey or colour; black and white is made here.
  if (blackAndWhite) {
    copy.mode = QDX450_MODE_GRAY;
    copy.bitsPerPixel = 8;
  }
  // Any failed step removes both work files, so no half-finished page is left behind.
  auto failed = [&](const char* step) {
    traceStep(step);
    deleteFile(S);
    deleteFile(W);
    return false;
  };

  if (!ScanImageToFile(S, copy)) return failed("ScanImageToFileEx::ScanImageToFile fail!\n");
  switch (postprocess::finishPage(
      S, W, {.straighten = straighten, .crop = crop, .blackAndWhite = blackAndWhite})) {
    case postprocess::FinishResult::Done:
      break;
    case postprocess::FinishResult::StraightenFailed:
      return failed("ScanImageToFileEx::BMP_BMPDeSkew fail!\n");
    case postprocess::FinishResult::MarginFailed:
      return failed("ScanImageToFileEx::FindBMPMargin fail!\n");
    case postprocess::FinishResult::CropFailed:
      return failed("ScanImageToFileEx::CropImageFile fail!\n");
    case postprocess::FinishResult::LineartFailed:
      return failed("ScanImageToFileEx::Gray2LineartFile fail!\n");
  }
  // The finished page lands at its numbered name only after every step has succeeded.
  if (!replaceFile(S, destination)) return failed("ScanImageToFileEx::ScanImageToFile fail!\n");
  return true;
}

bool ScanFlow::ScanImageToFile(const std::string& path, const ScanParameter& parameter) {
  ui_.SetStatus(kStatusInitializing);
  bool result = false;
  ScannerAbility ability{};
  // A nonzero result is success. StopScan runs only when StartScan succeeded, and the status
  // returns to Ready in every case.
  if (device_.GetScannerAbility(&ability) != 0 && device_.StartScan() != 0) {
    if (device_.SetScanParameter(&parameter) != 0) result = ScanOnePage(path, parameter);
    device_.StopScan();
  }
  ui_.SetStatus(kStatusReady);
  return result;
}

bool ScanFlow::ScanOnePage(const std::string& path, const ScanParameter& p) {
  const int32_t bits = p.bitsPerPixel;
  // Pixel width is the width times the resolution over 100. For example, 340 at 300 dpi gives 1020
  // pixels. At 1 bit this is rounded down to a whole byte: 1020 becomes 1016.
  int32_t w = p.width * p.xDpi / 100;
  if (bits == 1) w &= ~7;
  const int32_t h = p.height * p.yDpi / 100;
  if (w <= 0 || h <= 0) return false;
  if (!WriteNullBMP(path, bits, p.xDpi, w, h, settings_.Crop == 0)) return false;

  BmpFile file(imaging::BmpFlavour::DataSource);
  file.setOpenRetryLimit(std::chrono::milliseconds(5000));
  if (!file.Open(path)) return false;

  const std::size_t stride = file.GetStride();
  const std::size_t line = bits < 8 ? (w + 7) / 8 : static_cast<std::size_t>(w) * bits / 8;
  // A block holds at least 5 rows and at most the 2 MiB cap or half the page. For example, a
  // stride of 3048 and h = 639 give min(688, 319) = 319 rows.
  const int32_t block = std::max<int32_t>(
      5, std::min<int32_t>(static_cast<int32_t>(kReadBlockLimit / stride), h / 2));
  std::vector<uint8_t> buffer(stride * block);

  bool result = false;
  bool pageStopped = false;
  if (device_.StartScanPage() != 0) {
    int32_t remaining = h;
    while (remaining > 0) {
      ui_.SetStatus(kStatusTransferring);
      // Each block starts as a failure, so a read or write that breaks the loop leaves the result
      // false.
      result = false;
      const int32_t want = std::min(remaining, block);
      uint32_t received = 0;
      if (device_.ReadData(buffer.data(), static_cast<uint32_t>(want * line), &received) == 0)
        break;
      const int32_t n = static_cast<int32_t>(received / line);
      // Lines arrive packed (red, green, blue); rows are stored padded (blue, green, red).
      for (int32_t r = n - 1; r >= 0; --r) {
        uint8_t* dst = buffer.data() + r * stride;
        std::memmove(dst, buffer.data() + r * line, line);
        if (bits == 24)
          for (std::size_t x = 0; x + 2 < line; x += 3) std::swap(dst[x], dst[x + 2]);
        std::fill(dst + line, dst + stride, uint8_t{0});
      }
      // Rows are numbered from the top of the page, counting the rows already written. For
      // example, with h = 639 and remaining = 320, this block starts at row 319.
      const int32_t firstRow = h - remaining;
      remaining -= n;
      if (remaining == 0) {
        // The page is stopped as soon as its last row has arrived. pageStopped keeps the stop
        // after the loop from running a second time.
        device_.StopScanPage();
        pageStopped = true;
      }
      if (n > 0 && file.WriteRows(firstRow, n, std::span(buffer.data(), n * stride)) !=
                       static_cast<uint32_t>(n))
        break;  // a full disk: the page fails
      result = true;
      // A short block: the card ended before the area; the rest keeps its initial content.
      if (received != static_cast<uint32_t>(n) * line || n == 0) break;
    }
  }
  if (!pageStopped) device_.StopScanPage();
  uint16_t code = 0;
  device_.GetLastErrorCode(&code);
  // A pending device error overrides any success reached in the loop.
  if (code != 0) result = false;
  return result;
}

}  // namespace orvel::twain
