// Takes the pictures of the data source's windows for the documentation: the settings window with
// its "Settings" page, the prompt for the next side, the other pages and the preview. Run it under
// a display (scripts/ui-pictures.sh starts Xvfb); it works on a virtual scanner and settings of its
// own in a temporary folder.
//
// Usage: cardsource-pictures FOLDER
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QTabWidget>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/data_source.h"
#include "orvel/platform/ini.h"
#include "page_pictures.h"
#include "ui/wait_scan.h"
#include "ui/window_host.h"

namespace {

using orvel::twain::DataSource;

void settle() {
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

bool save(QWidget* widget, const QString& folder, const char* name) {
  settle();
  const QString path = QDir(folder).filePath(QString::fromLatin1(name));
  if (!widget->grab().save(path, "PNG")) {
    std::fprintf(stderr, "cannot write %s\n", path.toLocal8Bit().constData());
    return false;
  }
  std::printf("Wrote %s\n", path.toLocal8Bit().constData());
  return true;
}

QWidget* settingsWindow() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == QLatin1String("TwainUI")) return w;
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  // A scanner and settings of our own: nothing of the user's is read or changed.
  const auto root = std::filesystem::temp_directory_path() /
                    ("cardsource-pictures-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "scanner");
  std::filesystem::create_directories(root / "config" / "Orvel");
  std::filesystem::create_directories(root / "etc");
  ::setenv("ORV450_VIRTUAL_SCANNER", (root / "scanner").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("ORVEL_SYSTEM_DIR", (root / "etc").c_str(), 1);
  ::setenv("ORVEL_COMMON_DIR", (root / "common").c_str(), 1);
  const auto settings = root / "config" / "Orvel" / "ORV450.ini";
  orvel::platform::profileWriteInt("Parameter", "CaliCheck", 1, settings);
  orvel::platform::profileWriteInt("Parameter", "AutoFeed", 1, settings);

  QApplication app(argc, argv);
  const QString folder = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(folder);
  int failures = 0;

  DataSource& source = DataSource::instance();
  orvel::twain::ui::installWindowing(source);
  TW_IDENTITY application{};
  application.Id = 1;
  TW_IDENTITY identity{};
  TW_USERINTERFACE ui{};
  ui.ShowUI = 1;
  if (source.entry(&application, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &identity) != TWRC_SUCCESS ||
      source.entry(&application, DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui) !=
          TWRC_SUCCESS ||
      settingsWindow() == nullptr) {
    std::fprintf(stderr, "the settings window could not be opened\n");
    std::filesystem::remove_all(root);
    return 1;
  }
  QWidget* window = settingsWindow();
  settle();
  failures += !save(window, folder, "settings-window.png");

  {
    orvel::twain::ui::WaitScan prompt(
        nullptr, QStringLiteral("Pelliton 450"),
        QStringLiteral("Please insert next card for scanning"), [] { return false; },
        std::chrono::milliseconds(30000));
    prompt.show();
    failures += !save(&prompt, folder, "wait-scan.png");
  }

  // The other pages and dialogs: Duplex, Barcode, the preview and the calibration reminder.
  takePagePictures(folder);

  source.entry(&application, DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui);
  source.entry(&application, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &identity);
  std::filesystem::remove_all(root);
  return failures == 0 ? 0 : 1;
}
