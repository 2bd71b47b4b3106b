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
#include "alignit.h"
#include "orvel/imaging/bmp_file.h"
#include "orvel/imaging/page_ops.h"
#include "orvel/platform/folders.h"
#include "orvel/platform/trace.h"

namespace orvel::twain {
namespace {

using imaging::BmpFile;

constexpr const char* kTransferContext = "General failure in transfer.  ";
constexpr std::chrono::milliseconds kFileRetry{100};
constexpr int kFileRetries = 50;  // 5 s: long enough for a viewer to let go of a file
constexpr std::size_t kReadBlockLimit = 2097152;

bool retry(const std::function<bool()>& attempt) {
  for (int i = 0;; ++i) {
    if (attempt()) return true;
    if (i + 1 >= kFileRetries) return false;
    std::this_thread::sleep_for(kFileRetry);
  }
}

void traceStep(const char* text) { ORV_TRACE(1, "", "%s", text); }

}  // namespace

std::optional<std::string> tempFile(const std::string& name) {
  auto folder = platform::tempFolder();
  if (!folder) return std::nullopt;
  return (*folder / name).string();
}

std::optional<std::string> imagePathName(int index) {
  return tempFile("tw_tmp" + std::to_string(index) + "$.bmp");
}

bool deleteFile(const std::string& path) {
  return retry([&] { return ::unlink(path.c_str()) == 0 || errno == ENOENT; });
}

bool replaceFile(const std::string& from, const std::string& to) {
  if (!deleteFile(to)) return false;
  return retry([&] { return std::rename(from.c_str(), to.c_str()) == 0; });
}

bool WriteNullBMP(const std::string& path, int32_t bitsPerPixel, int32_t dpi, int32_t width,
                  int32_t height, bool fill) {
  if (bitsPerPixel != 1 && bitsPerPixel != 4 && bitsPerPixel != 8 && bitsPerPixel != 24) {
    BoxRequest box;
    box.caption = "";
    box.text = "WriteNullBMP() error";
    showMessageBox(box);
    return false;
  }
  BmpFile file(imaging::BmpFlavour::DataSource);
  return file.Create(path, static_cast<uint32_t>(bitsPerPixel), dpi, width, height, fill);
}

bool BMP_BMPDeSkew(const std::string& source, const std::string& destination) {
  BmpFile in(imaging::BmpFlavour::DataSource);
  if (!in.Open(source)) return false;
  const int32_t height = in.height();
  const std::size_t size = static_cast<std::size_t>(in.GetStride()) * height;
  std::vector<uint8_t> buffer;
  try {
    buffer.resize(size);
  } catch (const std::bad_alloc&) {
    return false;
  }
  BmpFile out(imaging::BmpFlavour::DataSource);
  if (!out.Create(destination, in.bitsPerPixel(),
                  imaging::PixelsPerMetreToDpiRounded(in.xPixelsPerMetre()), in.width(), height,
                  false))
    return false;
  in.ReadRows(0, height, buffer);
  float angle = 0.0f;
  // Whether the image needed straightening does not matter here: the buffer is the result.
  DetectAndDeSkewImage_InPlace(buffer.data(), height, in.width(), in.bitsPerPixel(), in.GetStride(),
                               &angle);
  return out.WriteRows(0, height, buffer) == static_cast<uint32_t>(height);
}

bool MergeImageFiles(const std::string& a, const std::string& b, int32_t arrangement) {
  const bool vertical = arrangement == 1 || arrangement == 3;
  const bool aFirst = arrangement == 1 || arrangement == 2;
  BmpFile first(imaging::BmpFlavour::DataSource);
  BmpFile second(imaging::BmpFlavour::DataSource);
  if (!first.Open(aFirst ? a : b) || !second.Open(aFirst ? b : a)) return false;
  const uint32_t bits = first.bitsPerPixel();
  if (second.bitsPerPixel() != bits) return false;
  const int32_t w1 = first.width(), h1 = first.height();
  const int32_t w2 = second.width(), h2 = second.height();
  int32_t width = vertical ? std::max(w1, w2) : w1 + w2;
  const int32_t height = vertical ? h1 + h2 : std::max(h1, h2);
  if (bits == 1 && !vertical) width = ((w1 + w2 + 7) / 8) * 8;

  const auto merged = tempFile("twn_tag$.bmp");
  if (!merged || !deleteFile(*merged)) return false;
  BmpFile out(imaging::BmpFlavour::DataSource);
  // Grey and colour start white; one-bit images start with every bit clear, white too.
  if (!out.Create(*merged, bits, imaging::PixelsPerMetreToDpi(first.xPixelsPerMetre()), width,
                  height, bits != 1))
    return false;

  bool ok = true;
  if (bits == 1 && !vertical) {
    std::vector<uint8_t> img1(static_cast<std::size_t>(first.GetStride()) * h1);
    std::vector<uint8_t> img2(static_cast<std::size_t>(second.GetStride()) * h2);
    std::vector<uint8_t> rows(static_cast<std::size_t>(out.GetStride()) * height, 0);
    first.ReadRows(0, h1, img1);
    second.ReadRows(0, h2, img2);
    auto bit = [](const uint8_t* row, int32_t x) { return (row[x >> 3] >> (7 - (x & 7))) & 1; };
    for (int32_t y = 0; y < height; ++y) {
      uint8_t* dst = rows.data() + static_cast<std::size_t>(y) * out.GetStride();
      auto place = [&](const std::vector<uint8_t>& img, uint16_t stride, int32_t w, int32_t h,
                       int32_t at) {
        if (y >= h) return;
        const uint8_t* src = img.data() + static_cast<std::size_t>(y) * stride;
        for (int32_t x = 0; x < w; ++x)
          if (bit(src, x)) dst[(at + x) >> 3] |= static_cast<uint8_t>(0x80 >> ((at + x) & 7));
      };
      place(img1, first.GetStride(), w1, h1, 0);
      place(img2, second.GetStride(), w2, h2, w1);
    }
    ok = out.WriteRows(0, height, rows) == static_cast<uint32_t>(height);
  } else {
    // One row at a time, each with its own image's width; the rest stays white.
    std::vector<uint8_t> row(std::max(first.pixelRowBytes(), second.pixelRowBytes()));
    auto copy = [&](BmpFile& src, int32_t h, int32_t w, int32_t rowAt, int32_t columnAt) {
      for (int32_t y = 0; y < h && ok; ++y) {
        if (src.ReadPixelRows(y, 1, row) != 1 ||
            out.WritePixelRows(rowAt + y, columnAt, 1, w, row) != 1)
          ok = false;
      }
    };
    copy(first, h1, w1, 0, 0);
    copy(second, h2, w2, vertical ? h1 : 0, vertical ? 0 : w1);
  }
  first.Close();
  second.Close();
  out.Close();
  if (!ok) {
    deleteFile(*merged);
    return false;
  }
  return replaceFile(*merged, a);
}

ScanFlow::Result ScanFlow::fail(TW_UINT16 code, bool withBox) {
  if (withBox && report_) report_(kTransferContext, code);
  job_.gBusy = 0;
  return {TWRC_FAILURE, code};
}

ScanFlow::Result ScanFlow::ScanImageAndProc(
    const std::function<void(const std::string&)>& readBarcodes) {
  if (job_.gImageCount >= 1) {
    job_.gBusy = 0;
    return {TWRC_SUCCESS, TWCC_SUCCESS};
  }
  const ScanSettings& s = settings_;
  const bool twoSides = s.OutType > 0;
  const int cards = std::clamp(s.NumCards, 1, kMaxImages / 2);  // the list holds four cards
  job_.gImageTotal = twoSides ? cards * 2 : cards;
  for (int i = 0; i < job_.gImageTotal; ++i) {
    auto path = imagePathName(i);
    if (!path) return fail(TWCC_OPERATIONERROR, true);
    job_.gImagePathName[i] = *path;
    deleteFile(*path);
  }

  if (job_.gPaperIn == 0) {
    uint8_t paper = 0;
    device_.IsPaperIn(&paper, 0.0f);
    job_.gPaperIn = paper;
  }
  if (job_.gPaperIn == 0) return fail(TWCC_OPERATIONERROR, false);

  job_.gBusy = 1;
  bool cancelled = false;
  for (int i = 0; i < job_.gImageTotal; ++i) {
    if (!ScanImageToFileEx(job_.gImagePathName[i], s.Crop != 0, s.DeSkew != 0)) {
      job_.gPaperIn = 0;
      return fail(TWCC_SEQERROR, true);
    }
    // The card that was in has been fed out.
    job_.gPaperIn = 0;
    ++job_.gImageCount;

    if (job_.gImageCount < job_.gImageTotal) {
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

    if (s.DuplexMode > 0 && twoSides && job_.gImageCount % 2 == 0)
      MergeImageFiles(job_.gImagePathName[i - 1], job_.gImagePathName[i], s.DuplexMode);

    int k = -1;
    if (job_.gImageCount > 3 && job_.gImageCount % 2 == 0 && s.DuplexMode > 0) k = i - 1;
    if (job_.gImageCount > 1 && !twoSides) k = i;
    if (k >= 0) MergeImageFiles(job_.gImagePathName[0], job_.gImagePathName[k], 1);

    if (cancelled) {
      if (job_.gImageCount == 1 && twoSides) {
        // Only a front: nothing to deliver.
        job_.gImageCount = 0;
        job_.gImageTotal = 0;
        if (report_) report_(kTransferContext, TWCC_NODS);
        job_.gBusy = 0;
        return {TWRC_CANCEL, TWCC_NODS};
      }
      if (twoSides) job_.gImageCount = static_cast<int16_t>(job_.gImageCount & ~1);
      break;
    }
  }

  if ((s.DuplexMode > 0 && twoSides) || !twoSides) job_.gImageCount = 1;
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
  const bool blackAndWhite = copy.mode < QDX450_MODE_GRAY;
  // The device always delivers grey or colour; black and white is made here.
  if (blackAndWhite) {
    copy.mode = QDX450_MODE_GRAY;
    copy.bitsPerPixel = 8;
  }
  auto failed = [&](const char* step) {
    traceStep(step);
    deleteFile(S);
    deleteFile(W);
    return false;
  };

  if (!ScanImageToFile(S, copy)) return failed("ScanImageToFileEx::ScanImageToFile fail!\n");
  // Straightening comes first: the margin finder reads a tilted card's corners as part of the
  // background and would cut them off; a straightened card is then cropped to its own edges.
  // A straight card comes out the same either way.
  if (straighten) {
    if (!BMP_BMPDeSkew(S, W) || !replaceFile(W, S))
      return failed("ScanImageToFileEx::BMP_BMPDeSkew fail!\n");
  }
  if (crop) {
    imaging::MarginRect margin;
    if (!imaging::FindBMPMargin(S, margin))
      return failed("ScanImageToFileEx::FindBMPMargin fail!\n");
    if (!imaging::CropImageFile(S, W, margin.left, margin.top, margin.right, margin.bottom) ||
        !replaceFile(W, S))
      return failed("ScanImageToFileEx::CropImageFile fail!\n");
  }
  if (blackAndWhite) {
    if (!imaging::Gray2LineartFile(S, W) || !replaceFile(W, S))
      return failed("ScanImageToFileEx::Gray2LineartFile fail!\n");
  }
  if (!replaceFile(S, destination)) return failed("ScanImageToFileEx::ScanImageToFile fail!\n");
  return true;
}

bool ScanFlow::ScanImageToFile(const std::string& path, const ScanParameter& parameter) {
  ui_.SetStatus(kStatusInitializing);
  bool result = false;
  ScannerAbility ability{};
  if (device_.GetScannerAbility(&ability) != 0 && device_.StartScan() != 0) {
    if (device_.SetScanParameter(&parameter) != 0) result = ScanOnePage(path, parameter);
    device_.StopScan();
  }
  ui_.SetStatus(kStatusReady);
  return result;
}

bool ScanFlow::ScanOnePage(const std::string& path, const ScanParameter& p) {
  const int32_t bits = p.bitsPerPixel;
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
  const int32_t block = std::max<int32_t>(
      5, std::min<int32_t>(static_cast<int32_t>(kReadBlockLimit / stride), h / 2));
  std::vector<uint8_t> buffer(stride * block);

  bool result = false;
  bool pageStopped = false;
  if (device_.StartScanPage() != 0) {
    int32_t remaining = h;
    while (remaining > 0) {
      ui_.SetStatus(kStatusTransferring);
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
      const int32_t firstRow = h - remaining;
      remaining -= n;
      if (remaining == 0) {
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
  if (code != 0) result = false;
  return result;
}

}  // namespace orvel::twain
