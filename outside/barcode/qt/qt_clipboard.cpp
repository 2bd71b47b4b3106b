// The Qt clipboard for hosts that run a Qt event loop: a module that libbarcode.so loads from its
// own folder only when Qt's GUI library is already in the process, so the library itself never
// brings Qt in.
#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMetaObject>
#include <QString>
#include <QThread>

#include <cstddef>

#include "qt_clipboard.h"

extern "C" __attribute__((visibility("default"))) int BarcodeQtSetClipboard(const char* utf8,
                                                                            size_t size) {
  try {
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (app == nullptr || utf8 == nullptr) return 0;
    const QString text = QString::fromUtf8(utf8, static_cast<qsizetype>(size));
    // The clipboard belongs to the application's thread; a call from another thread is handed
    // to its loop. libbarcode.so loads this module never to be unloaded, so the queued call
    // always finds its code.
    if (QThread::currentThread() == app->thread()) {
      QGuiApplication::clipboard()->setText(text);
    } else {
      QMetaObject::invokeMethod(
          app, [text] { QGuiApplication::clipboard()->setText(text); }, Qt::QueuedConnection);
    }
    return 1;
  } catch (...) {
    return 0;
  }
}
