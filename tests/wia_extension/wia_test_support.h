// What the page extension's tests share: a Qt application without a display, a recorder that
// answers the extension's boxes and folder prompts, and a trace file.
#pragma once

#include <QApplication>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "orvel/platform/trace.h"
#include "panel/prompts.h"

namespace orvel::wiapanel::test {

inline QApplication& application() {
  static int argc = 1;
  static char name[] = "orv_wiapanel_test";
  static char* argv[] = {name, nullptr};
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

struct RecordedBox {
  std::string caption, text;
  BoxIcon icon;
};

// Installed for its lifetime: records every box and answers folder prompts with `folder`.
class PromptRecorder {
 public:
  PromptRecorder() {
    previous_ = setPromptHandler({&PromptRecorder::onBox, &PromptRecorder::onFolder, this});
  }
  ~PromptRecorder() { setPromptHandler(previous_); }
  PromptRecorder(const PromptRecorder&) = delete;
  PromptRecorder& operator=(const PromptRecorder&) = delete;

  std::vector<RecordedBox> boxes;
  std::optional<std::string> folder;
  int folderPrompts = 0;

 private:
  static void onBox(const BoxRequest& r, void* self) {
    static_cast<PromptRecorder*>(self)->boxes.push_back(
        {std::string(r.caption), std::string(r.text), r.icon});
  }
  static std::optional<std::string> onFolder(const FolderRequest&, void* self) {
    auto* me = static_cast<PromptRecorder*>(self);
    ++me->folderPrompts;
    return me->folder;
  }
  PromptHandler previous_;
};

// Sends the trace at level 1 to a file for its lifetime.
class TraceCapture {
 public:
  explicit TraceCapture(std::filesystem::path file) : file_(std::move(file)) {
    std::filesystem::remove(file_);
    ::setenv("ORV450_TRACE", "1", 1);
    ::setenv("ORV450_TRACE_FILE", file_.c_str(), 1);
    platform::traceReload();
  }
  ~TraceCapture() {
    ::unsetenv("ORV450_TRACE");
    ::unsetenv("ORV450_TRACE_FILE");
    platform::traceReload();
  }
  std::string text() const {
    std::ifstream in(file_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::filesystem::path file_;
};

}  // namespace orvel::wiapanel::test
