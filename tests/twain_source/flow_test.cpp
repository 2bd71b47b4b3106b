// The scan-to-file flow in process, on the virtual scanner through the real device library:
// several cards and sides, merges, prompts answered through the message-box seam, cancels and
// failures.
#include <fstream>
#include <numeric>
#include <vector>

#include "card_feeder.h"
#include "core/data_source.h"
#include "core/message_box.h"
#include "fake_device.h"
#include "flow/scan_flow.h"
#include "orvel/imaging/bmp_file.h"
#include "source_environment.h"

namespace orvel::twain::testing {
namespace {

using ::testing::ElementsAre;

// One transferred image: the width, height and bit depth read from its DIB header, plus its pixel
// bytes.
struct Image {
  int32_t width = 0, height = 0;
  uint16_t bits = 0;
  std::vector<uint8_t> rows;  // bottom-up
  // Mean level of rows [from, to) counted from the top.
  double mean(int32_t from, int32_t to) const {
    // Rows are padded to whole 4-byte words. For example, 1080 pixels at 24 bits give (25920 + 31)
    // / 32 × 4 = 3240 bytes.
    const std::size_t stride = ((width * bits + 31) / 32) * 4;
    double sum = 0;
    std::size_t n = 0;
    for (int32_t y = from; y < to; ++y) {
      // Row y from the top is stored at index height - 1 - y. Only the width × bits / 8 pixel
      // bytes are summed, so row padding never pulls the mean down.
      const uint8_t* r = rows.data() + (height - 1 - y) * stride;
      for (std::size_t x = 0; x < static_cast<std::size_t>(width) * bits / 8; ++x, ++n) sum += r[x];
    }
    // An empty range gives 0 instead of dividing by zero.
    return n ? sum / n : 0;
  }
  double mean() const { return mean(0, height); }
};

class FlowTest : public SourceTest {
 protected:
  FlowTest() {
    // The flow's boxes come back through answer(), with this fixture as the context.
    previous_ = setMessageBoxHandler({&FlowTest::answer, this});
    app_.Id = 3;
    app_.ProtocolMajor = 2;
    writeSetting("Parameter", "DeSkew", 0);
  }
  ~FlowTest() override {
    // The source is destroyed while this fixture's handler is still installed, so any box shown
    // during teardown reaches a live handler and a live shown_.
    source_.reset();
    setMessageBoxHandler(previous_);
  }

  static BoxAnswer answer(const BoxRequest& r, void* self) {
    auto* t = static_cast<FlowTest*>(self);
    t->shown_.push_back("[" + std::string(r.caption) + "] " + std::string(r.text));
    // When cancelPrompts_ is set, only boxes that wait for the user are cancelled. Every other box
    // takes answerUnattended's answer.
    if (r.waitFor && t->cancelPrompts_) return BoxAnswer::Cancel;
    return answerUnattended(r);
  }

