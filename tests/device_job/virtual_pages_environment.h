// One virtual scanner folder and one loaded device library for a whole test program: the library
// reads its environment once, so every test of the program shares them.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "device_test_env.h"
#include "virtual_pages.h"

namespace orvel::device::pages {

class VirtualPagesEnvironment : public ::testing::Environment {
 public:
  explicit VirtualPagesEnvironment(std::string tag) : tag_(std::move(tag)) {}
  void SetUp() override {
    env = new TestEnvironment(tag_);
    configure();
    const auto tmp = env->root() / "tmp";
    std::filesystem::create_directories(tmp);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    scanner = vscan::VirtualScanner::create(env->scannerDir()).release();
    ASSERT_NE(scanner, nullptr);
    ASSERT_TRUE(lib.load()) << lib.error();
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
};

}  // namespace orvel::device::pages
