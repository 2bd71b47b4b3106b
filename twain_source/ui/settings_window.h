// `TwainUI`: the source's modeless settings window, a property sheet with the pages "Settings",
// "Duplex" and, when the barcode library is there, "Barcode". Closing it asks the application to
// close the source (MSG_CLOSEDSREQ); the application then disables the source, which destroys it.
#pragma once

#include <QDialog>

#include "../flow/flow_ui.h"

class QTabWidget;

namespace orvel::twain {
class DataSource;
}

namespace orvel::twain::ui {

class CScanSetting;
class SessionPower;

class TwainUI final : public QDialog {
  Q_OBJECT
 public:
  TwainUI(DataSource& source, const QString& title, bool withBarcodePage);
  ~TwainUI() override;

  CScanSetting& settingsPage() { return *page_; }
  SessionPower& power() { return *power_; }
  FlowUi& flowUi() { return flowUi_; }

  // Calls the application through the manager. When the application destroys the window from
  // inside the call, the window goes when the call returns; callers return right after.
  void notifyApplication(void (DataSource::*notify)());
  // Destroys the window now, or after the notification in progress.
  void destroy();

  // Posts the command Cancel to the window: the close request.
  void requestClose();
  // A power event (PowerEvent) as the window answers it; the page answers it too.
  Q_INVOKABLE int powerBroadcast(int event);
  Q_INVOKABLE void onCancel();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void reject() override;

 private:
  // The scan flow's status line and prompt while the window is open.
  class WindowFlowUi final : public FlowUi {
   public:
    explicit WindowFlowUi(TwainUI& window) : window_(window) {}
    void SetStatus(int code) override;
    bool PromptNextCard(std::string_view text, const std::function<bool()>& cardArrived) override;

   private:
    TwainUI& window_;
  };

  DataSource& source_;
  QTabWidget* sheet_;
  CScanSetting* page_;
  SessionPower* power_;
  WindowFlowUi flowUi_{*this};
  int notifying_ = 0;
  bool doomed_ = false;
};

}  // namespace orvel::twain::ui
