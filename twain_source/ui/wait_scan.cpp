/*
 * Builds a modal wait dialog laid out in dialog units and drives it from a timer. On each tick it
 * shows the caller's text and accepts as soon as `cardArrived_` answers true. Otherwise it adds a
 * fixed 500 ms to `elapsed_`, rejecting once that passes the limit and else emptying the bar in
 * proportion to the time used.
 */
#include "wait_scan.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include "../flow/flow_ui.h"
#include "dialog_units.h"

namespace orvel::twain::ui {
namespace {

constexpr int kTickMs = 500;  // what one tick counts, whatever the timer's period

}  // namespace

WaitScan::WaitScan(QWidget* parent, const QString& caption, const QString& text,
                   std::function<bool()> cardArrived, std::chrono::milliseconds limit,
                   std::chrono::milliseconds tick)
    : QDialog(parent),
      text_(text),
      cardArrived_(std::move(cardArrived)),
      limit_(static_cast<int>(limit.count())) {
  setObjectName(QStringLiteral("127"));
  setWindowTitle(caption);
  setModal(true);
  setFont(dialogFont());
  const DialogUnits du(font());
  setFixedSize(du.size(229, 99));

  textField_ = new QLabel(
      QString::fromUtf8(kPromptSecondSide.data(), static_cast<int>(kPromptSecondSide.size())),
      this);
  textField_->setObjectName(QStringLiteral("1189"));
  textField_->setWordWrap(true);
  textField_->setAlignment(Qt::AlignCenter);
  textField_->setGeometry(du.rect(7, 10, 215, 28));

  bar_ = new QProgressBar(this);
  bar_->setObjectName(QStringLiteral("1188"));
  bar_->setRange(0, 100);
  bar_->setValue(100);
  bar_->setTextVisible(false);
  bar_->setGeometry(du.rect(7, 45, 215, 12));

  auto* ok = new QPushButton(tr("OK"), this);
  ok->setObjectName(QStringLiteral("1"));
  ok->setGeometry(du.rect(40, 72, 50, 14));
  ok->hide();
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);

  auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
  cancel->setObjectName(QStringLiteral("2"));
  cancel->setGeometry(du.rect(89, 72, 50, 14));
  cancel->setDefault(true);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

  timer_ = new QTimer(this);
  timer_->setInterval(static_cast<int>(tick.count()));
  connect(timer_, &QTimer::timeout, this, &WaitScan::onTick);
  // OK and Cancel both stop the timer before the dialog closes.
  connect(this, &QDialog::finished, timer_, &QTimer::stop);
  timer_->start();
}

void WaitScan::onTick() {
  // The first tick replaces the second-side prompt the label was built with; later ticks set the
  // same text again.
  textField_->setText(text_);
  // An empty callback is never asked, so then only the time limit ends the dialog.
  if (cardArrived_ && cardArrived_()) {
    timer_->stop();
    accept();
    return;
  }
  elapsed_ += kTickMs;
  // A strict comparison lets the bar reach 0 before the dialog gives up: with a 30000 ms limit,
  // tick 60 shows an empty bar and tick 61 rejects.
  if (elapsed_ > limit_) {
    timer_->stop();
    reject();
    return;
  }
  // The division is never by zero, since reaching here means `limit_ >= elapsed_ >= 500`. With a
  // 30000 ms limit, after 30 ticks `elapsed_` is 15000 and the bar shows 100 - 1500000 / 30000 =
  // 50.
  bar_->setValue(100 - elapsed_ * 100 / limit_);
}

}  // namespace orvel::twain::ui
