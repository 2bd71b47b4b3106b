/*
 * Shows message-box requests as Qt dialogs on the windows' thread. showQtBox traces each request,
 * then either runs execBox through UiThread, runs it directly when the calling thread is a
 * QApplication's own thread, or answers unattended. execBox shows a WaitScan prompt when the
 * request waits for something, and a QMessageBox otherwise. It registers the dialog in openBoxes
 * for as long as it is open, so closeOpenBoxes can reject it, and it maps the clicked button back
 * to a BoxAnswer. boxOwner and openBoxes are shared by these functions and are touched only on the
 * windows' thread.
 */
#include "qt_boxes.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QThread>
#include <vector>

#include "ui_thread.h"
#include "wait_scan.h"

namespace orvel::twain::ui {
namespace {

// Both only on the windows' thread.
QPointer<QWidget> boxOwner;
// QPointer entries turn null when their dialog is deleted, including when it is deleted along with
// its owner; OpenBox's destructor sweeps those entries out.
std::vector<QPointer<QDialog>> openBoxes;

QString qtText(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// One table serves both directions: an answer missing from it becomes QMessageBox::Ok, and a
// button missing from it becomes the caller's fallback.
constexpr std::pair<BoxAnswer, QMessageBox::StandardButton> kButtons[] = {
    {BoxAnswer::Ok, QMessageBox::Ok},       {BoxAnswer::Cancel, QMessageBox::Cancel},
    {BoxAnswer::Retry, QMessageBox::Retry}, {BoxAnswer::Yes, QMessageBox::Yes},
    {BoxAnswer::No, QMessageBox::No},
};

QMessageBox::StandardButton standardButton(BoxAnswer answer) {
  for (const auto& [a, button] : kButtons)
    if (a == answer) return button;
  return QMessageBox::Ok;
}

// Any button outside the table, such as NoButton, gives `fallback`.
BoxAnswer answerOf(QMessageBox::StandardButton clicked, BoxAnswer fallback) {
  for (const auto& [answer, button] : kButtons)
    if (button == clicked) return answer;
  return fallback;
}

// Escape and the window's close button give the box's "no" answer.
BoxAnswer escapeAnswer(BoxButtons buttons) {
  // OkCancel and RetryCancel both fall to Cancel.
  switch (buttons) {
    case BoxButtons::Ok:
      return BoxAnswer::Ok;
    case BoxButtons::YesNo:
      return BoxAnswer::No;
    default:
      return BoxAnswer::Cancel;
  }
}

// execBox deletes its dialog before this guard goes out of scope, so the guard's own entry is
// already null by the time the destructor sweeps.
class OpenBox {
 public:
  explicit OpenBox(QDialog* dialog) { openBoxes.emplace_back(dialog); }
  ~OpenBox() {
    std::erase_if(openBoxes, [](const QPointer<QDialog>& d) { return d.isNull(); });
  }
};

}  // namespace

// A function-local static, created on first use from whichever thread asks first.
std::atomic<bool>& boxesClosing() {
  static std::atomic<bool> closing{false};
  return closing;
}

void setBoxOwner(QWidget* owner) { boxOwner = owner; }

void closeOpenBoxes() {
  // Copies: each reject() returns to its exec() only after this loop.
  const auto boxes = openBoxes;
  for (const auto& box : boxes)
    if (box) box->reject();
}

// Runs on the windows' thread, since the dialog is shown modally with exec().
BoxAnswer execBox(const BoxRequest& request, QWidget* owner) {
  if (request.waitFor) {
    // Held through a QPointer because the prompt can be deleted along with `owner` while exec()
    // runs.
    QPointer<WaitScan> prompt = new WaitScan(owner, qtText(request.caption), qtText(request.text),
                                             request.waitFor, request.waitLimit);
    OpenBox open(prompt);
    const int result = prompt->exec();
    // If the prompt is already gone, data() is null and the delete does nothing.
    delete prompt.data();
    // Only acceptance gives Ok; a prompt rejected, including by closeOpenBoxes, returns the
    // request's default.
    return result == QDialog::Accepted ? BoxAnswer::Ok : request.defaultAnswer;
  }
  QPointer<QMessageBox> box = new QMessageBox(owner);
  box->setWindowTitle(qtText(request.caption));
  box->setText(qtText(request.text));
  QMessageBox::StandardButtons buttons = QMessageBox::Ok;
  switch (request.buttons) {
    case BoxButtons::Ok:
      buttons = QMessageBox::Ok;
      break;
    case BoxButtons::OkCancel:
      buttons = QMessageBox::Ok | QMessageBox::Cancel;
      break;
    case BoxButtons::RetryCancel:
      buttons = QMessageBox::Retry | QMessageBox::Cancel;
      break;
    case BoxButtons::YesNo:
      buttons = QMessageBox::Yes | QMessageBox::No;
      break;
  }
  box->setStandardButtons(buttons);
  box->setDefaultButton(standardButton(request.defaultAnswer));
  // Escape and the close button map to the box's "no" answer from escapeAnswer.
  box->setEscapeButton(standardButton(escapeAnswer(request.buttons)));
  OpenBox open(box);
  box->exec();
  if (box.isNull()) return request.defaultAnswer;  // taken down with its owner
  const auto clicked = box->standardButton(box->clickedButton());
  delete box.data();
  // The escape answer is also the fallback when no listed button was clicked.
  return answerOf(clicked, escapeAnswer(request.buttons));
}

BoxAnswer showQtBox(const BoxRequest& request, void*) {
  traceBox(request);
  UiThread& thread = UiThread::instance();
  if (!thread.running()) {
    // No window is open; a Qt application's own thread can still show the box.
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (app != nullptr && app->thread() == QThread::currentThread())
      return execBox(request, nullptr);
    return answerUnattended(request);
  }
  // Starts as the default, so a box skipped because the windows are closing still returns the
  // default.
  BoxAnswer answer = request.defaultAnswer;
  thread.run(
      [&] {
        // The flag is checked again inside the call on the windows' thread, so a shutdown that
        // starts after the request was queued still skips the box.
        if (!boxesClosing().load()) answer = execBox(request, boxOwner);
      },
      &boxesClosing());
  return answer;
}

}  // namespace orvel::twain::ui
