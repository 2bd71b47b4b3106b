// The thread that runs the source's windows. Inside a Qt application it is the application's own
// thread and loop; in a console application (no Qt application) the source starts a thread of its
// own with its own application object, and ends both again before the source is closed, so an
// unloaded module leaves nothing of Qt running.
//
// Threads meet here only through `mutex_`: work for the windows' thread is queued under it and
// the caller waits on `done_`; Qt is asked merely to call drain() on that thread. Nothing else
// crosses between the threads, so the hand-over stays visible to race detectors even though Qt's
// own locks are not.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <QObject>

namespace orvel::twain::ui {

// Empty when Qt can show windows here, else why not: no X or Wayland display and no platform
// asked for with QT_QPA_PLATFORM, or a display that cannot be reached.
std::string missingDisplay();

class UiThread;

// Lives on the windows' thread; Qt calls its slots there.
class UiDispatcher final : public QObject {
  Q_OBJECT
 public:
  explicit UiDispatcher(UiThread& owner) : owner_(owner) {}
  Q_INVOKABLE void drain();
  Q_INVOKABLE void quit();

 private:
  UiThread& owner_;
};

class UiThread {
 public:
  static UiThread& instance();
  ~UiThread();

  // Makes sure windows can be run: the application's thread when a Qt application runs, else a
  // thread of our own. False, with the reason, when no window can be shown.
  bool start(std::string* why);
  // Ends the windows' thread we started (nothing when the host's application runs them). On the
  // windows' thread itself the thread is asked to end and joined at the next start or unload.
  void stop();

  bool running() const { return running_.load(); }
  bool onUiThread() const;

  // Runs `work` on the windows' thread and waits for it; at once when already there or when no
  // windows' thread exists. When `abandon` becomes true while waiting, stops waiting and the
  // work is dropped unless it has begun; so is work for a windows' thread that is ending.
  // Returns whether it ran.
  bool run(const std::function<void()>& work, const std::atomic<bool>* abandon = nullptr);

 private:
  friend class UiDispatcher;
  struct Task {
    std::function<void()> work;
    bool started = false;
    bool done = false;
    bool dropped = false;
  };
  UiThread() = default;
  void threadMain();
  void drain();
  void post(const char* slot);

  mutable std::mutex mutex_;
  std::condition_variable done_;
  std::deque<std::shared_ptr<Task>> queue_;
  UiDispatcher* dispatcher_ = nullptr;  // under mutex_
  bool ready_ = false;                  // under mutex_: our thread's application is up
  std::thread::id uiThread_;            // under mutex_
  std::atomic<bool> running_{false};
  bool own_ = false;  // our own thread and application object
  std::thread thread_;
};

}  // namespace orvel::twain::ui
