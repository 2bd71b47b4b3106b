// The settings window in a Qt application (the test is the application; the source uses its
// event loop on this thread), offscreen, through the test manager and the virtual scanner.
#include <dlfcn.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

#include "card_feeder.h"
#include "orv450.h"
#include "orvel/platform/registry.h"
#include "source_environment.h"
#include "ui/wait_scan.h"
#include "window_support.h"

namespace orvel::twain::testing {
namespace {

using ::testing::ElementsAre;

// The application object of the whole test program, on the main thread.
class QtHost : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "settings_window_test";
    static char* argv[] = {name, nullptr};
    app_ = std::make_unique<QApplication>(argc, argv);
  }
  void TearDown() override { app_.reset(); }

 private:
  std::unique_ptr<QApplication> app_;
};
const auto* const kQtHost = ::testing::AddGlobalTestEnvironment(new QtHost);

class WindowTest : public SourceTest {
 protected:
  void SetUp() override {
    writeSetting("Parameter", "CaliCheck", 1);  // no calibration reminder on the way
    writeSetting("Parameter", "DeSkew", 0);
    writeSetting("Parameter", "AutoFeed", 0);
  }
  void TearDown() override {
    if (app_) app_->close();
    pumpFor(20);
  }
  void openAndShow() {
    app_ = std::make_unique<ManagedApp>();
    ASSERT_EQ(app_->open(), TWRC_SUCCESS);
    ASSERT_EQ(app_->enable(1), TWRC_SUCCESS);
    ASSERT_NE(sourceWindow(), nullptr);
    ASSERT_TRUE(sourceWindow()->isVisible());
  }
  QString statusText() { return control<QLineEdit>(1085)->text(); }
  // Image information and one native transfer; the image's width and height.
  std::pair<int32_t, int32_t> transferOne() {
    TW_IMAGEINFO info{};
    EXPECT_EQ(app_->call(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), TWRC_SUCCESS);
    void* handle = nullptr;
    EXPECT_EQ(app_->call(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &handle), TWRC_XFERDONE);
    int32_t size[2] = {0, 0};
    if (handle) std::memcpy(size, static_cast<uint8_t*>(handle) + 4, 8);
    std::free(handle);
    TW_PENDINGXFERS pending{};
    EXPECT_EQ(app_->call(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending), TWRC_SUCCESS);
    return {size[0], size[1]};
  }

  std::unique_ptr<ManagedApp> app_;
};

// Each control shows its key of the settings file.
TEST_F(WindowTest, SettingsPageShowsTheSettingsFile) {
  struct Key {
    const char* section;
    const char* key;
    int value;
  };
  for (const Key& k : {Key{"Parameter", "ScanSize", 1060},
                       {"Parameter", "xDpi", 250},
                       {"Parameter", "Mode", 1},
                       {"Parameter", "OutType", 1},
                       {"Parameter", "NumCards", 3},
                       {"Parameter", "Crop", 0},
                       {"Parameter", "DeSkew", 1},
                       {"Parameter", "AutoFeed", 1},
                       {"ImageProcess", "Brightness", -35}})
    writeSetting(k.section, k.key, k.value);
  openAndShow();

  struct Checked {
    int id;
    bool checked;
  };
  for (const Checked& c : {Checked{1060, true},
                           {1058, false},
                           {1069, true},
                           {1070, false},
                           {1073, true},
                           {1074, false},
                           {1076, true},
                           {1075, false}}) {
    auto* radio = control<QRadioButton>(c.id);
    ASSERT_NE(radio, nullptr) << c.id;
    EXPECT_EQ(radio->isChecked(), c.checked) << c.id;
  }
  EXPECT_FALSE(control<QCheckBox>(1056)->isChecked());
  EXPECT_TRUE(control<QCheckBox>(1057)->isChecked());
  EXPECT_TRUE(control<QCheckBox>(1037)->isChecked());
  auto* cards = control<QComboBox>(1087);
  ASSERT_EQ(cards->count(), 4);
  EXPECT_EQ(cards->itemText(0), "1");
  EXPECT_EQ(cards->itemText(3), "4");
  EXPECT_EQ(cards->currentText(), "3");
  auto* slider = control<QSlider>(1021);
  EXPECT_EQ(slider->minimum(), -100);
  EXPECT_EQ(slider->maximum(), 100);
  EXPECT_EQ(slider->value(), -35);
  EXPECT_EQ(control<QLineEdit>(1030)->text(), "-35");
  EXPECT_FALSE(control<QPushButton>(1020)->isVisible());  // "Language" has no function
  EXPECT_EQ(sourceWindow()->windowTitle(), "Pelliton 450 v5.05");
}

