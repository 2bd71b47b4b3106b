// Image information and the three transfers through the test manager, on the virtual scanner.
#include <malloc.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "card_feeder.h"
#include "orvel/imaging/bmp_file.h"
#include "source_environment.h"

namespace orvel::twain::testing {
namespace {

using ::testing::IsEmpty;

// The header fields and pixel data of a native-transfer block that the tests compare. The palette
// and rows are copies, so the block can be freed once it has been read.
struct Dib {
  int32_t width = 0, height = 0;
  uint16_t bits = 0;
  uint32_t colours = 0;
  std::vector<uint8_t> palette;
  std::vector<uint8_t> rows;  // bottom-up, padded, as in the block
};

// Reads a 40-byte info header at fixed offsets: width at 4, height at 8, bit count at 14 and
// colours used at 32. The palette follows at byte 40, with no entries at 24 bits, 2 at 1 bit and
// 256 otherwise, at 4 bytes each. The row count is taken from the height as it stands, so it
// assumes a positive (bottom-up) height.
Dib readDib(const void* block) {
  Dib d;
  const auto* b = static_cast<const uint8_t*>(block);
  std::memcpy(&d.width, b + 4, 4);
  std::memcpy(&d.height, b + 8, 4);
  std::memcpy(&d.bits, b + 14, 2);
  std::memcpy(&d.colours, b + 32, 4);
  const std::size_t paletteBytes = 4u * (d.bits == 24 ? 0 : d.bits == 1 ? 2 : 256);
  d.palette.assign(b + 40, b + 40 + paletteBytes);
  // Rounds each row up to whole 4-byte words. At 2460 pixels × 24 bits = 59040 bits, (59040 + 31)
  // / 32 = 1845 words = 7380 bytes. At 1000 pixels × 1 bit it is 32 words = 128 bytes.
  const std::size_t stride = ((d.width * d.bits + 31) / 32) * 4;
  d.rows.assign(b + 40 + paletteBytes, b + 40 + paletteBytes + stride * d.height);
  return d;
}

// The pixel rows of a BMP file, bottom-up as stored.
std::vector<uint8_t> filePixels(const std::string& path, int32_t* width = nullptr,
                                int32_t* height = nullptr) {
  imaging::BmpFile f;
  // Returns an empty vector when the file cannot be opened, or (below) when it is shorter than the
  // data offset plus stride × height.
  if (!f.Open(path)) return {};
  if (width) *width = f.width();
  if (height) *height = f.height();
  // The file is read again as raw bytes, and the pixel area is sliced at the header's data offset,
  // so the rows keep their padding exactly as stored.
  const uint32_t offset = f.dataOffset();
  const std::size_t size = static_cast<std::size_t>(f.GetStride()) * f.height();
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (all.size() < offset + size) return {};
  return {all.begin() + offset, all.begin() + offset + size};
}

class TransferTest : public SourceTest {
 protected:
  // Every test starts with the source open but not enabled (state 4), in Mode 2, which the first
  // test finds gives 24-bit RGB.
  void SetUp() override {
    writeSetting("Parameter", "Mode", 2);
    writeSetting("Parameter", "DeSkew", 0);
    ASSERT_EQ(app_.open(), TWRC_SUCCESS);
  }

