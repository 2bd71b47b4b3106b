// What the tool shows while it works. Messages go to the error stream, results (the files
// written, status and info reports) to the output stream. The progress bar and the countdown
// while waiting for a card appear only on a terminal: a script or a log gets plain lines.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace orvel::pelliton {

class Console {
 public:
  Console(std::FILE* out, std::FILE* err, bool terminal) : out_(out), err_(err), terminal_(terminal) {}
  // Standard output and error; the bar shows when standard error is a terminal.
  static Console standard();

  bool terminal() const { return terminal_; }

  // A line of its own on the error stream (ends a progress line that is showing).
  void say(std::string_view text);
  // A line on the output stream.
  void result(std::string_view text);

  // Terminal only: one line, rewritten in place, "<what> (12 s left)".
  void countdown(std::string_view what, double secondsLeft);

  // Terminal only: "<label> [#####.....]  45%  297/660 lines", redrawn when it changes.
  void progressStart(std::string label, std::uint32_t total);
  void progress(std::uint32_t done);
  void progressEnd();

 private:
  void rewrite(const std::string& line);
  void endLine();

  std::FILE* out_;
  std::FILE* err_;
  bool terminal_;
  bool lineOpen_ = false;   // a line being rewritten in place is showing
  std::size_t lineWidth_ = 0;
  std::string label_;
  std::uint32_t total_ = 0;
  std::string lastLine_;
};

}  // namespace orvel::pelliton
