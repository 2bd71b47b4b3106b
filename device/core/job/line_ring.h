// The ring of raw line blocks between the scan thread and the reader (the caller's thread inside
// QDX450_ReadData). It is the only place the two threads meet:
//   - the scan thread fills a slot only while the slot's count is 0, then publishes its lines
//     with an atomic add (release);
//   - the reader uses a slot only while its count is non-zero (acquire), and gives the slot
//     back with an atomic subtract once it has finished with the lines.
// So at any moment each slot's bytes belong to exactly one side. A doorbell wakes the other
// side early when a slot changes hands; both sides still wait with a time limit, so neither
// depends on it for progress.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

namespace orvel::device {

class LineRing {
 public:
  static constexpr uint32_t kSlotLines = 40;
  static constexpr std::size_t kMaxBytes = 0xA00000;  // 10 MiB
  static constexpr uint32_t kMaxSlots = 255;

  // min(kMaxBytes / (kSlotLines x lineBytes), kMaxSlots), at least 1.
  static uint32_t slotCountFor(std::size_t lineBytes);
  // nullptr when lineBytes is 0 or the memory cannot be had.
  static std::unique_ptr<LineRing> create(std::size_t lineBytes);

  LineRing(const LineRing&) = delete;
  LineRing& operator=(const LineRing&) = delete;

  uint32_t slotCount() const { return slotCount_; }
  std::size_t lineBytes() const { return lineBytes_; }
  uint32_t next(uint32_t slot) const { return slot + 1 == slotCount_ ? 0 : slot + 1; }

  // The slot's kSlotLines lines of memory. Only the side that currently owns the slot (see
  // above) may touch them.
  std::span<uint8_t> slot(uint32_t index);
  // Lines published in the slot and not yet given back; 0 = the scan thread may fill it.
  uint32_t lines(uint32_t index) const;
  bool anyHeld() const;

  // Scan thread: hands `count` lines of the slot to the reader.
  void publish(uint32_t index, uint32_t count);
  // Reader: gives `count` lines of the slot back to the scan thread.
  void giveBack(uint32_t index, uint32_t count);

  // Waits at most `limit` for a publish or give-back after the last one seen; returns at once
  // when one has happened since `seen`. `seen` is updated.
  void waitForChange(uint64_t& seen, std::chrono::milliseconds limit);
  uint64_t changes() const;
  // Wakes both sides, e.g. when the page is being stopped.
  void ring();

 private:
  LineRing(std::unique_ptr<uint8_t[]> memory, std::size_t lineBytes, uint32_t slotCount);

  std::unique_ptr<uint8_t[]> memory_;
  std::size_t lineBytes_;
  uint32_t slotCount_;
  std::atomic<uint32_t> counts_[kMaxSlots] = {};

  mutable std::mutex bellMutex_;
  std::condition_variable bell_;
  uint64_t changes_ = 0;  // guarded by bellMutex_
};

}  // namespace orvel::device
