// The wait for one asynchronous USB transfer against scripted event handling on a clock that
// moves only when the wait handles events: completion, the time limit, failing event handling,
// a cancellation from another thread, and cancellations that never finish.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>

#include "orvel/usb/transfer_wait.h"

namespace orvel::device {
namespace {

using std::chrono::milliseconds;
using Handled = TransferEvents::Handled;

// One submitted transfer. Each handle() call is answered by `script` (call number from 0, and
// whether a cancellation has been asked for): how it ends, whether the transfer finishes in it,
// and how long it takes (at most its timeout; by default 1 ms when the transfer finishes in it,
// else the whole timeout). A transfer nobody finishes finishes by itself
// after an hour of handling, so that a wait that never gives up still returns.
class ScriptedEvents final : public TransferEvents {
 public:
  struct Answer {
    Handled handled = Handled::Ok;
    bool finishes = false;
    milliseconds takes{0};  // 0: the whole timeout
  };
  std::function<Answer(int call, bool cancelled)> script;
  // Another thread asks for the cancellation at this time.
  milliseconds cancelledElsewhereAt = milliseconds::max();

  Handled handle(milliseconds timeout) override {
    const Answer a = script(calls++, cancels > 0 || elapsed >= cancelledElsewhereAt);
    const milliseconds takes = a.takes != milliseconds(0) ? a.takes
                               : a.finishes               ? milliseconds(1)
                                                          : timeout;
    elapsed += std::min(takes, timeout);
    finished_ = a.finishes || elapsed >= std::chrono::hours(1);
    return a.handled;
  }
  bool finished() const override { return finished_; }
  void cancel() override { ++cancels; }
  bool cancelledElsewhere() const override { return elapsed >= cancelledElsewhereAt; }
  Clock::time_point now() const override { return Clock::time_point(elapsed); }

  int calls = 0;
  int cancels = 0;
  milliseconds elapsed{0};

 private:
  bool finished_ = false;
};

struct WaitCase {
  const char* name;
  std::function<ScriptedEvents::Answer(int, bool)> script;
  milliseconds cancelledElsewhereAt;
  TransferWait result;
  milliseconds longest;  // the wait ends by then
};

constexpr milliseconds kLimit{60000};
constexpr milliseconds kNever = milliseconds::max();

const WaitCase kCases[] = {
    {"completes on the third call",
     [](int call, bool) {
       return ScriptedEvents::Answer{Handled::Ok, call == 2, milliseconds(5)};
     },
     kNever, TransferWait::Finished, milliseconds(15)},
    {"never completes; the cancellation at the limit finishes it",
     [](int, bool cancelled) {
       return ScriptedEvents::Answer{Handled::Ok, cancelled, {}};
     },
     kNever, TransferWait::TimedOut, kLimit + milliseconds(1)},
    {"event handling fails; the cancellation finishes it",
     [](int, bool cancelled) {
       return ScriptedEvents::Answer{cancelled ? Handled::Ok : Handled::Failed, cancelled,
                                     milliseconds(1)};
     },
     kNever, TransferWait::Finished, milliseconds(10)},
    {"interrupted calls are no failure",
     [](int call, bool) {
       return ScriptedEvents::Answer{Handled::Interrupted, call == 4, milliseconds(1)};
     },
     kNever, TransferWait::Finished, milliseconds(10)},
    {"event handling keeps failing and the cancellation never finishes",
     [](int, bool) {
       return ScriptedEvents::Answer{Handled::Failed, false, milliseconds(1)};
     },
     kNever, TransferWait::Lost, kCancelWait + milliseconds(10)},
    {"the cancellation at the limit never finishes",
     [](int, bool) {
       return ScriptedEvents::Answer{Handled::Ok, false, {}};
     },
     kNever, TransferWait::Lost, kLimit + kCancelWait + milliseconds(10)},
    {"cancelled by another thread; it finishes",
     [](int call, bool cancelled) {
       return ScriptedEvents::Answer{Handled::Ok, cancelled && call > 0, {}};
     },
     milliseconds(300), TransferWait::Finished, milliseconds(400)},
    {"cancelled by another thread; it never finishes",
     [](int, bool) {
       return ScriptedEvents::Answer{Handled::Ok, false, {}};
     },
     milliseconds(300), TransferWait::Lost, milliseconds(300) + kCancelWait + milliseconds(200)},
};

class AwaitTransfer : public ::testing::TestWithParam<WaitCase> {};

TEST_P(AwaitTransfer, EndsAsTheTransferDoesOrGivesUpOnACancellation) {
  const WaitCase& c = GetParam();
  ScriptedEvents events;
  events.script = c.script;
  events.cancelledElsewhereAt = c.cancelledElsewhereAt;
  EXPECT_EQ(awaitTransfer(events, kLimit), c.result);
  EXPECT_LE(events.elapsed, c.longest);
  if (c.result == TransferWait::Lost) {
    EXPECT_FALSE(events.finished());
  }
}

std::string caseName(const ::testing::TestParamInfo<WaitCase>& param) {
  std::string n = param.param.name;
  for (char& ch : n)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
}

INSTANTIATE_TEST_SUITE_P(Usb, AwaitTransfer, ::testing::ValuesIn(kCases), caseName);

}  // namespace
}  // namespace orvel::device
