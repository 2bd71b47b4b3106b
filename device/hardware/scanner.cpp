/*
 * Carries out the scanner's device-level operations on a Transport plus a Chip chosen for the
 * transport's generation: open with chip initialisation, lamp and front-end codes, motor moves,
 * card feed-out, paper and button queries. The Chip does the model-specific register work, and the
 * Scanner picks per-product rules from the product identifier the transport accepted.
 * Dev_OpenDevice must succeed before the others, since they read that identifier and talk to the
 * open device. Every wait runs on the injected DeviceClock. The scan thread and the feed-out share
 * one flag, pageEndedByThread.
 */
#include "hardware/scanner.h"

#include <algorithm>

#include "hardware/chip_registers.h"
#include "hardware/motor_profiles.h"
#include "hardware/older/older_chip.h"
#include "hardware/product_variants.h"

namespace orvel::device {
namespace {

// The older generation gets older::OlderChip and any other the base Chip; it is chosen once, in
// the constructor, and kept for the scanner's lifetime.
std::unique_ptr<Chip> chipFor(Transport& transport, DeviceClock& clock) {
  if (transport.generation() == Generation::Older)
    return std::make_unique<older::OlderChip>(transport, clock);
  return std::make_unique<Chip>(transport, clock);
}

}  // namespace

Scanner::Scanner(Transport& transport, const Tracer& trace, DeviceClock& clock)
    : transport_(transport), trace_(trace), clock_(clock), chip_(chipFor(transport, clock)) {}

Scanner::~Scanner() = default;

// A failed probe is not retried; only a failed initialisation after a good probe earns one fresh
// probe after kOpenRetryPause.
bool Scanner::Dev_OpenDevice() {
  ORV_DEVICE_TRACE(trace_, 1, "Dev_OpenDevice in");
  bool ok = transport_.ProbeDevice();
  if (ok && !chip_->Initialise(transport_.ProductId())) {
    // A chip that missed a transfer is given a fresh start.
    transport_.CloseDevice();
    clock_.sleep(kOpenRetryPause);
    // The product identifier is read again because the second probe may accept a different
    // candidate.
    ok = transport_.ProbeDevice() && chip_->Initialise(transport_.ProductId());
  }
  if (!ok) transport_.CloseDevice();
  ORV_DEVICE_TRACE(trace_, 1, "Dev_OpenDevice out");
  return ok;
}

bool Scanner::Dev_CloseDevice() {
  ORV_DEVICE_TRACE(trace_, 1, "Dev_CloseDevice in");
  transport_.CloseDevice();
  ORV_DEVICE_TRACE(trace_, 1, "Dev_CloseDevice out");
  return true;
}

bool Scanner::SetLamp(bool on) {
  return transport_.SetRegisterBits(reg::kLamp, reg::kLampOnBit, 1, on ? 1 : 0);
}

// Writes go red, green, blue and stop at the first failure, so a failure on green leaves the new
// red code already in the chip.
bool Scanner::SetAfeGains(uint16_t red, uint16_t green, uint16_t blue) {
  return chip_->WriteAfe(afe::kGain[0], red) && chip_->WriteAfe(afe::kGain[1], green) &&
         chip_->WriteAfe(afe::kGain[2], blue);
}

bool Scanner::SetAfeOffsets(uint16_t red, uint16_t green, uint16_t blue) {
  return chip_->WriteAfe(afe::kOffset[0], red) && chip_->WriteAfe(afe::kOffset[1], green) &&
         chip_->WriteAfe(afe::kOffset[2], blue);
}

bool Scanner::Dev_MotorMove(bool forward, int32_t distance, bool wait) {
  ORV_DEVICE_TRACE(trace_, 1, "Dev_MotorMove in");
  // The wait runs only after a successful start; a failed start returns at once without waiting.
  bool ok = chip_->StartMotorMove(forward, distance);
  if (ok && wait) ok = chip_->WaitMotorIdle();
  ORV_DEVICE_TRACE(trace_, 1, "Dev_MotorMove out");
  return ok;
}

bool Scanner::readPaper(bool& present) { return chip_->ReadPaper(present); }

bool Scanner::Dev_FeedOutPaper(bool forward, int32_t distance) {
  ORV_DEVICE_TRACE(trace_, 1, "Dev_FeedOutPaper in");
  const uint16_t product = transport_.ProductId();
  // Starts true so that the skipped branch reports success.
  bool ok = true;
  // On the older generation only the products with the page sensor end pages in the thread.
  const bool skips = transport_.generation() == Generation::Older
                         ? older::hasPageSensor(product)
                         : skipsFeedOutAfterPageEnd(product);
  if (skips && pageEndedByThread()) {
    // The card has already left during the post-feed.
  } else if ((ok = Dev_MotorMove(forward, distance, false))) {
    // The sensor is polled without pause; a card that never clears it still gets the run-out.
    const Deadline deadline(clock_, kFeedOutLimit);
    bool present = true;
    // Ends on a failed read, which sets ok false and so also skips the run-out, on the card
    // leaving, or at the deadline.
    while ((ok = readPaper(present)) && present && !deadline.passed()) {
    }
    // The run-out length goes to the 24-bit feed-length register, then the call blocks until the
    // motor is idle.
    ok = ok && transport_.WriteRegister24(reg::kFeedLength, kRunOutSteps) && chip_->WaitMotorIdle();
  }
  ORV_DEVICE_TRACE(trace_, 1, "Dev_FeedOutPaper out");
  return ok;
}

// Always returns true. If any of the three enabling writes fails, no reading is taken and `paper`
// keeps what the caller set. Each pass reads 0x6D and then 0x40, so a successful 0x40 read
// overwrites the 0x6D result.
bool Scanner::olderPaper(uint8_t& paper, float seconds) {
  Transport& t = transport_;
  uint8_t status = 0;
  if (older::hasPageSensor(productId())) {
    // The page sensor is switched on, then read ten times; the last reading counts.
    if (t.SetRegisterBits(0x9F, 3, 2, 0) && t.SetRegisterBits(0xA8, 5, 1, 0) &&
        t.SetRegisterBits(0x0A, 5, 1, 1)) {
      for (int i = 0; i < kOlderPaperReadings; ++i) {
        if (t.ReadRegister(0x6D, status)) paper = (status & 1) == 0 ? 1 : 0;
        if (t.ReadRegister(0x40, status)) paper = ((status >> 6) & 1) == 0 ? 1 : 0;
      }
    }
    return true;
  }
  // Waits up to (seconds - 0.5) for the card to go.
  const auto wait = std::chrono::milliseconds(
      static_cast<int64_t>(std::max(seconds - 0.5f, 0.0f) * 1000.0f));
  const Deadline deadline(clock_, wait);
  // A failed read counts as no paper and ends the wait.
  paper = t.ReadRegister(0x6D, status) && (status & 1) != 0 ? 1 : 0;
  while (paper != 0 && !deadline.passed()) {
    clock_.sleep(kOlderPaperPoll);
    paper = t.ReadRegister(0x6D, status) && (status & 1) != 0 ? 1 : 0;
  }
  return true;
}

bool Scanner::Dev_IsPaperOn(uint8_t& paper, float seconds) {
  ORV_DEVICE_TRACE(trace_, 1, "Dev_IsPaperOn in");
  paper = 0;
  if (transport_.generation() == Generation::Older) {
    // The result of olderPaper is not checked; it returns true in every case anyway.
    olderPaper(paper, seconds);
    ORV_DEVICE_TRACE(trace_, 1, "Dev_IsPaperOn out");
    return true;
  }
  bool present = false;
  if (!readPaper(present)) present = false;
  paper = present ? 1 : 0;
  if (!present && isModel060B(transport_.ProductId())) {
    // This model switches two outputs off while the slot is empty.
    transport_.WriteRegister(0x35, 0xFF);
    transport_.WriteRegister(0x32, 0);
  }
  ORV_DEVICE_TRACE(trace_, 1, "Dev_IsPaperOn out");
  return true;
}

// On a failed read `state` keeps its old value; a clear released bit reports 1.
bool Scanner::Dev_ButtonStatus(uint32_t& state) {
  ORV_DEVICE_TRACE(trace_, 1, "Dev_ButtonStatus in");
  uint8_t value = 0;
  const bool ok = transport_.ReadRegister(reg::kButton, value);
  if (ok) state = ((value >> reg::kButtonReleasedBit) & 1) == 0 ? 1 : 0;
  ORV_DEVICE_TRACE(trace_, 1, "Dev_ButtonStatus out");
  return ok;
}

}  // namespace orvel::device
