// orv_soak: a long run of the device library on the virtual scanner, two processes competing for
// the scanner, with faults drawn at random; not a unit test (it takes minutes), run by hand:
//
//   build/bin/orv_soak [PAGES] [SEED]      (default 1000 pages in all, seed 1)
//
// Each worker process loads liborv450.so by name, as the data source does, and scans its share
// of the pages through the exports. Before a page it may arm one fault of its virtual scanner
// (unplug at a random line, a bulk read that never completes, failing control requests, a card
// that never clears the sensor); a page that fails without a fault and a scan job that cannot
// be had for 90 s (a lock-out) are failures. The two workers share the library lock and its shared
// state (one IPC namespace) but have a scanner folder each, so that every fault is known to belong
// to the page it hit.
//
// A refused QDX450_StartScan and one whose device would not open both leave code 102. The
// worker tells them apart (see scanPage) so that a page whose own fault keeps the chip from
// starting is not taken for a lock-out. The longest wait for the scanner is reported: one
// stalled page of the other worker holds it for the transfer limit and the page stop.
//
// Afterwards the run checks that nothing is left: no thread in a worker after it unloaded the
// library, the system-wide lock free and the busy mark clear (a third process takes the scanner
// at once), no shared-memory object but the lock and the shared state, no temporary file in the
// scanner folders or the temporary folder, no heap growth (below). The exit status is 0 only
// when all of it holds.
//
// Memory: each worker keeps one allocator arena (the scan threads' buffers would otherwise land
// in arenas of their own, which the allocator's statistics do not cover) and reads, after its
// warm-up pages, every kMemoryEvery pages and at its end, the bytes the program holds on the
// heap (mallinfo2: in-use chunks plus mapped blocks), and its resident size after returning free
// pages to the system (malloc_trim). Held bytes that grow after warm-up are a leak; resident
// size alone also counts what the allocator keeps for reuse. The virtual scanner's register log
// grows with every page up to its bound (see kRegisterLogKb); with the log switched off the heap
// stays within a few kB over hundreds of pages.
#include <dirent.h>
#include <dlfcn.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "orv450.h"
#include "orvel/vscan/virtual_scanner.h"

extern char** environ;

namespace fs = std::filesystem;
using orvel::vscan::Fault;

namespace {

constexpr const char* kLibrary = "liborv450.so";
constexpr int kWorkers = 2;
// Pages scanned before the first memory reading: buffers and tables that live for the whole
// process are made by then.
constexpr int kWarmUpPages = 20;
// A worker with fewer pages warms up on a quarter of them; its heap readings then still hold the
// first pages' process-lifetime buffers, so its heap is reported but not judged.
int warmUpPages(int pages) { return std::min(kWarmUpPages, pages / 4); }
// Memory readings after the warm-up, every this many pages.
constexpr int kMemoryEvery = 50;
// Heap growth after the warm-up that counts as a leak. The virtual scanner inside the library
// keeps a log of register writes for inspection, about 2 kB a page, up to 2^20 writes of 4 bytes;
// beyond that log the heap must stay within 512 kB.
constexpr long kRegisterLogKb = 4096;
constexpr long kHeapSlackKb = kRegisterLogKb + 512;
// Longer than a page can hold the scanner: a stalled bulk read ends at the transport's limit of
// 60 s, and the page stop waits 5 s more.
constexpr auto kLockOutLimit = std::chrono::seconds(90);
// A QDX450_StartScan that fails after this long got past the lock: the device failed.
constexpr auto kSlowStart = std::chrono::seconds(1);

struct Exports {
  void* library = nullptr;
  template <typename F>
  F bind(const char* name) const {
    return reinterpret_cast<F>(dlsym(library, name));
  }
};

long residentKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// Bytes the program holds on the heap, in kB (one arena: see mallopt in worker()).
long heapInUseKb() {
  const struct mallinfo2 m = ::mallinfo2();
  return static_cast<long>((m.uordblks + m.hblkhd) / 1024);
}

// Resident size once the allocator has handed its free pages back.
long trimmedResidentKb() {
  ::malloc_trim(0);
  return residentKb();
}

int threadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
  return names;
}

