// A caller of the device library for the cross-process tests: loads the library by name as the
// data source does, then runs one command per line from standard input and answers each with
// "<result> <last error code> <milliseconds> <out value>" on standard output; the out value is
// what ButtonState and IsPaperIn reported, else 0.
//
// Commands: the export names without "QDX450_", or "thread <export name>" to call it on a thread
// of its own; "unload" (unloads the library and stays alive) and "load" (loads it again);
// "threads" (several threads call exports at once, then the answer's result is 1); "fork" and
// "threadfork" (a child, forked from this thread or from a second one, takes the conversation
// over until it ends) and "exit" (the process ends normally).
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "orv450.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>

// A child forked while the parent's scan thread was inside the sanitizer's allocator inherits
// the allocator's lock held, and the leak check at exit, which takes every allocator lock, then
// waits for ever (this runtime does not take its locks around fork). The check runs explicitly
// at the end of the process that was started, and not at exit: the helper starts itself again
// with the option that leaves the check at exit out.
#endif

namespace {

void* gLibrary = nullptr;

template <typename F>
F bind(const char* name) {
  return reinterpret_cast<F>(dlsym(gLibrary, name));
}

#define ORV_BIND(name) const name##Fn name = bind<name##Fn>(#name)

struct Exports {
  ORV_BIND(QDX450_InitializeDriver);
  ORV_BIND(QDX450_TerminateDriver);
  ORV_BIND(QDX450_DoCalibration);
  ORV_BIND(QDX450_HasDevice);
  ORV_BIND(QDX450_ButtonState);
  ORV_BIND(QDX450_IsPaperIn);
  ORV_BIND(QDX450_ScanBMPImage);
  ORV_BIND(QDX450_ScanOneLine);
  ORV_BIND(QDX450_MotorMove);
  ORV_BIND(QDX450_StartScan);
  ORV_BIND(QDX450_SetScanParameter);
  ORV_BIND(QDX450_StartScanPage);
  ORV_BIND(QDX450_ReadData);
  ORV_BIND(QDX450_StopScanPage);
  ORV_BIND(QDX450_StopScan);
  ORV_BIND(QDX450_GetScannerAbility);
  ORV_BIND(QDX450_GetLastErrorCode);
  ORV_BIND(QDX450_IsNeedCalibration);
  ORV_BIND(QDX450_CreateGammaTable);
};

ScanParameter colourCard() {
  ScanParameter p{};
  p.width = 350;
  p.height = 220;
  p.xDpi = p.yDpi = 300;
  p.mode = QDX450_MODE_COLOR;
  p.bitsPerPixel = 24;
  p.red.gamma = p.green.gamma = p.blue.gamma = 100;
  p.red.highlight = p.green.highlight = p.blue.highlight = 255;
  return p;
}

// The out value of the last ButtonState or IsPaperIn.
int32_t gOutValue = 0;

std::map<std::string, std::function<int32_t()>> commands(const Exports& e) {
  return {
      {"InitializeDriver", [&e] { return e.QDX450_InitializeDriver(); }},
      {"TerminateDriver", [&e] { return e.QDX450_TerminateDriver(); }},
      {"DoCalibration", [&e] { return e.QDX450_DoCalibration(); }},
      {"HasDevice", [&e] { return e.QDX450_HasDevice(); }},
      {"ButtonState",
       [&e] {
         int32_t pressed = -1;
         const int32_t rc = e.QDX450_ButtonState(&pressed);
         gOutValue = pressed;
         return rc;
       }},
      {"IsPaperIn",
       [&e] {
         uint8_t paper = 0xEE;
         const int32_t rc = e.QDX450_IsPaperIn(&paper, 0.2f);
         gOutValue = paper;
         return rc;
       }},
      {"ScanBMPImage",
       [&e] {
         const ScanParameter p = colourCard();
         // A path that can never be created: this caller must never leave a file behind.
         return e.QDX450_ScanBMPImage("/dev/null/card.bmp", &p);
       }},
      {"ScanOneLine",
       [&e] {
         std::vector<uint8_t> in(QDX450_CALIBRATION_RECORD_SIZE), out(in.size());
         return e.QDX450_ScanOneLine(in.data(), out.data(), QDX450_MODE_COLOR, 600, 0, 1, 0, 0);
       }},
      {"MotorMove", [&e] { return e.QDX450_MotorMove(1, 10); }},
      {"StartScan", [&e] { return e.QDX450_StartScan(); }},
      {"SetScanParameter",
       [&e] {
         const ScanParameter p = colourCard();
         return e.QDX450_SetScanParameter(&p);
       }},
      {"StartScanPage", [&e] { return e.QDX450_StartScanPage(); }},
      {"ReadData",
       [&e] {
         std::vector<uint8_t> buffer(4096);
         uint32_t received = 0;
         return e.QDX450_ReadData(buffer.data(), static_cast<uint32_t>(buffer.size()), &received);
       }},
      {"StopScanPage", [&e] { return e.QDX450_StopScanPage(); }},
      {"StopScan", [&e] { return e.QDX450_StopScan(); }},
      {"GetScannerAbility",
       [&e] {
         ScannerAbility a{};
         return e.QDX450_GetScannerAbility(&a);
       }},
      {"GetLastErrorCode",
       [&e] {
         uint16_t code = 0;
         return e.QDX450_GetLastErrorCode(&code);
       }},
      {"IsNeedCalibration",
       [&e] {
         int32_t needed = 0;
         return e.QDX450_IsNeedCalibration(&needed);
       }},
  };
}

// The polling thread and the scanning thread of one data source, and then some.
int32_t runThreads(const Exports& e) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&e, t] {
      for (int i = 0; i < 50; ++i) {
        uint16_t code = 0;
        if (t % 2 == 0) {
          if (e.QDX450_StartScan() == 1) e.QDX450_StopScan();
        } else {
          e.QDX450_HasDevice();
        }
        e.QDX450_GetLastErrorCode(&code);
      }
    });
  }
  for (auto& th : threads) th.join();
  return 1;
}

