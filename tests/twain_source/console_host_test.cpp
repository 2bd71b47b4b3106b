// The settings window in a console application: no Qt application runs on the caller's thread,
// so the source runs its windows on a thread of its own, from the first enable with the window to
// the close. Also the host without any display.
#include <QApplication>
#include <QMetaObject>
#include <QPushButton>
#include <condition_variable>
#include <mutex>

#include "card_feeder.h"
#include "source_environment.h"
#include "window_support.h"

namespace orvel::twain::testing {
namespace {

// What the manager passed on from the source, as a console application's callback sees it.
struct Notifications {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<TW_UINT16> messages;
  std::thread::id from;

  static void callback(TW_UINT16 msg, void* context) {
    auto* self = static_cast<Notifications*>(context);
    {
      std::lock_guard lock(self->mutex);
      self->messages.push_back(msg);
      self->from = std::this_thread::get_id();
    }
    self->arrived.notify_all();
  }
  bool waitFor(TW_UINT16 msg, std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return arrived.wait_for(lock, limit, [&] {
      return static_cast<std::size_t>(std::count(messages.begin(), messages.end(), msg)) >= count;
    });
  }
};

class ConsoleHostTest : public SourceTest {
 protected:
  ConsoleHostTest() {
    writeSetting("Parameter", "CaliCheck", 1);
    writeSetting("Parameter", "DeSkew", 0);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    OrvTestDsm_SetCallback(&Notifications::callback, &notes_);
  }
  ~ConsoleHostTest() override { OrvTestDsm_SetCallback(nullptr, nullptr); }

  // The settings window, looked at from this thread: it was made before the enable returned and
  // no window comes or goes until the next triplet, so the list of windows holds still.
  static QWidget* shownWindow() {
    QWidget* window = sourceWindow();
    return window != nullptr && window->isVisible() ? window : nullptr;
  }

  Notifications notes_;
};

TEST_F(ConsoleHostTest, WindowRunsOnTheSourcesThreadScansByItselfAndClosesThreeTimes) {
  writeSetting("Parameter", "AutoFeed", 1);
  // A race detector starts a helper thread with the first thread of the process: count after it.
  std::thread([] {}).join();
  const int threadsBefore = threadCount();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    {
      std::lock_guard lock(notes_.mutex);
      notes_.messages.clear();
    }
    ManagedApp app;
    ASSERT_EQ(app.open(), TWRC_SUCCESS);
    EXPECT_EQ(QCoreApplication::instance(), nullptr);
    ASSERT_EQ(app.enable(1), TWRC_SUCCESS);
    // The windows' thread and the polling thread (Qt may add pool threads of its own).
    EXPECT_GE(threadCount(), threadsBefore + 2);
    ASSERT_NE(QCoreApplication::instance(), nullptr);
    QWidget* window = shownWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_NE(window->thread(), QThread::currentThread());

    feedCard(env_.scannerDir(), "card" + std::to_string(round));
    ASSERT_TRUE(notes_.waitFor(MSG_XFERREADY, 1, std::chrono::seconds(5)));
    {
      std::lock_guard lock(notes_.mutex);
      EXPECT_NE(notes_.from, std::this_thread::get_id()) << "sent from the windows' thread";
    }
    // The application's thread fetches the image; the source runs it on its windows' thread.
    TW_IMAGEINFO info{};
    ASSERT_EQ(app.call(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), TWRC_SUCCESS);
    EXPECT_GT(info.ImageWidth, 900);
    void* handle = nullptr;
    EXPECT_EQ(app.call(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &handle), TWRC_XFERDONE);
    std::free(handle);
    TW_PENDINGXFERS pending{};
    EXPECT_EQ(app.call(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending), TWRC_SUCCESS);
    // Disabled first once; the other rounds close with the window still shown.
    if (round == 1) {
      EXPECT_EQ(app.disable(), TWRC_SUCCESS);
    }
    ASSERT_EQ(app.close(), TWRC_SUCCESS);
    EXPECT_EQ(QCoreApplication::instance(), nullptr);
    EXPECT_EQ(OrvTestDsm_SourceMapped(), 0);
    EXPECT_EQ(threadCountSettledAt(threadsBefore), threadsBefore);
  }
}

TEST_F(ConsoleHostTest, ClosingTheWindowSendsTheCloseRequestFromItsThread) {
  ManagedApp app;
  ASSERT_EQ(app.open(), TWRC_SUCCESS);
  ASSERT_EQ(app.enable(1), TWRC_SUCCESS);
  ASSERT_NE(shownWindow(), nullptr);
  // "Close", pressed on the windows' thread.
  QMetaObject::invokeMethod(control<QPushButton>(2), "click", Qt::QueuedConnection);
  ASSERT_TRUE(notes_.waitFor(MSG_CLOSEDSREQ, 1, std::chrono::seconds(5)));
  EXPECT_EQ(app.disable(), TWRC_SUCCESS);
  EXPECT_EQ(app.close(), TWRC_SUCCESS);
}

TEST_F(ConsoleHostTest, WithoutDisplayTheWindowFailsLikeOneThatCannotBeMade) {
  ::unsetenv("QT_QPA_PLATFORM");
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  const int threadsBefore = threadCount();
  ManagedApp app;
  ASSERT_EQ(app.open(), TWRC_SUCCESS);
  EXPECT_EQ(app.enable(1), TWRC_FAILURE);
  EXPECT_EQ(app.conditionCode(), TWCC_LOWMEMORY);
  EXPECT_THAT(boxes_.take(),
              ::testing::ElementsAre("[Error] General failure in response to MSG_ENABLEDS.  Low "
                                     "Memory Condition encountered, free up some memory and try "
                                     "again."));
  EXPECT_EQ(threadCountSettledAt(threadsBefore), threadsBefore);
  EXPECT_EQ(QCoreApplication::instance(), nullptr);
  // Still open (state 4): enabling without the window works.
  EXPECT_EQ(app.enable(0), TWRC_SUCCESS);
  EXPECT_EQ(app.close(), TWRC_SUCCESS);
}

}  // namespace
}  // namespace orvel::twain::testing