// Files whose name marks them as half-written (a dot in front, or ".tmp"), anywhere below `dir`.
std::vector<std::string> temporaryFiles(const fs::path& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(".") || name.find(".tmp") != std::string::npos)
      found.push_back(it->path().string());
  }
  return found;
}

struct Tally {
  int pages = 0;           // pages attempted
  int scanned = 0;         // pages that delivered an image
  int faults = 0;          // pages with a fault armed
  int faultFailures = 0;   // pages a fault stopped (expected)
  int failures = 0;        // pages that failed without a fault
  int lockOuts = 0;        // scan jobs not had within kLockOutLimit
  int busyRetries = 0;     // StartScan refused while the other worker scanned
  int threadsLeft = 0;     // threads beside the main one after unloading
  long longestWaitMs = 0;  // longest wait for the scanner
  long heapWarm = 0;       // heap in use after the warm-up, kB
  long heapMax = 0;        // largest reading after the warm-up
  std::string heapSeries;  // every reading, kB
  long heapEnd = 0;        // at the end, the library still loaded
  long rssWarm = 0;        // resident after malloc_trim, same moments
  long rssEnd = 0;
};

// One page: true when an image came. `armed` is the fault of the page, if any.
bool scanPage(const Exports& e, Tally& t) {
  const auto startScan = e.bind<QDX450_StartScanFn>("QDX450_StartScan");
  const auto getCode = e.bind<QDX450_GetLastErrorCodeFn>("QDX450_GetLastErrorCode");
  const auto setParameter = e.bind<QDX450_SetScanParameterFn>("QDX450_SetScanParameter");
  const auto startPage = e.bind<QDX450_StartScanPageFn>("QDX450_StartScanPage");
  const auto readData = e.bind<QDX450_ReadDataFn>("QDX450_ReadData");
  const auto stopPage = e.bind<QDX450_StopScanPageFn>("QDX450_StopScanPage");
  const auto stopScan = e.bind<QDX450_StopScanFn>("QDX450_StopScan");

  const auto hasDevice = e.bind<QDX450_HasDeviceFn>("QDX450_HasDevice");

  const auto waitStart = std::chrono::steady_clock::now();
  const auto giveUp = waitStart + kLockOutLimit;
  auto noteWait = [&] {
    const long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - waitStart)
                                          .count());
    t.longestWaitMs = std::max(t.longestWaitMs, ms);
  };
  for (;;) {
    const auto attempt = std::chrono::steady_clock::now();
    if (startScan() == 1) break;
    uint16_t code = 0;
    getCode(&code);
    if (code != QDX450_ERROR_NOT_COMPLETED) return false;  // no scanner: a fault's doing
    // Refused, or the device would not open? A refusal is immediate, while a chip that fails
    // its initialisation is tried again after a pause: a slow failure got past the lock.
    if (std::chrono::steady_clock::now() - attempt >= kSlowStart) {
      noteWait();
      return false;
    }
    // A scanner that is not there fails at once too; the presence query, refused by the busy
    // mark in the same way, tells them apart. Present and free means the other worker ended its
    // job in between: try again.
    if (hasDevice() == 0 && (getCode(&code), code != QDX450_ERROR_NOT_COMPLETED)) {
      noteWait();
      return false;
    }
    if (std::chrono::steady_clock::now() >= giveUp) {
      noteWait();
      ++t.lockOuts;
      return false;
    }
    ++t.busyRetries;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  noteWait();
  ScanParameter p{};
  p.width = 200;
  p.height = 120;
  p.xDpi = p.yDpi = 150;
  p.mode = QDX450_MODE_GRAY;
  p.bitsPerPixel = 8;
  p.red.gamma = p.green.gamma = p.blue.gamma = 100;
  p.red.highlight = p.green.highlight = p.blue.highlight = 255;
  bool ok = setParameter(&p) == 1 && startPage() == 1;
  uint64_t bytes = 0;
  if (ok) {
    std::vector<uint8_t> buffer(64 * 1024);
    for (;;) {
      uint32_t received = 0;
      if (readData(buffer.data(), static_cast<uint32_t>(buffer.size()), &received) != 1) {
        ok = false;
        break;
      }
      if (received == 0) break;
      bytes += received;
    }
    ok = stopPage() == 1 && ok;
  }
  ok = stopScan() == 1 && ok;
  return ok && bytes > 0;
}

