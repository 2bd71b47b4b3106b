/*
 * Runs the settings page's polling thread: start launches loop, which every 100 ms, unless a scan
 * is busy or the machine sleeps, posts a status to the page, posts Cancel once the scanner is gone
 * and, with automatic feed, posts OK when a card is in; stop ends the thread and joins it.
 */
#include "check_thread.h"

#include <QMetaObject>
#include <QObject>
#include <chrono>

#include "../flow/device_errors.h"
#include "../flow/flow_ui.h"
#include "orvel/platform/trace.h"
#include "power.h"

namespace orvel::twain::ui {

CheckThread::CheckThread(QObject* page, Device device, ImageJob& job)
    : page_(page), device_(device), job_(job) {}

CheckThread::~CheckThread() { stop(); }

void CheckThread::start(bool autoFeed) {
  if (thread_.joinable()) return;
  autoFeed_ = autoFeed;
  // Both flags are set before the thread exists, so running() is true at once and stop waits even
  // if the loop has not begun.
  gCheckRun_ = 1;
  ended_ = false;
  thread_ = std::thread([this] { loop(); });
}

void CheckThread::post(const char* slot, int value) {
  QMetaObject::invokeMethod(page_, slot, Qt::QueuedConnection, Q_ARG(int, value));
}

bool CheckThread::askPaperIn(QDX450_IsPaperInFn isPaperIn, float seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAskAgainMs);
  for (;;) {
    uint8_t paper = 0;
    // A nonzero return is an answer; zero is a refusal, asked again every 10 ms until 300 ms have
    // passed.
    if (isPaperIn(&paper, seconds) != 0) return paper != 0;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void CheckThread::loop() {
  while (gCheckRun_.load() != 0) {
    if (job_.gBusy.load() == 0 && gSuspend().load() == 0) {
      post("threadStatus", autoFeed_.load() ? kStatusWaiting : kStatusReady);
      if (device_.HasDevice() == 0 && gSuspend().load() == 0) {
        ShowDeviceError(QDX450_ERROR_DEVICE);
        post("threadCommand", kCommandCancel);
        break;
      }
    }
    if (job_.gBusy.load() == 0 && gSuspend().load() == 0 && autoFeed_.load()) {
      // Cleared first so no stale card is seen while the question runs.
      job_.gPaperIn = 0;
      uint8_t paper = 0;
      if (device_.IsPaperIn(&paper, 0.2f) == 0) paper = 0;  // a failed question is no card
      job_.gPaperIn = paper;
      if (paper != 0) post("threadCommand", kCommandOk);
    }
    std::unique_lock lock(sleepMutex_);
    wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return gCheckRun_.load() == 0; });
  }
  ended_ = true;
}

void CheckThread::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(sleepMutex_);
    // Cleared under the wait's mutex so the loop cannot miss the notify between testing its
    // predicate and going to sleep.
    gCheckRun_ = 0;
  }
  wake_.notify_all();
  const auto start = std::chrono::steady_clock::now();
  bool traced = false;
  while (!ended_.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!traced && std::chrono::steady_clock::now() - start > std::chrono::seconds(10)) {
      ORV_TRACE(1, "CardSource::", "CheckThread has not ended after 10 s; waiting for it");
      traced = true;
    }
  }
  thread_.join();
}

}  // namespace orvel::twain::ui