// Controls that write at once, and what they write.
TEST_F(WindowTest, ControlsWriteTheirKeys) {
  writeSetting("Parameter", "Crop", 0);
  writeSetting("Parameter", "NumCards", 1);
  openAndShow();
  struct Case {
    const char* what;
    std::function<void()> act;
    const char* section;
    const char* key;
    int expected;
  };
  const Case cases[] = {
      {"crop", [] { control<QCheckBox>(1056)->click(); }, "Parameter", "Crop", 1},
      {"straighten", [] { control<QCheckBox>(1057)->click(); }, "Parameter", "DeSkew", 1},
      {"auto feed", [] { control<QCheckBox>(1037)->click(); }, "Parameter", "AutoFeed", 1},
      {"cards",
       [] {
         auto* box = control<QComboBox>(1087);
         box->setCurrentIndex(2);
         emit box->activated(2);
       },
       "Parameter", "NumCards", 3},
      {"portrait", [] { control<QRadioButton>(1059)->click(); }, "Parameter", "ScanSize", 1059},
      {"portrait area", [] {}, "ScanArea", "Bottom", 360},
      {"large photo", [] { control<QRadioButton>(1061)->click(); }, "ScanArea", "Right", 400},
      {"custom", [] { control<QRadioButton>(1062)->click(); }, "Parameter", "ScanSize", 1062},
      // The slider and Default change the tables only; nothing is written.
      {"slider", [] { control<QSlider>(1021)->setValue(40); }, "ImageProcess", "Brightness", -9999},
      {"default", [] { control<QPushButton>(1034)->click(); }, "ImageProcess", "Brightness", -9999},
  };
  for (const Case& c : cases) {
    c.act();
    EXPECT_EQ(settingsInt(c.section, c.key), c.expected) << c.what;
  }
  EXPECT_EQ(control<QSlider>(1021)->value(), 0);
  EXPECT_EQ(control<QLineEdit>(1030)->text(), "0");
  // Sides and image type wait for the scan.
  control<QRadioButton>(1076)->click();
  EXPECT_EQ(settingsInt("Parameter", "OutType"), -9999);
}

TEST_F(WindowTest, ScanButtonSavesTheDialogAndTheTransferDelivers) {
  writeSetting("Parameter", "xDpi", 250);
  writeSetting("Parameter", "Mode", 1);
  openAndShow();
  control<QSlider>(1021)->setValue(-35);
  // Without a card Scan does nothing visible.
  control<QPushButton>(1)->click();
  EXPECT_EQ(OrvTestDsm_NotificationCount(MSG_XFERREADY), 0);

  feedCard(env_.scannerDir(), "a");
  control<QPushButton>(1)->click();
  EXPECT_EQ(OrvTestDsm_NotificationCount(MSG_XFERREADY), 1);
  EXPECT_EQ(settingsInt("Parameter", "xDpi"), 300);  // 250 showed as 300
  EXPECT_EQ(settingsInt("Parameter", "Mode"), 1);
  EXPECT_EQ(settingsInt("ImageProcess", "Brightness"), -35);
  const auto [width, height] = transferOne();
  // A landscape business card at 300 dpi, cropped to the card.
  EXPECT_GT(width, 900);
  EXPECT_GT(height, 500);
  EXPECT_EQ(statusText(), "Ready");
  EXPECT_EQ(app_->disable(), TWRC_SUCCESS);
  EXPECT_EQ(sourceWindow(), nullptr);
}

