/*
 * Carves one allocation into equal slots of kSlotLines lines, each with an atomic line count that
 * publish raises and giveBack lowers; every change bumps a guarded counter and wakes waiters.
 */
#include "core/job/line_ring.h"

#include <algorithm>
#include <new>

namespace orvel::device {

uint32_t LineRing::slotCountFor(std::size_t lineBytes) {
  if (lineBytes == 0) return 0;
  // With 15000-byte lines a slot is 600000 bytes: 10485760 / 600000 gives 17 slots; the clamp
  // keeps at least one.
  const std::size_t slots = kMaxBytes / (kSlotLines * lineBytes);
  return static_cast<uint32_t>(std::clamp<std::size_t>(slots, 1, kMaxSlots));
}

std::unique_ptr<LineRing> LineRing::create(std::size_t lineBytes) {
  const uint32_t slots = slotCountFor(lineBytes);
  if (slots == 0) return nullptr;
  std::unique_ptr<uint8_t[]> memory(new (std::nothrow) uint8_t[slots * kSlotLines * lineBytes]);
  if (!memory) return nullptr;
  return std::unique_ptr<LineRing>(new (std::nothrow) LineRing(std::move(memory), lineBytes, slots));
}

LineRing::LineRing(std::unique_ptr<uint8_t[]> memory, std::size_t lineBytes, uint32_t slotCount)
    : memory_(std::move(memory)), lineBytes_(lineBytes), slotCount_(slotCount) {}

std::span<uint8_t> LineRing::slot(uint32_t index) {
  const std::size_t slotBytes = kSlotLines * lineBytes_;
  // Indexes wrap by slot count, so a slot number past the end maps back into the ring.
  return {memory_.get() + (index % slotCount_) * slotBytes, slotBytes};
}

uint32_t LineRing::lines(uint32_t index) const {
  return counts_[index % slotCount_].load(std::memory_order_acquire);
}

bool LineRing::anyHeld() const {
  for (uint32_t i = 0; i < slotCount_; ++i)
    if (lines(i) != 0) return true;
  return false;
}

void LineRing::publish(uint32_t index, uint32_t count) {
  counts_[index % slotCount_].fetch_add(count, std::memory_order_acq_rel);
  ring();
}

void LineRing::giveBack(uint32_t index, uint32_t count) {
  counts_[index % slotCount_].fetch_sub(count, std::memory_order_acq_rel);
  ring();
}

void LineRing::ring() {
  {
    std::lock_guard lock(bellMutex_);
    // Raised under the mutex, so a waiter cannot miss it between its predicate check and its
    // sleep.
    ++changes_;
  }
  bell_.notify_all();
}

uint64_t LineRing::changes() const {
  std::lock_guard lock(bellMutex_);
  return changes_;
}

void LineRing::waitForChange(uint64_t& seen, std::chrono::milliseconds limit) {
  std::unique_lock lock(bellMutex_);
  bell_.wait_for(lock, limit, [&] { return changes_ != seen; });
  // Updated on timeout too, so later waits return early only for newer changes.
  seen = changes_;
}

}  // namespace orvel::device
