// Every message box and modal prompt of the source passes through this seam. The windowing
// layer installs a handler that shows real boxes; tests install one that answers and records.
// Without a handler (no display, or no windowing layer) the box's caption and text go to the
// trace sink and the box answers its default button, so a host without a display never hangs.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

namespace orvel::twain {

enum class BoxButtons { Ok, OkCancel, RetryCancel, YesNo };
enum class BoxAnswer { Ok = 1, Cancel = 2, Retry = 4, Yes = 6, No = 7 };

struct BoxRequest {
  void* owner = nullptr;  // the application's window handle, or null
  std::string_view caption;
  std::string_view text;
  BoxButtons buttons = BoxButtons::Ok;
  BoxAnswer defaultAnswer = BoxAnswer::Ok;
  // A prompt that also ends by itself: with OK as soon as `waitFor` answers true (asked every
  // `waitTick`), with its default answer after `waitLimit`. Empty for an ordinary box.
  std::function<bool()> waitFor;
  std::chrono::milliseconds waitLimit{0};
  std::chrono::milliseconds waitTick{500};
};

using BoxHandler = BoxAnswer (*)(const BoxRequest& request, void* context);

// Installs `handler` (null: back to the trace sink) and returns the previous one.
struct BoxHook {
  BoxHandler handler = nullptr;
  void* context = nullptr;
};
BoxHook setMessageBoxHandler(BoxHook hook);

BoxAnswer showMessageBox(const BoxRequest& request);

// Writes the box as one line "MessageBox [caption] text" to the trace sink (level 1), line feeds
// as "\n". Every box is traced, also one a handler shows on the screen.
void traceBox(const BoxRequest& request);

// What a box does with nobody to answer it: an ordinary box answers its default at once; a
// prompt waits for its condition, OK when it comes, the default after its time limit. Handlers
// may call it to let a prompt run its course.
BoxAnswer answerUnattended(const BoxRequest& request);

}  // namespace orvel::twain