// The window's polling thread holds the scanner for a moment every 100 ms, and a paper question
// that meets it is refused: a Scan press in that moment must still scan. Another caller of the
// library holding it for about half the time makes such moments frequent.
TEST_F(WindowTest, ScanPressesAreNotLostToAScannerBusyForAMoment) {
  feedCard(env_.scannerDir(), "a");  // stays at the slot: nothing is transferred here
  openAndShow();
  // The library the source loaded, not a second copy.
  void* library = dlopen((buildLib() / "liborv450.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(library, nullptr);
  const auto hasDevice = reinterpret_cast<QDX450_HasDeviceFn>(dlsym(library, "QDX450_HasDevice"));
  ASSERT_NE(hasDevice, nullptr);
  std::atomic<bool> run{true};
  std::atomic<int> calls{0};
  std::thread other([&] {
    while (run.load()) {
      hasDevice();
      calls.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  constexpr int kPresses = 10;
  for (int press = 0; press < kPresses; ++press) {
    control<QPushButton>(1)->click();
    pumpFor(5);
  }
  run = false;
  other.join();
  dlclose(library);
  EXPECT_GT(calls.load(), kPresses) << "the other caller ran";
  EXPECT_EQ(OrvTestDsm_NotificationCount(MSG_XFERREADY), kPresses);
}

// With the barcode library there and driver licences to read, a scan below 400 dpi is advised
// against on the first two scans only.
TEST_F(WindowTest, ResolutionAdviceOnTheFirstTwoScansAndYesScansAt400) {
  const auto bin = env_.root() / "vantix" / "Bin";
  std::filesystem::create_directories(bin);
  std::ofstream(bin / "libbarcode.so").put('\n');
  platform::registryWriteString(platform::Hive::LocalMachine, "SOFTWARE\\Orvel\\Vantix", "BaseDir",
                                (env_.root() / "vantix").string() + "/");
  writeSetting("Parameter", "bcodeParam", 257);
  feedCard(env_.scannerDir(), "a");  // stays at the slot: nothing is transferred here
  const std::string advice =
      "[Scan Resolution] The recommended minimum scan resolution for reading driver license "
      "barcodes is 400 dpi.\nWould you like to change the scan resolution to 400 dpi?";

  openAndShow();
  {
    BoxClicker no;
    no.answer = QMessageBox::No;
    for (int press = 0; press < 3; ++press) control<QPushButton>(1)->click();
    EXPECT_THAT(no.boxes, ElementsAre(advice, advice));
  }
  EXPECT_EQ(settingsInt("Parameter", "DPIMsgCount"), 2);
  EXPECT_EQ(settingsInt("Parameter", "xDpi"), 300);
  EXPECT_EQ(OrvTestDsm_NotificationCount(MSG_XFERREADY), 3);
  ASSERT_EQ(app_->disable(), TWRC_SUCCESS);

  writeSetting("Parameter", "DPIMsgCount", 0);
  ASSERT_EQ(app_->enable(1), TWRC_SUCCESS);
  BoxClicker yes;
  yes.answer = QMessageBox::Yes;
  control<QPushButton>(1)->click();
  EXPECT_THAT(yes.boxes, ElementsAre(advice));
  EXPECT_EQ(settingsInt("Parameter", "xDpi"), 400);
  EXPECT_EQ(settingsInt("Parameter", "yDpi"), 400);
  EXPECT_TRUE(control<QRadioButton>(1070)->isChecked());
}

TEST_F(WindowTest, AutomaticFeedStartsTheScanWhenACardArrives) {
  writeSetting("Parameter", "AutoFeed", 1);
  openAndShow();
  pumpFor(300);
  EXPECT_EQ(OrvTestDsm_NotificationCount(MSG_XFERREADY), 0);
  EXPECT_EQ(statusText(), "Waiting for input card");
  feedCard(env_.scannerDir(), "a");
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(pumpUntil([] { return OrvTestDsm_NotificationCount(MSG_XFERREADY) == 1; }));
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            std::chrono::seconds(5));  // polled, not pressed
  transferOne();
  // The card has gone; the window waits for the next one without scanning again.
  pumpFor(300);
  EXPECT_EQ(OrvTestDsm_NotificationCount(MSG_XFERREADY), 1);
}

TEST_F(WindowTest, AutomaticFeedOffOnlyWatchesTheScanner) {
  openAndShow();
  feedCard(env_.scannerDir(), "a");
  pumpFor(400);
  EXPECT_EQ(OrvTestDsm_NotificationCount(MSG_XFERREADY), 0);
  EXPECT_EQ(statusText(), "Ready");
}

TEST_F(WindowTest, UnpluggedScannerShowsOneBoxAndAsksToClose) {
  openAndShow();
  BoxClicker clicker;
  std::ofstream(env_.scannerDir() / "unplugged").put('\n');
  ASSERT_TRUE(pumpUntil([] { return OrvTestDsm_NotificationCount(MSG_CLOSEDSREQ) >= 1; }));
  pumpFor(400);
  EXPECT_EQ(OrvTestDsm_NotificationCount(MSG_CLOSEDSREQ), 1);
  EXPECT_THAT(clicker.boxes,
              ElementsAre("[Pelliton 450] Unable to communicate with the scanner.\nPlease check "
                          "the scanner and cable connections."));
  EXPECT_EQ(app_->disable(), TWRC_SUCCESS);
}

TEST_F(WindowTest, ClosingTheWindowAsksTheApplicationToCloseTheSource) {
  openAndShow();
  sourceWindow()->close();
  ASSERT_TRUE(pumpUntil([] { return OrvTestDsm_NotificationCount(MSG_CLOSEDSREQ) == 1; }));
  EXPECT_NE(sourceWindow(), nullptr);  // until the application disables the source
  control<QPushButton>(2)->click();    // "Close"
  ASSERT_TRUE(pumpUntil([] { return OrvTestDsm_NotificationCount(MSG_CLOSEDSREQ) == 2; }));
}

// Two sides: the prompt asks for the back, and its bar runs while it waits.
TEST_F(WindowTest, PromptAsksForTheSecondSideAndGoesOnWhenItArrives) {
  writeSetting("Parameter", "OutType", 1);
  writeSetting("Parameter", "DuplexMode", 0);
  openAndShow();
  feedCard(env_.scannerDir(), "a", "front");
  control<QPushButton>(1)->click();
  ASSERT_EQ(OrvTestDsm_NotificationCount(MSG_XFERREADY), 1);

  BoxClicker clicker;
  std::vector<std::string> texts;
  int bar = -1;
  int windowAnswer = 0, pageAnswer = 0;
  clicker.onPrompt = [&](QDialog* prompt) {
    const QString text = prompt->findChild<QLabel*>("1189")->text();
    texts.push_back(text.toStdString());
    bar = prompt->findChild<QProgressBar*>("1188")->value();
    EXPECT_FALSE(prompt->findChild<QPushButton*>("1")->isVisible());
    EXPECT_TRUE(prompt->findChild<QPushButton*>("2")->isVisible());
    if (bar < 100 && windowAnswer == 0) {
      // A suspend asked for while the scan waits is refused by the window and the page.
      QMetaObject::invokeMethod(sourceWindow(), "powerBroadcast", Q_RETURN_ARG(int, windowAnswer),
                                Q_ARG(int, 0));
      QMetaObject::invokeMethod(control<QWidget>(1011), "powerBroadcast",
                                Q_RETURN_ARG(int, pageAnswer), Q_ARG(int, 0));
      feedCard(env_.scannerDir(), "b", "back");
    }
  };
  TW_IMAGEINFO info{};
  ASSERT_EQ(app_->call(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), TWRC_SUCCESS);
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), "Please place second side of card onto the scanner now.");
  EXPECT_LT(bar, 100);
  EXPECT_GE(bar, 95);
  EXPECT_EQ(windowAnswer, 0x424D5144);
  EXPECT_EQ(pageAnswer, 0x424D5144);
  // Back from the suspend that did not happen.
  int answer = 0;
  QMetaObject::invokeMethod(control<QWidget>(1011), "powerBroadcast", Q_RETURN_ARG(int, answer),
                            Q_ARG(int, 7));
  EXPECT_EQ(answer, 1);
}

TEST_F(WindowTest, SuspendIsGrantedWhenIdleAfterTheWindowWaits) {
  openAndShow();
  const auto start = std::chrono::steady_clock::now();
  int windowAnswer = 0, pageAnswer = 0;
  QMetaObject::invokeMethod(sourceWindow(), "powerBroadcast", Q_RETURN_ARG(int, windowAnswer),
                            Q_ARG(int, 0));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3000));
  QMetaObject::invokeMethod(control<QWidget>(1011), "powerBroadcast", Q_RETURN_ARG(int, pageAnswer),
                            Q_ARG(int, 0));
  EXPECT_EQ(windowAnswer, 1);
  EXPECT_EQ(pageAnswer, 1);
  // While suspended the polling thread leaves the scanner alone: no box for a vanished scanner.
  BoxClicker clicker;
  std::ofstream(env_.scannerDir() / "unplugged").put('\n');
  pumpFor(400);
  EXPECT_TRUE(clicker.boxes.empty());
  EXPECT_EQ(OrvTestDsm_NotificationCount(MSG_CLOSEDSREQ), 0);
  int resumed = 0;
  QMetaObject::invokeMethod(control<QWidget>(1011), "powerBroadcast", Q_RETURN_ARG(int, resumed),
                            Q_ARG(int, 18));
  EXPECT_EQ(resumed, 1);
  ASSERT_TRUE(pumpUntil([] { return OrvTestDsm_NotificationCount(MSG_CLOSEDSREQ) == 1; }));
}