  TW_UINT16 imageInfo(TW_IMAGEINFO& info) {
    return app_.call(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info);
  }
  // The handle is cleared first so that a failing call leaves nullptr. On success the caller owns
  // the block and releases it with std::free.
  TW_UINT16 native(void*& handle) {
    handle = nullptr;
    return app_.call(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &handle);
  }
  // `count` receives the transfers still pending: 0 when none remain, 0xffff when the source
  // cannot tell.
  TW_UINT16 endTransfer(TW_UINT16& count) {
    TW_PENDINGXFERS p{};
    const TW_UINT16 rc = app_.call(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &p);
    count = p.Count;
    return rc;
  }
  // Fetches the whole current image by memory transfer; rows top-down as delivered.
  TW_UINT16 memory(std::size_t bufferSize, std::vector<uint8_t>& rows,
                   std::vector<TW_UINT32>& strips, TW_UINT32& bytesPerRow) {
    // One buffer is reused for every strip. Each strip's BytesWritten are copied from its start
    // and appended, so `rows` grows strip by strip.
    std::vector<uint8_t> buffer(bufferSize);
    // Stops after 100000 strips and returns TWRC_FAILURE, so a source that never reports
    // TWRC_XFERDONE cannot hang the test.
    for (int guard = 0; guard < 100000; ++guard) {
      TW_IMAGEMEMXFER x{};
      x.Memory.Flags = TWMF_APPOWNS | TWMF_POINTER;
      x.Memory.Length = static_cast<TW_UINT32>(buffer.size());
      x.Memory.TheMem = buffer.data();
      const TW_UINT16 rc = app_.call(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &x);
      // Any other code is returned as it is, leaving the strips gathered so far in `rows` and
      // `strips`.
      if (rc != TWRC_SUCCESS && rc != TWRC_XFERDONE) return rc;
      TW_IMAGEMEMXFER got;
      std::memcpy(&got, &x, sizeof got);
      bytesPerRow = static_cast<TW_UINT32>(got.BytesPerRow);
      // Each strip must start where the previous one ended. For example, a second strip at 7380
      // bytes a row after 8 rows has YOffset 8, and 8 × 7380 = 59040 bytes already gathered.
      EXPECT_EQ(got.YOffset * got.BytesPerRow, rows.size());
      rows.insert(rows.end(), buffer.begin(), buffer.begin() + got.BytesWritten);
      strips.push_back(static_cast<TW_UINT32>(got.Rows));
      if (rc == TWRC_XFERDONE) return rc;
    }
    return TWRC_FAILURE;
  }

