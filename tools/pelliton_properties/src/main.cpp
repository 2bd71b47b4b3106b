// pelliton-properties: the scanner's properties with the calibration page.
//
//   pelliton-properties [--device ID] [--virtual DIR]   show the properties of a scanner
//   pelliton-properties --list [--virtual DIR]          list the scanners
//   pelliton-properties --register | --unregister      (un)register the page extension
//   --snapshot FILE: shows the properties, writes a picture of them to FILE (PNG) and closes them,
//   for the documentation.
#include <QApplication>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <string>

#include "orvel/wia/wia.h"
#include "properties_host.h"
#include "virtual_scanner_dir.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: pelliton-properties [--device ID] [--virtual DIR]\n"
               "       pelliton-properties --list [--virtual DIR]\n"
               "       pelliton-properties --register | --unregister\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string deviceId;
  QString snapshot;
  enum class Action { Show, List, Register, Unregister } action = Action::Show;
  // Arguments are read left to right. An option that takes a value consumes the next argument only
  // when one follows; otherwise it falls through to usage. When several of --list, --register and
  // --unregister are given, the last one wins.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--device" && i + 1 < argc) {
      deviceId = argv[++i];
    } else if (arg == "--virtual" && i + 1 < argc) {
      // The environment is set at once, so it is already in place when the device library lists
      // devices below.
      orvel::pelliton::useVirtualScanner(argv[++i]);
    } else if (arg == "--snapshot" && i + 1 < argc) {
      snapshot = QString::fromLocal8Bit(argv[++i]);
    } else if (arg == "--list") {
      action = Action::List;
    } else if (arg == "--register") {
      action = Action::Register;
    } else if (arg == "--unregister") {
      action = Action::Unregister;
    } else {
      return usage();
    }
  }

  if (action == Action::List) {
    // Listing needs neither the extension module nor a Qt application. It prints the id and name
    // separated by a tab and exits 0 even when no scanner is found.
    for (const auto& device : orvel::wia::listDevices())
      std::printf("%s\t%s\n", device.id.c_str(), device.name.c_str());
    return 0;
  }

  std::string error;
  // The module is needed both for registering and for showing, and a failure to load it ends with
  // status 1.
  auto module = orvel::properties::ExtensionModule::load(&error);
  if (!module) {
    std::fprintf(stderr, "pelliton-properties: cannot load the page extension: %s\n",
                 error.c_str());
    return 1;
  }
  if (action == Action::Register || action == Action::Unregister) {
    const auto hr =
        action == Action::Register ? module->registerServer() : module->unregisterServer();
    if (orvel::com::failed(hr)) {
      std::fprintf(stderr, "pelliton-properties: %s failed (no write access to the registry?)\n",
                   action == Action::Register ? "registration" : "unregistration");
      return 1;
    }
    return 0;
  }

  // A QApplication is made only when a sheet is to be shown.
  QApplication app(argc, argv);
  const auto devices = orvel::wia::listDevices();
  const orvel::wia::DeviceInfo* device = nullptr;
  // Without --device the first scanner listed is taken; with it, the first whose id matches
  // exactly.
  for (const auto& d : devices)
    if (deviceId.empty() || d.id == deviceId) {
      device = &d;
      break;
    }
  if (device == nullptr) {
    std::fprintf(stderr, "pelliton-properties: %s\n",
                 deviceId.empty() ? "no scanner found" : ("no scanner " + deviceId).c_str());
    return 3;
  }
  auto sheet = orvel::properties::buildSheet(*module, device->id,
                                             QString::fromStdString(device->name), &error);
  if (!sheet) {
    std::fprintf(stderr, "pelliton-properties: %s\n", error.c_str());
    return 1;
  }
  // `written` stays true when no snapshot is asked for, so a plain show ends with status 0.
  bool written = true;
  if (!snapshot.isEmpty()) {
    // The timer runs half a second into `exec`'s event loop and is tied to `sheet`. Rejecting the
    // sheet ends `exec`, so a snapshot run closes without any user action.
    QTimer::singleShot(500, sheet.get(), [&] {
      written = sheet->grab().save(snapshot, "PNG");
      sheet->reject();
    });
  }
  sheet->exec();
  // The pages hold the extension; they go before the module does.
  sheet.reset();
  if (!written) {
    std::fprintf(stderr, "pelliton-properties: cannot write %s\n",
                 snapshot.toLocal8Bit().constData());
    return 1;
  }
  return 0;
}
