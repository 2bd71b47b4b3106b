// The host with the real module, libwiapanel.so loaded by name: registration through its export,
// the module's reference counts while pages live, and calibrations of the virtual scanner with
// and without the white sheet in its feeder, answered as a user answers the real box.
#include <gtest/gtest.h>

#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <filesystem>

#include "device_test_env.h"
#include "orvel/platform/registry.h"
#include "orvel/wia/wia.h"
#include "properties_host.h"
#include "sample_card.h"
#include "wia_test_support.h"

namespace orvel::properties {
namespace {

using com::ComPtr;

// What the answered box showed; when no box opens, the fields stay empty and the icon stays
// NoIcon.
struct SeenBox {
  std::string title, text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
};

// Clicks `button` and answers the box it opens, as a user would.
SeenBox clickAndAnswer(QPushButton* button) {
  SeenBox seen;
  // The timer can only fire inside the nested event loop of a modal box opened during click(). If
  // no box opens, nothing is polled and the default SeenBox comes back.
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    // Only a message box is answered; any other modal window is left open.
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      seen = {box->windowTitle().toStdString(), box->text().toStdString(), box->icon()};
      // Accepting closes the box and ends its nested loop, so click() can return; the timer is
      // destroyed with this function's frame.
      box->accept();
    }
  });
  poll.start(20);
  button->click();
  return seen;
}

class Host : public ::testing::Test {
 protected:
  // The QApplication must exist before any widget is built. The feeder folder is created empty, so
  // a calibration finds no sheet until a test writes one.
  void SetUp() override {
    wiapanel::test::application();
    std::filesystem::create_directories(env_.scannerDir() / "feeder");
    module_ = ExtensionModule::load(&error_);
    ASSERT_TRUE(module_) << error_;
  }
  std::unique_ptr<PropertySheet> sheetFor(const std::string& id) {
    return buildSheet(*module_, id, "Pelliton 450", &error_);
  }

  // Declared before module_, so it is destroyed after it, and the module unloads while the test
  // environment still exists.
  device::TestEnvironment env_{"wiahost"};
  std::unique_ptr<ExtensionModule> module_;
  std::string error_;
};

TEST_F(Host, ModuleRegistersItselfAndIsFoundAsRegistered) {
  // Registration stores the library's absolute path as the default value of the class's
  // InprocServer32 key. Loading then resolves to that same file, and unregistering removes the
  // value.
  ASSERT_EQ(module_->registerServer(), com::S_OK);
  const auto server = platform::registryReadString(
      platform::Hive::LocalMachine,
      "SOFTWARE\\Classes\\CLSID\\{0E241111-E416-45C7-A05D-95064F483718}\\InprocServer32", "@");
  ASSERT_TRUE(server);
  EXPECT_EQ(std::filesystem::path(*server).filename(), "libwiapanel.so");
  EXPECT_TRUE(std::filesystem::path(*server).is_absolute());
  auto registered = ExtensionModule::load(&error_);
  ASSERT_TRUE(registered);
  EXPECT_EQ(registered->file(), *server);
  ASSERT_EQ(module_->unregisterServer(), com::S_OK);
  EXPECT_FALSE(platform::registryReadString(
      platform::Hive::LocalMachine,
      "SOFTWARE\\Classes\\CLSID\\{0E241111-E416-45C7-A05D-95064F483718}\\InprocServer32", "@"));
}

TEST_F(Host, ModuleStaysLoadedWhilePagesOrObjectsLive) {
  // The module reports S_OK only with no live object and no lock. The sheet's page keeps the
  // extension alive (S_FALSE), and a factory does the same while it is held.
  EXPECT_EQ(module_->canUnloadNow(), com::S_OK);
  auto sheet = sheetFor(wia::listDevices().at(0).id);
  ASSERT_TRUE(sheet) << error_;
  ASSERT_EQ(sheet->pageCount(), 1);
  EXPECT_EQ(sheet->page(0)->windowTitle(), "Calibrate Scanner");
  // The extension object is gone from the host's hands; the page still holds it.
  EXPECT_EQ(module_->canUnloadNow(), com::S_FALSE);
  sheet.reset();
  EXPECT_EQ(module_->canUnloadNow(), com::S_OK);

  ComPtr<com::IClassFactory> factory;
  ASSERT_EQ(module_->classObject(wiapanel::CLSID_DialogExtension, com::IID_IClassFactory,
                                 factory.putVoid()),
            com::S_OK);
  EXPECT_EQ(module_->canUnloadNow(), com::S_FALSE);
  // A lock keeps the module loaded after its factory is released. The second factory's
  // LockServer(0) balances it, so both releases bring S_OK back.
  ASSERT_EQ(factory->LockServer(1), com::S_OK);
  factory.reset();
  EXPECT_EQ(module_->canUnloadNow(), com::S_FALSE);
  ASSERT_EQ(module_->classObject(wiapanel::CLSID_DialogExtension, com::IID_IClassFactory,
                                 factory.putVoid()),
            com::S_OK);
  factory->LockServer(0);
  factory.reset();
  EXPECT_EQ(module_->canUnloadNow(), com::S_OK);
  // A class id the module does not serve yields no factory.
  EXPECT_EQ(module_->classObject(wia::IID_IWiaItem, com::IID_IClassFactory, factory.putVoid()),
            com::CLASS_E_CLASSNOTAVAILABLE);
}

TEST_F(Host, NoPageForADeviceTheExtensionRefuses) {
  const std::string id = wia::listDevices().at(0).id;
  // Both ids are refused, so no sheet is built.
  EXPECT_FALSE(sheetFor(id + ":0001"));
  EXPECT_FALSE(sheetFor("{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\0007"));
  EXPECT_EQ(module_->canUnloadNow(), com::S_OK) << "refused extensions are released";
}

TEST_F(Host, CalibratesTheVirtualScannerWithItsWhiteSheet) {
  auto sheet = sheetFor(wia::listDevices().at(0).id);
  ASSERT_TRUE(sheet) << error_;
  // The button is found by its object name, not its caption.
  auto* button = sheet->findChild<QPushButton*>("1050");
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->text(), "Calibrate");

  // No sheet in the feeder: the failure box, and nothing calibrated.
  SeenBox box = clickAndAnswer(button);
  EXPECT_EQ(box.title, "Scanner Calibration");
  EXPECT_EQ(box.icon, QMessageBox::Critical);
  EXPECT_EQ(box.text.rfind("The calibration process failed.", 0), 0u) << box.text;
  // A failed calibration leaves Apply enabled.
  EXPECT_TRUE(sheet->applyEnabled());

  std::string why;
  // With the white sheet in the feeder, calibration succeeds, writes the calibration file and
  // moves the sheet to the ejected folder.
  ASSERT_TRUE(pelliton::writeCardFile((env_.scannerDir() / "feeder" / "white.bmp").string(),
                                      pelliton::drawCalibrationSheet(), &why))
      << why;
  box = clickAndAnswer(button);
  EXPECT_EQ(box.icon, QMessageBox::Information);
  EXPECT_EQ(box.text, "Scanner calibration successfully completed.\n\n");
  EXPECT_TRUE(std::filesystem::exists(env_.root() / "common" / "Orvel" / "ORV450.CLB"));
  EXPECT_TRUE(std::filesystem::exists(env_.scannerDir() / "ejected" / "white.bmp"));
  // Applying the pages disables Apply.
  EXPECT_TRUE(sheet->applyPages());
  EXPECT_FALSE(sheet->applyEnabled());
}

}  // namespace
}  // namespace orvel::properties