  TW_UINT16 call(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
    return source_->entry(&app_, dg, dat, msg, data);
  }
  TW_UINT16 status() {
    TW_STATUS s{};
    call(DG_CONTROL, DAT_STATUS, MSG_GET, &s);
    return s.ConditionCode;
  }
  void openAndEnable() {
    // A fresh DataSource each time, so a test can open and enable again after a failure or for
    // another job.
    source_ = std::make_unique<DataSource>();
    TW_IDENTITY ds{};
    ASSERT_EQ(call(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &ds), TWRC_SUCCESS);
    TW_USERINTERFACE ui{};
    ASSERT_EQ(call(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui), TWRC_SUCCESS);
  }
  // Scans a job and fetches every image natively.
  TW_UINT16 job(std::vector<Image>& images) {
    TW_IMAGEINFO info{};
    // The flow runs under this call: cancelled prompts and device failures come back as its return
    // code, before any transfer.
    const TW_UINT16 rc = call(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info);
    if (rc != TWRC_SUCCESS) return rc;
    // At most eight transfers, so a source that never reports zero pending transfers ends the job
    // with a failure instead of looping.
    for (int guard = 0; guard < 8; ++guard) {
      void* handle = nullptr;
      if (call(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &handle) != TWRC_XFERDONE)
        return TWRC_FAILURE;
      const auto* b = static_cast<const uint8_t*>(handle);
      Image im;
      // The handle holds a DIB: a 40-byte info header with width at offset 4, height at 8 and bit
      // count at 14. Then comes the palette: 2 four-byte entries for 1-bit, 256 for other depths
      // below 24, none for 24-bit. The rows follow.
      std::memcpy(&im.width, b + 4, 4);
      std::memcpy(&im.height, b + 8, 4);
      std::memcpy(&im.bits, b + 14, 2);
      const std::size_t palette = im.bits == 24 ? 0 : 4u * (im.bits == 1 ? 2 : 256);
      const std::size_t stride = ((im.width * im.bits + 31) / 32) * 4;
      im.rows.assign(b + 40 + palette, b + 40 + palette + stride * im.height);
      std::free(handle);
      images.push_back(std::move(im));
      TW_PENDINGXFERS p{};
      // The job ends once the source reports no more pending transfers.
      call(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &p);
      if (p.Count == 0) return TWRC_SUCCESS;
    }
    return TWRC_FAILURE;
  }
  std::vector<std::string> prompts() const {
    std::vector<std::string> out;
    for (const auto& s : shown_)
      if (s.find("Please") != std::string::npos) out.push_back(s);
    return out;
  }

