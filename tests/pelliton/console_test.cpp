// What the tool prints: a progress bar only on a terminal, plain lines otherwise.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "captured_console.h"

namespace orvel::pelliton {
namespace {

using ::testing::HasSubstr;
using testing::CapturedConsole;

// With no terminal, the countdown and progress calls print nothing at all. say() writes one line
// to the error stream and result() one line to standard output.
TEST(Console, QuietProgressWhenNotATerminal) {
  CapturedConsole o(false);
  o.console().countdown("Waiting for input card", 12);
  o.console().progressStart("Scanning card 1 of 1", 660);
  o.console().progress(330);
  o.console().progressEnd();
  o.console().say("Scanned.");
  o.console().result("Wrote /tmp/card.png");
  EXPECT_EQ(o.err(), "Scanned.\n");
  EXPECT_EQ(o.out(), "Wrote /tmp/card.png\n");
}

// On a terminal the bar is 30 cells wide, each standing for 1/30 of the lines. So 330 of 660 lines
// fills 15 cells and shows 50%. Each redraw starts with a carriage return.
TEST(Console, BarCountsLinesOnATerminal) {
  CapturedConsole o(true);
  o.console().progressStart("Scanning card 1 of 1", 660);
  o.console().progress(330);
  o.console().progress(330);  // unchanged: not redrawn
  o.console().progress(660);
  o.console().progressEnd();
  o.console().say("Scanned.");
  const std::string err = o.err();
  EXPECT_THAT(err, HasSubstr("\rScanning card 1 of 1 [" + std::string(30, '.') + "] 0%  0/660 lines"));
  EXPECT_THAT(err, HasSubstr("[###############...............] 50%  330/660 lines"));
  EXPECT_THAT(err, HasSubstr("[##############################] 100%  660/660 lines"));
  // find and rfind agree only if 330/660 appears once, which proves the repeated progress(330)
  // drew nothing.
  EXPECT_EQ(err.find("330/660"), err.rfind("330/660"));
  // The bar's line is ended before the next message.
  EXPECT_THAT(err, HasSubstr("lines\nScanned.\n"));
}

// Seconds left are rounded up, so 29.9 shows 30 and 1.2 shows 2. The shorter second text is padded
// with one space to cover the wider first. say() ends the rewritten line before its own text.
TEST(Console, CountdownRewritesOneLine) {
  CapturedConsole o(true);
  o.console().countdown("Waiting for input card", 29.9);
  o.console().countdown("Waiting for input card", 1.2);
  o.console().say("done");
  EXPECT_EQ(o.err(), "\rWaiting for input card (30 s left)\rWaiting for input card (2 s left) \ndone\n");
}

}  // namespace
}  // namespace orvel::pelliton
