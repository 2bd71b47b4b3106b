// Several processes on one scanner folder: the card files are the state they share.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vscan_test_support.h"

namespace orvel::vscan::test {
namespace {

// Motor moves count half-steps. The 9-inch moves below are 9 × 600 = 5400 half-steps.
constexpr uint32_t kHalfStepsPerInch = 600;

// Runs `body` in a child process on its own bus; the child's exit status is body's result.
template <typename Body>
pid_t spawn(const std::filesystem::path& dir, Body body) {
  // The child builds its own bus over the folder instead of using the parent's handles. It exits 0
  // when body returns true, and 1 when body fails or no device opens. _exit leaves the process
  // without running the parent's atexit or test teardown.
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto bus = makeVirtualBus(dir);
    auto device = bus->open(0);
    int status = 1;
    if (device) {
      Usb usb(*device);
      status = body(usb) ? 0 : 1;
    }
    ::_exit(status);
  }
  return pid;
}

bool succeeded(pid_t pid) {
  int status = 0;
  // This is true only for a valid pid whose child waitpid reaps and which exited normally with
  // status 0. A negative pid from a failed fork gives false.
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Status bit 0x08 is set while a card sits in the slot. The parent's own handle sees it clear once
// another process has fed the card out.
TEST(VirtualScannerSharing, CardFedOutByAnotherProcessLeavesTheSlot) {
  ScannerFolder folder;
  ASSERT_TRUE(folder->insertCard("card", CardImage::filled(300, 600, 300, 255, 255, 255)));
  auto device = folder->bus()->open(0);
  Usb usb(*device);
  ASSERT_EQ(usb.status() & 0x08, 0x08);
  ASSERT_TRUE(succeeded(spawn(folder->dir(), [](Usb& u) { return motorMove(u, true, 9 * kHalfStepsPerInch); })));
  EXPECT_EQ(usb.status() & 0x08, 0);
  EXPECT_EQ(folder->ejectedCards(), std::vector<std::string>{"card.bmp"});
}

TEST(VirtualScannerSharing, TwoProcessesFeedingOutOneCardEjectItOnce) {
  // The two children race to feed out the same card. Over ten rounds the card must be ejected
  // exactly once, and the ejected file must be whole each time.
  for (int round = 0; round < 10; ++round) {
    ScannerFolder folder;
    ASSERT_TRUE(folder->insertCard("card", CardImage::filled(300, 600, 300, 255, 255, 255)));
    auto feedOut = [](Usb& u) { return motorMove(u, true, 9 * kHalfStepsPerInch); };
    const pid_t a = spawn(folder->dir(), feedOut);
    const pid_t b = spawn(folder->dir(), feedOut);
    ASSERT_TRUE(succeeded(a));
    ASSERT_TRUE(succeeded(b));
    EXPECT_EQ(folder->ejectedCards(), std::vector<std::string>{"card.bmp"});
    EXPECT_TRUE(folder->feederCards().empty());
    // Whole: 54 header bytes and 600 rows of 900.
    EXPECT_EQ(std::filesystem::file_size(folder->dir() / "ejected" / "card.bmp"), 54u + 600u * 900u);
  }
}

TEST(VirtualScannerSharing, CardInsertedElsewhereIsSeenAtTheSlot) {
  ScannerFolder folder;
  auto device = folder->bus()->open(0);
  Usb usb(*device);
  ASSERT_EQ(usb.status() & 0x08, 0);
  const std::filesystem::path dir = folder->dir();
  // The child makes its own VirtualScanner over the directory and inserts a card there. The
  // parent's handle, opened earlier, then sees the slot bit set without being reopened.
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto writer = VirtualScanner::create(dir);
    ::_exit(writer && writer->insertCard("late", CardImage::filled(100, 100, 300, 1, 2, 3)) ? 0 : 1);
  }
  ASSERT_TRUE(succeeded(pid));
  EXPECT_EQ(usb.status() & 0x08, 0x08);
}

}  // namespace
}  // namespace orvel::vscan::test
