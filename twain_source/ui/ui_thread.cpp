#include "ui_thread.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QApplication>
#include <QThread>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "orvel/platform/trace.h"
#include "orvel/platform/unique_fd.h"

namespace orvel::twain::ui {
namespace {

std::string_view env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string_view(value) : std::string_view();
}

bool connectsTo(const std::string& path, bool abstractName) {
  const platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t offset = abstractName ? 1 : 0;  // abstract names begin with a zero byte
  if (path.size() + offset >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path + offset, path.data(), path.size());
  const auto length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size());
  return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0;
}

// Qt's X platform ends the process when its display cannot be opened, so a local display is
// tried first. Remote displays (host:n) are left to Qt.
bool xDisplayReachable(std::string_view display) {
  if (display.empty() || display.front() != ':') return !display.empty();
  std::string number(display.substr(1));
  number = number.substr(0, number.find('.'));
  if (number.empty()) return false;
  const std::string path = "/tmp/.X11-unix/X" + number;
  return connectsTo(path, false) || connectsTo(path, true);
}

}  // namespace

std::string missingDisplay() {
  const std::string_view platform = env("QT_QPA_PLATFORM");
  const std::string_view x = env("DISPLAY");
  const std::string_view wayland = env("WAYLAND_DISPLAY");
  if (platform.starts_with("xcb"))
    return xDisplayReachable(x) ? "" : "the X display cannot be reached";
  if (platform.starts_with("wayland")) return wayland.empty() ? "WAYLAND_DISPLAY is not set" : "";
  if (!platform.empty()) return "";  // offscreen, minimal, vnc, framebuffers: no display needed
  if (!wayland.empty()) return "";
  if (x.empty()) return "no display: neither DISPLAY nor WAYLAND_DISPLAY is set";
  return xDisplayReachable(x) ? "" : "the X display cannot be reached";
}

void UiDispatcher::drain() { owner_.drain(); }

void UiDispatcher::quit() { QCoreApplication::exit(0); }

UiThread& UiThread::instance() {
  static UiThread thread;
  return thread;
}

UiThread::~UiThread() {
  // The module is being unloaded with its windows' thread still up (closed without MSG_CLOSEDS).
  stop();
  if (thread_.joinable()) thread_.join();
}

bool UiThread::onUiThread() const {
  std::lock_guard lock(mutex_);
  return running_.load() && uiThread_ == std::this_thread::get_id();
}

bool UiThread::start(std::string* why) {
  if (running_.load()) return true;
  // A thread asked to end from itself is joined now.
  if (thread_.joinable()) thread_.join();

  if (auto* app = QCoreApplication::instance(); app != nullptr) {
    if (qobject_cast<QApplication*>(app) == nullptr) {
      if (why) *why = "the application's Qt application object cannot show windows";
      return false;
    }
    // The host's application runs the windows on its own thread.
    auto* dispatcher = new UiDispatcher(*this);
    if (app->thread() != QThread::currentThread()) dispatcher->moveToThread(app->thread());
    std::lock_guard lock(mutex_);
    dispatcher_ = dispatcher;
    uiThread_ =
        app->thread() == QThread::currentThread() ? std::this_thread::get_id() : std::thread::id();
    own_ = false;
    // A host thread other than ours is learnt at its first drain().
    running_ = true;
    return true;
  }

  if (std::string missing = missingDisplay(); !missing.empty()) {
    if (why) *why = missing;
    return false;
  }
  own_ = true;
  {
    std::lock_guard lock(mutex_);
    ready_ = false;
  }
  thread_ = std::thread([this] { threadMain(); });
  std::unique_lock lock(mutex_);
  done_.wait(lock, [this] { return ready_; });
  if (dispatcher_ == nullptr) {
    lock.unlock();
    thread_.join();
    if (why) *why = "the application object could not be made";
    return false;
  }
  running_ = true;
  return true;
}

void UiThread::threadMain() {
  // QApplication keeps references to these for its whole life.
  static int argc = 1;
  static char name[] = "cardsource";
  static char* argv[] = {name, nullptr};
  auto app = std::make_unique<QApplication>(argc, argv);
  app->setQuitOnLastWindowClosed(false);
  auto dispatcher = std::make_unique<UiDispatcher>(*this);
  {
    std::lock_guard lock(mutex_);
    dispatcher_ = dispatcher.get();
    uiThread_ = std::this_thread::get_id();
    ready_ = true;
  }
  done_.notify_all();
  app->exec();
  {
    std::lock_guard lock(mutex_);
    dispatcher_ = nullptr;
    uiThread_ = {};
    // Work nobody will run any more is answered as dropped.
    for (auto& task : queue_) task->dropped = true;
    queue_.clear();
  }
  done_.notify_all();
  dispatcher.reset();
  app.reset();
  ORV_TRACE(2, "CardSource::", "windows' thread ends");
}

void UiThread::post(const char* slot) {
  // Under mutex_: the dispatcher cannot go away meanwhile.
  if (dispatcher_ != nullptr) QMetaObject::invokeMethod(dispatcher_, slot, Qt::QueuedConnection);
}

void UiThread::stop() {
  if (!running_.load()) return;
  if (!own_) {
    std::unique_lock lock(mutex_);
    running_ = false;
    UiDispatcher* dispatcher = dispatcher_;
    dispatcher_ = nullptr;
    for (auto& task : queue_) task->dropped = true;
    queue_.clear();
    lock.unlock();
    done_.notify_all();
    // Only its own thread may delete it; posted calls to it are discarded with it.
    if (dispatcher != nullptr) {
      if (dispatcher->thread() == QThread::currentThread())
        delete dispatcher;
      else
        QMetaObject::invokeMethod(
            dispatcher, [dispatcher] { delete dispatcher; }, Qt::BlockingQueuedConnection);
    }
    return;
  }
  bool self = false;
  {
    std::lock_guard lock(mutex_);
    self = uiThread_ == std::this_thread::get_id();
    post("quit");
    running_ = false;
  }
  if (!self && thread_.joinable()) thread_.join();
}

bool UiThread::run(const std::function<void()>& work, const std::atomic<bool>* abandon) {
  auto task = std::make_shared<Task>();
  {
    std::unique_lock lock(mutex_);
    if (!running_.load() || uiThread_ == std::this_thread::get_id()) {
      lock.unlock();
      work();
      return true;
    }
    // Never run windows' work on another thread: the windows' thread is ending.
    if (dispatcher_ == nullptr) return false;
    task->work = work;
    queue_.push_back(task);
    post("drain");
    for (;;) {
      if (done_.wait_for(lock, std::chrono::milliseconds(50),
                         [&] { return task->done || task->dropped; }))
        break;
      if (abandon != nullptr && abandon->load() && !task->started) {
        task->dropped = true;
        break;
      }
    }
    return task->done;
  }
}

void UiThread::drain() {
  for (;;) {
    std::shared_ptr<Task> task;
    {
      std::lock_guard lock(mutex_);
      if (uiThread_ == std::thread::id()) uiThread_ = std::this_thread::get_id();
      while (!queue_.empty() && queue_.front()->dropped) queue_.pop_front();
      if (queue_.empty()) return;
      task = queue_.front();
      queue_.pop_front();
      task->started = true;
    }
    task->work();
    {
      std::lock_guard lock(mutex_);
      task->done = true;
    }
    done_.notify_all();
  }
}

}  // namespace orvel::twain::ui