// load, open, enable with the window, close, unload: three times, nothing left behind.
TEST_F(WindowTest, OpenShowCloseThreeTimesLeavesNothing) {
  const int threadsBefore = threadCount();
  for (int round = 0; round < 3; ++round) {
    openAndShow();
    EXPECT_EQ(threadCount(), threadsBefore + 1) << "the polling thread";
    // Closed without disabling: the window goes with the source.
    ASSERT_EQ(app_->close(), TWRC_SUCCESS);
    EXPECT_EQ(sourceWindow(), nullptr);
    EXPECT_EQ(OrvTestDsm_SourceMapped(), 0);
    EXPECT_EQ(threadCountSettledAt(threadsBefore), threadsBefore);
    app_.reset();
  }
}

// The prompt on its own, its ticks shortened: each still counts 500 ms.
TEST(WaitScanTest, BarEmptiesInThirtySecondsThenTheSideIsCancelled) {
  std::vector<int> values;
  ui::WaitScan prompt(
      nullptr, "Pelliton 450", "Please insert next card for scanning", [] { return false; },
      std::chrono::milliseconds(30000), std::chrono::milliseconds(1));
  auto* text = prompt.findChild<QLabel*>("1189");
  EXPECT_EQ(text->text(), "Please place second side of card onto the scanner now.");
  auto* bar = prompt.findChild<QProgressBar*>("1188");
  EXPECT_EQ(bar->value(), 100);
  QObject::connect(bar, &QProgressBar::valueChanged, [&](int v) { values.push_back(v); });
  EXPECT_EQ(prompt.exec(), QDialog::Rejected);
  EXPECT_EQ(prompt.elapsed(), 30500);
  EXPECT_EQ(text->text(), "Please insert next card for scanning");
  ASSERT_EQ(values.size(), 60u);
  EXPECT_THAT(std::vector<int>(values.begin(), values.begin() + 3), ElementsAre(99, 97, 95));
  EXPECT_EQ(values.back(), 0);
}

TEST(WaitScanTest, ACardEndsThePromptWithOk) {
  int asked = 0;
  ui::WaitScan prompt(
      nullptr, "Pelliton 450", "Please insert next card for scanning", [&] { return ++asked == 3; },
      std::chrono::milliseconds(30000), std::chrono::milliseconds(1));
  EXPECT_EQ(prompt.exec(), QDialog::Accepted);
  EXPECT_EQ(prompt.elapsed(), 1000);
}

}  // namespace
}  // namespace orvel::twain::testing