  ManagedApp app_;
};

// Memory strips are top-down red, green, blue; a DIB or BMP is bottom-up blue, green, red.
bool sameImage(const std::vector<uint8_t>& strips, const std::vector<uint8_t>& bottomUp,
               std::size_t stride, int32_t width, int32_t height) {
  // Both images must hold exactly stride × height bytes. The padding after width × 3 bytes in each
  // row is not compared.
  if (strips.size() != bottomUp.size() || strips.size() != stride * height) return false;
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* m = strips.data() + y * stride;
    // Memory row y pairs with stored row height − 1 − y. Within a pixel, memory R, G, B must equal
    // stored B, G, R.
    const uint8_t* n = bottomUp.data() + (height - 1 - y) * stride;
    for (int32_t x = 0; x < width * 3; x += 3)
      if (m[x] != n[x + 2] || m[x + 1] != n[x + 1] || m[x + 2] != n[x]) return false;
  }
  return true;
}

TEST_F(TransferTest, NativeMemoryAndFileTransfersDeliverTheSamePixels) {
  // One scan, fetched by memory (the file stays), then again natively after a reset.
  feedCard(env_.scannerDir(), "a");
  ASSERT_EQ(app_.enable(0), TWRC_SUCCESS);
  TW_IMAGEINFO info{};
  ASSERT_EQ(imageInfo(info), TWRC_SUCCESS);
  EXPECT_EQ(+info.BitsPerPixel, 24);
  EXPECT_EQ(+info.SamplesPerPixel, 3);
  EXPECT_EQ(+info.PixelType, TWPT_RGB);
  EXPECT_GT(+info.ImageWidth, 900);  // a 3.5 in card at 300 dpi, cropped
  std::vector<uint8_t> rows;
  std::vector<TW_UINT32> strips;
  TW_UINT32 bytesPerRow = 0;
  ASSERT_EQ(memory(1 << 20, rows, strips, bytesPerRow), TWRC_XFERDONE);
  // Every strip but the last carries 20 rows, even though the 1 MB buffer has room for far more
  // rows.
  for (std::size_t i = 0; i + 1 < strips.size(); ++i) EXPECT_EQ(strips[i], 20u);
  TW_PENDINGXFERS reset{};
  ASSERT_EQ(app_.call(DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &reset), TWRC_SUCCESS);
  ASSERT_EQ(app_.disable(), TWRC_SUCCESS);
  ASSERT_EQ(app_.enable(0), TWRC_SUCCESS);
  void* handle = nullptr;
  ASSERT_EQ(native(handle), TWRC_XFERDONE);
  ASSERT_NE(handle, nullptr);
  const Dib dib = readDib(handle);
  std::free(handle);
  EXPECT_EQ(dib.width, info.ImageWidth);
  EXPECT_EQ(dib.height, info.ImageLength);
  EXPECT_EQ(dib.bits, 24);
  EXPECT_TRUE(sameImage(rows, dib.rows, bytesPerRow, dib.width, dib.height));
  // The scanned card's file has moved from the feeder to the ejected folder.
  EXPECT_TRUE(std::filesystem::exists(env_.scannerDir() / "ejected" / "a.bmp"));
  TW_UINT16 count = 1;
  ASSERT_EQ(endTransfer(count), TWRC_SUCCESS);
  // Only one card was fed, so nothing is left pending.
  EXPECT_EQ(count, 0);

  // A second card: memory, then the same image as a file.
  feedCard(env_.scannerDir(), "b");
  ASSERT_EQ(imageInfo(info), TWRC_SUCCESS);
  rows.clear();
  strips.clear();
  ASSERT_EQ(memory(1 << 20, rows, strips, bytesPerRow), TWRC_XFERDONE);
  ASSERT_EQ(app_.call(DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &reset), TWRC_SUCCESS);
  ASSERT_EQ(app_.disable(), TWRC_SUCCESS);
  ASSERT_EQ(app_.enable(0), TWRC_SUCCESS);
  const std::string target = (env_.root() / "card.bmp").string();
  TW_SETUPFILEXFER setup{};
  std::strcpy(setup.FileName, target.c_str());
  ASSERT_EQ(app_.call(DG_CONTROL, DAT_SETUPFILEXFER, MSG_SET, &setup), TWRC_SUCCESS);
  // The file transfer takes no data pointer; the file name comes from the setup made just before.
  ASSERT_EQ(app_.call(DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET, nullptr), TWRC_XFERDONE);
  int32_t fw = 0, fh = 0;
  const std::vector<uint8_t> filed = filePixels(target, &fw, &fh);
  // The BMP written to disk is compared with the memory strips in the same way as the native block
  // was.
  EXPECT_TRUE(sameImage(rows, filed, bytesPerRow, fw, fh));
  ASSERT_EQ(endTransfer(count), TWRC_SUCCESS);
  EXPECT_EQ(count, 0);
  // None of the steps above showed a message box.
  EXPECT_THAT(boxes_.take(), IsEmpty());
}

TEST_F(TransferTest, MemoryStripsFollowTheBufferSize) {
  // 600 dpi, the full 4.10 in width: 2460 pixels, 7380 bytes a row.
  writeSetting("Parameter", "xDpi", 600);
  writeSetting("Parameter", "yDpi", 600);
  writeSetting("Parameter", "Crop", 0);
  writeSetting("ScanArea", "Left", 0);
  writeSetting("ScanArea", "Right", 410);
  writeSetting("ScanArea", "Bottom", 100);
  feedCard(env_.scannerDir(), "a");
  ASSERT_EQ(app_.enable(0), TWRC_SUCCESS);
  TW_IMAGEINFO info{};
  ASSERT_EQ(imageInfo(info), TWRC_SUCCESS);
  EXPECT_EQ(+info.ImageWidth, 2460);
  std::vector<uint8_t> rows;
  std::vector<TW_UINT32> strips;
  TW_UINT32 bytesPerRow = 0;
  // With 65536 bytes a strip holds 65536 / 7380 = 8 whole rows (59040 bytes), so every strip but
  // the last must have 8 rows.
  ASSERT_EQ(memory(65536, rows, strips, bytesPerRow), TWRC_XFERDONE);
  EXPECT_EQ(bytesPerRow, 7380u);
  ASSERT_GE(strips.size(), 2u);
  for (std::size_t i = 0; i + 1 < strips.size(); ++i) EXPECT_EQ(strips[i], 8u);
  // The total is rows × 7380 with no extra bytes, since 7380 is already a multiple of 4.
  EXPECT_EQ(rows.size(), static_cast<std::size_t>(info.ImageLength) * 7380);
}

TEST_F(TransferTest, MemoryTransferBeforeAnyScanFailsWithoutBox) {
  ASSERT_EQ(app_.enable(0), TWRC_SUCCESS);
  std::vector<uint8_t> buffer(1 << 16);
  TW_IMAGEMEMXFER x{};
  x.Memory.Length = static_cast<TW_UINT32>(buffer.size());
  x.Memory.TheMem = buffer.data();
  // No image has been scanned yet, so the request fails with an operation error.
  EXPECT_EQ(app_.call(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &x), TWRC_FAILURE);
  EXPECT_EQ(app_.conditionCode(), TWCC_OPERATIONERROR);
  EXPECT_THAT(boxes_.take(), IsEmpty());
  // Now in state 7: a pending-transfers query answers 0.
  TW_PENDINGXFERS p{};
  EXPECT_EQ(app_.call(DG_CONTROL, DAT_PENDINGXFERS, MSG_GET, &p), TWRC_SUCCESS);
  EXPECT_EQ(+p.Count, 0);
}

TEST_F(TransferTest, NoCardAtTheFirstRequestIsAnOperationErrorWithoutBox) {
  ASSERT_EQ(app_.enable(0), TWRC_SUCCESS);
  TW_IMAGEINFO info{};
  EXPECT_EQ(imageInfo(info), TWRC_FAILURE);
  EXPECT_EQ(app_.conditionCode(), TWCC_OPERATIONERROR);
  EXPECT_THAT(boxes_.take(), IsEmpty());
  // The scanner is free: a card now scans.
  feedCard(env_.scannerDir(), "a");
  EXPECT_EQ(imageInfo(info), TWRC_SUCCESS);
}

TEST_F(TransferTest, NativeTransferOutsideStateSixFailsAndStillMovesToSeven) {
  void* handle = nullptr;
  // SetUp only opened the source, so this native transfer is requested in state 4.
  EXPECT_EQ(native(handle), TWRC_FAILURE);  // state 4
  EXPECT_EQ(app_.conditionCode(), TWCC_SEQERROR);
  // Unlike the no-card failures, this sequence error shows exactly one box.
  EXPECT_EQ(boxes_.take().size(), 1u);
  TW_PENDINGXFERS p{};
  EXPECT_EQ(app_.call(DG_CONTROL, DAT_PENDINGXFERS, MSG_GET, &p), TWRC_SUCCESS);
  EXPECT_EQ(+p.Count, 0) << "state 7";
}

TEST_F(TransferTest, BlackAndWhiteNativeImageHasAWhiteFirstEntryAndMemoryStripsAreInverted) {
  // Mode 0 gives 1-bit black-and-white images, as the checks below expect.
  writeSetting("Parameter", "Mode", 0);
  feedCard(env_.scannerDir(), "a");
  // Two cards are fed so that a second image is ready for the native transfer after the memory
  // one.
  feedCard(env_.scannerDir(), "b");
  ASSERT_EQ(app_.enable(0), TWRC_SUCCESS);
  TW_IMAGEINFO info{};
  ASSERT_EQ(imageInfo(info), TWRC_SUCCESS);
  EXPECT_EQ(+info.BitsPerPixel, 1);
  EXPECT_EQ(+info.PixelType, TWPT_BW);
  std::vector<uint8_t> rows;
  std::vector<TW_UINT32> strips;
  TW_UINT32 bytesPerRow = 0;
  ASSERT_EQ(memory(1 << 20, rows, strips, bytesPerRow), TWRC_XFERDONE);
  TW_UINT16 count = 1;
  ASSERT_EQ(endTransfer(count), TWRC_SUCCESS);

  ASSERT_EQ(imageInfo(info), TWRC_SUCCESS);
  void* handle = nullptr;
  ASSERT_EQ(native(handle), TWRC_XFERDONE);
  const Dib dib = readDib(handle);
  std::free(handle);
  EXPECT_EQ(dib.bits, 1);
  EXPECT_EQ(dib.colours, 2u);
  ASSERT_EQ(dib.palette.size(), 8u);
  // Palette entries are 4 bytes each, blue first: byte 0 is entry 0's blue and byte 4 is entry 1's
  // blue.
  EXPECT_EQ(dib.palette[0], 255);  // entry 0 white
  EXPECT_EQ(dib.palette[4], 0);    // entry 1 black
  // The same card twice: the memory rows are the native ones inverted and turned top-down.
  ASSERT_EQ(rows.size(), dib.rows.size());
  const std::size_t stride = bytesPerRow;
  std::size_t differing = 0;
  // Only whole bytes (width / 8) are compared, so the trailing bits of a row whose width is not a
  // multiple of 8 are ignored. The memory stride is used for both images.
  for (int32_t y = 0; y < dib.height; ++y)
    for (std::size_t x = 0; x < static_cast<std::size_t>(dib.width) / 8; ++x)
      if (static_cast<uint8_t>(~rows[y * stride + x]) !=
          dib.rows[(dib.height - 1 - y) * stride + x])
        ++differing;
  // Fewer than 1 in 100 of the compared bytes may differ.
  EXPECT_LT(differing, rows.size() / 100) << "two scans of one card differ only by noise";
}

TEST_F(TransferTest, TwoSidesSeparateImagesGoToNumberedFiles) {
  // With these two settings the front and back are expected to arrive as separate images, one file
  // each.
  writeSetting("Parameter", "OutType", 1);
  writeSetting("Parameter", "DuplexMode", 0);
  feedCard(env_.scannerDir(), "a", "front");
  feedCard(env_.scannerDir(), "b", "back");
  ASSERT_EQ(app_.enable(0), TWRC_SUCCESS);
  const std::string target = (env_.root() / "scan.bmp").string();
  TW_SETUPFILEXFER setup{};
  std::strcpy(setup.FileName, target.c_str());
  ASSERT_EQ(app_.call(DG_CONTROL, DAT_SETUPFILEXFER, MSG_SET, &setup), TWRC_SUCCESS);
  // Setting up the file transfer already creates the named file.
  EXPECT_TRUE(std::filesystem::exists(target)) << "a placeholder";
  TW_UINT16 count = 0;
  ASSERT_EQ(app_.call(DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET, nullptr), TWRC_XFERDONE);
  ASSERT_EQ(endTransfer(count), TWRC_SUCCESS);
  // After the first side, 0xffff is TWAIN's "count unknown".
  EXPECT_EQ(count, 0xffff);
  ASSERT_EQ(app_.call(DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET, nullptr), TWRC_XFERDONE);
  ASSERT_EQ(endTransfer(count), TWRC_SUCCESS);
  EXPECT_EQ(count, 0);
  // The images go to names numbered from the target's name, and the target file itself is removed.
  EXPECT_TRUE(std::filesystem::exists(env_.root() / "scan-01.bmp"));
  EXPECT_TRUE(std::filesystem::exists(env_.root() / "scan-02.bmp"));
  EXPECT_FALSE(std::filesystem::exists(target));
  // Setup still reports the first temporary image and BMP.
  TW_SETUPFILEXFER current{};
  ASSERT_EQ(app_.call(DG_CONTROL, DAT_SETUPFILEXFER, MSG_GET, &current), TWRC_SUCCESS);
  // After the transfers, the setup reports the source's temporary image name, not the
  // application's name.
  EXPECT_NE(std::string(current.FileName).find("tw_tmp0$.bmp"), std::string::npos);
  EXPECT_EQ(+current.Format, TWFF_BMP);
}

TEST_F(TransferTest, ImageInfoInStateSevenDoesNotScanAgain) {
  feedCard(env_.scannerDir(), "a");
  feedCard(env_.scannerDir(), "b");
  ASSERT_EQ(app_.enable(0), TWRC_SUCCESS);
  TW_IMAGEINFO info{};
  ASSERT_EQ(imageInfo(info), TWRC_SUCCESS);
  void* handle = nullptr;
  ASSERT_EQ(native(handle), TWRC_XFERDONE);
  std::free(handle);
  ASSERT_EQ(imageInfo(info), TWRC_SUCCESS);
  // The second card is still in the feeder, so the repeated query reused the scan already made.
  EXPECT_TRUE(std::filesystem::exists(env_.scannerDir() / "feeder" / "b.bmp")) << "not fed";
}

TEST_F(TransferTest, SetupAndDescriptionTriplets) {
  TW_SETUPMEMXFER mem{};
  ASSERT_EQ(app_.call(DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, &mem), TWRC_SUCCESS);
  EXPECT_EQ(+mem.MinBufSize, 65536u);
  EXPECT_EQ(+mem.MaxBufSize, 62914559u);
  EXPECT_EQ(+mem.Preferred, 62914559u);
  TW_UINT32 group = 0;
  ASSERT_EQ(app_.call(DG_CONTROL, DAT_XFERGROUP, MSG_GET, &group), TWRC_SUCCESS);
  EXPECT_EQ(group, DG_IMAGE);
  std::vector<TW_ELEMENT8> table(256);
  // The reset is accepted with a 256-entry table.
  EXPECT_EQ(app_.call(DG_IMAGE, DAT_GRAYRESPONSE, MSG_RESET, table.data()), TWRC_SUCCESS);
  TW_IMAGELAYOUT layout{};
  ASSERT_EQ(app_.call(DG_IMAGE, DAT_IMAGELAYOUT, MSG_GETDEFAULT, &layout), TWRC_SUCCESS);
  // The default frame in whole inches is 4 wide and 9 long.
  EXPECT_EQ(+layout.Frame.Right.Whole, 4);
  EXPECT_EQ(+layout.Frame.Bottom.Whole, 9);
  // ScanArea is in hundredths of an inch (Right 410 is 4.10 in above). The application's x is
  // counted from the far edge: Right 360 gives Left = 4.10 − 3.60 = 0.50 in (Whole 0, Frac
  // 0x8000), and Left 0 gives Right 4.10 in (Whole 4). Top 10 gives 0.1 × 65536 ≈ 6554.
  writeSetting("ScanArea", "Left", 0);
  writeSetting("ScanArea", "Top", 10);
  writeSetting("ScanArea", "Right", 360);
  writeSetting("ScanArea", "Bottom", 230);
  ASSERT_EQ(app_.call(DG_IMAGE, DAT_IMAGELAYOUT, MSG_GET, &layout), TWRC_SUCCESS);
  // The application's view: x from the bed's far edge, 0.5 in to 4.1 in.
  EXPECT_EQ(+layout.Frame.Left.Whole, 0);
  EXPECT_EQ(+layout.Frame.Left.Frac, 0x8000);
  EXPECT_EQ(+layout.Frame.Right.Whole, 4);
  EXPECT_EQ(+layout.Frame.Top.Frac, 6554);  // 0.1 in
  EXPECT_EQ(+layout.PageNumber, 1u);
  TW_CIECOLOR cie{};
  EXPECT_EQ(app_.call(DG_IMAGE, DAT_CIECOLOR, MSG_GET, &cie), TWRC_SUCCESS);
  EXPECT_EQ(+cie.ColorSpace, TWPT_RGB);
  EXPECT_EQ(+cie.DeviceDependent, 1);
}

}  // namespace
}  // namespace orvel::twain::testing
