// The prompt for the next side or card (dialog 127, `WaitScan`): a text, a bar that empties in
// 30 s, a Cancel button and a hidden OK. Every 500 ms it asks whether the card has arrived (OK)
// and counts the time towards its limit (Cancel).
#pragma once

#include <QDialog>
#include <chrono>
#include <functional>
#include <string>

class QLabel;
class QProgressBar;
class QTimer;

namespace orvel::twain::ui {

class WaitScan final : public QDialog {
  Q_OBJECT
 public:
  // `text` is shown from the first tick on (the dialog opens with the second-side text);
  // `tick` is the timer's period: each tick counts as 500 ms whatever it is (tests shorten it).
  WaitScan(QWidget* parent, const QString& caption, const QString& text,
           std::function<bool()> cardArrived, std::chrono::milliseconds limit,
           std::chrono::milliseconds tick = std::chrono::milliseconds(500));

  int elapsed() const { return elapsed_; }

 private:
  void onTick();

  QString text_;
  std::function<bool()> cardArrived_;
  int limit_;
  int elapsed_ = 0;
  QLabel* textField_;
  QProgressBar* bar_;
  QTimer* timer_;
};

}  // namespace orvel::twain::ui
