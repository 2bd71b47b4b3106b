/*
 * Routes every message box through one replaceable hook held in a global behind a mutex.
 * `showMessageBox` copies the hook under the lock and then lets the handler answer. Without a
 * handler, it writes the box to the trace and answers it unattended. `answerUnattended` either
 * returns the default at once or polls the prompt's condition until it holds or the time limit
 * passes.
 */
#include "message_box.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "orvel/platform/trace.h"

namespace orvel::twain {
namespace {

// Guards `currentHook`, since installing a hook and showing a box may happen on different threads.
std::mutex hookMutex;
BoxHook currentHook;

}  // namespace

BoxHook setMessageBoxHandler(BoxHook hook) {
  std::lock_guard lock(hookMutex);
  BoxHook previous = currentHook;
  currentHook = hook;
  return previous;
}

BoxAnswer showMessageBox(const BoxRequest& request) {
  BoxHook hook;
  {
    std::lock_guard lock(hookMutex);
    // Copied out so the handler runs without the lock held and may itself install another hook.
    hook = currentHook;
  }
  if (hook.handler != nullptr) return hook.handler(request, hook.context);
  traceBox(request);
  return answerUnattended(request);
}

void traceBox(const BoxRequest& request) {
  if (!platform::traceEnabled(1)) return;
  std::string line = "MessageBox [";
  line.append(request.caption);
  line += "] ";
  // One trace line a box: line feeds of the text are written as "\n".
  for (char c : request.text) {
    if (c == '\n')
      line += "\\n";
    else
      line += c;
  }
  platform::traceWrite(line);
}

BoxAnswer answerUnattended(const BoxRequest& request) {
  if (!request.waitFor) return request.defaultAnswer;
  const auto deadline = std::chrono::steady_clock::now() + request.waitLimit;
  for (;;) {
    // The condition is asked before the deadline check, so it is always asked at least once, even
    // with a zero limit. With a 3000 ms limit and 500 ms tick, it is asked about seven times
    // before the default is returned.
    if (request.waitFor()) return BoxAnswer::Ok;
    if (std::chrono::steady_clock::now() >= deadline) return request.defaultAnswer;
    std::this_thread::sleep_for(request.waitTick);
  }
}

}  // namespace orvel::twain
