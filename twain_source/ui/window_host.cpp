#include "window_host.h"

#include <dlfcn.h>

#include <QString>
#include <string>

#include "../core/data_source.h"
#include "../flow/barcode_folder.h"
#include "orvel/platform/trace.h"
#include "qt_boxes.h"
#include "settings_window.h"
#include "ui_thread.h"

namespace orvel::twain::ui {
namespace {

void* createWindow(DataSource& source, const char* title, void* /*parent*/) {
  UiThread& thread = UiThread::instance();
  std::string why;
  if (!thread.start(&why)) {
    ORV_TRACE(1, "CardSource::", "TwainUI cannot be created: %s", why.c_str());
    return nullptr;
  }
  boxesClosing() = false;
  TwainUI* window = nullptr;
  const QString caption = QString::fromUtf8(title);
  // Whether the barcode page is offered is decided as the window is built.
  const bool barcode = BarcodeFolder().has_value();
  thread.run([&] {
    window = new TwainUI(source, caption, barcode);
    window->show();
  });
  if (window != nullptr) source.setFlowUi(&window->flowUi());
  return window;
}

void destroyWindow(DataSource& source, void* opaque) {
  source.setFlowUi(nullptr);
  auto* window = static_cast<TwainUI*>(opaque);
  // Boxes of other threads stop waiting first; the polling thread may be in one.
  boxesClosing() = true;
  UiThread::instance().run([&] {
    closeOpenBoxes();
    window->destroy();
  });
}

// Qt's libraries come and go with this module unless something pins them. They are not made to
// be unloaded: their static data would be lost with every unload (and a Qt that has run an
// application object once does not start cleanly again from scratch). Pinning keeps them loaded
// but idle; nothing of them runs after the close.
void pinQt() {
  for (const char* name :
       {"libQt6Core.so.6", "libQt6Gui.so.6", "libQt6Widgets.so.6", "libQt6DBus.so.6"})
    (void)dlopen(name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

}  // namespace

void installWindowing(DataSource& source) {
  pinQt();
  source.setWindowHooks({&createWindow, &destroyWindow});
  const BoxHook previous = setMessageBoxHandler({&showQtBox, nullptr});
  if (previous.handler != nullptr) setMessageBoxHandler(previous);
}

TW_UINT16 windowedEntry(DataSource& source, TW_IDENTITY* origin, TW_UINT32 dg, TW_UINT16 dat,
                        TW_UINT16 msg, TW_MEMREF data) {
  // Answered without the source's state: no need to wait for the windows' thread.
  if (msg == MSG_PROCESSEVENT) return source.entry(origin, dg, dat, msg, data);
  UiThread& thread = UiThread::instance();
  // The enable that makes the window runs wholly on the windows' thread: once the window exists,
  // its handlers may run there at any moment and touch what the enable still sets.
  if (dg == DG_CONTROL && dat == DAT_USERINTERFACE && msg == MSG_ENABLEDS && data != nullptr &&
      static_cast<const TW_USERINTERFACE*>(data)->ShowUI != 0 && !thread.running()) {
    std::string why;
    thread.start(&why);  // on failure the window's creation fails again, and says why
  }
  TW_UINT16 rc = TWRC_FAILURE;
  thread.run([&] { rc = source.entry(origin, dg, dat, msg, data); });
  if (dg == DG_CONTROL && dat == DAT_IDENTITY && msg == MSG_CLOSEDS && rc == TWRC_SUCCESS)
    thread.stop();
  return rc;
}

}  // namespace orvel::twain::ui
