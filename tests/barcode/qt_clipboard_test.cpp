// The clipboard of a Qt host: with a Qt GUI application in the process, ReadImageBarcodes puts
// its findings on Qt's clipboard (at once on the application's thread, through its loop from
// another thread) and runs no clipboard helper.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "orvel/test/temp_dir.h"
#include "sample_cards.h"

namespace orvel::barcode {
namespace {

namespace fs = std::filesystem;
using ReadImageBarcodesFn = int32_t (*)(const uint8_t*, int32_t, int32_t, int32_t, int32_t, int32_t,
                                        int32_t, int32_t, int32_t, int32_t, int32_t, const char*);

// Shares one QGuiApplication across the suite and checks the clipboard text against a fake xclip
// that would show any fallback to a helper.
class QtHostTest : public ::testing::Test {
 protected:
  // The offscreen platform must be chosen before the application is built, so no display server is
  // needed.
  static void SetUpTestSuite() {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    app_ = std::make_unique<QGuiApplication>(argc_, argv_);
  }
  static void TearDownTestSuite() { app_.reset(); }

  void SetUp() override {
    ASSERT_NE(library_, nullptr) << ::dlerror();
    read_ = reinterpret_cast<ReadImageBarcodesFn>(::dlsym(library_, "ReadImageBarcodes"));
    ASSERT_NE(read_, nullptr);
    // A desktop and a helper that would take the text if Qt did not.
    fs::create_directories(dir_ / "bin");
    // The fake xclip writes its input to "xclip.input", so the file's existence would mean Qt was
    // bypassed.
    std::ofstream(helper_) << "#!/bin/sh\n/bin/cat > \"$0.input\"\n";
    fs::permissions(helper_, fs::perms::owner_all);
    ::setenv("PATH", (dir_ / "bin").c_str(), 1);
    ::setenv("DISPLAY", ":77", 1);
    ::unsetenv("WAYLAND_DISPLAY");
    // A known starting text, so an update from the library can be told apart from no update.
    QGuiApplication::clipboard()->setText("before");
  }
  // Puts back the PATH saved when the fixture was built and removes DISPLAY again.
  void TearDown() override {
    ::setenv("PATH", path_.c_str(), 1);
    ::unsetenv("DISPLAY");
  }

  int32_t ReadBusinessCard() {
    // Mode 0 with only the 2D option (2) and the clipboard option (0x10000), and no file or path.
    return read_(card_.bgr.data(), card_.height, card_.width, 24, card_.rowBytes(), card_.dpi, 0, 2,
                 0, 0x10000, 0, nullptr);
  }

  static QString Expected() {
    std::string text = "QRCode:\n";
    std::istringstream lines(testing::kBusinessCardQr);
    // getline in the loop condition adds no empty line after a final newline.
    for (std::string line; std::getline(lines, line);) text += "  " + line + "\n";
    return QString::fromStdString(text);
  }

  // Qt keeps a reference to argc and argv, so they are static and outlive the application object.
  static inline int argc_ = 1;
  static inline char name_[] = "barcode_qt_tests";
  static inline char* argv_[] = {name_, nullptr};
  static inline std::unique_ptr<QGuiApplication> app_;

  void* library_ = ::dlopen(BARCODE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ReadImageBarcodesFn read_ = nullptr;
  const testing::CardImage card_ = testing::BusinessCard(300);
  orvel::test::TempDir temp_;
  const fs::path dir_ = fs::path(temp_.file(""));
  const fs::path helper_ = dir_ / "bin" / "xclip";
  // Taken when the fixture is built, before SetUp replaces PATH.
  const std::string path_ = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
};

TEST_F(QtHostTest, OnTheApplicationsThreadAtOnce) {
  EXPECT_EQ(ReadBusinessCard(), 1);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), Expected());
  EXPECT_FALSE(fs::exists(helper_.string() + ".input"));
}

TEST_F(QtHostTest, FromAnotherThreadThroughTheLoop) {
  int32_t found = -1;
  std::thread reader([&] { found = ReadBusinessCard(); });
  // The call returns on the other thread without waiting for the clipboard update.
  reader.join();
  EXPECT_EQ(found, 1);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "before");  // not touched off its thread
  // Running the application's loop on this thread delivers the queued update to the clipboard.
  QCoreApplication::processEvents();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), Expected());
  EXPECT_FALSE(fs::exists(helper_.string() + ".input"));
}

}  // namespace
}  // namespace orvel::barcode