// The conversation on standard input and output; returns at end of input.
void converse(const char* libraryFile);

// "fork": the child takes the conversation over and answers with its process id as the out
// value; this process waits until the child has ended (killed, or after "exit") and then goes
// on. From `thread`, a second thread of this process does the fork.
void forkConversation(const char* libraryFile, bool fromThread) {
  auto forkAndWait = [libraryFile] {
    const pid_t child = ::fork();
    if (child == 0) {
      gOutValue = static_cast<int32_t>(::getpid());
      std::cout << 1 << ' ' << 0 << ' ' << 0 << ' ' << gOutValue << std::endl;
      converse(libraryFile);
      std::exit(0);  // a normal exit: the library's detach runs in the child
    }
    if (child > 0) ::waitpid(child, nullptr, 0);
  };
  if (fromThread) {
    std::thread(forkAndWait).join();
  } else {
    forkAndWait();
  }
}

void converse(const char* libraryFile) {
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto start = std::chrono::steady_clock::now();
    int32_t rc = -1;
    uint16_t code = 0;
    gOutValue = 0;
    if (line == "fork" || line == "threadfork") {
      forkConversation(libraryFile, line == "threadfork");
      continue;  // the child answered
    }
    if (line == "exit") {
      std::cout << "1 0 0 0" << std::endl;
      return;
    }
    if (line == "unload") {
      rc = dlclose(gLibrary) == 0 ? 1 : 0;
      gLibrary = nullptr;
    } else if (line == "load") {
      if (gLibrary == nullptr) gLibrary = dlopen(libraryFile, RTLD_NOW | RTLD_LOCAL);
      rc = gLibrary != nullptr ? 1 : 0;
    } else if (gLibrary == nullptr) {
      rc = -1;
    } else {
      const Exports exports;
      const auto table = commands(exports);
      // "thread <export>": the export runs on a thread of its own, which then ends.
      const bool onThread = line.starts_with("thread ");
      const std::string name = onThread ? line.substr(7) : line;
      if (line == "threads") {
        rc = runThreads(exports);
      } else if (auto it = table.find(name); it != table.end()) {
        if (onThread)
          std::thread([&] { rc = it->second(); }).join();
        else
          rc = it->second();
      }
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    if (gLibrary != nullptr) Exports().QDX450_GetLastErrorCode(&code);
    std::cout << rc << ' ' << code << ' ' << ms << ' ' << gOutValue << std::endl;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: orv_device_lock_helper <library file>\n";
    return 2;
  }
#if defined(__SANITIZE_ADDRESS__)
  if (const char* options = std::getenv("LSAN_OPTIONS");
      options == nullptr ||
      std::string(options).find("leak_check_at_exit=0") == std::string::npos) {
    const std::string withOption =
        (options != nullptr && *options != '\0' ? std::string(options) + ":" : std::string()) +
        "leak_check_at_exit=0";
    ::setenv("LSAN_OPTIONS", withOption.c_str(), 1);
    ::execv("/proc/self/exe", argv);
    return 1;
  }
#endif
  gLibrary = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (gLibrary == nullptr) {
    std::cerr << dlerror() << "\n";
    return 1;
  }
  converse(argv[1]);
#if defined(__SANITIZE_ADDRESS__)
  __lsan_do_leak_check();
#endif
  return 0;
}