int worker(int index, int pages, unsigned seed) {
  const fs::path dir = fs::path(std::getenv("ORV_SOAK_DIR")) / ("scanner" + std::to_string(index));
  // One arena for every thread, so that the heap statistics cover the scan threads too.
  ::mallopt(M_ARENA_MAX, 1);
  const auto scanner = orvel::vscan::VirtualScanner::create(dir);
  if (!scanner) return 3;
  ::setenv("ORV450_VIRTUAL_SCANNER", dir.c_str(), 1);

  Exports e;
  e.library = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (e.library == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 3;
  }
  std::mt19937 random(seed * 7919u + static_cast<unsigned>(index));
  const auto card = orvel::vscan::CardImage::filled(1200, 700, 600, 220, 210, 200);
  Tally t;
  const int warmUp = warmUpPages(pages);
  for (int page = 0; page < pages; ++page) {
    if (page == warmUp) {
      t.heapWarm = t.heapMax = heapInUseKb();
      t.heapSeries = std::to_string(t.heapWarm);
      t.rssWarm = trimmedResidentKb();
    } else if (page > warmUp && (page - warmUp) % kMemoryEvery == 0) {
      const long heap = heapInUseKb();
      t.heapMax = std::max(t.heapMax, heap);
      t.heapSeries += " " + std::to_string(heap);
    }
    ++t.pages;
    // Faults on 76 pages in 200: unplugged, failing control requests and a stuck card on 25
    // each, a bulk read that never completes on 1 (its page holds the scanner for the whole
    // transfer limit, a minute, while the other worker waits).
    std::optional<Fault> fault;
    const unsigned draw = random() % 200;
    if (draw <= 75) {
      fault = draw == 0    ? Fault::BulkReadHangAfter
              : draw <= 25 ? Fault::UnplugAtLine
              : draw <= 50 ? Fault::ControlFailAfter
                           : Fault::CardStuck;
      int64_t value = 1;
      if (*fault == Fault::UnplugAtLine) value = 1 + static_cast<int64_t>(random() % 200);
      if (*fault == Fault::BulkReadHangAfter) value = static_cast<int64_t>(random() % 8);
      if (*fault == Fault::ControlFailAfter) value = 20 + static_cast<int64_t>(random() % 400);
      scanner->setFault(*fault, value);
      ++t.faults;
    }
    scanner->insertCard("p" + std::to_string(page), card);
    const auto pageStart = std::chrono::steady_clock::now();
    const bool ok = scanPage(e, t);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - pageStart).count();
    // Pages that held or waited for the scanner long are named, with their fault.
    if (took > 20)
      std::fprintf(stderr, "worker %d page %d: %.1f s, %s, fault %s\n", index, page, took,
                   ok ? "scanned" : "failed",
                   fault ? std::string(orvel::vscan::faultKey(*fault)).c_str() : "none");
    if (ok) ++t.scanned;
    if (!ok && fault) ++t.faultFailures;
    if (!ok && !fault) ++t.failures;
    if (fault) {
      // Back to a sound scanner: fault off, plugged in, and no card left at the slot or stuck.
      scanner->clearFault(*fault);
      scanner->plugIn();
      std::error_code ec;
      for (const auto& name : scanner->feederCards()) fs::remove(dir / "feeder" / name, ec);
    }
  }
  // Read with the library still loaded, as at the warm-up.
  t.heapEnd = heapInUseKb();
  t.heapMax = std::max(t.heapMax, t.heapEnd);
  std::fprintf(stderr,
               "worker %d: heap in use (kB) after warm-up, every %d pages, at end: %s %ld\n", index,
               kMemoryEvery, t.heapSeries.c_str(), t.heapEnd);
  t.rssEnd = trimmedResidentKb();
  if (t.rssWarm == 0) {
    t.heapWarm = t.heapEnd;
    t.rssWarm = t.rssEnd;
  }
  dlclose(e.library);
  t.threadsLeft = threadCount() - 1;
  std::printf("%d %d %d %d %d %d %d %d %ld %ld %ld %ld %ld %ld\n", t.pages, t.scanned, t.faults,
              t.faultFailures, t.failures, t.lockOuts, t.busyRetries, t.threadsLeft,
              t.longestWaitMs, t.heapWarm, t.heapMax, t.heapEnd, t.rssWarm, t.rssEnd);
  return 0;
}

