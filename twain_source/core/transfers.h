// Image information and the three transfer mechanisms: the finished files of a scan job are
// described and delivered one by one, in list order, as a native bitmap in memory the
// application frees, as strips into the application's buffers, or as a file under the
// application's name.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "orvel/imaging/bmp_file.h"
#include "orvel/twain/twain.h"

namespace orvel::twain {

class DataSource;

class Transfers {
 public:
  explicit Transfers(DataSource& source) : source_(source) {}

  TW_UINT16 handle(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data);

  // Ends a running memory transfer (the job is over or the source closes).
  void dropMemoryTransfer();

 private:
  TW_UINT16 imageInfo(TW_UINT16 msg, TW_IMAGEINFO* info);
  TW_UINT16 imageLayout(TW_UINT16 msg, TW_IMAGELAYOUT* layout);
  TW_UINT16 nativeTransfer(TW_UINT16 msg, TW_MEMREF data);
  TW_UINT16 nativeImage(TW_MEMREF data);
  TW_UINT16 memoryTransfer(TW_UINT16 msg, TW_IMAGEMEMXFER* xfer);
  TW_UINT16 fileTransfer(TW_UINT16 msg);
  TW_UINT16 pendingTransfers(TW_UINT16 msg, TW_PENDINGXFERS* pending);
  TW_UINT16 setupMemory(TW_UINT16 msg, TW_SETUPMEMXFER* setup);
  TW_UINT16 setupFile(TW_UINT16 msg, TW_SETUPFILEXFER* setup);
  TW_UINT16 transferGroup(TW_UINT16 msg, TW_UINT32* group);
  TW_UINT16 palette(TW_UINT16 msg, TW_PALETTE8* palette);
  TW_UINT16 response(TW_UINT16 msg, std::array<TW_ELEMENT8, 256>& table, TW_ELEMENT8* data);
  TW_UINT16 cieColor(TW_CIECOLOR* color);

  // The file a transfer or an information request refers to.
  std::string CurrentImageFile() const;

  DataSource& source_;
  std::string fileXferTarget_;
  std::unique_ptr<imaging::BmpFile> memXferFile_;
  int32_t memXferRowsDone_ = 0;
  std::array<TW_ELEMENT8, 256> grayResponse_{};
  std::array<TW_ELEMENT8, 256> rgbResponse_{};
};

// Moves a finished image to the application's file: a rename where one suffices, otherwise a
// copy into a temporary file beside the target that is renamed over it, so the target never
// holds half an image. The source is gone afterwards on success.
bool deliverFile(const std::string& source, const std::string& target);

// "card.bmp" with number 1 -> "card-01.bmp" (before the last dot of the file name, or appended
// when it has none).
std::string numberedTarget(const std::string& target, int number);

}  // namespace orvel::twain
