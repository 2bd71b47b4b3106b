// One virtual scanner folder and one loaded device library for a whole test program: the library
// reads its environment once, so every test of the program shares them.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "device_test_env.h"
#include "orvel/platform/ini.h"
#include "virtual_pages.h"

namespace orvel::device::pages {

class VirtualPagesEnvironment : public ::testing::Environment {
 public:
  // `settings` of the scanner folder (its product picks the chip model), `library` the device
  // library loaded by name.
  explicit VirtualPagesEnvironment(std::string tag, vscan::ScannerSettings settings = {},
                                   std::string library = "liborv450.so")
      : tag_(std::move(tag)), settings_(settings), library_(std::move(library)) {}
  void SetUp() override {
    env = new TestEnvironment(tag_);
    // The environment silences the trace; ORV_TEST_TRACE=<level> brings it back for a run.
    const char* trace = std::getenv("ORV_TEST_TRACE");
    if (trace != nullptr && *trace != '\0') ::setenv("ORV450_TRACE", trace, 1);
    configure();
    const auto tmp = env->root() / "tmp";
    std::filesystem::create_directories(tmp);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    scanner = vscan::VirtualScanner::create(env->scannerDir(), settings_).release();
    ASSERT_NE(scanner, nullptr);
    ASSERT_TRUE(lib.load(library_.c_str())) << lib.error();
    bind();
  }
  void TearDown() override {
    lib.unload();
    delete scanner;
    delete env;
  }
  static inline TestEnvironment* env = nullptr;
  static inline vscan::VirtualScanner* scanner = nullptr;
  static inline Exports lib;

 protected:
  // Environment settings of the program, made before the library is loaded.
  virtual void configure() {}
  // Exports beyond those of Exports, bound once the library is loaded.
  virtual void bind() {}

 private:
  std::string tag_;
  vscan::ScannerSettings settings_;
  std::string library_;
};

// The older scanners' library. It decides at its first load whether a scanner of its own
// answers: the folder starts as an older product (0x0605); useProduct switches it later.
class OlderPagesEnvironment : public VirtualPagesEnvironment {
 public:
  explicit OlderPagesEnvironment(std::string tag)
      : VirtualPagesEnvironment(std::move(tag), vscan::ScannerSettings{0x0605, 0, 1},
                                "liborv45064.so") {}
};

// Makes the scanner folder report `product`; the chip reads it at every open.
inline bool useProduct(const vscan::VirtualScanner& scanner, uint16_t product) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%04X", product);
  return platform::profileWriteString("scanner", "product", text,
                                      (scanner.dir() / "scanner.ini").string());
}

}  // namespace orvel::device::pages
