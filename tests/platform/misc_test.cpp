/*
 * Checks three platform pieces. Trace writes only levels that are enabled, and only to the file
 * named in the environment. Device library names map to their shared-object names, and libm
 * entries resolve. Tick counts advance across a sleep.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "orvel/platform/clock.h"
#include "orvel/platform/dynamic_library.h"
#include "orvel/platform/trace.h"
#include "test_support.h"

namespace orvel::platform {
namespace {

TEST(Trace, SilentByDefaultAndWritesOnlyEnabledLevelsToItsFile) {
  orvel::test::TempDir dir;
  auto file = dir.path() / "trace.log";
  ::unsetenv("ORV450_TRACE");
  ::setenv("ORV450_TRACE_FILE", file.c_str(), 1);
  traceReload();
  EXPECT_EQ(traceLevel(), 0);
  // The level is 0 here, so this line must not reach the file.
  ORV_TRACE(1, "liborv450.so_", "%s", "hidden");

  ::setenv("ORV450_TRACE", "1", 1);
  traceReload();
  int formatted = 0;
  auto count = [&formatted] { return ++formatted; };
  ORV_TRACE(1, "liborv450.so_", "QDX450_StartScan in %d", 5);
  // At level 1 the level-3 arguments are never evaluated, so count() does not run and formatted
  // stays 0.
  ORV_TRACE(3, "liborv450.so_", "level three %d", count());  // not formatted at level 1
  EXPECT_EQ(formatted, 0);

  ::unsetenv("ORV450_TRACE");
  ::unsetenv("ORV450_TRACE_FILE");
  traceReload();
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  // The prefix and the message are joined with no separator, and one newline is added. The hidden
  // line and the level-3 line are absent.
  EXPECT_EQ(ss.str(), "liborv450.so_QDX450_StartScan in 5\n");
}

TEST(DynamicLibrary, NamesAndBinding) {
  const std::pair<const char*, const char*> names[] = {
      {"orv450.dll", "liborv450.so"},     {"ORV450n64.dll", "liborv450n64.so"},
      {"ORV45064.dll", "liborv45064.so"}, {"Barcode.dll", "libbarcode.so"},
      {"libtextbin.so", "libtextbin.so"},
  };
  // Each ".dll" name becomes a lower-case name with "lib" and ".so". A name that already ends in
  // ".so" is kept as it is.
  for (auto [dll, so] : names) EXPECT_EQ(libraryFileName(dll), so) << dll;

  std::string error;
  auto libm = DynamicLibrary::load("libm.so.6", &error);
  ASSERT_NE(libm, nullptr) << error;
  auto cosine = libm->entry<double (*)(double)>("cos");
  ASSERT_NE(cosine, nullptr);
  EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
  EXPECT_EQ(libm->symbol("no_such_entry"), nullptr);
  EXPECT_EQ(DynamicLibrary::load("libno-such-library.so", &error), nullptr);
  EXPECT_FALSE(error.empty());
}

TEST(Clock, TicksAdvanceWithSleeps) {
  uint32_t start = tickCount();
  sleepMs(30);
  // Unsigned subtraction gives the right elapsed time even if the 32-bit count wraps between the
  // two reads.
  uint32_t elapsed = tickCount() - start;
  EXPECT_GE(elapsed, 30u);
  EXPECT_TRUE(setCurrentThreadPriority(ThreadPriority::Normal));
}

}  // namespace
}  // namespace orvel::platform
