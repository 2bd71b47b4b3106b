// The surroundings of a data-source test: the device library's test environment (virtual
// scanner, own lock and folders), a private settings folder, and the trace file that receives
// the message boxes.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "../device/device_test_env.h"
#include "orvel/platform/ini.h"
#include "twain_app.h"

namespace orvel::twain::testing {

class SourceTest : public ::testing::Test {
 protected:
  SourceTest() : env_("twain"), config_(env_.root() / "config"), boxes_(env_.root() / "trace.log") {
    std::filesystem::create_directories(config_);
    ::setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
    std::filesystem::create_directories(env_.root() / "tmp");
    if (const char* t = std::getenv("TMPDIR")) savedTmp_ = t;
    ::setenv("TMPDIR", (env_.root() / "tmp").c_str(), 1);
    OrvTestDsm_ResetNotifications();
    OrvTestDsm_SetCallback(nullptr, nullptr);
  }

  ~SourceTest() override {
    if (savedTmp_.empty())
      ::unsetenv("TMPDIR");
    else
      ::setenv("TMPDIR", savedTmp_.c_str(), 1);
  }

  std::filesystem::path settingsFile() const { return config_ / "Orvel" / "ORV450.ini"; }
  int settingsInt(const char* section, const char* key, int def = -9999) const {
    return platform::profileGetInt(section, key, def, settingsFile());
  }
  void writeSetting(const char* section, const char* key, int value) const {
    std::filesystem::create_directories(settingsFile().parent_path());
    platform::profileWriteInt(section, key, value, settingsFile());
  }

  device::TestEnvironment env_;
  std::filesystem::path config_;
  BoxLog boxes_;
  std::string savedTmp_;
};

}  // namespace orvel::twain::testing
