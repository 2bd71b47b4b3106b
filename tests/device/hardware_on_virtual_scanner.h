// The hardware layer on a virtual scanner in a fresh folder: the fixture of the tests that drive
// the chip code against the model, and the settings the scan job fills for a page.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "hardware/scanner.h"
#include "orvel/vscan/virtual_scanner.h"
#include "register_device.h"

namespace orvel::device {

// Counts the transfers that reach the scanner.
class CountingBus final : public usb::Bus {
 public:
  // Every device opened through this bus adds its control, bulk read and bulk write calls to
  // transfers; descriptor reads are not counted.
  explicit CountingBus(std::unique_ptr<usb::Bus> inner) : inner_(std::move(inner)) {}
  std::size_t transfers = 0;

  std::size_t candidateCount() override { return inner_->candidateCount(); }
  std::unique_ptr<usb::Device> open(std::size_t index) override {
    auto device = inner_->open(index);
    // A null device from the inner bus passes through uncounted. Each wrapped device keeps a
    // reference to transfers, so the bus must outlive it.
    return device ? std::make_unique<Counted>(std::move(device), transfers) : nullptr;
  }

 private:
  class Counted final : public usb::Device {
   public:
    // count_ refers to the owning bus's counter, not to a copy.
    Counted(std::unique_ptr<usb::Device> inner, std::size_t& count)
        : inner_(std::move(inner)), count_(count) {}
    usb::Status descriptor(usb::DeviceDescriptor& out) override { return inner_->descriptor(out); }
    usb::Status control(const usb::ControlSetup& s, std::span<uint8_t> d, usb::Milliseconds t,
                        std::size_t& n) override {
      // The count goes up before the forward, so a failed transfer still counts.
      ++count_;
      return inner_->control(s, d, t, n);
    }
    usb::Status bulkRead(std::span<uint8_t> d, usb::Milliseconds t, std::size_t& n) override {
      ++count_;
      return inner_->bulkRead(d, t, n);
    }
    usb::Status bulkWrite(std::span<const uint8_t> d, usb::Milliseconds t,
                          std::size_t& n) override {
      ++count_;
      return inner_->bulkWrite(d, t, n);
    }

   private:
    std::unique_ptr<usb::Device> inner_;
    std::size_t& count_;
  };
  std::unique_ptr<usb::Bus> inner_;
};

// What the scan job fills for a page (window in 1/100 inch from the left of the 4.10-inch area).
inline ChipSettings pageSettings(uint16_t resolution, bool oneChannel, uint8_t channel = 1,
                                 uint32_t width = 410) {
  ChipSettings s;
  // Full width 410 gives an offset of 0. For width 200 at 300 dpi: 210 * 1200 / 100 = 2520, plus
  // 480, gives 3000; pixels is 200 * 300 / 100 = 600.
  s.pixelStart = (410 - width) * 1200 / 100 + (resolution == 600 ? 336 : 480);
  s.pixels = width * resolution / 100;
  s.lines = 0xFFFF;
  s.xRes = s.yRes = resolution;
  s.oneChannel = oneChannel;
  s.channel = channel;
  s.bitsPerPixel = oneChannel ? 8 : 24;
  // Timing scales with resolution. At 300 dpi the line period is 0.5, red and green are 0.35, and
  // blue is 0.2.
  s.linePeriod = static_cast<float>(resolution) / 600.0f;
  s.exposureRed = s.exposureGreen = static_cast<float>(resolution) * 0.7f / 600.0f;
  s.exposureBlue = static_cast<float>(resolution) * 0.4f / 600.0f;
  // The divider is 2 at 600 dpi and 4 at any other resolution.
  s.stepDivider = resolution == 600 ? 2 : 4;
  return s;
}

class HardwareOnVirtualScanner : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "orv-hw-XXXXXX").string();
    // mkdtemp gives each test its own folder, so tests never share scanner state.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    scanner_ = vscan::VirtualScanner::create(root_ / "scanner");
    ASSERT_NE(scanner_, nullptr);
    // Each layer holds a reference to the one below it: the counting bus wraps the scanner's bus,
    // the transport sits on it, and the Scanner on the transport.
    bus_ = std::make_unique<CountingBus>(scanner_->bus());
    transport_ = std::make_unique<Transport>(*bus_);
    device_ = std::make_unique<Scanner>(*transport_, trace_, clock_);
  }
  // Teardown runs in the reverse order of setup, so no layer outlives an object it refers to.
  void TearDown() override {
    device_.reset();
    transport_.reset();
    bus_.reset();
    scanner_.reset();
    std::filesystem::remove_all(root_);
  }

  void open() {
    ASSERT_TRUE(device_->Dev_OpenDevice());
    // Clearing the log after the open leaves only the test's own writes for logged().
    scanner_->clearRegisterWrites();
  }
  uint32_t value(uint16_t reg, std::size_t width = 1) const {
    uint32_t v = 0;
    // The first register is the high byte. With width 2, the result is value(reg) << 8 | value(reg
    // + 1).
    for (std::size_t i = 0; i < width; ++i)
      v = v << 8 | scanner_->registerValue(static_cast<uint16_t>(reg + i));
    return v;
  }
  // Values written to reg .. reg + width - 1 as consecutive entries of the register log.
  std::vector<uint32_t> logged(uint16_t reg, std::size_t width) const {
    const std::vector<vscan::RegisterWrite> log = scanner_->registerWrites();
    std::vector<uint32_t> values;
    // Every start position where width consecutive entries hit reg, reg + 1, and so on in order
    // yields one value, high byte first. For example, writes of 0x01 to reg and 0x2C to reg + 1
    // give 0x012C.
    for (std::size_t i = 0; i + width <= log.size(); ++i) {
      bool match = true;
      uint32_t v = 0;
      for (std::size_t j = 0; j < width && match; ++j) {
        match = log[i + j].reg == reg + j;
        v = v << 8 | log[i + j].value;
      }
      if (match) values.push_back(v);
    }
    return values;
  }
  std::vector<uint16_t> table(uint32_t address, std::size_t entries) const {
    const std::vector<uint8_t> bytes = scanner_->chipMemory(address, 2 * entries);
    std::vector<uint16_t> out(entries);
    for (std::size_t i = 0; i < entries; ++i)
      out[i] = static_cast<uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    return out;
  }
  bool insertCard(double inches) const {
    // 600 rows per inch, on an image 2000 pixels wide filled with one colour.
    const auto rows = static_cast<int32_t>(inches * 600);
    return scanner_->insertCard("card", vscan::CardImage::filled(2000, rows, 600, 230, 220, 210));
  }

  std::filesystem::path root_;
  std::unique_ptr<vscan::VirtualScanner> scanner_;
  std::unique_ptr<CountingBus> bus_;
  std::unique_ptr<Transport> transport_;
  // clock_ and trace_ are declared before device_, so they are built before the Scanner that takes
  // them and destroyed after it.
  testing::FakeClock clock_;
  Tracer trace_{"liborv450.so", true};
  std::unique_ptr<Scanner> device_;
};

}  // namespace orvel::device
