/*
 * Finds out what the device library can do with a virtual scanner by calling its exports in a
 * forked child, and turns the answer into VirtualScannerAbilities. runProbe builds a temporary
 * folder tree with a sample card in the feeder, then forks. The child points the library's
 * environment variables into that tree and calls HasDevice, IsPaperIn, a one-page scan,
 * IsNeedCalibration and DoCalibration in that order, reporting each success as a bit of its exit
 * code. The parent waits up to 120 s, maps the bits to flags and a findings sentence, and
 * virtualScannerAbilities keeps the first result for the whole program.
 */
#include "virtual_scanner_probe.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "device_library.h"
#include "orv450.h"
#include "orvel/test/temp_dir.h"
#include "sample_card.h"

namespace orvel::pelliton::testing {

namespace {

namespace fs = std::filesystem;

// Each capability is one bit of the child's exit code; kNoLibrary stands alone and is checked
// before the others.
enum Bit {
  kFinds = 1,
  kSenses = 2,
  kScans = 4,
  kCalibrates = 8,
  kAnswersCalibration = 16,
  kNoLibrary = 64
};

// Runs in the child: the exports in the order a scan calls them; the exit code holds the bits.
[[noreturn]] void probe(const fs::path& root) {
  ::setenv("ORV450_VIRTUAL_SCANNER", (root / "scanner").c_str(), 1);
  ::setenv("ORVEL_COMMON_DIR", (root / "common").c_str(), 1);
  ::setenv("ORVEL_SYSTEM_DIR", (root / "system").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
  ::setenv("ORVEL_IPC_NAMESPACE", ("pelliton-probe-" + std::to_string(::getpid())).c_str(), 1);
  // Bound the way the tool binds it; a library without every export is no library.
  const auto library = DeviceLibrary::load(DEVICE_LIBRARY_FILE, nullptr);
  if (!library) ::_exit(kNoLibrary);
  const DeviceExports& d = library->exports();

  int bits = 0;
  if (d.HasDevice()) bits |= kFinds;
  std::uint8_t paper = 0;
  // The card counts as sensed only if the call succeeds and paper comes back non-zero.
  if (d.IsPaperIn(&paper, 0.2f) && paper != 0) bits |= kSenses;
  if (d.StartScan()) {
    // 2.00 x 1.00 in colour at 150 dpi: 300 pixels, 900-byte lines.
    ScanParameter p{};
    p.width = 200;
    p.height = 100;
    p.xDpi = p.yDpi = 150;
    p.mode = QDX450_MODE_COLOR;
    p.bitsPerPixel = 24;
    p.red = p.green = p.blue = ScanTone{0, 0, 100, 255, 0};
    if (d.SetScanParameter(&p) && d.StartScanPage()) {
      std::vector<std::uint8_t> lines(900 * 10);
      std::uint32_t received = 0;
      if (d.ReadData(lines.data(), static_cast<std::uint32_t>(lines.size()), &received) &&
          received >= 900) {
        bits |= kScans;
      }
    }
    // Both stops run whenever StartScan succeeded, even if the parameters or the page start
    // failed.
    d.StopScanPage();
    d.StopScan();
  }
  std::int32_t needed = -1;
  d.IsNeedCalibration(&needed);
  // needed starts at -1, so only a call that writes 0 or 1 counts as an answer; the return value
  // is not used.
  if (needed == 0 || needed == 1) bits |= kAnswersCalibration;
  // The calibration sheet goes in after the card has been fed out.
  std::string error;
  if (writeCardFile((root / "scanner" / "feeder" / "z-white.bmp").string(), drawCalibrationSheet(),
                    &error) &&
      d.DoCalibration()) {
    bits |= kCalibrates;
  }
  ::_exit(bits);
}

VirtualScannerAbilities runProbe() {
  orvel::test::TempDir dir;
  // dir.file("x") only builds a name; its parent is the temporary folder itself.
  const fs::path root = fs::path(dir.file("x")).parent_path();
  for (const char* sub :
       {"scanner/feeder", "scanner/ejected", "common", "system", "config", "tmp"}) {
    fs::create_directories(root / sub);
  }
  VirtualScannerAbilities abilities;
  std::string error;
  if (!writeCardFile((root / "scanner" / "feeder" / "card.bmp").string(),
                     drawSampleCard(CardSide::Front), &error)) {
    abilities.findings = "cannot write the probe's card: " + error;
    return abilities;
  }
  // The child never returns from probe, which leaves through _exit, so a crash or hang in the
  // library reaches the parent as a signal or the timeout instead of ending the test program.
  const pid_t child = ::fork();
  if (child == 0) probe(root);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // Polls every 20 ms instead of blocking, so a child still running after 120 s can be killed and
  // reaped.
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      abilities.findings = "the probe did not finish within 120 s";
      return abilities;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!WIFEXITED(status)) {
    abilities.findings = "the probe died with signal " + std::to_string(WTERMSIG(status));
    return abilities;
  }
  const int bits = WEXITSTATUS(status);
  if (bits & kNoLibrary) {
    abilities.findings = std::string("cannot load ") + DEVICE_LIBRARY_FILE + " with all exports";
    return abilities;
  }
  abilities.findsScanner = bits & kFinds;
  abilities.sensesCard = bits & kSenses;
  abilities.scansPage = bits & kScans;
  abilities.calibrates = bits & kCalibrates;
  abilities.answersCalibrationQuery = bits & kAnswersCalibration;
  abilities.findings =
      std::string("QDX450_HasDevice ") + (abilities.findsScanner ? "finds" : "does not find") +
      " it, QDX450_IsPaperIn " + (abilities.sensesCard ? "sees" : "does not see") +
      " a card, a page " + (abilities.scansPage ? "delivers lines" : "delivers no lines") +
      ", QDX450_IsNeedCalibration " +
      (abilities.answersCalibrationQuery ? "answers" : "gives no answer") +
      ", QDX450_DoCalibration " + (abilities.calibrates ? "succeeds" : "fails");
  return abilities;
}

}  // namespace

const VirtualScannerAbilities& virtualScannerAbilities() {
  // A function-local static: the first caller runs the probe, later calls get the same result.
  static const VirtualScannerAbilities abilities = runProbe();
  return abilities;
}

}  // namespace orvel::pelliton::testing
