/*
 * Serves the image-transfer and image-description triplets for `DataSource`, reading and changing
 * its private state as a friend. `handle` routes each triplet by group and kind. Images come from
 * `DataSource::scan`, which leaves them as files named in `ImageJob`. Such a file is then handed
 * over in one of three ways: as one memory block (native), in strips of rows across repeated calls
 * (memory), or by moving it to a file the application named (file). A memory transfer keeps its
 * open file and row count between calls until the image ends or MSG_ENDXFER drops it. Transfers
 * move the source to state 7, MSG_ENDXFER returns it to 6 and MSG_RESET to 5.
 */
#include "transfers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../flow/scan_flow.h"
#include "data_source.h"
#include "fix32.h"
#include "orvel/platform/unique_fd.h"

namespace orvel::twain {
namespace {

// Texts shown in the failure box, one for each triplet kind, passed to `failWithBox`.
constexpr const char* kInfoContext = "General failure in transfer.  ";
constexpr const char* kLayoutContext = "General failure in response to DAT_IMAGELAYOUT.  ";
constexpr const char* kNativeContext = "General failure in response to DAT_IMAGENATIVEXFER.  ";
constexpr const char* kMemoryContext = "General failure in response to DAT_IMAGEMEMXFER.  ";
constexpr const char* kFileContext = "General failure in response to DAT_IMAGEFILEXFER.  ";
constexpr const char* kPendingContext = "General failure in response to DAT_PENDINGXFER.  ";
constexpr const char* kSetupMemContext =
    "General failure in response to DAT_SETUPMEMXFER, not supported.  ";
constexpr const char* kSetupFileContext =
    "General failure in response to DAT_SETUPFILEXFER, not supported.  ";
constexpr const char* kCreateFileContext = "Unable to create file <<DAT_SETUPFILEXFER>>";
constexpr const char* kGroupContext =
    "General failure in response to DAT_XFERGROUP, not supported.  ";
constexpr const char* kPaletteContext = "General failure in response to DAT_PALETTE8.  ";

// A memory transfer hands over at most this many rows per call, fewer when the buffer or the
// image's remaining rows are smaller.
constexpr int32_t kStripRows = 20;
// Reported by DAT_SETUPMEMXFER as the least buffer size. `kMaxBufSize` is given as both the
// preferred and the largest size.
constexpr TW_UINT32 kMinBufSize = 65536;
constexpr TW_UINT32 kMaxBufSize = 62914559;

// The setup and description triplets are served from open to transfer-ready.
bool setupState(const DataSource& ds) {
  // States 4 to 6 inclusive.
  return ds.state() >= kStateOpen && ds.state() <= kStateXferReady;
}

bool exists(const std::string& path) {
  struct stat st {};
  // An empty path counts as missing without asking the file system; `CurrentImageFile` returns one
  // when it has no image.
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

// Reads the whole file's pixel area; the file keeps its rows bottom-up, as a DIB wants them.
bool readPixelArea(const std::string& path, uint32_t offset, std::size_t size, uint8_t* out) {
  const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  std::size_t done = 0;
  while (done < size) {
    // Reads at an absolute offset, so the descriptor's position does not matter. It retries on
    // EINTR and stops at end of file or on an error.
    const ssize_t n = ::pread(fd.get(), out + done, size - done, static_cast<off_t>(offset + done));
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // A file shorter than the expected pixel area fails rather than leaving the rest zeroed.
  return done == size;
}

bool copyFile(const std::string& from, int toFd) {
  const platform::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return false;
  // Copies in 1 MiB chunks. The inner loop repeats writes until each chunk is fully written, since
  // a write may take only part of it.
  std::vector<char> buffer(1 << 20);
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    for (ssize_t written = 0; written < n;) {
      const ssize_t w =
          ::write(toFd, buffer.data() + written, static_cast<std::size_t>(n - written));
      if (w < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      written += w;
    }
    if (!ok) break;
  }
  // The data is flushed to disk before the caller renames the copy into place.
  return ok && ::fsync(toFd) == 0;
}

}  // namespace

bool deliverFile(const std::string& source, const std::string& target) {
  // A rename within one file system moves the image without copying it.
  if (std::rename(source.c_str(), target.c_str()) == 0) return true;
  if (errno != EXDEV) return false;
  // Another file system: copy beside the target, then rename over it.
  std::string temp = target + ".XXXXXX";
  // The temporary name sits beside the target, so the final rename stays on the target's file
  // system.
  platform::UniqueFd fd(::mkstemp(temp.data()));
  if (!fd) return false;
  bool copied = copyFile(source, fd.get());
  ::fchmod(fd.get(), 0644);
  // Closing can report a write error, so its result counts alongside the copy's.
  copied = fd.close() && copied;
  if (!copied || std::rename(temp.c_str(), target.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  ::unlink(source.c_str());
  return true;
}

// Inserts a two-digit number before the extension. For example, "/tmp/scan.bmp" with 3 gives
// "/tmp/scan-03.bmp". A dot inside a directory name, as in "/tmp/a.b/scan", is ignored and gives
// "/tmp/a.b/scan-03". Numbers of 100 or more simply take more digits.
std::string numberedTarget(const std::string& target, int number) {
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "-%02d", number);
  const std::size_t slash = target.find_last_of('/');
  const std::size_t dot = target.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
    return target + suffix;
  return target.substr(0, dot) + suffix + target.substr(dot);
}

std::string Transfers::CurrentImageFile() const {
  const ImageJob& job = source_.job_;
  const ScanSettings& s = source_.settings_.scan;
  int index = 0;
  // Duplex scans with a positive OutType always read slot 0. Otherwise the slot is the number of
  // images already taken. For example, a count of 4 with a total of 4 gives slot 0, and after one
  // MSG_ENDXFER the total drops to 3 and gives slot 1.
  if (!(s.DuplexMode > 0 && s.OutType > 0)) index = job.gImageCount - job.gImageTotal;
  // An out-of-range slot yields an empty path, which `exists` then rejects.
  if (index < 0 || index >= kMaxImages) return {};
  return job.gImagePathName[index];
}

void Transfers::dropMemoryTransfer() {
  memXferFile_.reset();
  memXferRowsDone_ = 0;
}

TW_UINT16 Transfers::handle(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
  // Any control kind other than the two setup triplets and DAT_PENDINGXFERS is treated as
  // DAT_XFERGROUP.
  if (dg == DG_CONTROL) {
    switch (dat) {
      case DAT_PENDINGXFERS:
        return pendingTransfers(msg, static_cast<TW_PENDINGXFERS*>(data));
      case DAT_SETUPMEMXFER:
        return setupMemory(msg, static_cast<TW_SETUPMEMXFER*>(data));
      case DAT_SETUPFILEXFER:
        return setupFile(msg, static_cast<TW_SETUPFILEXFER*>(data));
      default:
        return transferGroup(msg, static_cast<TW_UINT32*>(data));
    }
  }
  switch (dat) {
    case DAT_IMAGEINFO:
      return imageInfo(msg, static_cast<TW_IMAGEINFO*>(data));
    case DAT_IMAGELAYOUT:
      return imageLayout(msg, static_cast<TW_IMAGELAYOUT*>(data));
    case DAT_IMAGENATIVEXFER:
      return nativeTransfer(msg, data);
    case DAT_IMAGEMEMXFER:
      return memoryTransfer(msg, static_cast<TW_IMAGEMEMXFER*>(data));
    case DAT_IMAGEFILEXFER:
      return fileTransfer(msg);
    case DAT_PALETTE8:
      return palette(msg, static_cast<TW_PALETTE8*>(data));
    case DAT_GRAYRESPONSE:
      return response(msg, grayResponse_, static_cast<TW_ELEMENT8*>(data));
    case DAT_RGBRESPONSE:
      return response(msg, rgbResponse_, static_cast<TW_ELEMENT8*>(data));
    case DAT_CIECOLOR:
      return cieColor(static_cast<TW_CIECOLOR*>(data));
    default:  // DAT_JPEGCOMPRESSION
      return TWRC_SUCCESS;
  }
}

TW_UINT16 Transfers::imageInfo(TW_UINT16 msg, TW_IMAGEINFO* info) {
  DataSource& ds = source_;
  if (msg != MSG_GET) return ds.failWithBox(kInfoContext, TWCC_BADPROTOCOL);
  if (ds.dsState_ < kStateEnabled || ds.device_ == nullptr)
    return ds.failWithBox(kInfoContext, TWCC_SEQERROR);
  if (info == nullptr) return ds.fail(TWCC_BADVALUE);

  const DeviceEntries& dev = ds.device_->entries();
  // Settings are reloaded from the device's abilities before each answer.
  LoadScanSettings(ds.settings_, dev.GetScannerAbility);
  const ScanParameter& p = ds.settings_.scan.parameter;
  TW_IMAGEINFO out{};
  out.XResolution = FloatToFix32(p.xDpi);
  out.YResolution = FloatToFix32(p.yDpi);
  out.PixelType = static_cast<TW_INT16>(ds.negotiator_.CurrentPixelType());
  out.BitsPerPixel = p.bitsPerPixel;
  out.Planar = 0;
  out.Compression = TWCP_NONE;
  // Images of 24 bits or more are described as three 8-bit samples; lower depths as one sample of
  // the full depth.
  if (out.BitsPerPixel >= 24) {
    out.SamplesPerPixel = 3;
    out.BitsPerSample[0] = out.BitsPerSample[1] = out.BitsPerSample[2] = 8;
  } else {
    out.SamplesPerPixel = 1;
    out.BitsPerSample[0] = out.BitsPerPixel;
  }
  // Width and height are kept in hundredths of an inch. For example, 410 (4.10 in) at 300 dpi
  // gives 1230 pixels. These figures are only estimates and are replaced by the file's own size
  // when an image is waiting.
  out.ImageWidth = static_cast<int16_t>(p.width * p.xDpi / 100);
  out.ImageLength = static_cast<int16_t>(p.height * p.yDpi / 100);

  // Runs a scan first in every case except state 7 with no image waiting, so the size reported can
  // come from a real image.
  if (!(ds.dsState_ == kStateTransferring && ds.job_.gImageCount == 0)) {
    const TW_UINT16 rc = ds.scan();
    if (rc != TWRC_SUCCESS) {
      // A failed scan clears the busy flag before the scan's result is passed back.
      ds.job_.gBusy = 0;
      return rc;
    }
  }
  if (ds.job_.gImageCount > 0) {
    const std::string current = CurrentImageFile();
    // A file already delivered is gone; waiting for it to come back would only stall.
    imaging::BmpFile file(imaging::BmpFlavour::DataSource);
    if (exists(current) && file.Open(current)) {
      out.ImageWidth = static_cast<int16_t>(file.width());
      out.ImageLength = static_cast<int16_t>(file.height());
    }
  }
  std::memcpy(info, &out, sizeof out);
  return TWRC_SUCCESS;
}

TW_UINT16 Transfers::imageLayout(TW_UINT16 msg, TW_IMAGELAYOUT* layout) {
  DataSource& ds = source_;
  if (layout == nullptr &&
      (msg == MSG_GET || msg == MSG_GETCURRENT || msg == MSG_GETDEFAULT || msg == MSG_SET))
    return ds.fail(TWCC_BADVALUE);
  ScanParameter& p = ds.settings_.scan.parameter;
  auto answer = [&](float left, float top, float right, float bottom) {
    TW_IMAGELAYOUT out{};
    // Frame values are given in inches, converted from the hundredths kept in `ScanParameter`.
    out.Frame = {FloatToFix32(left), FloatToFix32(top), FloatToFix32(right), FloatToFix32(bottom)};
    out.DocumentNumber = out.PageNumber = out.FrameNumber = 1;
    std::memcpy(layout, &out, sizeof out);
    return TW_UINT16(TWRC_SUCCESS);
  };
  switch (msg) {
    case MSG_GET:
    case MSG_GETCURRENT: {
      const int32_t left = ReadSettingInt("ScanArea", "Left", 0);
      const int32_t top = ReadSettingInt("ScanArea", "Top", 0);
      const int32_t right = ReadSettingInt("ScanArea", "Right", 0);
      const int32_t bottom = ReadSettingInt("ScanArea", "Bottom", 0);
      // The physical width of entry 1, in hundredths of an inch.
      const auto w =
          static_cast<int32_t>(std::lround(ds.capStorage_.physicalWidth[1].asReal() * 100));
      // The left edge is the stored right edge mirrored against the physical width. For example, a
      // width of 8.5 in gives 850, and a stored Right of 600 gives a left of 250.
      p.left = static_cast<int16_t>(w - right);
      p.top = static_cast<int16_t>(top);
      p.width = static_cast<int16_t>(right - left);
      p.height = static_cast<int16_t>(bottom - top);
      return answer(p.left / 100.0f, p.top / 100.0f, (p.left + p.width) / 100.0f,
                    (p.top + p.height) / 100.0f);
    }
    case MSG_GETDEFAULT:
      return answer(0, 0, 4.1f, 9.0f);
    case MSG_SET: {
      TW_IMAGELAYOUT in;
      std::memcpy(&in, layout, sizeof in);
      // Inches are turned into hundredths, truncated. For example, a Left of 0.5 and Right of 4.5
      // give left 50 and width 400.
      p.left = static_cast<int16_t>(static_cast<int32_t>(Fix32ToFloat(in.Frame.Left) * 100));
      p.top = static_cast<int16_t>(static_cast<int32_t>(Fix32ToFloat(in.Frame.Top) * 100));
      p.width =
          static_cast<int16_t>(static_cast<int32_t>(Fix32ToFloat(in.Frame.Right) * 100) - p.left);
      p.height =
          static_cast<int16_t>(static_cast<int32_t>(Fix32ToFloat(in.Frame.Bottom) * 100) - p.top);
      return TWRC_SUCCESS;
    }
    case MSG_RESET:
      return TWRC_SUCCESS;
    default:
      return ds.failWithBox(kLayoutContext, TWCC_BADPROTOCOL);
  }
}

TW_UINT16 Transfers::nativeTransfer(TW_UINT16 msg, TW_MEMREF data) {
  DataSource& ds = source_;
  TW_UINT16 rc;
  if (msg != MSG_GET)
    rc = ds.failWithBox(kNativeContext, TWCC_BADPROTOCOL);
  else if (ds.dsState_ != kStateXferReady)
    rc = ds.failWithBox(kNativeContext, TWCC_SEQERROR);
  else if (data == nullptr)
    rc = ds.fail(TWCC_BADVALUE);
  else
    rc = nativeImage(data);
  // Every outcome, failure included, leaves the source in state 7 with `gBusy` cleared.
  ds.dsState_ = kStateTransferring;
  ds.job_.gBusy = 0;
  return rc;
}

TW_UINT16 Transfers::nativeImage(TW_MEMREF data) {
  DataSource& ds = source_;
  const TW_UINT16 rc = ds.scan();
  if (rc != TWRC_SUCCESS) return rc;
  const std::string current = CurrentImageFile();
  imaging::BmpFile file(imaging::BmpFlavour::DataSource);
  if (!exists(current) || !file.Open(current)) return ds.fail(TWCC_BUMMER);

  // The block is laid out as info header, then 4 bytes per palette entry, then all pixel rows at
  // the file's stride. For example, a 256-colour image adds 1024 palette bytes.
  const std::size_t header = imaging::kBmpInfoHeaderSize;
  const std::size_t paletteBytes = 4u * file.paletteCount();
  const std::size_t pixels = static_cast<std::size_t>(file.GetStride()) * file.height();
  auto* block = static_cast<uint8_t*>(std::calloc(1, header + paletteBytes + pixels));
  if (block == nullptr) return ds.fail(TWCC_LOWMEMORY);
  std::memcpy(block, file.infoHeader().data(), header);
  if (paletteBytes > 0) std::memcpy(block + header, file.palette().data(), paletteBytes);
  const uint32_t offset = file.dataOffset();
  // The pixels are read through a separate descriptor, at the file's data offset, after the file
  // object is closed.
  file.Close();
  if (!readPixelArea(current, offset, pixels, block + header + paletteBytes)) {
    std::free(block);
    return ds.fail(TWCC_BUMMER);
  }
  void* handle = block;
  // The block's address is written into the slot `data` points to and is not freed here.
  std::memcpy(data, &handle, sizeof handle);
  // The image file is deleted once its pixels are in the block, so later lookups of this path find
  // nothing.
  deleteFile(current);
  ds.conditionCode_ = TWCC_SUCCESS;
  return TWRC_XFERDONE;
}

TW_UINT16 Transfers::memoryTransfer(TW_UINT16 msg, TW_IMAGEMEMXFER* xfer) {
  DataSource& ds = source_;
  // With no image waiting, the call fails without a box and still moves to state 7, dropping the
  // remaining total.
  if (ds.job_.gImageCount == 0) {
    ds.conditionCode_ = TWCC_OPERATIONERROR;
    ds.job_.gImageTotal = 0;
    ds.dsState_ = kStateTransferring;
    return TWRC_FAILURE;
  }
  if (msg != MSG_GET) return ds.failWithBox(kMemoryContext, TWCC_BADPROTOCOL);
  if (xfer == nullptr) return ds.fail(TWCC_BADVALUE);
  TW_IMAGEMEMXFER x;
  std::memcpy(&x, xfer, sizeof x);

  if (!memXferFile_) {
    // Counts are zeroed in the caller's structure before the file is opened, so a failed open
    // leaves no stale counts.
    x.YOffset = 0;
    x.BytesWritten = 0;
    std::memcpy(xfer, &x, sizeof x);
    auto file = std::make_unique<imaging::BmpFile>(imaging::BmpFlavour::DataSource);
    const std::string current = CurrentImageFile();
    if (!exists(current) || !file->Open(current))
      return ds.failWithBox(kMemoryContext, TWCC_OPERATIONERROR);
    memXferFile_ = std::move(file);
    memXferRowsDone_ = 0;
  }
  imaging::BmpFile& file = *memXferFile_;
  const uint32_t stride = file.GetStride();
  // A buffer that cannot take one row would never finish the image.
  if (x.Memory.TheMem == nullptr || x.Memory.Length < stride) return ds.fail(TWCC_BADVALUE);
  const int32_t height = file.height();
  // Rows per call are the least of the strip size, the rows left and what the buffer holds. For
  // example, a 45-row image with room for 100 rows goes out as 20, 20 and 5, and the third call
  // returns TWRC_XFERDONE.
  const int32_t n = std::min(
      {kStripRows, height - memXferRowsDone_, static_cast<int32_t>(x.Memory.Length / stride)});
  // Sized for a full strip even when fewer rows are read; `n` never exceeds `kStripRows`.
  std::vector<uint8_t> strip(static_cast<std::size_t>(stride) * kStripRows, 0);
  file.ReadRows(memXferRowsDone_, n, strip);
  const uint32_t bits = file.bitsPerPixel();
  const std::size_t rowBytes = file.pixelRowBytes();
  auto* out = static_cast<uint8_t*>(x.Memory.TheMem);
  for (int32_t r = 0; r < n; ++r) {
    uint8_t* row = strip.data() + static_cast<std::size_t>(r) * stride;
    // Above 8 bits, the first and third bytes of each 3-byte pixel swap places; rows of 1 bit have
    // every bit flipped.
    if (bits > 8)
      for (std::size_t i = 0; i + 2 < rowBytes; i += 3) std::swap(row[i], row[i + 2]);
    if (bits == 1)
      for (uint32_t i = 0; i < stride; ++i) row[i] = static_cast<uint8_t>(~row[i]);
  }
  // Fits because `n` is at most `x.Memory.Length / stride` rows.
  std::memcpy(out, strip.data(), static_cast<std::size_t>(n) * stride);

  x.Compression = TWCP_NONE;
  x.BytesPerRow = stride;
  x.Columns = static_cast<TW_UINT32>(file.width());
  x.Rows = static_cast<TW_UINT32>(n);
  x.XOffset = 0;
  x.YOffset = static_cast<TW_UINT32>(memXferRowsDone_);
  x.BytesWritten = static_cast<TW_UINT32>(n) * stride;
  std::memcpy(xfer, &x, sizeof x);
  memXferRowsDone_ += n;
  ds.dsState_ = kStateTransferring;
  // On the last strip the open file is dropped, so the next image starts again at row 0.
  if (memXferRowsDone_ >= height) {
    dropMemoryTransfer();
    return TWRC_XFERDONE;
  }
  return TWRC_SUCCESS;
}

TW_UINT16 Transfers::fileTransfer(TW_UINT16 msg) {
  DataSource& ds = source_;
  // Preset so that every path leaving without success reports an operation error unless a callee
  // sets another code.
  ds.conditionCode_ = TWCC_OPERATIONERROR;
  TW_UINT16 rc = TWRC_FAILURE;
  if (msg != MSG_GET) {
    rc = ds.failWithBox(kFileContext, TWCC_BADPROTOCOL);
  } else if (fileXferTarget_.empty()) {
    // The application never named a file.
    rc = ds.failWithBox(kFileContext, TWCC_SEQERROR);
  } else if ((rc = ds.scan()) == TWRC_SUCCESS) {
    const ScanSettings& s = ds.settings_.scan;
    std::string target = fileXferTarget_;
    // Simplex scans with a positive OutType write each image to its own numbered name. For
    // example, a count of 3 and a total of 3 give number 1, so "scan.bmp" becomes "scan-01.bmp".
    if (s.DuplexMode == 0 && s.OutType > 0) {
      ::unlink(fileXferTarget_.c_str());  // the placeholder made at setup
      target = numberedTarget(fileXferTarget_, ds.job_.gImageCount - ds.job_.gImageTotal + 1);
    }
    if (deliverFile(CurrentImageFile(), target)) {
      ds.conditionCode_ = TWCC_SUCCESS;
      rc = TWRC_XFERDONE;
    } else {
      rc = ds.failWithBox(kFileContext, TWCC_OPERATIONERROR);
    }
  }
  // As with native transfers, every outcome leaves state 7 with `gBusy` cleared.
  ds.dsState_ = kStateTransferring;
  ds.job_.gBusy = 0;
  return rc;
}

TW_UINT16 Transfers::pendingTransfers(TW_UINT16 msg, TW_PENDINGXFERS* pending) {
  DataSource& ds = source_;
  if (pending == nullptr && (msg == MSG_GET || msg == MSG_ENDXFER || msg == MSG_RESET))
    return ds.fail(TWCC_BADVALUE);
  auto setCount = [&](TW_UINT16 count) { std::memcpy(&pending->Count, &count, sizeof count); };
  switch (msg) {
    case MSG_GET:
      if (ds.dsState_ < kStateOpen) return ds.failWithBox(kPendingContext, TWCC_SEQERROR);
      // Reports one pending image in every state from 4 up to 6, and none in state 7.
      setCount(ds.dsState_ == kStateTransferring ? 0 : 1);
      return TWRC_SUCCESS;
    case MSG_ENDXFER: {
      const ScanSettings& s = ds.settings_.scan;
      // Under the same condition that numbers file targets, each end takes one image off the
      // total; otherwise the whole job counts as done.
      if (s.OutType > 0 && s.DuplexMode == 0)
        --ds.job_.gImageTotal;
      else
        ds.job_.gImageTotal = 0;
      dropMemoryTransfer();
      if (ds.job_.gImageTotal > 0) {
        // 0xffff is -1 when read as a signed count, which TWAIN takes as an unknown number of
        // images still to come.
        setCount(0xffff);
      } else {
        setCount(0);
        // Clearing the count makes a later memory transfer fail until a new scan.
        ds.job_.gImageCount = 0;
      }
      ds.dsState_ = kStateXferReady;
      return TWRC_SUCCESS;
    }
    case MSG_RESET:
      if (ds.dsState_ != kStateXferReady && ds.dsState_ != kStateTransferring)
        return ds.failWithBox(kPendingContext, TWCC_SEQERROR);
      // Back to state 5; the images counted in `ImageJob` are not touched here.
      ds.dsState_ = kStateEnabled;
      setCount(0);
      return TWRC_SUCCESS;
    default:
      return ds.failWithBox(kPendingContext, TWCC_BADPROTOCOL);
  }
}

TW_UINT16 Transfers::setupMemory(TW_UINT16 msg, TW_SETUPMEMXFER* setup) {
  DataSource& ds = source_;
  if (msg != MSG_GET) return ds.failWithBox(kSetupMemContext, TWCC_BADPROTOCOL);
  if (!setupState(ds)) return ds.failWithBox(kSetupMemContext, TWCC_SEQERROR);
  if (setup == nullptr) return ds.fail(TWCC_BADVALUE);
  // The fields are, in order, least, largest and preferred size.
  const TW_SETUPMEMXFER out{kMinBufSize, kMaxBufSize, kMaxBufSize};
  std::memcpy(setup, &out, sizeof out);
  return TWRC_SUCCESS;
}

TW_UINT16 Transfers::setupFile(TW_UINT16 msg, TW_SETUPFILEXFER* setup) {
  DataSource& ds = source_;
  if (!setupState(ds)) return ds.failWithBox(kSetupFileContext, TWCC_SEQERROR);
  switch (msg) {
    case MSG_GET:
    case MSG_GETCURRENT:
    case MSG_GETDEFAULT: {
      if (setup == nullptr) return ds.fail(TWCC_BADVALUE);
      TW_SETUPFILEXFER out{};
      // Reports the first image slot's path, truncated to leave room for the terminating zero that
      // `out{}` already supplies.
      std::strncpy(out.FileName, ds.job_.gImagePathName[0].c_str(), sizeof out.FileName - 1);
      out.Format = TWFF_BMP;
      out.VRefNum = 0;
      std::memcpy(setup, &out, sizeof out);
      return TWRC_SUCCESS;
    }
    case MSG_SET: {
      if (setup == nullptr) return ds.fail(TWCC_BADVALUE);
      // The name is the application's: at most 255 characters, terminated or not.
      fileXferTarget_.assign(setup->FileName, strnlen(setup->FileName, sizeof setup->FileName));
      // A missing target is created empty at once, so a name that cannot be written fails here
      // rather than at transfer time. The numbered file path later removes this placeholder.
      if (!exists(fileXferTarget_)) {
        const platform::UniqueFd fd(
            ::open(fileXferTarget_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        if (!fd) return ds.failWithBox(kCreateFileContext, TWCC_BADVALUE);
      }
      return TWRC_SUCCESS;
    }
    default:
      return ds.failWithBox(kSetupFileContext, TWCC_BADPROTOCOL);
  }
}

TW_UINT16 Transfers::transferGroup(TW_UINT16 msg, TW_UINT32* group) {
  DataSource& ds = source_;
  if (!setupState(ds)) return ds.failWithBox(kGroupContext, TWCC_SEQERROR);
  switch (msg) {
    case MSG_GET:
    case MSG_GETCURRENT:
    case MSG_GETDEFAULT:
    case MSG_RESET: {
      // Always reports DG_IMAGE; MSG_SET is accepted and changes nothing.
      if (group == nullptr) return ds.fail(TWCC_BADVALUE);
      const TW_UINT32 image = DG_IMAGE;
      std::memcpy(group, &image, sizeof image);
      return TWRC_SUCCESS;
    }
    case MSG_SET:
      return TWRC_SUCCESS;
    default:
      return ds.failWithBox(kGroupContext, TWCC_BADPROTOCOL);
  }
}

TW_UINT16 Transfers::palette(TW_UINT16 msg, TW_PALETTE8* out) {
  DataSource& ds = source_;
  if (!setupState(ds)) return ds.failWithBox(kPaletteContext, TWCC_SEQERROR);
  switch (msg) {
    case MSG_GETDEFAULT:
    case MSG_SET:
    case MSG_RESET:
      return TWRC_SUCCESS;
    case MSG_GET: {
      // The palette of the image waiting for delivery, when there is one with a palette.
      imaging::BmpFile file(imaging::BmpFlavour::DataSource);
      const std::string current = ds.job_.gImageCount > 0 ? CurrentImageFile() : std::string();
      if (out == nullptr || !exists(current) || !file.Open(current) || file.paletteCount() == 0)
        return ds.fail(TWCC_BUMMER);
      TW_PALETTE8 p{};
      p.NumColors = file.paletteCount();
      p.PaletteType = TWPA_RGB;
      const auto entries = file.palette();
      // The file keeps each entry as blue, green, red and a fourth byte; TWAIN wants the index
      // followed by red, green and blue. At most 256 entries are copied.
      for (uint16_t i = 0; i < p.NumColors && i < 256; ++i)
        p.Colors[i] = {static_cast<TW_UINT8>(i), entries[4 * i + 2], entries[4 * i + 1],
                       entries[4 * i]};
      std::memcpy(out, &p, sizeof p);
      return TWRC_SUCCESS;
    }
    default:
      return ds.failWithBox(kPaletteContext, TWCC_BADPROTOCOL);
  }
}

TW_UINT16 Transfers::response(TW_UINT16 msg, std::array<TW_ELEMENT8, 256>& table,
                              TW_ELEMENT8* data) {
  // MSG_SET copies all 256 entries from the caller; every other message besides MSG_RESET succeeds
  // without touching the table.
  if (msg == MSG_SET && data != nullptr) {
    std::memcpy(table.data(), data, sizeof(TW_ELEMENT8) * table.size());
  } else if (msg == MSG_RESET) {
    for (int i = 0; i < 256; ++i) {
      const auto v = static_cast<TW_UINT8>(i);
      // The reset table maps each index to itself in all three channels.
      table[i] = {v, v, v, v};
    }
  }
  return TWRC_SUCCESS;
}

TW_UINT16 Transfers::cieColor(TW_CIECOLOR* color) {
  if (color == nullptr) return source_.fail(TWCC_BADVALUE);
  TW_CIECOLOR c{};
  c.ColorSpace = TWPT_RGB;
  c.LowEndian = 0;
  c.DeviceDependent = 1;
  c.VersionNumber = 0;
  // Placeholders: the source has no colour characterisation to describe.
  for (TW_TRANSFORMSTAGE* stage : {&c.StageABC, &c.StageLMN}) {
    for (auto& d : stage->Decode) {
      d.StartIn = d.StartOut = FloatToFix32(0.1f);
      d.BreakIn = d.BreakOut = FloatToFix32(1.1f);
      d.EndIn = d.EndOut = FloatToFix32(2.2f);
      d.Gamma = FloatToFix32(1.1f);
      d.SampleCount = FloatToFix32(2.2f);
    }
    for (auto& row : stage->Mix)
      for (auto& m : row) m = FloatToFix32(1.1f);
  }
  for (TW_CIEPOINT* point : {&c.WhitePoint, &c.BlackPoint, &c.WhitePaper, &c.BlackInk})
    *point = {FloatToFix32(0.1f), FloatToFix32(1.1f), FloatToFix32(2.2f)};
  // Only the first sample is filled; the rest stay zero from `c{}`.
  c.Samples[0] = FloatToFix32(99.99f);
  std::memcpy(color, &c, sizeof c);
  return TWRC_SUCCESS;
}

}  // namespace orvel::twain
