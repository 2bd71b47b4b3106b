/*
 * Decides the answers of the settings window and page to power events, and turns logind's
 * PrepareForSleep into those events. Both answers keep gSuspend, set on the way to sleep and
 * cleared on resume, which the polling thread reads. SessionPower holds a delay lock so sleep
 * waits while the Suspend handler runs, and a block lock while a scan runs; each lock lasts as
 * long as its descriptor stays open.
 */
#include "power.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "orvel/platform/trace.h"

namespace orvel::twain::ui {
namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";
constexpr const char* kWho = "Pelliton 450";

bool isResume(PowerEvent event) {
  return event == PowerEvent::ResumeSuspend || event == PowerEvent::ResumeAutomatic;
}

void traceRefusal() { ORV_TRACE(1, "CardSource::", "In scanning! reject suspend request!"); }

// Qt starts a bus thread of its own at the first bus connection and keeps it for the process's
// life; it is only worth it when a system bus is there.
bool systemBusPresent() {
  // A nonempty bus address or either usual socket path counts as a bus; the error_code form does
  // not throw.
  if (const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS"); address && *address)
    return true;
  std::error_code ec;
  return std::filesystem::exists("/run/dbus/system_bus_socket", ec) ||
         std::filesystem::exists("/var/run/dbus/system_bus_socket", ec);
}

QDBusUnixFileDescriptor inhibit(const char* mode, const char* why) {
  QDBusInterface manager(kLogind, kLogindPath, kLogindManager, QDBusConnection::systemBus());
  // Asks logind for a sleep inhibitor in the given mode; the returned descriptor is the lock. On
  // failure an invalid descriptor comes back, which holds nothing.
  QDBusReply<QDBusUnixFileDescriptor> reply =
      manager.call(QStringLiteral("Inhibit"), QStringLiteral("sleep"), QString::fromLatin1(kWho),
                   QString::fromLatin1(why), QString::fromLatin1(mode));
  if (!reply.isValid()) {
    ORV_TRACE(2, "CardSource::", "logind Inhibit %s: %s", mode,
              reply.error().message().toUtf8().constData());
    return {};
  }
  return reply.value();
}

}  // namespace

std::atomic<int32_t>& gSuspend() {
  static std::atomic<int32_t> flag{0};
  return flag;
}

int WindowPowerBroadcast(PowerEvent event, bool busy, const PowerWaits& waits) {
  if (isResume(event)) {
    gSuspend() = 0;
    std::this_thread::sleep_for(waits.window);
    return kPowerGranted;
  }
  // Every event other than a resume, a query included, marks the machine as sleeping before a busy
  // scan refuses it; otherwise the window waits waits.window, 3 s by default, before granting.
  gSuspend() = 1;
  if (busy) {
    traceRefusal();
    return kPowerRefused;
  }
  std::this_thread::sleep_for(waits.window);
  return kPowerGranted;
}

int PagePowerBroadcast(PowerEvent event, bool busy, const PowerWaits& waits) {
  // A query is only answered here and leaves gSuspend as it is.
  if (event == PowerEvent::QuerySuspend) {
    if (!busy) return kPowerGranted;
    traceRefusal();
    return kPowerRefused;
  }
  if (isResume(event)) {
    gSuspend() = 0;
    return kPowerGranted;
  }
  gSuspend() = 1;
  std::this_thread::sleep_for(waits.page);
  return kPowerGranted;
}

SessionPower::SessionPower(std::function<void(PowerEvent)> deliver, QObject* parent)
    : QObject(parent), deliver_(std::move(deliver)) {
  if (!systemBusPresent()) return;
  QDBusConnection bus = QDBusConnection::systemBus();
  if (!bus.isConnected()) return;
  connected_ = bus.connect(kLogind, kLogindPath, kLogindManager, QStringLiteral("PrepareForSleep"),
                           this, SLOT(PrepareForSleep(bool)));
  // The delay lock is taken only once the signal is connected, so sleep is held back only when it
  // will be announced.
  if (connected_) takeDelayLock();
}

SessionPower::~SessionPower() {
  if (connected_)
    QDBusConnection::systemBus().disconnect(kLogind, kLogindPath, kLogindManager,
                                            QStringLiteral("PrepareForSleep"), this,
                                            SLOT(PrepareForSleep(bool)));
}

void SessionPower::takeDelayLock() {
  // Sleep waits for us (up to logind's delay limit) until the scanner is left alone.
  delayLock_ = inhibit("delay", "the scanner is being put to rest");
}

void SessionPower::setScanning(bool scanning) {
  if (!connected_) return;
  // Taken once per scan: a second true keeps the lock already held.
  if (scanning && !scanLock_.isValid())
    scanLock_ = inhibit("block", "In scanning! reject suspend request!");
  else if (!scanning)
    scanLock_ = QDBusUnixFileDescriptor();  // closing our copy releases the lock
}

void SessionPower::PrepareForSleep(bool start) {
  if (start) {
    deliver_(PowerEvent::Suspend);
    // Released only after the handler has run, so sleep starts once the answer, with its wait, is
    // done.
    delayLock_ = QDBusUnixFileDescriptor();
  } else {
    deliver_(PowerEvent::ResumeSuspend);
    // A new delay lock for the next sleep.
    takeDelayLock();
  }
}

}  // namespace orvel::twain::ui
