/*
 * Simulates an older scanner chip behind a USB device model. Control transfers decode into
 * register reads and writes, status and acknowledge reads, bulk headers and aux or wake writes. A
 * bulk header sets a direction, address and byte count, and bulkRead and bulkWrite then use that
 * count up. Some register writes have side effects: a write to the motor-go register starts a scan
 * or a move, clearing scan enable stops a scan, and writing the front-end low byte latches a
 * front-end register. The public entry points take mutex_ before calling the Locked helpers, check
 * the handle generation with aliveLocked and usually catch up simulated time first.
 */
#include "older_model.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "orvel/platform/ini.h"
#include "orvel/platform/trace.h"

namespace orvel::vscan {
namespace fs = std::filesystem;
using namespace older;
using namespace mechanics;
using usb::Status;
// Front-end writes pick their afe_ slot modulo this count, so it decides which slot a given
// address lands in.
static_assert(kAfeRegisterCount == 0x40, "ChipModel holds 0x40 front end registers");

namespace {

// startScanLocked clamps the span from pixel start to pixel end into 0 up to this value, so a
// reversed span gives 0 pixels.
constexpr int32_t kMaxReadoutPixels = 5250;  // the line buffer: 600 x 8.75

// What a misprogrammed readout delivers: deterministic noise.
void fillNoise(uint64_t seed, std::span<uint8_t> out) {
  // The seed goes through one linear congruential step before the loop, so seed 0 still starts
  // from a nonzero state. Each byte takes bits 33 to 40 of the next state, and the same seed
  // always gives the same bytes.
  uint64_t x = seed * 6364136223846793005u + 1442695040888963407u;
  for (uint8_t& byte : out) {
    x = x * 6364136223846793005u + 1442695040888963407u;
    byte = static_cast<uint8_t>(x >> 33);
  }
}

}  // namespace

// Hands the image line, the full steps per inch and the tick-to-nanosecond ratio to ChipModel,
// which does the shared timing and geometry.
OlderModel::OlderModel(fs::path dir)
    : ChipModel(std::move(dir), older::kImageLine, older::kFullStepsPerInch, kTickNumeratorNs,
                kTickDenominator) {}

// ---- power and plug -----------------------------------------------------------------------

void OlderModel::resetChipLocked() {
  regs_.fill(0);
  afe_.fill(0);
  aux_.fill(0);
  wake_ = 1;
  // The shading memory comes up at unity: dark 0 and gain 0x4000 in every (dark, gain) pair.
  memory_.assign(kMemorySize, 0);
  // Words are little-endian and each 4-byte pair is dark then gain. Setting byte i+1 to 0x40 for i
  // = 2, 6, 10, … makes every gain word read 0x4000, and the i + 1 bound keeps the last write
  // inside memory_.
  for (std::size_t i = 2; i + 1 < memory_.size(); i += 4) memory_[i + 1] = 0x40;
  writeTaken_ = false;
  bulk_ = Bulk::None;
  bulkRemaining_ = 0;
  readPadDue_ = false;
  writePadDue_ = false;
  protocolError_.clear();
  // Dropping the scan and the move here means a chip reset also ends any motion in progress.
  scan_.reset();
  move_.reset();
  releaseJamLocked();
}

// Drops any scan or move and wakes threads waiting on changed_ so they re-check what is left.
void OlderModel::stopWorkLocked() {
  scan_.reset();
  move_.reset();
  changed_.notify_all();
}

std::optional<uint64_t> OlderModel::open(Faults& handleFaults) {
  Lock lock(mutex_);
  bool sensorChanged = false;
  // When openLocked fails, no handle is made and none of the per-handle state below is touched.
  if (!openLocked(sensorChanged)) return std::nullopt;
  // The option defaults to 0, so the bus runs at high speed unless the ini file says otherwise.
  fullSpeed_ = platform::profileGetInt(kSectionScanner, kKeyFullSpeed, 0, dir_ / kIniName) != 0;
  // A new handle starts the bus afresh: no transfer is half done and no packet pairing is due.
  bulk_ = Bulk::None;
  bulkRemaining_ = 0;
  readPadDue_ = false;
  writePadDue_ = false;
  // The write-drop fault point is read anew for each handle, and writeRequests_ restarts at 0, so
  // the fault counts register writes from this handle's first one.
  writeDropAt_ = parseFaultPoint(
      platform::profileGetString(kSectionFaults, kKeyWriteDropAt, "", dir_ / kIniName));
  writeRequests_ = 0;
  handleFaults = config_.faults;
  armLineFaultsLocked();
  // The generation returned here is what later calls pass to aliveLocked, so calls made through an
  // older handle are refused.
  return generation_;
}

void OlderModel::reset(uint64_t generation) {
  Lock lock(mutex_);
  // A reset through a stale handle does nothing.
  if (!aliveLocked(generation)) return;
  resetChipLocked();
  changed_.notify_all();
}

// ---- control transfers --------------------------------------------------------------------

usb::Status OlderModel::refuseLocked(std::string why) {
  // The reason is kept in protocolError_, which state() reports. Every refusal answers the host
  // with a stall.
  ORV_TRACE(2, "vscan: ", "older chip refuses: %s", why.c_str());
  protocolError_ = std::move(why);
  return Status::Stall;
}

usb::Status OlderModel::control(uint64_t generation, const usb::ControlSetup& setup,
                                std::span<uint8_t> data, bool badAcknowledge,
                                std::size_t& transferred) {
  Lock lock(mutex_);
  transferred = 0;
  if (!aliveLocked(generation)) return Status::NoDevice;
  // catchUpLocked advances simulated time and may change what aliveLocked sees, so the generation
  // is checked again afterwards.
  catchUpLocked(Clock::now());
  if (!aliveLocked(generation)) return Status::NoDevice;
  // A buffer shorter than the setup length is an error before any decoding takes place.
  if (data.size() < setup.length) return Status::Error;
  const auto request = decodeRequest(setup, data);
  if (!request) {
    // A rejected vendor-out request clears writeTaken_, so a following write-acknowledge read
    // reports the write as not taken.
    if (setup.requestType == usb::kRequestTypeVendorOut) writeTaken_ = false;
    char why[96];
    std::snprintf(why, sizeof why, "request value 0x%X index 0x%X length %u", setup.value,
                  setup.index, setup.length);
    return refuseLocked(why);
  }
  // Only the first setup.length bytes go to the request, whatever the size of the caller's buffer.
  return executeLocked(*request, data.first(setup.length), badAcknowledge, transferred);
}

usb::Status OlderModel::executeLocked(const Request& request, std::span<uint8_t> data,
                                      bool badAcknowledge, std::size_t& transferred) {
  using Kind = Request::Kind;
  uint8_t* bytes = data.data();
  switch (request.kind) {
    case Kind::WriteRegisters:
      // The armed flag is used up by the first register write whether or not failFirstInit is set,
      // so the timeout fault can only strike once per arming.
      if (failInitArmed_) {
        failInitArmed_ = false;
        if (config_.faults.failFirstInit) {
          writeTaken_ = false;
          return Status::Timeout;
        }
      }
      // writeRequests_ only counts when a drop point is configured. A dropped write looks complete
      // on the bus but changes no register and leaves writeTaken_ false.
      if (writeDropAt_ && writeDropAt_->hits(writeRequests_++)) {
        writeTaken_ = false;
        transferred = data.size();
        return Status::Ok;
      }
      {
        bool feedLengthWritten = false;
        for (const auto& [reg, value] : request.writes) {
          writeRegisterLocked(reg, value);
          // The feed length spans three registers, and a write to any one of them counts.
          feedLengthWritten |= reg >= kRegFeedLength && reg < kRegFeedLength + 3;
        }
        // A feed length written while the motor runs: that many steps more from here.
        if (feedLengthWritten && moveRunning()) replanMoveLocked(feedMicroStepsLocked());
      }
      break;
    case Kind::ReadRegisters:
      for (std::size_t i = 0; i < request.count; ++i)
        bytes[i] = readRegisterLocked(static_cast<uint8_t>(request.reg + i));
      // The byte after the register values carries the acknowledge. badAcknowledge lets the caller
      // have a bad one returned instead.
      bytes[request.count] = badAcknowledge ? kBadAcknowledge : kAcknowledge;
      break;
    case Kind::ReadStatus:
      bytes[0] = statusLocked();
      break;
    case Kind::ReadWriteAck:
      // Reports whether the last out request was accepted. Reads never change this flag.
      bytes[0] = writeTaken_ ? kWriteTaken : 0;
      break;
    case Kind::BulkHeader:
      if (const Status s = headerLocked(request); s != Status::Ok) {
        writeTaken_ = false;
        return s;
      }
      break;
    case Kind::AuxWrite:
      aux_[request.reg] = static_cast<uint8_t>(request.value);
      break;
    case Kind::WakeWrite:
      wake_ = static_cast<uint8_t>(request.value);
      break;
    case Kind::WakeRead:
      bytes[0] = wake_;
      break;
  }
  // Only out requests set writeTaken_. Early returns above leave it false, so a write-acknowledge
  // read tells a dropped or refused write from a taken one.
  const bool out = request.kind == Kind::WriteRegisters || request.kind == Kind::BulkHeader ||
                   request.kind == Kind::AuxWrite || request.kind == Kind::WakeWrite;
  if (out) writeTaken_ = true;
  transferred = data.size();
  return Status::Ok;
}

usb::Status OlderModel::headerLocked(const Request& request) {
  // A header naming the parity address for its direction is a pairing transfer rather than data.
  const bool pad = request.address == (request.toChip ? kParityWriteAddress : kParityReadAddress);
  bool& due = request.toChip ? writePadDue_ : readPadDue_;
  const char* direction = request.toChip ? "write" : "read";
  char why[128];
  if (pad) {
    // A pairing transfer is only accepted while transferDoneLocked has left a pad due for that
    // direction, and only with kParityBytes.
    if (!due) {
      std::snprintf(why, sizeof why, "a 4-byte pairing %s that no odd packet count called for",
                    direction);
      return refuseLocked(why);
    }
    if (request.value != kParityBytes) {
      std::snprintf(why, sizeof why, "a pairing %s of %u bytes", direction, request.value);
      return refuseLocked(why);
    }
    bulk_ = request.toChip ? Bulk::PadToChip : Bulk::PadFromChip;
  } else {
    // While a pad is due, any data header in that direction is refused until the pairing transfer
    // comes.
    if (due) {
      std::snprintf(why, sizeof why, "the 4-byte pairing %s after an odd packet count is missing",
                    direction);
      return refuseLocked(why);
    }
    if (request.toChip) {
      // The sum is taken in 64 bits so address plus count cannot wrap. A write that starts at
      // kMemoryStart with kMemorySize bytes passes, and one byte more is refused.
      if (request.address < kMemoryStart ||
          uint64_t{request.address} - kMemoryStart + request.value > kMemorySize) {
        std::snprintf(why, sizeof why, "chip memory write at 0x%08X, %u bytes", request.address,
                      request.value);
        return refuseLocked(why);
      }
      bulk_ = Bulk::ToChip;
    } else {
      // Reads are only served from the image buffer address.
      if (request.address != kImageBufferAddress) {
        std::snprintf(why, sizeof why, "read from 0x%08X", request.address);
        return refuseLocked(why);
      }
      bulk_ = Bulk::FromChip;
    }
  }
  bulkAddress_ = request.address;
  bulkTotal_ = request.value;
  bulkRemaining_ = request.value;
  // A zero-length header leaves no transfer pending, and since transferDoneLocked never runs for
  // it, the pairing flag stays as it was.
  if (request.value == 0) bulk_ = Bulk::None;
  return Status::Ok;
}

void OlderModel::transferDoneLocked(bool toChip, uint64_t bytes) {
  // The bus moves packets in pairs: the flag follows the packet count of every transfer, and a
  // 4-byte transfer (one packet) evens it out again.
  const uint32_t packet = fullSpeed_ ? kFullSpeedPacket : kHighSpeedPacket;
  bool& due = toChip ? writePadDue_ : readPadDue_;
  // due flips exactly when the packet count ceil(bytes / packet) is odd. With a 512-byte packet,
  // for example, 512 bytes (whole 1, odd 1) flip it, 1024 bytes (two packets) leave it, 600 bytes
  // (whole 0, odd 1, two packets) leave it, and a 4-byte pad (one packet) flips it back.
  const unsigned whole = bytes % packet == 0 ? 1 : 0;
  const unsigned odd = static_cast<unsigned>((bytes / packet) & 1);
  due = (whole ^ (due ? 1u : 0u) ^ odd ^ 1u) != 0;
  bulk_ = Bulk::None;
}

// ---- registers ----------------------------------------------------------------------------

void OlderModel::writeRegisterLocked(uint8_t reg, uint8_t value) {
  // The old value is kept so that only a change of scan enable from set to clear stops a scan.
  const uint8_t old = regs_[reg];
  regs_[reg] = value;
  logWriteLocked(reg, value);
  switch (reg) {
    case kRegControl:
      if ((old & kScanEnable) && !(value & kScanEnable)) stopScanLocked();
      break;
    case kRegMotorGo:
      // Any write to this register acts as go, whatever value is written.
      goLocked();
      break;
    case kRegAfeDataLow:
      // The high byte comes from kRegAfeData and the low byte from this write, so the high byte
      // must be written first. Address 0x41, for example, lands in slot 1.
      afe_[regs_[kRegAfeAddress] % kAfeRegisterCount] =
          static_cast<uint16_t>((regs_[kRegAfeData] << 8) | value);
      break;
    default:
      break;
  }
}

bool OlderModel::sensorPoweredLocked() const {
  if (hasPageSensorLatch(config_.product)) {
    // For chips with a page-sensor latch, the sensor counts as powered only when both power bits
    // are set, the outputs are not off, the select bit is clear and the sheet register enables the
    // page sensor.
    return (regs_[kRegPageSensorPower[0]] & kPageSensorPowerBit) &&
           (regs_[kRegPageSensorPower[1]] & kPageSensorPowerBit) &&
           !(regs_[kRegPageSensorOutputs] & kPageSensorOutputsOff) &&
           !(regs_[kRegPageSensorSelect] & kPageSensorSelectBit) &&
           (regs_[kRegSheet] & kSheetPageSensor);
  }
  // The 0x0603's paper sensor hangs on two outputs of 0x6E; the 0x0601's is always on.
  if (config_.product == 0x0603)
    return (regs_[kRegSensorOutputs] & kSensorOutputsOn) == kSensorOutputsOn;
  return true;
}

uint8_t OlderModel::readRegisterLocked(uint8_t reg) {
  const bool latch = hasPageSensorLatch(config_.product);
  switch (reg) {
    case kRegPageStatus: {
      if (!latch) return regs_[reg];
      // During a scan with the page sensor on, the page end stays latched; otherwise live.
      const bool gone = scan_ && scan_->pageSensor
                            ? scan_->pageEnded
                            : !(sensorPoweredLocked() && paperAtSensorLocked());
      // Only the page-gone bit is live. The other bits of the register read back as stored.
      return static_cast<uint8_t>((regs_[reg] & ~kPageGone) | (gone ? kPageGone : 0));
    }
    case kRegScanCount:
    case kRegScanCount + 1:
    case kRegScanCount + 2: {
      if (!latch) return regs_[reg];
      const uint32_t count = scan_ ? scan_->scanCount : 0;
      // The 24-bit count reads big-endian across three registers. A count of 0x012345, for
      // example, reads as 0x01, 0x23, 0x45.
      return static_cast<uint8_t>(count >> (8 * (2 - (reg - kRegScanCount))));
    }
    case kRegSensors: {
      const bool paper = sensorPoweredLocked() && paperAtSensorLocked();
      // 0x0605/0x0607 report paper with the bit clear, the others with it set.
      const bool bit = latch ? !paper : paper;
      const bool held = buttonHeld();
      // The paper and button bits are rebuilt from live state, while the rest of the register
      // reads back as stored. Button released is set when the button is not held.
      uint8_t v = regs_[reg] & static_cast<uint8_t>(~(kSensorPaper | kButtonReleased));
      if (bit) v |= kSensorPaper;
      if (!held) v |= kButtonReleased;
      return v;
    }
    default:
      return regs_[reg];
  }
}

uint8_t OlderModel::statusLocked() {
  uint8_t status = fullSpeed_ ? kStatusFullSpeed : 0;
  if (scan_ && !scan_->finished) status |= kStatusScanning;
  // Data ready follows buffered bytes, so it can stay set after the scan has finished.
  if (scan_ && bufferedBytesLocked(*scan_) > 0) status |= kStatusDataReady;
  if (motorBusyLocked()) status |= kStatusMotorBusy;
  return status;
}

bool OlderModel::motorBusyLocked() const {
  // A scan only counts as motor work while it drives the motor and has not reached its line limit.
  return moveRunning() || (scan_ && scan_->motor && !scan_->finished);
}

uint64_t OlderModel::imageBufferBytesLocked() const {
  const std::array<uint8_t, 3> pages{regs_[kRegBufferPages[0]], regs_[kRegBufferPages[1]],
                                     regs_[kRegBufferPages[2]]};
  return imageBufferBytes(pages, kBufferPages, kBufferPageBytes);
}

// ---- motor and paper path -----------------------------------------------------------------

MotorTable OlderModel::motorTableLocked(bool fast) const {
  MotorTable table;
  // Each table entry is a 16-bit little-endian word at the table address plus 2i, scaled by the
  // step multiplier. A length register of 2, for example, gives 8 entries, or 16 bytes.
  const uint32_t address = fast ? 0x1000C000 : 0x10000000;
  table.entries = int64_t{4} * regs_[fast ? kRegFastTableLength : kRegScanTableLength];
  table.stepType = stepTypeLocked(fast);
  const int64_t multiplier = stepMultiplier(regs_[kRegStepMultiplier]);
  for (int64_t i = 0; i < table.entries; ++i) {
    const uint32_t at = address - kMemoryStart + static_cast<uint32_t>(2 * i);
    // The loop stops at the end of chip memory, so a long table sums only the entries that fit.
    // lastTicks keeps the last entry read.
    if (at + 1 >= memory_.size()) break;
    table.lastTicks = (memory_[at] | (memory_[at + 1] << 8)) * multiplier;
    table.sumTicks += table.lastTicks;
  }
  return table;
}

int64_t OlderModel::stepTypeLocked(bool fast) const {
  const int typeCode = (regs_[fast ? kRegFastStepType : kRegScanStepType] >> 5) & 7;
  // Bits 5 to 7 hold the code. Codes 0 to 3 give 1, 2, 4 or 8 microsteps per full step and codes 4
  // to 7 give 1. A register value of 0x60 gives code 3, so 8 microsteps.
  return typeCode <= 3 ? int64_t{1} << typeCode : 1;
}

int64_t OlderModel::feedMicroStepsLocked() const {
  // The 24-bit feed length is in full steps. It is scaled by the step type of the table that the
  // fast-feed bit selects.
  return int64_t{reg24(kRegFeedLength)} * stepTypeLocked(regs_[kRegMotor] & kMotorFastFeed);
}

void OlderModel::goLocked() {
  // Scan enable takes precedence over a plain move. With neither bit set, go does nothing.
  if (regs_[kRegControl] & kScanEnable) {
    startScanLocked();
  } else if (regs_[kRegMotor] & kMotorOn) {
    // A move runs the table up, the feed length (full steps), and the table down.
    startMoveLocked(motorTableLocked(regs_[kRegMotor] & kMotorFastFeed), feedMicroStepsLocked(),
                    regs_[kRegMotor] & kMotorBackward);
  }
}

// ---- scanning -----------------------------------------------------------------------------

std::string OlderModel::readoutFaultLocked(int& divider) const {
  const uint16_t product = config_.product;
  const uint8_t mode = (regs_[kRegSensorMode] >> 4) & 7;
  // The divider is set before any check, so a faulted readout still reports one: 2 in 300 mode and
  // 1 otherwise.
  divider = mode == kSensorMode300 ? 2 : 1;
  if (mode != kSensorMode600 && mode != kSensorMode300) return "sensor mode";
  const bool late = product == 0x0607;
  // The checks run in order and the first failure is returned. An empty string means the readout
  // is set up right.
  for (const TimingRegister& t : kTimingSet) {
    uint8_t want = t.value;
    uint8_t mask = t.mask;
    // The 0x0607 needs an extra bit in timing register 16 and an exact sample value in register
    // 17, which depends on the divider.
    if (late && t.reg == kRegTiming16) want |= kTiming0607Bit16;
    if (late && t.reg == kRegTiming17) {
      want = divider == 1 ? kTiming0607Sample600 : kTiming0607Sample300;
      mask = 0xFF;
    }
    if ((regs_[t.reg] & mask) != want) return "no sensor timing set";
  }
  if (regs_[kRegPixelOffset] != kTimingPixelOffset) return "pixel offset";
  if (reg16(kRegResolution) != kSensorResolution) return "resolution";
  if ((regs_[kRegOpticalResolution] >> 6) != 0) return "optical resolution";
  if (((regs_[kRegSampleFormat] >> 5) & 7) != kSampleFormat8Bit ||
      (regs_[kRegFormat] & kFormatWideSamples) != 0)
    return "sample format";
  if (aux_[kAuxClock[0]] != kAuxClockValue[0] || aux_[kAuxClock[1]] != kAuxClockValue[1] ||
      ((regs_[kRegClock] >> 5) & 7) != kClock30MHz)
    return "pixel clock";
  for (int i = 0; i < 3; ++i)
    if (afe_[i + 1] != kAfeSetup[i]) return "front end";
  const int channelsMinus1 = regs_[kRegChannels] & 0x0F;
  const int filter = (regs_[kRegFormat] >> 2) & 3;
  // One channel needs a nonzero filter and a chip with a page-sensor latch. Otherwise only three
  // channels with filter 0 pass, and any other channel count fails as "filter".
  if (channelsMinus1 == 0) {
    if (filter == 0) return "filter";
    if (!hasPageSensorLatch(product)) return "one channel";
  } else if (channelsMinus1 != 2 || filter != 0) {
    return "filter";
  }
  return {};
}

ReadoutSetup OlderModel::readoutSetupLocked(const Scan& s) const {
  ReadoutSetup setup;
  // The sensor's photosites sit at 600 dpi: divider d here is divider 2d of the 1200-dpi grid.
  setup.divider = 2 * s.divider;
  const int32_t base = 2 * readoutBase(config_.product, s.divider);
  // The start register is moved back by the timing offset, then shifted by the gap between the
  // generic readout base and this product's base, counted in divider steps.
  setup.firstPixel = static_cast<int32_t>(reg16(kRegPixelStart)) - kTimingPixelOffset +
                     (geometry::readoutBase(setup.divider) - base) / setup.divider;
  setup.pixels = s.pixels;
  setup.lamp = regs_[kRegLamp] & kLampOn;
  const int64_t multiplier = stepMultiplier(regs_[kRegStepMultiplier]);
  // Bits 2 and 3 of the sensor mode pick a lamp current factor, which scales every channel's
  // exposure before rounding.
  const double lamp = kLampCurrentLevel[(regs_[kRegSensorMode] >> 2) & 3];
  for (int c = 0; c < 3; ++c) {
    setup.gainCode[c] = static_cast<uint8_t>(afe_[kAfeGain[c]]);
    setup.offsetCode[c] = static_cast<uint8_t>(afe_[kAfeOffset[c]]);
    setup.exposureTicks[c] =
        std::llround(static_cast<double>(reg16(kRegExposure[c]) * multiplier) * lamp);
  }
  setup.lineTicks = reg16(kRegLinePeriod) * multiplier;
  const Photometry& light = photometryOf(config_.product);
  setup.response.whiteSignal = light.whiteSignal;
  setup.response.offsetZeroCode = light.offsetZeroCode;
  setup.response.darkScale = kDarkScale;
  setup.response.gainNumerator = kAfeGainNumerator;
  setup.response.gainPole = kAfeGainPole;
  setup.response.offsetStep = light.offsetStep;
  return setup;
}

void OlderModel::loadShadingLocked(Scan& s) const {
  // The host owns the shading memory while bit 1 of 0x01 is set; the chip shades once it is
  // clear again.
  if (regs_[kRegControl] & kShadingHostAccess) return;
  // When samples are not 8-bit, the unused tail of each shading page is skipped, so the next pixel
  // starts on the next page.
  const bool skip = ((regs_[kRegSampleFormat] >> 5) & 7) != kSampleFormat8Bit;
  const auto word = [&](uint32_t address) -> uint16_t {
    const uint32_t at = address - kMemoryStart;
    // Words outside chip memory read as unity, 0 for dark and the unity gain at addresses that are
    // 2 modulo 4, so they leave pixels unchanged.
    if (address < kMemoryStart || at + 1 >= memory_.size())
      return address % 4 == 2 ? kShadingUnityGain : 0;
    return static_cast<uint16_t>(memory_[at] | (memory_[at + 1] << 8));
  };
  for (int c = 0; c < 3; ++c) {
    // Each channel's shading block starts at the page named by that channel's buffer-page
    // register.
    const uint32_t block = kShadingBase + kBufferPageBytes * regs_[kRegBufferPages[c]];
    std::vector<uint16_t> dark(static_cast<std::size_t>(s.pixels));
    std::vector<uint16_t> gain(static_cast<std::size_t>(s.pixels));
    bool unity = true;
    // Words are counted past the lead-in, and each pixel uses two of them: dark, then gain.
    uint32_t w = kShadingLeadWords;
    for (std::size_t i = 0; i < dark.size(); ++i) {
      if (skip && w % kShadingPageWords == kShadingPageUsedWords)
        w += kShadingPageWords - kShadingPageUsedWords;
      dark[i] = word(block + 2 * w);
      gain[i] = word(block + 2 * w + 2);
      w += 2;
      unity = unity && dark[i] == 0 && gain[i] == kShadingUnityGain;
    }
    // A channel that is unity all along gets no shading tables. This covers the state right after
    // a reset.
    if (!unity) {
      s.shadeDark[c] = std::move(dark);
      s.shadeGain[c] = std::move(gain);
    }
  }
}

void OlderModel::startScanLocked() {
  // Any earlier scan or move is dropped, and any jam released, before the new registers are read.
  scan_.reset();
  move_.reset();
  releaseJamLocked();
  Scan s;
  // A faulted readout still runs as a scan with normal timing and motion, but its lines are noise.
  s.readoutFault = readoutFaultLocked(s.divider);
  if (!s.readoutFault.empty())
    ORV_TRACE(2, "vscan: ", "older: readout garbage: %s", s.readoutFault.c_str());
  s.channels = (regs_[kRegChannels] & 0x0F) == 0 ? 1 : 3;
  const int filter = (regs_[kRegFormat] >> 2) & 3;
  // Filter 0 selects channel 1, and filter f selects channel f - 1.
  s.filterChannel = filter == 0 ? 1 : filter - 1;
  s.pixels = static_cast<int32_t>(std::clamp<int64_t>(
      int64_t{reg16(kRegPixelEnd)} - reg16(kRegPixelStart), 0, kMaxReadoutPixels));
  s.lineLimit = reg24(kRegLineCount);
  s.pageSensor = hasPageSensorLatch(config_.product) && sensorPoweredLocked();
  if (s.pageSensor) {
    // With the page sensor on, the maximum-lines register caps the line count, and the debounce
    // and post-feed values apply.
    s.lineLimit = std::min<int64_t>(s.lineLimit, reg24(kRegMaxLines));
    s.debounce = reg16(kRegDebounce);
    s.postFeed = reg16(kRegPostFeed);
  }
  s.motor = regs_[kRegMotor] & kMotorOn;
  const int64_t lineTicks =
      int64_t{reg16(kRegLinePeriod)} * stepMultiplier(regs_[kRegStepMultiplier]);
  // Lines last at least 1000 ns before scaling, so a zero line period cannot produce lines with no
  // duration.
  s.lineNs = scaledNs(std::max<int64_t>(1000, ticksToNanoseconds(lineTicks)));
  if (s.motor)
    planScanMotionLocked(s, motorTableLocked(false), lineTicks, regs_[kRegMotor] & kMotorBackward);
  s.capacityLines = bufferLines(s, imageBufferBytesLocked());
  loadShadingLocked(s);
  // The serial goes up with each scan and seeds the noise, so faulted scans differ from one
  // another but each one repeats.
  s.serial = ++scanSerial_;
  scan_ = std::move(s);
  // The generator is set up from scan_ after the move, so it sees the final scan fields.
  configureGeneratorLocked(readoutSetupLocked(*scan_));
  // The first paper advance happens at the start of the scan and looks for the feeder.
  if (scan_->motor && scan_->advance > 0) movePaperLocked(0, true);
  // Lines count from here: loading the card's image is the host's time, not the chip's.
  scan_->start = Clock::now();
  changed_.notify_all();
  ORV_TRACE(2, "vscan: ", "older scan %llu: %d pixels, %d channel(s), divider %d, limit %lld",
            static_cast<unsigned long long>(scan_->serial), scan_->pixels, scan_->channels,
            scan_->divider, static_cast<long long>(scan_->lineLimit));
}

void OlderModel::stopScanLocked() {
  if (!scan_) return;
  const bool running = !scan_->pageEnded || scan_->sincePageEnd < scan_->postFeed;
  // Finished scans have already coasted in stepLineLocked, so the coast here only applies to a
  // scan stopped while the paper still moves.
  if (scan_->motor && !scan_->finished && running) movePaperLocked(scan_->coast, false);
  releaseJamLocked();  // the jam holds while the scan drives the card into it
  scan_.reset();
  changed_.notify_all();
}

void OlderModel::stepLineLocked() {
  Scan& s = *scan_;
  // A line that lineFaultsLocked rejects is neither kept nor counted.
  if (!lineFaultsLocked(s)) return;
  keepLineLocked(s, imageLineRowLocked());
  ++s.colourLines;
  // After the page end the motor runs on for the post-feed, then the paper stands.
  const bool moving = !s.pageEnded || s.sincePageEnd < s.postFeed;
  // sincePageEnd counts channel lines, so post-feed is in channel lines as well.
  if (s.pageEnded) s.sincePageEnd += s.channels;
  if (s.motor && s.advance != 0 && moving) {
    // The feeder is checked every kColourLinesPollFeeder colour lines, and only when no card is
    // loaded and the paper moves forward.
    const bool look = !card_ && s.advance > 0 && s.colourLines % kColourLinesPollFeeder == 0;
    movePaperLocked(s.advance, look);
  }
  if (s.pageSensor && !s.pageEnded) {
    // The chip counts the channel lines up to the one where the sensor, having seen paper,
    // clears; it reports the page end once the sensor has stayed clear for the debounce.
    if (paperAtSensorLocked()) {
      s.paperSeen = true;
      s.clearRun = 0;
    } else if (s.paperSeen) {
      if (s.clearRun == 0) s.clearedAt = static_cast<uint32_t>(s.colourLines * s.channels);
      s.clearRun += s.channels;
      if (s.clearRun >= s.debounce) {
        s.pageEnded = true;
        s.scanCount = s.clearedAt;
        ORV_TRACE(2, "vscan: ", "older: page end at channel line %u, reported at %lld", s.scanCount,
                  static_cast<long long>(s.colourLines * s.channels));
      }
    }
  }
  if (s.colourLines * s.channels >= s.lineLimit) {
    s.finished = true;
    if (s.motor && moving) movePaperLocked(s.coast, false);
    changed_.notify_all();
  }
}

void OlderModel::generateChannelLineLocked(int64_t index, uint8_t* out) {
  Scan& s = *scan_;
  if (!s.readoutFault.empty()) {
    // The line index goes into the seed, so each line of noise differs and a re-read of the same
    // line repeats it.
    fillNoise(s.serial * 1000003u + static_cast<uint64_t>(index),
              {out, static_cast<std::size_t>(s.pixels)});
    return;
  }
  renderLineLocked(s, index, out);
}

bool OlderModel::lineReadyLocked(int64_t index) {
  // Lines come from the image buffer: what the chip has stored of the scan.
  return index < producedChannelLinesLocked(*scan_);
}

// ---- bulk transfers -----------------------------------------------------------------------

usb::Status OlderModel::bulkRead(uint64_t generation, std::span<uint8_t> data,
                                 usb::Milliseconds timeout, std::size_t& transferred,
                                 const std::atomic<bool>& cancelled) {
  Lock lock(mutex_);
  transferred = 0;
  // The deadline counts from entry, so time spent catching up is part of the caller's timeout.
  const auto deadline = Clock::now() + timeout;
  if (!aliveLocked(generation)) return Status::NoDevice;
  if (cancelled.load()) return Status::Cancelled;
  catchUpLocked(Clock::now());
  if (!aliveLocked(generation)) return Status::NoDevice;
  if (bulk_ != Bulk::FromChip && bulk_ != Bulk::PadFromChip)
    return refuseLocked("bulk read without a header");
  const std::size_t want =
      static_cast<std::size_t>(std::min<uint64_t>(data.size(), bulkRemaining_));
  Status status = Status::Ok;
  if (bulk_ == Bulk::PadFromChip) {
    // A pairing read delivers zeros.
    std::fill_n(data.begin(), want, uint8_t{0});
    transferred = want;
  } else {
    status = readImageLocked(lock, generation, data.first(want), deadline, cancelled,
                             [&](std::size_t n) { transferred += n; });
    // On NoDevice the counts are left untouched. A timeout or cancel still subtracts what was
    // delivered before it.
    if (status == Status::NoDevice) return status;
  }
  bulkRemaining_ -= transferred;
  // The pairing flag is worked out from the header's total rather than this call's size, so a
  // transfer split across calls counts once.
  if (bulkRemaining_ == 0) transferDoneLocked(false, bulkTotal_);
  return status;
}

usb::Status OlderModel::bulkWrite(uint64_t generation, std::span<const uint8_t> data,
                                  std::size_t& transferred) {
  Lock lock(mutex_);
  transferred = 0;
  if (!aliveLocked(generation)) return Status::NoDevice;
  // A write beyond the header's remaining count is refused whole, not cut short.
  if ((bulk_ != Bulk::ToChip && bulk_ != Bulk::PadToChip) || data.size() > bulkRemaining_)
    return refuseLocked("bulk write without a header or beyond its count");
  if (bulk_ == Bulk::ToChip) {
    // headerLocked checked the range against chip memory and overlong writes are refused above, so
    // the copy stays inside the range the header named. Pairing writes discard their bytes.
    std::copy(data.begin(), data.end(), memory_.begin() + (bulkAddress_ - kMemoryStart));
    bulkAddress_ += static_cast<uint32_t>(data.size());
  }
  bulkRemaining_ -= data.size();
  transferred = data.size();
  if (bulkRemaining_ == 0) transferDoneLocked(true, bulkTotal_);
  return Status::Ok;
}

usb::Status OlderModel::hang(uint64_t generation, usb::Milliseconds timeout,
                             const std::atomic<bool>& cancelled) {
  Lock lock(mutex_);
  return hangLocked(lock, generation, Clock::now() + timeout, cancelled);
}

// ---- inspection ---------------------------------------------------------------------------

uint8_t OlderModel::registerValue(uint16_t reg) {
  Lock lock(mutex_);
  // Register numbers past kRegisterCount read as 0.
  return reg < kRegisterCount ? regs_[reg] : 0;
}

std::vector<uint8_t> OlderModel::chipMemory(uint32_t address, std::size_t count) {
  Lock lock(mutex_);
  std::vector<uint8_t> bytes(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Addresses are summed in 64 bits, and bytes outside chip memory come back as 0.
    const uint64_t at = uint64_t{address} + i;
    if (at >= kMemoryStart && at - kMemoryStart < memory_.size())
      bytes[i] = memory_[static_cast<std::size_t>(at - kMemoryStart)];
  }
  return bytes;
}

ModelState OlderModel::state() {
  Lock lock(mutex_);
  // Time is caught up first, so the snapshot shows lines and motion up to now.
  catchUpLocked(Clock::now());
  ModelState state;
  fillStateLocked(state, scan_ ? &*scan_ : nullptr);
  state.motorBusy = motorBusyLocked();
  if (scan_) {
    // Only one page is tracked per scan, so the count is 0 or 1.
    state.pageCount = scan_->pageEnded ? 1 : 0;
    state.lostLines = static_cast<uint64_t>(scan_->lostLines);
    state.imageBufferBytes = imageBufferBytesLocked();
  }
  state.protocolError = protocolError_;
  return state;
}

}  // namespace orvel::vscan
