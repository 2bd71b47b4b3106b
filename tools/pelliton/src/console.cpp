/*
 * Writes messages to the error stream and results to the output stream. On a terminal it also
 * keeps one status line on the error stream, redrawn in place after a carriage return. rewrite and
 * endLine track whether that line is open and how wide it was. That lets say and result close it
 * first, and lets a shorter redraw blank out the end of a longer one.
 */
#include "console.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>

namespace orvel::pelliton {

namespace {
constexpr std::size_t kBarCells = 30;
}

// Whether the bar and countdown show depends on standard error alone, not standard output.
Console Console::standard() { return Console(stdout, stderr, ::isatty(STDERR_FILENO) == 1); }

void Console::say(std::string_view text) {
  endLine();
  std::fprintf(err_, "%.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(err_);
}

void Console::result(std::string_view text) {
  endLine();
  std::fprintf(out_, "%.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(out_);
}

void Console::countdown(std::string_view what, double secondsLeft) {
  if (!terminal_) return;
  // Rounds up and clamps at zero: 2.1 seconds left shows "3 s left", and a negative value shows "0
  // s left".
  const long seconds = std::lround(std::ceil(std::max(secondsLeft, 0.0)));
  rewrite(std::string(what) + " (" + std::to_string(seconds) + " s left)");
}

void Console::progressStart(std::string label, std::uint32_t total) {
  label_ = std::move(label);
  total_ = total;
  lastLine_.clear();
  progress(0);
}

void Console::progress(std::uint32_t done) {
  if (!terminal_ || total_ == 0) return;
  done = std::min(done, total_);
  // Widened to 64 bits so that done times 30 or 100 cannot overflow. For 297 of 660 lines, cells
  // is 8910/660 = 13 and percent is 29700/660 = 45.
  const std::size_t cells = static_cast<std::size_t>(std::uint64_t{done} * kBarCells / total_);
  const unsigned percent = static_cast<unsigned>(std::uint64_t{done} * 100 / total_);
  std::string line = label_ + " [" + std::string(cells, '#') + std::string(kBarCells - cells, '.') +
                     "] " + std::to_string(percent) + "%  " + std::to_string(done) + "/" +
                     std::to_string(total_) + " lines";
  // Skips the redraw when the visible text is unchanged, which happens for most lines of a long
  // scan.
  if (line == lastLine_) return;
  lastLine_ = line;
  rewrite(line);
}

void Console::progressEnd() {
  endLine();
  // A zero total makes later progress calls do nothing until the next progressStart.
  total_ = 0;
}

void Console::rewrite(const std::string& line) {
  // Pad with blanks so that a shorter line covers the rest of the previous one.
  const std::size_t pad = lineWidth_ > line.size() ? lineWidth_ - line.size() : 0;
  std::fprintf(err_, "\r%s%*s", line.c_str(), static_cast<int>(pad), "");
  std::fflush(err_);
  lineOpen_ = true;
  lineWidth_ = line.size();
}

void Console::endLine() {
  if (!lineOpen_) return;
  std::fputc('\n', err_);
  std::fflush(err_);
  lineOpen_ = false;
  lineWidth_ = 0;
}

}  // namespace orvel::pelliton
