// The message-box seam's handler in a module that can show windows. Every box is traced first (so
// a box always leaves its text in the trace sink); then, while the source's windows' thread runs,
// it is shown there as a Qt message box, a prompt as the `WaitScan` dialog, and the caller waits
// for the answer. Without a windows' thread the box answers as it would unattended.
#pragma once

#include <atomic>

#include "../core/message_box.h"

class QWidget;

namespace orvel::twain::ui {

BoxAnswer showQtBox(const BoxRequest& request, void* context);

// The box's dialog on the calling (windows') thread, owned by `owner`.
BoxAnswer execBox(const BoxRequest& request, QWidget* owner);

// The settings window while it is open: boxes are shown over it.
void setBoxOwner(QWidget* owner);

// Set while the windows are taken down: boxes asked for from other threads are answered with
// their default instead of being shown. closeOpenBoxes() ends the ones still open.
std::atomic<bool>& boxesClosing();
void closeOpenBoxes();

}  // namespace orvel::twain::ui
