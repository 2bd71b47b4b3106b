/*
 * Hosts the settings page and the optional duplex and barcode pages in a fixed-size tab sheet and
 * routes close, cancel and power events. Calls into the application go through notifyApplication,
 * which counts nesting so that destroy called inside such a call only hides the window and stops
 * polling, and the deletion follows when the outermost call returns.
 */
#include "settings_window.h"

#include <QCloseEvent>
#include <QTabWidget>
#include <QVBoxLayout>

#include "../core/data_source.h"
#include "orvel/platform/trace.h"
#include "page_services.h"
#include "power.h"
#include "qt_boxes.h"
#include "settings_page.h"

namespace orvel::twain::ui {

TwainUI::TwainUI(DataSource& source, const QString& title, bool withBarcodePage)
    : QDialog(nullptr), source_(source) {
  setObjectName(QStringLiteral("TwainUI"));
  setWindowTitle(title);
  setModal(false);
  // Closing never deletes the window; it goes only through destroy.
  setAttribute(Qt::WA_DeleteOnClose, false);
  auto* layout = new QVBoxLayout(this);
  layout->setSizeConstraint(QLayout::SetFixedSize);
  sheet_ = new QTabWidget(this);
  layout->addWidget(sheet_);
  // Each power event is answered by the window first, then by the settings page.
  power_ = new SessionPower(
      [this](PowerEvent event) {
        powerBroadcast(static_cast<int>(event));
        page_->powerBroadcast(static_cast<int>(event));
      },
      this);
  page_ = new CScanSetting(*this, source_);
  sheet_->addTab(page_, QStringLiteral("Settings"));
  // A page whose creator returns null gets no tab; an empty title falls back to a fixed name.
  if (QWidget* duplex = CreateDuplexPage(sheet_, source_))
    sheet_->addTab(
        duplex, duplex->windowTitle().isEmpty() ? QStringLiteral("Duplex") : duplex->windowTitle());
  if (withBarcodePage)
    if (QWidget* barcode = CreateBarcodePage(sheet_, source_))
      sheet_->addTab(barcode, barcode->windowTitle().isEmpty() ? QStringLiteral("Barcode")
                                                               : barcode->windowTitle());
  // Message boxes are owned by this window until the destructor clears the owner.
  setBoxOwner(this);
}

TwainUI::~TwainUI() {
  // The polling thread first: it posts to the page.
  page_->stopChecking();
  setBoxOwner(nullptr);
}

void TwainUI::notifyApplication(void (DataSource::*notify)()) {
  ++notifying_;
  (source_.*notify)();
  if (--notifying_ == 0 && doomed_) delete this;
}

void TwainUI::destroy() {
  if (notifying_ > 0) {
    // Taken down from inside our own call to the application: gone when the call returns.
    doomed_ = true;
    page_->stopChecking();
    hide();
    return;
  }
  delete this;
}

// Queued by name, so onCancel runs from the event loop and never inside the caller.
void TwainUI::requestClose() { QMetaObject::invokeMethod(this, "onCancel", Qt::QueuedConnection); }

void TwainUI::onCancel() {
  ORV_TRACE(2, "CardSource::", "OnCancel!");
  // A window already marked for deletion sends no further close request.
  if (doomed_) return;
  notifyApplication(&DataSource::NotifyCloseDSReq);
}

void TwainUI::closeEvent(QCloseEvent* event) {
  // The window stays until the application disables the source.
  event->ignore();
  requestClose();
}

// Escape takes the same path as the close box.
void TwainUI::reject() { requestClose(); }

int TwainUI::powerBroadcast(int event) {
  return WindowPowerBroadcast(static_cast<PowerEvent>(event), source_.job().gBusy.load() != 0);
}

void TwainUI::WindowFlowUi::SetStatus(int code) { window_.page_->SetStatus(code); }

bool TwainUI::WindowFlowUi::PromptNextCard(std::string_view text,
                                           const std::function<bool()>& cardArrived) {
  // The sleep lock is held while waiting for the next card.
  window_.page_->keepAwake(true);
  // The same prompt through the box seam; its handler shows it as WaitScan over this window.
  return windowlessUi().PromptNextCard(text, cardArrived);
}

}  // namespace orvel::twain::ui
