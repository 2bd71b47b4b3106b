// Waiting for one asynchronous USB transfer to finish, within its time limit. The libusb backend
// runs the event loop through this; tests run it against events of their own.
//
// A transfer's buffer may be written until the transfer has finished, so the wait returns before
// that only when it has to give up on a cancellation: the caller must then make sure nothing
// refers to the transfer any more (closing the device handle does) before the buffer goes.
#pragma once

#include <chrono>

namespace orvel::device {

// The event source of one submitted transfer.
class TransferEvents {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Handled { Ok, Interrupted, Failed };

  virtual ~TransferEvents() = default;
  // Handles events for at most `timeout`; returns early once the transfer has finished.
  virtual Handled handle(std::chrono::milliseconds timeout) = 0;
  // True once the transfer's completion has been handled.
  virtual bool finished() const = 0;
  // Asks for the transfer to be cancelled; it still has to finish (as cancelled) through handle().
  virtual void cancel() = 0;
  // True when another thread has asked for the transfer to be cancelled.
  virtual bool cancelledElsewhere() const = 0;
  virtual Clock::time_point now() const = 0;
};

// How long a cancelled transfer may take to finish before its device counts as lost.
inline constexpr std::chrono::milliseconds kCancelWait{1000};

enum class TransferWait {
  Finished,  // the transfer has finished (completed, failed or cancelled)
  TimedOut,  // the limit passed; the transfer was cancelled and has finished
  Lost,      // a cancellation did not finish: the device no longer answers its event loop
};

// Waits up to `limit` for the transfer; past it, cancels it and waits for the cancellation.
TransferWait awaitTransfer(TransferEvents& events, std::chrono::milliseconds limit);

}  // namespace orvel::device
