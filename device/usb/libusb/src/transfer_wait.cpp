#include "orvel/usb/transfer_wait.h"

#include <algorithm>
#include <optional>

namespace orvel::device {
namespace {

// Events are handled in slices of at most this, so that a cancellation asked for by another
// thread starts its own time limit promptly.
constexpr std::chrono::milliseconds kSlice{100};

}  // namespace

TransferWait awaitTransfer(TransferEvents& events, std::chrono::milliseconds limit) {
  using Clock = TransferEvents::Clock;
  using Handled = TransferEvents::Handled;
  const Clock::time_point deadline = events.now() + limit;
  // Set once the transfer is being cancelled: by then it must have finished.
  std::optional<Clock::time_point> cancelDeadline;
  bool timedOut = false;
  auto cancel = [&](Clock::time_point now) {
    events.cancel();
    cancelDeadline = now + kCancelWait;
  };
  while (!events.finished()) {
    const Clock::time_point now = events.now();
    if (!cancelDeadline && events.cancelledElsewhere()) cancelDeadline = now + kCancelWait;
    if (!cancelDeadline && now >= deadline) {
      cancel(now);
      timedOut = true;
      continue;
    }
    // Event handling that keeps failing, or a cancellation that never completes, ends here: the
    // device no longer answers.
    if (cancelDeadline && now >= *cancelDeadline) return TransferWait::Lost;
    const Clock::time_point until = cancelDeadline ? *cancelDeadline : deadline;
    const auto slice = std::min(std::chrono::ceil<std::chrono::milliseconds>(until - now), kSlice);
    if (events.handle(slice) == Handled::Failed && !cancelDeadline) cancel(events.now());
  }
  return timedOut ? TransferWait::TimedOut : TransferWait::Finished;
}

}  // namespace orvel::device
