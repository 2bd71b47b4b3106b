// Suspend and resume. The settings window and its page each answer the power events as the
// scanner needs: a suspend is refused while a scan runs, and while the machine sleeps
// (`gSuspend`) the polling thread leaves the scanner alone. On Linux the events come from
// logind over the system bus: an inhibitor lock refuses sleep while a scan runs, and
// PrepareForSleep announces suspend and resume. Tests inject the events through the same
// handlers.
#pragma once

#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

namespace orvel::twain::ui {

enum class PowerEvent : int {
  QuerySuspend = 0,     // a suspend is asked for
  Suspend = 4,          // the machine suspends now
  ResumeSuspend = 7,    // back from a suspend the user asked for
  ResumeAutomatic = 18  // back by itself
};
inline constexpr int kPowerGranted = 1;           // TRUE
inline constexpr int kPowerRefused = 0x424D5144;  // BROADCAST_QUERY_DENY

// Set while the machine suspends or sleeps; the polling thread reads it.
std::atomic<int32_t>& gSuspend();

struct PowerWaits {
  std::chrono::milliseconds window{3000};
  std::chrono::milliseconds page{1000};
};

// The answers of the settings window and of the settings page; `busy` is the scan's gBusy.
int WindowPowerBroadcast(PowerEvent event, bool busy, const PowerWaits& waits = {});
int PagePowerBroadcast(PowerEvent event, bool busy, const PowerWaits& waits = {});

// logind as the source of power events, on the windows' thread. Without a system bus it does
// nothing (and Qt's bus thread is never started).
class SessionPower final : public QObject {
  Q_OBJECT
 public:
  // `deliver` receives Suspend when the machine is about to sleep and ResumeSuspend after.
  explicit SessionPower(std::function<void(PowerEvent)> deliver, QObject* parent = nullptr);
  ~SessionPower() override;

  // Holds a lock that refuses sleep while a scan runs.
  void setScanning(bool scanning);
  bool connected() const { return connected_; }

 private slots:
  void PrepareForSleep(bool start);

 private:
  void takeDelayLock();

  std::function<void(PowerEvent)> deliver_;
  bool connected_ = false;
  QDBusUnixFileDescriptor scanLock_;
  QDBusUnixFileDescriptor delayLock_;
};

}  // namespace orvel::twain::ui
