// A device library of functions for tests and the fuzz target that drive the source's core in
// process: a scanner that is always there, or one whose initialisation fails with a code.
#pragma once

#include <cstring>
#include <memory>
#include <string>

#include "core/device_entries.h"

namespace orvel::twain::testing {

struct FakeDevice {
  static inline int32_t initializeResult = 1;
  static inline uint16_t lastError = 0;
  static inline int terminateCalls = 0;

  static void reset() {
    initializeResult = 1;
    lastError = 0;
    terminateCalls = 0;
  }

  static std::unique_ptr<DeviceBinding> bind(std::string*) {
    struct Binding : DeviceBinding {
      Binding() {
        entries_.InitializeDriver = [] { return initializeResult; };
        entries_.TerminateDriver = [] {
          ++terminateCalls;
          return int32_t{1};
        };
        entries_.GetScannerAbility = [](ScannerAbility* a) {
          std::memset(a, 0, sizeof *a);
          a->maxWidth = 410;
          a->maxLength = 900;
          return int32_t{1};
        };
        entries_.GetLastErrorCode = [](uint16_t* code) {
          if (lastError != 0) *code = lastError;
          return int32_t{1};
        };
        entries_.CreateGammaTable = [](uint8_t* t, int16_t, int16_t, uint16_t, uint16_t, uint16_t) {
          for (int i = 0; i < 256; ++i) t[i] = static_cast<uint8_t>(i);
        };
      }
    };
    return std::make_unique<Binding>();
  }

  static std::unique_ptr<DeviceBinding> missing(std::string* error) {
    if (error) *error = "no library";
    return nullptr;
  }
};

}  // namespace orvel::twain::testing
