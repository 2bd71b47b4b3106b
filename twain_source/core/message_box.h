// Every message box and modal prompt of the source passes through this seam. The windowing
// layer installs a handler that shows real boxes; tests install one that answers and records.
// Without a handler (no display, or no windowing layer) the box's caption and text go to the
// trace sink and the box answers its default button, so a host without a display never hangs.
#pragma once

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
};

using BoxHandler = BoxAnswer (*)(const BoxRequest& request, void* context);

// Installs `handler` (null: back to the trace sink) and returns the previous one.
struct BoxHook {
  BoxHandler handler = nullptr;
  void* context = nullptr;
};
BoxHook setMessageBoxHandler(BoxHook hook);

BoxAnswer showMessageBox(const BoxRequest& request);

}  // namespace orvel::twain
