// The older generation's library loaded first in the system: it serves an older scanner itself
// and hands every export on to liborv450n64.so when none of its own answers (a newer scanner,
// or none at all). Each case is a fresh caller process with its own lock and shared state, as
// the decision is made at the first load. Which library did the work shows in the trace.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "caller_process.h"
#include "device_test_env.h"
#include "orv450.h"

namespace orvel::device {
namespace {

struct ForwardingCase {
  const char* name;
  const char* product;  // of the virtual scanner; nullptr: unplugged
  bool forwards;
  int hasDevice;  // QDX450_HasDevice's result
};

class Forwarding : public ::testing::TestWithParam<ForwardingCase> {};

TEST_P(Forwarding, FollowsTheScannerThatAnswersAtFirstLoad) {
  const ForwardingCase& c = GetParam();
  const TestEnvironment env(std::string("fwd-") + c.name);
  if (c.product != nullptr)
    std::ofstream(env.scannerDir() / "scanner.ini") << "[scanner]\nproduct=" << c.product << "\n";
  else
    env.setPlugged(false);
  const auto file = env.root() / "trace.txt";
  ::setenv("ORV450_TRACE", "1", 1);
  ::setenv("ORV450_TRACE_FILE", file.c_str(), 1);
  Answer hasDevice;
  Answer lastError;
  Answer ability;
  {
    Caller caller("liborv45064.so");
    hasDevice = caller.run("HasDevice");
    lastError = caller.run("GetLastErrorCode");
    ability = caller.run("GetScannerAbility");
  }
  ::unsetenv("ORV450_TRACE");
  ::unsetenv("ORV450_TRACE_FILE");
  std::ifstream in(file);
  const std::string trace(std::istreambuf_iterator<char>(in), {});

  EXPECT_EQ(hasDevice.rc, c.hasDevice);
  // The code comes from whichever library did the work: success, or the device error.
  EXPECT_EQ(lastError.code, c.hasDevice == 1 ? QDX450_SUCCESS : QDX450_ERROR_DEVICE) << trace;
  EXPECT_EQ(ability.rc, 1);
  const bool loaded = trace.find("liborv45064.so_LoadLibrary liborv450n64.so") != std::string::npos;
  const bool bound = trace.find("liborv45064.so_GET_PROC_ADDRESS") != std::string::npos;
  const bool targetWorked = trace.find("liborv450n64.so_QDX450_HasDevice in") != std::string::npos;
  EXPECT_EQ(loaded, c.forwards) << trace;
  EXPECT_EQ(bound, c.forwards) << trace;
  EXPECT_EQ(targetWorked, c.forwards) << trace;
  // Forwarding or not, the export is framed by this library's own trace.
  EXPECT_NE(trace.find("liborv45064.so_QDX450_HasDevice in"), std::string::npos) << trace;
  EXPECT_NE(trace.find("liborv45064.so_QDX450_HasDevice out"), std::string::npos) << trace;
  // A forwarding library leaves the lock to the target and frees it at the end.
  EXPECT_EQ(trace.find("liborv45064.so_CreateMutex") != std::string::npos, !c.forwards) << trace;
  EXPECT_EQ(trace.find("liborv45064.so_FreeLibrary") != std::string::npos, c.forwards) << trace;
}

INSTANTIATE_TEST_SUITE_P(Generations, Forwarding,
                         ::testing::Values(ForwardingCase{"older_scanner", "0x0605", false, 1},
                                           ForwardingCase{"older_scanner_0607", "0x0607", false, 1},
                                           ForwardingCase{"newer_scanner", "0x0609", true, 1},
                                           ForwardingCase{"no_scanner", nullptr, true, 0}),
                         [](const auto& tested) { return std::string(tested.param.name); });

}  // namespace
}  // namespace orvel::device
