// `CheckThread`: while the settings page is open it checks every 100 ms that the scanner is still
// there and, with automatic feed on, whether a card has been put in. It touches only the shared
// flags (atomics) and the two device calls, and talks to the page only by posting to it: the
// status code (`threadStatus`) and the commands OK (scan) and Cancel (close) (`threadCommand`).
#pragma once

#include <QPointer>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "../flow/scan_flow.h"
#include "orv450.h"

class QObject;

namespace orvel::twain::ui {

inline constexpr int kCommandOk = 1;      // IDOK: the Scan button
inline constexpr int kCommandCancel = 2;  // IDCANCEL: close the source

class CheckThread {
 public:
  struct Device {
    QDX450_HasDeviceFn HasDevice = nullptr;
    QDX450_IsPaperInFn IsPaperIn = nullptr;
  };

  // `page` receives the posts; it must outlive the thread (the page stops it first thing).
  CheckThread(QObject* page, Device device, ImageJob& job);
  ~CheckThread();
  CheckThread(const CheckThread&) = delete;
  CheckThread& operator=(const CheckThread&) = delete;

  void start(bool autoFeed);
  // Clears gCheckRun and waits for the thread: 50 ms steps, traced after 10 s. It is never left
  // behind nor killed, since it may be inside the device library, which is unloaded at close.
  void stop();

  // Whether a card waits at the slot, for a press of the page. This thread holds the scanner for
  // a moment every 100 ms, and a question that meets it is refused (0), not answered: a refusal
  // is asked again for up to kAskAgainMs before it is taken as no card.
  static bool askPaperIn(QDX450_IsPaperInFn isPaperIn, float seconds);
  static constexpr int kAskAgainMs = 300;

  void setAutoFeed(bool on) { autoFeed_ = on; }
  bool running() const { return thread_.joinable() && !ended_.load(); }

 private:
  void loop();
  void post(const char* slot, int value);

  QObject* page_;
  Device device_;
  ImageJob& job_;
  std::atomic<int32_t> gCheckRun_{0};
  std::atomic<bool> ended_{true};
  std::atomic<bool> autoFeed_{false};
  std::mutex sleepMutex_;
  std::condition_variable wake_;
  std::thread thread_;
};

}  // namespace orvel::twain::ui
