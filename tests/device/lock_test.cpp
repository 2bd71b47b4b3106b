// The library lock across processes: each case drives two callers (separate processes that load
// the library by name, as the data source does) through a table of steps and checks each
// export's result, last error code and, where it must fail at once, that it did not wait.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orvel/vscan/virtual_scanner.h"

#include "caller_process.h"
#include "device_test_env.h"

namespace orvel::device {
namespace {

// A and B pick which of the two Caller objects, built from libraryA and libraryB, a step drives.
enum Who { A, B };

// One row of a case's table. Steps that reach caller.run compare rc and code with the answer.
// Scanner and environment steps ("kill", "killchild", "unplug", "plug", "card", "press") check
// nothing, so their rc and code stay unused.
struct Step {
  Who who;
  // An export without "QDX450_"; "kill", "unload" or "threads" for the caller; "unplug", "plug",
  // "card" (a card waits at the slot) or "press" (the front button is held) for the scanner.
  std::string command;
  // Return value the export must give: 1 on success and 0 on failure throughout these tables, also
  // for "fork", "threads", "load" and "exit".
  int rc = 0;
  // Last error code the caller must report after the step; 0 wherever the step succeeds.
  int code = 0;
  // Must fail at once rather than after the lock's 5000 ms wait.
  bool atOnce = false;
  // The out value of ButtonState or IsPaperIn, when checked.
  std::optional<int> value = std::nullopt;
};

// One parameterised test. Both callers load the same file by default, so they share one busy mark;
// a case overrides libraryB to try a different file.
struct LockCase {
  const char* name;
  std::vector<Step> steps;
  const char* libraryA = "liborv450.so";
  const char* libraryB = "liborv450.so";
};

// IsPaperIn reports a missing card as success with this code (rc 1, code 101), so a nonzero code
// does not always mean failure.
constexpr int kNoPaper = 101;
constexpr int kNotCompleted = 102;
constexpr int kBadParameter = 104;
constexpr int kDevice = 110;

// The exports everyLockExportFailsAtOnce expands; the job's own exports and SetScanParameter are
// tried step by step in the cases instead.
const std::vector<std::string> kLockExports = {
    "InitializeDriver", "TerminateDriver", "DoCalibration", "HasDevice", "ButtonState",
    "IsPaperIn",        "ScanBMPImage",    "ScanOneLine",   "MotorMove", "StartScan",
};

// Builds one step per export in kLockExports, each expecting rc 0 and code 102 without a wait; for
// B that is ten steps.
std::vector<Step> everyLockExportFailsAtOnce(Who who) {
  std::vector<Step> steps;
  // The brace order is who, command, rc, code, atOnce.
  for (const auto& e : kLockExports) steps.push_back({who, e, 0, kNotCompleted, true});
  return steps;
}

// Called both by the test body and by INSTANTIATE_TEST_SUITE_P, so it must build the same table
// every time; GetParam() indexes into it.
std::vector<LockCase> lockCases() {
  std::vector<LockCase> cases;

  // Built as a named variable so the ten generated steps can be appended before the hand-written
  // ones.
  LockCase job{"a scan job open in A makes every lock export in B fail at once with 102", {}};
  job.steps.push_back({A, "StartScan", 1, 0});
  // StartScan is in kLockExports, so B's attempt to open a second job is among the ten steps and
  // must also fail at once.
  for (const Step& s : everyLockExportFailsAtOnce(B)) job.steps.push_back(s);
  // B has no job of its own; its StopScan must not end A's.
  job.steps.push_back({B, "StartScanPage", 0, kNotCompleted, true});
  job.steps.push_back({B, "StopScan", 0, kNotCompleted, true});
  job.steps.push_back({B, "HasDevice", 0, kNotCompleted, true});
  // Only A's own StopScan ends the job; the next step then shows B gets through.
  job.steps.push_back({A, "StopScan", 1, 0});
  job.steps.push_back({B, "HasDevice", 1, 0});
  cases.push_back(job);

  cases.push_back({"SetScanParameter before StartScan returns 0 with 104",
                   {{A, "SetScanParameter", 0, kBadParameter, true}}});

  // These steps carry no atOnce, so only rc and code are checked; the final HasDevice shows the
  // failures left nothing held.
  cases.push_back({"job exports outside a scan job fail with their entry code",
                   {{A, "StartScanPage", 0, kNotCompleted},
                    {A, "ReadData", 0, kNotCompleted},
                    {A, "StopScanPage", 0, kNotCompleted},
                    {A, "StopScan", 0, kNotCompleted},
                    {A, "HasDevice", 1, 0}}});

  // With no scanner, StartScan fails with 102 rather than 110, yet the HasDevice right after fails
  // at once with 110. After plug, A and B both succeed, so the failed start held no job.
  cases.push_back({"a failed StartScan (no scanner) leaves the next HasDevice unblocked",
                   {{A, "unplug"},
                    {A, "StartScan", 0, kNotCompleted},
                    {A, "HasDevice", 0, kDevice, true},
                    {A, "plug"},
                    {A, "HasDevice", 1, 0},
                    {B, "HasDevice", 1, 0}}});

  // Inside A's own job, A's IsPaperIn, HasDevice and a second StartScan fail at once with 102.
  // After StopScan, IsPaperIn succeeds with the no-paper code and value 0.
  cases.push_back({"the job's own polling fails inside the job and works after StopScan",
                   {{A, "StartScan", 1, 0},
                    {A, "IsPaperIn", 0, kNotCompleted, true, 0},
                    {A, "HasDevice", 0, kNotCompleted, true},
                    {A, "StartScan", 0, kNotCompleted, true},
                    {A, "StopScan", 1, 0},
                    {A, "IsPaperIn", 1, kNoPaper, false, 0},
                    {A, "InitializeDriver", 1, 0},
                    {A, "HasDevice", 1, 0}}});

  // Values go from 0 to 1 once the card waits and the button is held, and B sees the same card.
  // After unplug IsPaperIn fails with value 0, while ButtonState's value is left unchecked.
  cases.push_back({"paper and button queries open the device and report what they saw",
                   {{A, "IsPaperIn", 1, kNoPaper, false, 0},
                    {A, "ButtonState", 1, 0, false, 0},
                    {A, "card"},
                    {A, "press"},
                    {A, "IsPaperIn", 1, 0, false, 1},
                    {A, "ButtonState", 1, 0, false, 1},
                    {B, "IsPaperIn", 1, 0, false, 1},
                    {A, "unplug"},
                    {A, "IsPaperIn", 0, kNotCompleted, false, 0},
                    {A, "ButtonState", 0, kNotCompleted}}});

  // Each GetLastErrorCode returns rc 1 with the previous export's code, twice in a row.
  // GetScannerAbility's success brings the code back to 0.
  cases.push_back({"GetLastErrorCode does not change the code",
                   {{A, "unplug"},
                    {A, "HasDevice", 0, kDevice},
                    {A, "GetLastErrorCode", 1, kDevice},
                    {A, "GetLastErrorCode", 1, kDevice},
                    {A, "SetScanParameter", 0, kBadParameter},
                    {A, "GetLastErrorCode", 1, kBadParameter},
                    {A, "GetLastErrorCode", 1, kBadParameter},
                    {A, "GetScannerAbility", 1, 0},
                    {A, "GetLastErrorCode", 1, 0},
                    {A, "GetLastErrorCode", 1, 0}}});

  // Killing A with its job open must free the device for B both to query and to open a job of its
  // own.
  cases.push_back({"a process killed while its job is open does not keep others out",
                   {{A, "StartScan", 1, 0},
                    {B, "HasDevice", 0, kNotCompleted, true},
                    {A, "kill"},
                    {B, "HasDevice", 1, 0},
                    {B, "StartScan", 1, 0},
                    {B, "StopScan", 1, 0}}});

  // "unload" answers rc 1, and B then reaches the device even though A never called StopScan.
  cases.push_back({"a library unloaded with its job open gives the device back",
                   {{A, "StartScan", 1, 0}, {A, "unload", 1, 0}, {B, "HasDevice", 1, 0}}});

  cases.push_back({"the job lock passes from one process to the other",
                   {{A, "StartScan", 1, 0},
                    {A, "StopScan", 1, 0},
                    {B, "StartScan", 1, 0},
                    {A, "HasDevice", 0, kNotCompleted, true},
                    {B, "StopScan", 1, 0},
                    {A, "HasDevice", 1, 0}}});

  // "threads" checks only its rc; the two HasDevice steps after it show the threads left the lock
  // free.
  cases.push_back({"threads of one process share the lock and leave it free",
                   {{A, "threads", 1}, {A, "HasDevice", 1, 0}, {B, "HasDevice", 1, 0}}});

  // The busy mark belongs to the library file: another build's callers are not kept out.
  LockCase builds{"the busy mark is shared per library file",
                  {{A, "StartScan", 1, 0}, {B, "HasDevice", 1, 0}, {A, "StopScan", 1, 0}}};
  // B loads a different file, so its HasDevice succeeds while A's job is open.
  builds.libraryB = "liborv450n64.so";
  cases.push_back(builds);

  // Process shapes around fork: the busy mark must name the process that set it, and the job
  // marks a parent had open at fork stay the parent's. "fork" hands A's conversation to a child
  // until it is killed ("killchild") or exits; "kill" kills A's first process.
  cases.push_back({"load then fork: a child killed in its scan job does not keep others out",
                   {{A, "fork", 1},
                    {A, "StartScan", 1, 0},
                    {B, "HasDevice", 0, kNotCompleted, true},
                    {A, "killchild"},
                    {B, "HasDevice", 1, 0},
                    {A, "HasDevice", 1, 0},
                    {A, "StartScan", 1, 0},
                    {A, "StopScan", 1, 0}}});

  // The parent unloaded before the fork. Once the child is killed, A's conversation is back with
  // that parent, which must load again before HasDevice.
  cases.push_back({"fork then load: a child killed in its scan job does not keep others out",
                   {{A, "unload", 1, 0},
                    {A, "fork", 1},
                    {A, "load", 1, 0},
                    {A, "StartScan", 1, 0},
                    {B, "HasDevice", 0, kNotCompleted, true},
                    {A, "killchild"},
                    {B, "HasDevice", 1, 0},
                    {A, "load", 1, 0},
                    {A, "HasDevice", 1, 0}}});

  // The fork comes from a second thread and StartScan runs on a thread; killing the child must
  // still release the job for B.
  cases.push_back({"a child forked by a second thread and killed in its job does not keep "
                   "others out",
                   {{A, "threadfork", 1},
                    {A, "thread StartScan", 1, 0},
                    {B, "HasDevice", 0, kNotCompleted, true},
                    {A, "killchild"},
                    {B, "HasDevice", 1, 0}}});

  // A job opened on a thread that has ended keeps B out until StopScan on another thread, or until
  // the whole process is killed.
  cases.push_back({"a job started on a thread that ended belongs to its process, alive or killed",
                   {{A, "thread StartScan", 1, 0},
                    {B, "HasDevice", 0, kNotCompleted, true},
                    {A, "thread StopScan", 1, 0},
                    {B, "HasDevice", 1, 0},
                    {A, "thread StartScan", 1, 0},
                    {A, "kill"},
                    {B, "HasDevice", 1, 0}}});

  // The parent's page is running at fork: the child's exit must not wait for the scan thread,
  // which it does not have.
  cases.push_back({"a child neither works in nor ends the scan job its parent had open at fork",
                   {{A, "StartScan", 1, 0},
                    {A, "SetScanParameter", 1, 0},
                    {A, "card"},
                    {A, "StartScanPage", 1, 0},
                    {A, "fork", 1},
                    {A, "SetScanParameter", 0, kBadParameter, true},
                    {A, "StartScanPage", 0, kNotCompleted, true},
                    {A, "StopScan", 0, kNotCompleted, true},
                    {A, "HasDevice", 0, kNotCompleted, true},
                    {A, "exit", 1},
                    {B, "HasDevice", 0, kNotCompleted, true},
                    {A, "StopScan", 1, 0},
                    {B, "HasDevice", 1, 0}}});

  // The parent dies holding a job while its child lives: both B and the child get the device. The
  // child's own job then blocks B until its StopScan, and the child's exit does not disturb B's
  // later job.
  cases.push_back({"a killed parent's job frees the device for its child and others; the "
                   "child's own job then holds",
                   {{A, "StartScan", 1, 0},
                    {A, "fork", 1},
                    {A, "kill"},
                    {B, "HasDevice", 1, 0},
                    {A, "HasDevice", 1, 0},
                    {A, "StartScan", 1, 0},
                    {B, "HasDevice", 0, kNotCompleted, true},
                    {A, "StopScan", 1, 0},
                    {B, "StartScan", 1, 0},
                    {A, "exit", 1},
                    {B, "StopScan", 1, 0}}});

  // B's job must survive A's child exiting normally: A still fails at once after "exit" until B
  // stops.
  cases.push_back({"a child exiting normally leaves the job its parent started after the fork",
                   {{A, "fork", 1},
                    {B, "StartScan", 1, 0},
                    {A, "HasDevice", 0, kNotCompleted, true},
                    {A, "exit", 1},
                    {A, "HasDevice", 0, kNotCompleted, true},
                    {B, "StopScan", 1, 0},
                    {A, "HasDevice", 1, 0}}});

  return cases;
}

// Kills a process that is not ours to reap and waits until it has died.
void killAndWait(int pid) {
  ::kill(pid, SIGKILL);
  // Polls at most 500 times at 10 ms, about five seconds, then returns whether or not the process
  // has died.
  for (int i = 0; i < 500; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // No stat file means the process is already gone entirely.
    if (!stat || !std::getline(stat, line)) return;
    // The state letter follows the last ')' because the command name in parentheses may itself
    // contain spaces or parentheses. In "42 (x) Z ..." the Z sits at close + 2.
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return;
    // Since this process is not the parent, it cannot reap the process, so a zombie counts as dead
    // alongside X.
    if (line[close + 2] == 'Z' || line[close + 2] == 'X') return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

class LibraryLockTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(LibraryLockTest, Case) {
  const LockCase c = lockCases()[GetParam()];
  SCOPED_TRACE(c.name);
  // The environment is named after the case index.
  const TestEnvironment env("lock" + std::to_string(GetParam()));
  const auto scanner = vscan::VirtualScanner::create(env.scannerDir());
  ASSERT_NE(scanner, nullptr);
  Caller a(c.libraryA);
  Caller b(c.libraryB);
  // Pid of A's forked child taken from a fork step's answer; 0 when there is none, which the
  // killchild assertion rejects.
  int child = 0;  // A's forked child
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const Step& s = c.steps[i];
    SCOPED_TRACE("step " + std::to_string(i) + ": " + (s.who == A ? "A " : "B ") + s.command);
    Caller& caller = s.who == A ? a : b;
    // Handled by the Caller itself: nothing is sent through run and nothing is checked.
    if (s.command == "kill") {
      caller.kill();
      continue;
    }
    if (s.command == "killchild") {
      ASSERT_GT(child, 0);
      killAndWait(child);
      // Reset so a later killchild without a new fork fails the assertion instead of killing a
      // stale pid.
      child = 0;
      continue;
    }
    if (s.command == "unplug" || s.command == "plug") {
      // Plugging is shared through the environment, so it does not matter which caller the step
      // names.
      env.setPlugged(s.command == "plug");
      continue;
    }
    if (s.command == "card") {
      // The card goes into the virtual scanner directly; no caller sees this step.
      ASSERT_TRUE(scanner->insertCard("card", vscan::CardImage::filled(2000, 1200, 600, 200, 180, 160)));
      continue;
    }
    if (s.command == "press") {
      ASSERT_TRUE(scanner->setButton(true));
      continue;
    }
    // Every other command, including "unload", "load", "fork", "exit" and "thread ...", goes to
    // the chosen caller and is checked.
    const Answer answer = caller.run(s.command);
    // Both "fork" and "threadfork" end in "fork", and for them the answer's value is the child's
    // pid.
    if (s.command.ends_with("fork")) child = answer.value;
    EXPECT_EQ(answer.rc, s.rc);
    EXPECT_EQ(answer.code, s.code);
    // 2000 ms is well under the lock's 5000 ms wait, so any step that waited for the lock fails
    // this check.
    if (s.atOnce) {
      EXPECT_LT(answer.ms, 2000) << "waited for the lock instead of failing at once";
    }
    if (s.value) {
      EXPECT_EQ(answer.value, *s.value);
    }
  }
}

// Range gives one test instance per table row, from 0 to one less than the number of cases.
INSTANTIATE_TEST_SUITE_P(Table, LibraryLockTest,
                         ::testing::Range<std::size_t>(0, lockCases().size()));

}  // namespace
}  // namespace orvel::device
