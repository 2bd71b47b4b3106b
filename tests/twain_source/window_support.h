// Finding and working the source's windows from a test: controls by their numeric ids, waiting
// while the events run, and a clicker that answers every message box and prompt the source shows.
#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "twain_app.h"

namespace orvel::twain::testing {

// The source's settings window among the top-level widgets, or null.
inline QWidget* sourceWindow() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == QLatin1String("TwainUI")) return w;
  return nullptr;
}

// Control `id` of a page of the window (the "Settings" page, dialog 1011, unless named), or the
// page itself: the pages reuse numbers, as the "Duplex" page's radios do those of "Settings".
template <class T = QWidget>
T* control(int id, int page = 1011) {
  QWidget* window = sourceWindow();
  QWidget* pageWidget = window ? window->findChild<QWidget*>(QString::number(page)) : nullptr;
  if (pageWidget == nullptr || id == page) return qobject_cast<T*>(pageWidget);
  return pageWidget->findChild<T*>(QString::number(id));
}

// Runs the events of this thread until `done` or the time is up.
inline bool pumpUntil(const std::function<bool()>& done, int timeoutMs = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline void pumpFor(int ms) {
  pumpUntil([] { return false; }, ms);
}

// Answers the boxes and prompts of the source as a user would, from a timer on the windows'
// thread: message boxes are recorded as "[caption] text" and answered with `answer`; for a
// visible prompt (dialog 127) `onPrompt` is called with it on every look.
class BoxClicker : public QObject {
 public:
  explicit BoxClicker(QObject* parent = nullptr) : QObject(parent) {
    timer_.setInterval(10);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { look(); });
    timer_.start();
  }
  QMessageBox::StandardButton answer = QMessageBox::Ok;
  std::function<void(QDialog*)> onPrompt;
  std::vector<std::string> boxes;

 private:
  void look() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (!w->isVisible()) continue;
      if (auto* box = qobject_cast<QMessageBox*>(w)) {
        boxes.push_back("[" + box->windowTitle().toStdString() + "] " + box->text().toStdString());
        QAbstractButton* button = box->button(answer);
        if (button == nullptr) button = box->defaultButton();
        if (button != nullptr) button->click();
      } else if (auto* dialog = qobject_cast<QDialog*>(w);
                 dialog && w->objectName() == QLatin1String("127") && onPrompt) {
        onPrompt(dialog);
      }
    }
  }
  QTimer timer_;
};

}  // namespace orvel::twain::testing