pid_t spawnWorker(const std::string& self, int index, int pages, unsigned seed, int out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  std::vector<std::string> args = {self, "--worker", std::to_string(index), std::to_string(pages),
                                   std::to_string(seed)};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// A third caller after the run: the scanner must be had at once.
bool scannerFree(const fs::path& dir) {
  ::setenv("ORV450_VIRTUAL_SCANNER", dir.c_str(), 1);
  void* library = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return false;
  const Exports e{library};
  const auto start = std::chrono::steady_clock::now();
  const bool had = e.bind<QDX450_HasDeviceFn>("QDX450_HasDevice")() == 1;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  dlclose(library);
  return had && ms < 1000;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--worker")
    return worker(std::atoi(argv[2]), std::atoi(argv[3]),
                  static_cast<unsigned>(std::atoi(argv[4])));
  // A count that is not a plain number is refused rather than read as 0 pages, which would pass.
  const auto number = [](const char* text, long low, long& out) {
    char* end = nullptr;
    errno = 0;
    out = std::strtol(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && out >= low && out <= 1'000'000;
  };
  long pages = 1000;
  long seed = 1;
  if (argc > 3 || (argc > 1 && !number(argv[1], 1, pages)) ||
      (argc > 2 && !number(argv[2], 0, seed))) {
    std::fprintf(stderr, "usage: orv_soak [PAGES] [SEED]   (default 1000 pages in all, seed 1)\n");
    return 2;
  }
  const std::string self = fs::read_symlink("/proc/self/exe").string();

  const std::string ns = "soak-" + std::to_string(::getpid());
  const fs::path root = fs::temp_directory_path() / ("orv-" + ns);
  fs::remove_all(root);
  fs::create_directories(root / "etc");
  ::setenv("ORVEL_IPC_NAMESPACE", ns.c_str(), 1);
  ::setenv("ORVEL_SYSTEM_DIR", (root / "etc").c_str(), 1);
  ::setenv("ORVEL_COMMON_DIR", (root / "common").c_str(), 1);
  ::setenv("ORV_SOAK_DIR", root.c_str(), 1);
  ::unsetenv("ORV450_TRACE");
  const auto shmBefore = listing("/dev/shm");
  auto tmpBefore = listing(fs::temp_directory_path());
  tmpBefore.insert(root.filename().string());

  const auto start = std::chrono::steady_clock::now();
  int pipes[kWorkers][2];
  pid_t pids[kWorkers];
  for (int w = 0; w < kWorkers; ++w) {
    if (pipe(pipes[w]) != 0) return 2;
    pids[w] =
        spawnWorker(self, w, static_cast<int>(pages / kWorkers + (w < pages % kWorkers ? 1 : 0)),
                    static_cast<unsigned>(seed), pipes[w][1]);
    close(pipes[w][1]);
  }
  Tally sum;
  bool sound = true;
  for (int w = 0; w < kWorkers; ++w) {
    FILE* in = fdopen(pipes[w][0], "r");
    Tally t;
    const int read =
        in ? std::fscanf(in, "%d %d %d %d %d %d %d %d %ld %ld %ld %ld %ld %ld", &t.pages,
                         &t.scanned, &t.faults, &t.faultFailures, &t.failures, &t.lockOuts,
                         &t.busyRetries, &t.threadsLeft, &t.longestWaitMs, &t.heapWarm, &t.heapMax,
                         &t.heapEnd, &t.rssWarm, &t.rssEnd)
           : 0;
    if (in) std::fclose(in);
    int status = 0;
    waitpid(pids[w], &status, 0);
    if (read != 14 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::printf("worker %d: ended abnormally (status 0x%x)\n", w, status);
      sound = false;
      continue;
    }
    const int warmUp = warmUpPages(t.pages);
    const bool heapJudged = warmUp == kWarmUpPages;
    const bool heapFlat = !heapJudged || t.heapMax - t.heapWarm <= kHeapSlackKb;
    std::printf(
        "worker %d: %d pages, %d scanned, %d faults (%d stopped a page), %d failures, "
        "%d lock-outs, longest wait for the scanner %.1f s, %d busy retries, %d threads left\n"
        "worker %d: heap in use %ld kB after warm-up, at most %ld kB later, %ld kB at end (%.2f kB "
        "a page)%s; RSS (trimmed) %ld kB after warm-up, %ld kB at end\n",
        w, t.pages, t.scanned, t.faults, t.faultFailures, t.failures, t.lockOuts,
        t.longestWaitMs / 1000.0, t.busyRetries, t.threadsLeft, w, t.heapWarm, t.heapMax, t.heapEnd,
        static_cast<double>(t.heapEnd - t.heapWarm) / std::max(1, t.pages - warmUp),
        !heapJudged ? "  (too few pages to judge)"
        : heapFlat  ? ""
                    : "  <- grew",
        t.rssWarm, t.rssEnd);
    sum.pages += t.pages;
    sum.scanned += t.scanned;
    sum.faults += t.faults;
    sum.faultFailures += t.faultFailures;
    sum.failures += t.failures;
    sum.lockOuts += t.lockOuts;
    sum.threadsLeft += t.threadsLeft;
    sound = sound && t.failures == 0 && t.lockOuts == 0 && t.threadsLeft == 0 && heapFlat;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf(
      "pages %d, scanned %d, faults %d (%d stopped a page), failures %d, lock-outs %d, "
      "%.1f s\n",
      sum.pages, sum.scanned, sum.faults, sum.faultFailures, sum.failures, sum.lockOuts, seconds);

  const bool free = scannerFree(root / "scanner0");
  std::printf("scanner free for a third process afterwards: %s\n", free ? "yes" : "NO");
  sound = sound && free;

  // The lock and the shared state of the library file stay by design (the next process reuses
  // them); anything else new in /dev/shm is a leak.
  std::vector<std::string> shmNew;
  for (const auto& name : listing("/dev/shm"))
    if (!shmBefore.contains(name)) shmNew.push_back(name);
  int unexpected = 0;
  for (const auto& name : shmNew) {
    // Other programs' runs (tests in namespaces of their own) may come and go meanwhile; this
    // run's objects are those of its namespace, and any made outside every namespace.
    // (The workers load liborv450.so only: the other library files are other programs'.)
    const bool outsideNamespaces = name == "orvel.lock.GenK9" || name == "orvel.liborv450.so";
    if (!name.ends_with("." + ns) && !outsideNamespaces) continue;
    const bool expected = name == "orvel.lock.GenK9." + ns || name == "orvel.liborv450.so." + ns;
    std::printf("shared memory: %s%s\n", name.c_str(), expected ? "" : "  <- unexpected");
    if (!expected) ++unexpected;
    if (name.ends_with("." + ns)) fs::remove(fs::path("/dev/shm") / name);
  }
  const auto temporaries = temporaryFiles(root);
  for (const auto& f : temporaries) std::printf("temporary file left: %s\n", f.c_str());
  int tmpNew = 0;
  for (const auto& name : listing(fs::temp_directory_path()))
    if (!tmpBefore.contains(name) && name.find("soak") != std::string::npos) {
      std::printf("left in the temporary folder: %s\n", name.c_str());
      ++tmpNew;
    }
  sound = sound && unexpected == 0 && temporaries.empty() && tmpNew == 0;
  fs::remove_all(root);
  std::printf("%s\n", sound ? "soak: clean" : "soak: FAILED");
  return sound ? 0 : 1;
}