  std::unique_ptr<DataSource> source_;
  TW_IDENTITY app_{};
  BoxHook previous_;
  std::vector<std::string> shown_;
  bool cancelPrompts_ = false;
};

constexpr const char* kNextCard = "[Pelliton 450] Please insert next card for scanning";
constexpr const char* kSecondSide =
    "[Pelliton 450] Please place second side of card onto the scanner now.";

TEST_F(FlowTest, ThreeCardsOneSideMakeOneImageThreeCardsTall) {
  writeSetting("Parameter", "NumCards", 3);
  for (const char* name : {"a", "b", "c"}) feedCard(env_.scannerDir(), name);
  openAndEnable();
  std::vector<Image> images;
  ASSERT_EQ(job(images), TWRC_SUCCESS);
  ASSERT_EQ(images.size(), 1u);
  EXPECT_GE(images[0].height, 3 * 590);  // three 2 in cards at 300 dpi
  // Three cards take two next-card prompts; none comes before the first card.
  EXPECT_THAT(prompts(), ElementsAre(kNextCard, kNextCard));
  EXPECT_EQ(source_->job().gBusy, 0);
}

TEST_F(FlowTest, TwoSidesSeparatelyComeFrontBackFrontBack) {
  writeSetting("Parameter", "NumCards", 2);
  writeSetting("Parameter", "OutType", 1);
  writeSetting("Parameter", "DuplexMode", 0);
  feedCard(env_.scannerDir(), "a", "front");
  feedCard(env_.scannerDir(), "b", "back");
  feedCard(env_.scannerDir(), "c", "front");
  feedCard(env_.scannerDir(), "d", "back");
  openAndEnable();
  std::vector<Image> images;
  ASSERT_EQ(job(images), TWRC_SUCCESS);
  ASSERT_EQ(images.size(), 4u);
  // With separate sides, a second-side prompt follows each front and a next-card prompt each back:
  // three prompts for four images.
  EXPECT_THAT(prompts(), ElementsAre(kSecondSide, kNextCard, kSecondSide));
  const double f1 = images[0].mean(), b1 = images[1].mean(), f2 = images[2].mean(),
               b2 = images[3].mean();
  EXPECT_NEAR(f1, f2, 2.0);
  EXPECT_NEAR(b1, b2, 2.0);
  // Matching fronts, matching backs and clearly different sides show that the images alternate
  // front, back, front, back.
  EXPECT_GT(std::abs(f1 - b1), 5.0) << "front and back look different";
}

TEST_F(FlowTest, DuplexModesStackFrontAndBackInTheirOrder) {
  writeSetting("Parameter", "OutType", 1);
  std::vector<double> halves;
  for (int mode : {1, 3}) {
    writeSetting("Parameter", "DuplexMode", mode);
    // Each mode gets its own pair of cards, and the front's name sorts first, so the front is fed
    // first.
    feedCard(env_.scannerDir(), "a" + std::to_string(mode), "front");
    feedCard(env_.scannerDir(), "b" + std::to_string(mode), "back");
    openAndEnable();
    std::vector<Image> images;
    ASSERT_EQ(job(images), TWRC_SUCCESS) << mode;
    ASSERT_EQ(images.size(), 1u);
    const Image& im = images[0];
    EXPECT_GE(im.height, 2 * 590);
    halves.push_back(im.mean(0, im.height / 2));
    halves.push_back(im.mean(im.height / 2, im.height));
  }
  // Mode 1: front above back; mode 3: back above front.
  EXPECT_NEAR(halves[0], halves[3], 2.0);
  // halves holds mode 1 top, mode 1 bottom, mode 3 top, mode 3 bottom. So halves[0] and halves[3]
  // are fronts, and halves[1] and halves[2] are backs.
  EXPECT_NEAR(halves[1], halves[2], 2.0);
  EXPECT_GT(std::abs(halves[0] - halves[1]), 5.0);
}

TEST_F(FlowTest, AShortCardLeavesWhiteRowsWithoutCropAndIsCutWithIt) {
  writeSetting("ScanArea", "Bottom", 300);  // 3 in area, 2 in card
  writeSetting("Parameter", "Crop", 0);
  feedCard(env_.scannerDir(), "a");
  openAndEnable();
  std::vector<Image> images;
  ASSERT_EQ(job(images), TWRC_SUCCESS);
  ASSERT_EQ(images.size(), 1u);
  // Bottom 300 is a 3 in area, 900 rows at 300 dpi, and the 2 in card fills only about 600 of
  // them. Rows 800 to 900 lie past the card.
  EXPECT_EQ(images[0].height, 900);
  EXPECT_EQ(images[0].mean(800, 900), 255.0) << "rows past the card's end stay white";

  writeSetting("Parameter", "Crop", 1);
  feedCard(env_.scannerDir(), "b");
  openAndEnable();
  images.clear();
  ASSERT_EQ(job(images), TWRC_SUCCESS);
  // With cropping on, the page must come out well short of the 900-row area.
  EXPECT_LT(images[0].height, 700);
  EXPECT_LT(images[0].width, 1230);
}

TEST_F(FlowTest, CancelAtTheBackSidePromptDeliversNothing) {
  writeSetting("Parameter", "OutType", 1);
  feedCard(env_.scannerDir(), "a");
  openAndEnable();
  cancelPrompts_ = true;
  TW_IMAGEINFO info{};
  // Cancelling the back-side prompt turns into TWRC_CANCEL from the image info call, with no image
  // counted and the busy flag cleared.
  EXPECT_EQ(call(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), TWRC_CANCEL);
  EXPECT_EQ(status(), TWCC_NODS);
  EXPECT_EQ(shown_.back(), "[Error] General failure in transfer.  No Data Source found error.");
  EXPECT_EQ(source_->job().gImageCount, 0);
  EXPECT_EQ(source_->job().gBusy, 0);
}

TEST_F(FlowTest, UnpluggedMidPageFailsCleanlyAndTheNextScanWorks) {
  // The virtual scanner reads fault settings from scanner.ini in its folder; this one unplugs the
  // device partway down the page.
  std::ofstream(env_.scannerDir() / "scanner.ini") << "[faults]\nunplug_at_line=200\n";
  feedCard(env_.scannerDir(), "a");
  openAndEnable();
  TW_IMAGEINFO info{};
  EXPECT_EQ(call(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), TWRC_FAILURE);
  EXPECT_EQ(status(), TWCC_SEQERROR);
  EXPECT_EQ(shown_.back(),
            "[Error] General failure in transfer.  DG DAT MSG is out of expected sequence.");
  EXPECT_EQ(source_->job().gBusy, 0);
  // The failed scan must not leave its temporary page file behind.
  EXPECT_FALSE(std::filesystem::exists(*tempFile("tw_tmp$70.bmp")));

  // Removing the fault, plugging back in and reopening the source shows that a failed page leaves
  // nothing that breaks the next scan.
  std::filesystem::remove(env_.scannerDir() / "scanner.ini");
  env_.setPlugged(true);
  source_.reset();  // the application closes the source and opens it again
  feedCard(env_.scannerDir(), "b");
  openAndEnable();
  std::vector<Image> images;
  EXPECT_EQ(job(images), TWRC_SUCCESS);
}

TEST_F(FlowTest, AnUnusableTemporaryFolderFailsTheScanBeforeTheCardIsTaken) {
  const auto notAFolder = env_.root() / "file";
  std::ofstream(notAFolder) << "x";
  ::setenv("TMPDIR", notAFolder.c_str(), 1);
  feedCard(env_.scannerDir(), "a");
  openAndEnable();
  TW_IMAGEINFO info{};
  EXPECT_EQ(call(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), TWRC_FAILURE);
  EXPECT_EQ(source_->job().gBusy, 0);
  // The card still in the feeder shows that the scan failed before the device drew it.
  EXPECT_TRUE(std::filesystem::exists(env_.scannerDir() / "feeder" / "a.bmp"));
}

// The device's reads for a 3.60 x 2.20 in colour area at 300 dpi: 1080 pixels, 660 rows,
// stride 3240, blocks of min(2 MiB / 3240, 330) = 330 rows.
TEST_F(FlowTest, PagesArriveInBlocksOfAtMostHalfThePage) {
  // Static so that the captureless ReadData lambda can record into it. It is cleared because it
  // outlives each run.
  static std::vector<uint32_t> requests;
  requests.clear();
  FakeDevice::reset();
  auto binding = FakeDevice::bind(nullptr);
  DeviceEntries dev = binding->entries();
  // The fake's entries are copied and page start, stop and reads are replaced, so ScanOnePage runs
  // without the virtual scanner. Each read is filled with 0x40 and reported as fully received.
  dev.StartScanPage = [] { return int32_t{1}; };
  dev.StopScanPage = [] { return int32_t{1}; };
  dev.ReadData = [](uint8_t* buffer, uint32_t requested, uint32_t* received) {
    requests.push_back(requested);
    std::memset(buffer, 0x40, requested);
    *received = requested;
    return int32_t{1};
  };
  SourceSettings settings;
  LoadScanSettings(settings, dev.GetScannerAbility);
  ImageJob imageJob;
  ScanFlow flow(dev, settings.scan, imageJob, windowlessUi(), nullptr);
  const std::string path = (env_.root() / "page.bmp").string();
  ASSERT_TRUE(flow.ScanOnePage(path, settings.scan.parameter));
  // Each request is 330 × 3240 = 1,069,200 bytes. The 2 MiB limit of 2,097,152 bytes alone would
  // allow 647 rows, so the half-page limit of 330 wins, and two reads cover all 660 rows.
  EXPECT_THAT(requests, ElementsAre(330u * 3240u, 330u * 3240u));
  imaging::BmpFile f;
  ASSERT_TRUE(f.Open(path));
  EXPECT_EQ(f.width(), 1080);
  EXPECT_EQ(f.height(), 660);
}

}  // namespace
}  // namespace orvel::twain::testing
