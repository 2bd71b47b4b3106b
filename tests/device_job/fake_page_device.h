// A scanner for the scan job's tests: it delivers the raw lines a test describes, ends the sheet
// page the way the chip does (the page end becomes known a post-feed before the card's last
// line), and can fail or hang a transfer. It also checks the page protocol: no line read while
// the chip is stopped, and none after the stop.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <span>
#include <vector>

#include "core/job/page_device.h"

namespace orvel::device::testing {

class FakePageDevice final : public PageDevice {
 public:
  // Raw sample `index` (byte within the line) of chip line `line`.
  using Content = std::function<uint8_t(uint32_t line, uint32_t index)>;

  uint16_t product = 0x0609;
  Generation chipGeneration = Generation::Newer;
  // Single lines: the series asks for shading (the load is then due before the start).
  bool shadingExpected = false;
  // Lines the page has: the scan thread's own limit lands here.
  uint32_t pageLines = 600;
  Content content = [](uint32_t, uint32_t) { return uint8_t{204}; };
  // A read that would reach this line fails.
  uint32_t failAtLine = std::numeric_limits<uint32_t>::max();
  // A read that would reach this line blocks until `transferLimit` has passed (a transfer that
  // the scanner never completes), then fails.
  uint32_t hangAtLine = std::numeric_limits<uint32_t>::max();
  std::chrono::milliseconds transferLimit{300};
  bool failSetUp = false;
  bool failStop = false;
  bool failFeedOut = false;

  bool open() override {
    ++opens_;
    return opened_ = true;
  }
  void close() override { opened_ = false; }
  uint16_t productId() const override { return product; }
  Generation generation() const override { return chipGeneration; }
  bool setScanParameter(const ChipSettings& s) override {
    settings_ = s;
    return !failSetUp;
  }
  bool setLamp(bool on) override {
    lamp_ = on;
    return true;
  }
  bool setAfe(const uint8_t (&gains)[3], const uint8_t (&offsets)[3]) override {
    gains_.assign(gains, gains + 3);
    offsets_.assign(offsets, offsets + 3);
    return true;
  }
  bool loadShading(std::span<const uint8_t> white, std::size_t pixels) override {
    shadingLoads_.push_back({white.begin(), white.end()});
    shadingPixels_ = pixels;
    return true;
  }
  bool startScan() override {
    EXPECT_EQ(shadingLoads_.size() > 0, chipGeneration == Generation::Older && shadingExpected)
        << "shading loaded before the start only on a chip with its own shading";
    ++starts_;
    linesRead_ = 0;
    reads_ = 0;
    scanning_ = true;
    return true;
  }
  ReadResult readLines(std::span<uint8_t> buffer, uint32_t lines, bool& pageOpen) override {
    EXPECT_TRUE(scanning_.load()) << "a line read while the chip is stopped";
    ++reads_;
    const uint32_t first = linesRead_;
    if (first + lines > hangAtLine) {
      std::unique_lock lock(hangMutex_);
      hangCv_.wait_for(lock, transferLimit, [&] { return released_; });
      return ReadResult::Failed;
    }
    if (first + lines > failAtLine) return ReadResult::Failed;
    const uint32_t bytesPerPixel = settings_.bitsPerPixel / 8;
    const std::size_t lineBytes = std::size_t{settings_.pixels} * bytesPerPixel;
    EXPECT_GE(buffer.size(), lines * lineBytes);
    for (uint32_t k = 0; k < lines; ++k)
      for (std::size_t i = 0; i < lineBytes; ++i)
        buffer[k * lineBytes + i] = content(first + k, static_cast<uint32_t>(i));
    linesRead_ = first + lines;
    pageOpen = linesRead_ < pageEndKnownAt();
    return ReadResult::Read;
  }
  uint32_t scanCount() const override {
    // Such that (post-feed bytes + scan count) / bytes per pixel = pageLines.
    const uint32_t bytesPerPixel = settings_.bitsPerPixel / 8;
    const uint32_t total = pageLines * bytesPerPixel;
    return total > postFeedBytes() ? total - postFeedBytes() : 0;
  }
  bool stopScan() override {
    scanning_ = false;
    ++stops_;
    return !failStop;
  }
  bool waitMotorIdle() override { return true; }
  bool setMotor(bool on) override {
    motor_ = on;
    return true;
  }
  bool feedOutPaper(bool forward, int32_t distance) override {
    feedOuts_.push_back(forward ? distance : -distance);
    return !failFeedOut;
  }
  void setPageEndedByThread(bool ended) override { pageEndedByThread_ = ended; }

  // Ends a hanging transfer now.
  void release() {
    {
      std::lock_guard lock(hangMutex_);
      released_ = true;
    }
    hangCv_.notify_all();
  }

  const ChipSettings& settings() const { return settings_; }
  uint32_t reads() const { return reads_; }
  uint32_t linesRead() const { return linesRead_; }
  int stops() const { return stops_; }
  int opens() const { return opens_; }
  int starts() const { return starts_; }
  bool motor() const { return motor_; }
  bool lamp() const { return lamp_; }
  bool pageEndedByThread() const { return pageEndedByThread_; }
  const std::vector<int32_t>& feedOuts() const { return feedOuts_; }
  const std::vector<std::vector<uint8_t>>& shadingLoads() const { return shadingLoads_; }
  std::size_t shadingPixels() const { return shadingPixels_; }
  const std::vector<uint8_t>& gains() const { return gains_; }
  bool isOpen() const { return opened_; }

 private:
  uint32_t postFeedBytes() const {
    return static_cast<uint32_t>(settings_.xRes * 0.71 * (settings_.bitsPerPixel / 8));
  }
  // The paper sensor sees the trailing edge a post-feed before the card's last line.
  uint32_t pageEndKnownAt() const {
    const uint32_t postFeedLines = static_cast<uint32_t>(settings_.xRes * 0.71);
    return pageLines > postFeedLines ? pageLines - postFeedLines : 0;
  }

  ChipSettings settings_{};
  std::atomic<uint32_t> linesRead_{0};
  std::atomic<uint32_t> reads_{0};
  std::atomic<bool> scanning_{false};
  std::atomic<bool> pageEndedByThread_{false};
  bool opened_ = false;
  bool lamp_ = false;
  bool motor_ = false;
  int stops_ = 0;
  int opens_ = 0;
  int starts_ = 0;
  std::vector<uint8_t> gains_, offsets_;
  std::vector<int32_t> feedOuts_;
  std::vector<std::vector<uint8_t>> shadingLoads_;
  std::size_t shadingPixels_ = 0;
  std::mutex hangMutex_;
  std::condition_variable hangCv_;
  bool released_ = false;
};

}  // namespace orvel::device::testing
