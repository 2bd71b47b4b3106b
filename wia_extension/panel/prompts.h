// Every message box and folder prompt of the page extension passes through this seam. Without a
// handler, boxes and prompts are shown with Qt when an application object with widgets is there;
// otherwise the box's caption and text go to the trace sink and a prompt is cancelled, so a host
// without a display never waits on a box nobody can see. Tests install a handler that answers
// and records.
#pragma once

#include <optional>
#include <string>
#include <string_view>

class QWidget;

namespace orvel::wiapanel {

enum class BoxIcon { Information, Error };

struct BoxRequest {
  QWidget* owner = nullptr;
  std::string_view caption;
  std::string_view text;
  BoxIcon icon = BoxIcon::Information;
};

struct FolderRequest {
  QWidget* owner = nullptr;
  std::string_view title;
};

struct PromptHandler {
  void (*box)(const BoxRequest& request, void* context) = nullptr;
  // The chosen folder, or nullopt when the user cancelled.
  std::optional<std::string> (*chooseFolder)(const FolderRequest& request, void* context) = nullptr;
  void* context = nullptr;
};

// Installs `handler` (empty: back to the default) and returns the previous one.
PromptHandler setPromptHandler(PromptHandler handler);

void showMessageBox(const BoxRequest& request);
std::optional<std::string> chooseFolder(const FolderRequest& request);

}  // namespace orvel::wiapanel
