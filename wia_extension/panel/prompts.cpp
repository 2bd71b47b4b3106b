/*
 * Sends message boxes and folder prompts to an installed handler first. Without a handler it uses
 * Qt widgets when a QApplication exists, and otherwise falls back to the trace sink or cancels the
 * prompt.
 */
#include "panel/prompts.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QString>

#include "orvel/platform/trace.h"

namespace orvel::wiapanel {
namespace {

PromptHandler gHandler;

bool widgetsAvailable() {
  // qobject_cast fails for a plain QCoreApplication or QGuiApplication, and also when no
  // application object exists at all.
  return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr;
}

QString qs(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

PromptHandler setPromptHandler(PromptHandler handler) {
  const PromptHandler previous = gHandler;
  gHandler = handler;
  return previous;
}

void showMessageBox(const BoxRequest& request) {
  // An installed box handler takes precedence even when widgets are available.
  if (gHandler.box != nullptr) {
    gHandler.box(request, gHandler.context);
    return;
  }
  if (!widgetsAvailable()) {
    // "%.*s" with explicit lengths is used because string_view data need not be null-terminated.
    ORV_TRACE(1, "", "%.*s: %.*s", static_cast<int>(request.caption.size()), request.caption.data(),
              static_cast<int>(request.text.size()), request.text.data());
    return;
  }
  QMessageBox box(request.icon == BoxIcon::Error ? QMessageBox::Critical : QMessageBox::Information,
                  qs(request.caption), qs(request.text), QMessageBox::Ok, request.owner);
  box.exec();
}

std::optional<std::string> chooseFolder(const FolderRequest& request) {
  if (gHandler.chooseFolder != nullptr) return gHandler.chooseFolder(request, gHandler.context);
  if (!widgetsAvailable()) return std::nullopt;
  const QString folder = QFileDialog::getExistingDirectory(request.owner, qs(request.title));
  // The dialog returns an empty string when the user cancels, which is reported as nullopt.
  if (folder.isEmpty()) return std::nullopt;
  return folder.toStdString();
}

}  // namespace orvel::wiapanel
