/*
 * Emulates the newer scanner chip on top of ChipModel's shared timing, paper and image machinery.
 * Control transfers are decoded into requests and executed against the registers, the front end
 * registers, auxiliary and GPIO ports, and a sparse chip memory. A register write can set off
 * work: the go register starts a scan or a motor move, and clearing scan enable stops a scan. A
 * scan takes its whole setup from the registers and memory at its start, and later writes reach it
 * only through readoutDirty. Bulk headers arm one run of memory writes or image reads, which the
 * bulk calls then consume. Every entry point takes mutex_ and checks the caller's generation
 * first.
 */
#include "scanner_model.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "chip_registers.h"
#include "orvel/platform/trace.h"

namespace orvel::vscan {
namespace fs = std::filesystem;
using namespace chip;
using usb::Status;
// Front end accesses below index with `% kAfeRegisterCount`, so this count must equal the 0x40
// registers ChipModel keeps.
static_assert(kAfeRegisterCount == 0x40, "ChipModel holds 0x40 front end registers");

namespace {

// A window of addressable chip memory: `size` bytes from `start`.
struct Region {
  uint32_t start;
  uint32_t size;
};
// Gamma tables at 0x01000000; slope tables and shading memory in the buffer from 0x10000000.
constexpr Region kMemoryRegions[] = {
    {0x01000000, 0x10000},
    {0x10000000, 0x800000},
};

// Least significant byte first: 0x01020304 is stored as 04 03 02 01.
void putLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Deterministic garbage: what a mistimed or misconfigured readout delivers.
void fillGarbage(uint64_t sequence, std::span<uint8_t> out) {
  // The seed depends only on `sequence`, so the same scan serial and line index always give the
  // same bytes. Each byte is the top byte of a multiplied xorshift state.
  uint64_t x = sequence * 0x9E3779B97F4A7C15u + 0x632BE59BD9B4E019u;
  for (uint8_t& byte : out) {
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    byte = static_cast<uint8_t>((x * 0x2545F4914F6CDD1Du) >> 56);
  }
}

}  // namespace

// ---- ChipMemory ---------------------------------------------------------------------------

bool ChipMemory::contains(uint32_t address, uint64_t count) {
  // A span counts only if it lies whole inside one region. The sum is taken in 64 bits, so a large
  // count cannot wrap: at 0x01000000, a count of 0x10000 fits and 0x10001 does not.
  for (const auto& region : kMemoryRegions) {
    if (address >= region.start && uint64_t{address} - region.start + count <= region.size)
      return true;
  }
  return false;
}

bool ChipMemory::write(uint32_t address, std::span<const uint8_t> data) {
  // Memory is kept sparsely in kPageSize pages. A page is created zero-filled on its first write,
  // and a write crossing page ends is split into one copy per page.
  if (!contains(address, data.size())) return false;
  std::size_t done = 0;
  while (done < data.size()) {
    const uint32_t at = address + static_cast<uint32_t>(done);
    const uint32_t page = at - at % kPageSize;
    const std::size_t offset = at - page;
    // n stops at the page end: at offset kPageSize - 2, only 2 bytes go here and the rest start
    // the next page.
    const std::size_t n = std::min(kPageSize - offset, data.size() - done);
    auto [it, inserted] = pages_.try_emplace(page);
    if (inserted) it->second.fill(0);
    std::memcpy(it->second.data() + offset, data.data() + done, n);
    done += n;
  }
  return true;
}

uint8_t ChipMemory::read(uint32_t address) const {
  // Pages never written read as 0, the same as the zero fill of new pages.
  const auto it = pages_.find(address - address % kPageSize);
  return it == pages_.end() ? 0 : it->second[address % kPageSize];
}

uint16_t ChipMemory::read16(uint32_t address) const {
  // Little-endian: the low byte is at `address`.
  return static_cast<uint16_t>(read(address) | (read(address + 1) << 8));
}

// ---- power and plug -----------------------------------------------------------------------

ScannerModel::ScannerModel(fs::path dir)
    : ChipModel(std::move(dir), mechanics::kImageLine, mechanics::kFullStepsPerInch,
                kTickNumeratorNs, kTickDenominator) {}

// Drops scan and move without the coast move that stopScanLocked makes, then wakes waiters on
// changed_ so they see the work gone.
void ScannerModel::stopWorkLocked() {
  scan_.reset();
  move_.reset();
  changed_.notify_all();
}

void ScannerModel::reset(uint64_t generation) {
  Lock lock(mutex_);
  if (!aliveLocked(generation)) return;
  ORV_TRACE(2, "vscan: ", "chip reset by the reset_at_request fault");
  // A scan cut off mid-run first moves the paper by its coast distance, as stopScanLocked does,
  // before the registers it ran from are cleared.
  if (scan_ && scan_->motor && !scan_->finished) movePaperLocked(scan_->coast, false);
  resetChipLocked();
  changed_.notify_all();
}

void ScannerModel::resetChipLocked() {
  regs_.fill(0);
  // After a reset, every register reads 0 except the step type, which holds its power-on value.
  regs_[kRegStepType] = kStepTypePowerOn;
  afe_.fill(0);
  afeLatch_ = 0;
  aux_.fill(0);
  // The wake port reads back kGpioWakeBit after a reset, not 0.
  gpioWake_ = kGpioWakeBit;
  gpioValue_ = 0;
  memory_.clear();
  bulkKind_ = BulkKind::None;
  bulkRemaining_ = 0;
  scan_.reset();
  move_.reset();
  releaseJamLocked();
}

std::optional<uint64_t> ScannerModel::open(Faults& handleFaults) {
  Lock lock(mutex_);
  bool sensorChanged = false;
  if (!openLocked(sensorChanged)) return std::nullopt;
  // If openLocked reports a changed sensor, a running scan rebuilds its readout before its next
  // generated line.
  if (sensorChanged && scan_) scan_->readoutDirty = true;
  // The handle gets its own copy of the configured faults.
  handleFaults = config_.faults;
  armLineFaultsLocked();
  return generation_;
}

// ---- control transfers --------------------------------------------------------------------

usb::Status ScannerModel::control(uint64_t generation, const usb::ControlSetup& setup,
                                  std::span<uint8_t> data, bool badAcknowledge,
                                  std::size_t& transferred) {
  Lock lock(mutex_);
  transferred = 0;
  if (!aliveLocked(generation)) return Status::NoDevice;
  catchUpLocked(Clock::now());
  // catchUpLocked advances the model to now, and this generation may end while it does, so
  // liveness is checked again after it.
  if (!aliveLocked(generation)) return Status::NoDevice;
  // The buffer must hold the whole data stage. A shorter one gives Error, not a stall.
  if (data.size() < setup.length) return Status::Error;
  const auto request = decodeControl(setup, data);
  // An undecodable request stalls without touching chip state.
  if (!request) return Status::Stall;
  return executeLocked(*request, data.first(setup.length), badAcknowledge, transferred);
}

usb::Status ScannerModel::executeLocked(const ControlRequest& request, std::span<uint8_t> data,
                                        bool badAcknowledge, std::size_t& transferred) {
  using Kind = ControlRequest::Kind;
  uint8_t* bytes = data.data();
  switch (request.kind) {
    case Kind::WriteRegisters: {
      if (failInitArmed_) {
        failInitArmed_ = false;
        // Only the first register write request after arming can time out. The flag is cleared
        // whether or not the fault is set.
        if (config_.faults.failFirstInit) return Status::Timeout;
      }
      bool feedLengthWritten = false;
      for (const auto& [reg, value] : request.writes) {
        writeRegisterLocked(reg, value);
        // A write to any of the three feed length bytes counts. The running move is replanned
        // once, after all pairs, so a multi-byte update is seen whole.
        feedLengthWritten |= reg >= kRegFeedLength && reg < kRegFeedLength + 3;
      }
      if (feedLengthWritten && move_) replanMoveLocked(feedLengthLocked());
      break;
    }
    case Kind::ReadRegisters:
      for (std::size_t i = 0; i < request.count; ++i) {
        bytes[i] = readRegisterLocked(static_cast<uint16_t>(request.reg + i));
      }
      // The reply is `count` register bytes followed by one acknowledgement byte. badAcknowledge
      // puts kBadAcknowledge there instead.
      bytes[request.count] = badAcknowledge ? kBadAcknowledge : kAcknowledge;
      break;
    case Kind::ReadStatus:
      bytes[0] = statusLocked();
      break;
    case Kind::BulkHeader:
      if (request.toChip) {
        // Memory writes are range-checked here against the memory regions, and image reads may
        // only target kImageBufferAddress, so the bulk calls need no further address checks.
        if (!ChipMemory::contains(request.address, request.value)) return Status::Stall;
        bulkKind_ = BulkKind::ToChip;
      } else {
        if (request.address != kImageBufferAddress) return Status::Stall;
        bulkKind_ = BulkKind::FromChip;
      }
      bulkAddress_ = request.address;
      bulkRemaining_ = request.value;
      // A zero-length header leaves no transfer pending, so the next bulk transfer stalls.
      if (request.value == 0) bulkKind_ = BulkKind::None;
      break;
    case Kind::AuxWrite:
      aux_[request.reg] = static_cast<uint8_t>(request.value);
      break;
    case Kind::GpioWrite:
      if (request.reg == kGpioCommand) {
        // Writing kGpioLatchScanCount to the command port latches the scan's channel-line count at
        // page end (0 with no scan). Other command values do nothing.
        if (request.value == kGpioLatchScanCount) gpioValue_ = scan_ ? scan_->scanCount : 0;
      } else {
        gpioWake_ = static_cast<uint8_t>(request.value);
      }
      break;
    case Kind::GpioRead:
      if (request.reg == kGpioValue) {
        // The latched count goes out as four little-endian bytes.
        putLe32(bytes, gpioValue_);
      } else {
        bytes[0] = gpioWake_;
      }
      break;
  }
  // Every request that gets here reports its whole data stage as transferred.
  transferred = data.size();
  return Status::Ok;
}

// ---- registers ----------------------------------------------------------------------------

void ScannerModel::writeRegisterLocked(uint16_t reg, uint8_t value) {
  const uint8_t old = regs_[reg];
  // The register is stored and logged before its side effects run, so goLocked and stopScanLocked
  // read the new value.
  regs_[reg] = value;
  logWriteLocked(reg, value);
  switch (reg) {
    case kRegScan:
      // Only a falling edge of scan enable stops the scan. Setting the bit starts nothing: scans
      // start from the go register.
      if ((old & kScanEnable) && !(value & kScanEnable)) stopScanLocked();
      break;
    case kRegMotorGo:
      // Any write to the go register starts work, whatever value is written.
      goLocked();
      break;
    case kRegAfeDataLow:
      // Front end writes are indirect: the write address and high byte must be set first, and
      // writing the low byte commits the 16-bit value.
      afe_[regs_[kRegAfeWriteAddress] % kAfeRegisterCount] =
          static_cast<uint16_t>((regs_[kRegAfeDataHigh] << 8) | value);
      if (scan_) scan_->readoutDirty = true;
      break;
    case kRegAfeReadAddress:
      // A read address write latches a copy. Later front end writes do not reach the latch until
      // the address is written again.
      afeLatch_ = afe_[value % kAfeRegisterCount];
      break;
    default:
      // Lamp, line period and exposures change what the lines of a running scan look like.
      if (scan_ && (reg == kRegLamp || (reg >= kRegLinePeriod && reg < kRegLinePeriod + 3) ||
                    (reg >= kRegExposure[0] && reg < kRegExposure[2] + 3))) {
        scan_->readoutDirty = true;
      }
      break;
  }
}

uint8_t ScannerModel::readRegisterLocked(uint16_t reg) {
  // The buffered byte count spans four registers, most significant first, and is capped at
  // 0xFFFFFFFF. For example, 0x12345 buffered reads as 00 01 23 45.
  if (reg >= kRegBufferedBytes && reg < kRegBufferedBytes + 4) {
    const uint64_t buffered = std::min<uint64_t>(bufferedBytesLocked(), 0xFFFFFFFFu);
    return static_cast<uint8_t>(buffered >> (8 * (3 - (reg - kRegBufferedBytes))));
  }
  switch (reg) {
    case kRegStatus:
      return statusLocked();
    case kRegAfeReadHigh:
      return static_cast<uint8_t>(afeLatch_ >> 8);
    case kRegAfeReadLow:
      return static_cast<uint8_t>(afeLatch_ & 0xFF);
    case kRegPageCount:
      // Page count is a 6-bit field.
      return scan_ ? static_cast<uint8_t>(scan_->pageCount & 0x3F) : 0;
    case kRegButton:
      // The released bit follows the button live. The other bits read back as written.
      return static_cast<uint8_t>((regs_[reg] & ~kButtonReleased) |
                                  (buttonHeld() ? 0 : kButtonReleased));
    default:
      return regs_[reg];
  }
}

uint8_t ScannerModel::statusLocked() {
  uint8_t status = 0;
  if (motorBusyLocked()) status |= kStatusMotorBusy;
  if (paperAtSensorLocked()) status |= kStatusPaper;
  if (scan_ && !scan_->finished) status |= kStatusScanning;
  // Data ready means the image buffer holds at least one byte the host has not read.
  if (bufferedBytesLocked() > 0) status |= kStatusDataReady;
  return status;
}

uint64_t ScannerModel::bufferedBytesLocked() {
  return scan_ ? ChipModel::bufferedBytesLocked(*scan_) : 0;
}

uint64_t ScannerModel::imageBufferBytesLocked() const {
  const std::array<uint8_t, 3> pages{regs_[kRegBufferPages[0]], regs_[kRegBufferPages[1]],
                                     regs_[kRegBufferPages[2]]};
  // The three buffer page registers decide the image buffer size and so how many lines fit before
  // lines are lost.
  return imageBufferBytes(pages, kBufferPages, kBufferPageBytes);
}

bool ScannerModel::motorBusyLocked() const {
  // The motor counts as busy during a move, or during a motor scan until its line limit.
  return move_.has_value() || (scan_ && scan_->motor && !scan_->finished);
}

// ---- motor and paper path -----------------------------------------------------------------

MotorTable ScannerModel::motorTableLocked(bool fast) const {
  MotorTable table;
  const uint32_t address = fast ? kFastTableAddress : kScanTableAddress;
  // Tables longer than kMaxTableEntries are cut. Each entry is a 16-bit little-endian tick count
  // in chip memory.
  table.entries =
      std::min<int64_t>(reg16(fast ? kRegFastTableLength : kRegScanTableLength), kMaxTableEntries);
  // The fast table's step code is in bits 3-5 and the scan table's in bits 0-2. Codes 0-3 give 1,
  // 2, 4 or 8 micro-steps, and any higher code gives 1.
  const int typeCode = fast ? (regs_[kRegStepType] >> 3) & 7 : regs_[kRegStepType] & 7;
  table.stepType = typeCode <= 3 ? int64_t{1} << typeCode : 1;
  const int64_t multiplier = stepMultiplier(regs_[kRegStepMultiplier]);
  int64_t sum = 0;
  int64_t last = 0;
  for (int64_t i = 0; i < table.entries; ++i) {
    last = memory_.read16(address + static_cast<uint32_t>(2 * i));
    sum += last;
  }
  // Sum and last entry are both scaled: entries 100, 200, 300 with multiplier 2 give sumTicks 1200
  // and lastTicks 600.
  table.sumTicks = sum * multiplier;
  table.lastTicks = last * multiplier;
  return table;
}

void ScannerModel::goLocked() {
  // Scan enable wins over the motor bit. The motor bit alone gives a plain move by the feed
  // length, in the direction of the backward bit.
  if (regs_[kRegScan] & kScanEnable) {
    startScanLocked();
  } else if (regs_[kRegMotor] & kMotorOn) {
    startMoveLocked(motorTableLocked(regs_[kRegMotor] & kMotorFastFeed), feedLengthLocked(),
                    regs_[kRegMotor] & kMotorBackward);
  }
}

int64_t ScannerModel::feedLengthLocked() const {
  // The length is 20 bits: only the low nibble of the first byte counts, so 0x1F 0x02 0x03 gives
  // 0xF0203.
  return (int64_t{regs_[kRegFeedLength] & 0x0Fu} << 16) |
         (int64_t{regs_[kRegFeedLength + 1]} << 8) | regs_[kRegFeedLength + 2];
}

// ---- scanning -----------------------------------------------------------------------------

ScannerModel::Readout ScannerModel::decodeReadoutLocked() const {
  Readout r;
  // The first of the three timing sets whose masked registers all match fixes the divider. If none
  // match, the divider is 2 and a fault is set, so every line is garbage.
  for (int set = 0; set < 3 && r.divider == 0; ++set) {
    const bool match = std::all_of(
        std::begin(kTimingSetRegisters), std::end(kTimingSetRegisters),
        [&](const TimingRegister& t) { return (regs_[t.reg] & t.mask) == t.values[set]; });
    if (match) r.divider = kTimingSetDividers[set];
  }
  if (r.divider == 0) {
    r.divider = 2;
    r.fault = "no sensor timing set";
  } else {
    r.pixelOffset = static_cast<int32_t>(reg16(0x1F) + 2 * reg16(0x21));
  }
  const int channels = (regs_[kRegChannels] & 0x0F) == 0 ? 1 : 3;
  const int filter = (regs_[kRegFilter] >> 4) & 3;
  // Only the first failing check is kept: once a fault is set, each later check is skipped.
  if (r.fault.empty() && ((regs_[kRegClock] >> 5) & 7) != kClock30MHz) r.fault = "pixel clock";
  if (r.fault.empty() && ((regs_[kRegSampleFormat] >> 5) & 7) != kSampleFormat8Bit)
    r.fault = "sample format";
  if (r.fault.empty() && (regs_[kRegFilter] & kFilterSampleBits) != 0) r.fault = "sample format";
  if (r.fault.empty() && ((regs_[kRegOpticalResolution] >> 6) & 3) != kOpticalResolution1200) {
    r.fault = "optical resolution";
  }
  if (r.fault.empty() && reg16(kRegResolution) != kSensorResolution) r.fault = "resolution";
  // Colour (3 channels) needs filter code 0, and grey needs a non-zero filter code.
  if (r.fault.empty() && (channels == 3) != (filter == 0)) r.fault = "filter";
  return r;
}

ReadoutSetup ScannerModel::readoutSetupLocked(const Scan& scan) const {
  ReadoutSetup setup;
  setup.divider = scan.divider;
  // Divided pixel 0 sits where the timing set puts it, whatever 0x80 holds.
  setup.firstPixel = static_cast<int32_t>(reg24(kRegPixelStart)) - scan.pixelOffset;
  setup.pixels = scan.pixels;
  setup.lamp = regs_[kRegLamp] & kLampOn;
  for (int c = 0; c < 3; ++c) {
    setup.gainCode[c] = static_cast<uint8_t>(afe_[kAfeGain[c]]);
    setup.offsetCode[c] = static_cast<uint8_t>(afe_[kAfeOffset[c]]);
    // Exposure is per channel, each a 24-bit register.
    setup.exposureTicks[c] = reg24(kRegExposure[c]);
  }
  setup.lineTicks = reg24(kRegLinePeriod);
  return setup;
}

void ScannerModel::startScanLocked() {
  using namespace mechanics;
  // A scan start throws away any earlier scan and move and releases a jam, so the new scan owns
  // the paper path.
  scan_.reset();
  move_.reset();
  releaseJamLocked();
  Scan s;
  s.channels = (regs_[kRegChannels] & 0x0F) == 0 ? 1 : 3;
  const int filterCode = (regs_[kRegFilter] >> 4) & 3;
  // For grey, filter codes 1 to 3 pick channel 0 to 2. In colour the value is set to 1 but is not
  // used.
  s.filterChannel = filterCode == 0 ? 1 : filterCode - 1;
  {
    Readout readout = decodeReadoutLocked();
    s.divider = readout.divider;
    s.pixelOffset = readout.pixelOffset;
    s.readoutFault = std::move(readout.fault);
    if (!s.readoutFault.empty())
      ORV_TRACE(2, "vscan: ", "readout garbage: %s", s.readoutFault.c_str());
  }
  // End before start gives 0 pixels. Start 100 with end 5200 gives 5100, cut to kMaxReadoutPixels
  // if larger.
  s.pixels = static_cast<int32_t>(std::clamp<int64_t>(
      int64_t{reg24(kRegPixelEnd)} - reg24(kRegPixelStart), 0, geometry::kMaxReadoutPixels));
  s.sheet = regs_[kRegSheet] & kSheetAutoPageEnd;
  s.lineLimit = reg24(kRegLineCount);
  // With auto page end on, the lower of the line count and the maximum lines applies.
  if (s.sheet) s.lineLimit = std::min<int64_t>(s.lineLimit, reg24(kRegMaxLines));
  s.postFeed = reg16(kRegPostFeed);
  s.motor = regs_[kRegMotor] & kMotorOn;
  const int64_t lineTicks = reg24(kRegLinePeriod);
  // The line period is raised to at least 1000 ns before scaledNs adjusts it.
  s.lineNs = scaledNs(std::max<int64_t>(1000, ticksToNanoseconds(lineTicks)));
  if (s.motor)
    planScanMotionLocked(s, motorTableLocked(false), lineTicks, regs_[kRegMotor] & kMotorBackward);
  s.capacityLines = bufferLines(s, imageBufferBytesLocked());
  loadShadingAndGammaLocked(s);
  s.serial = ++scanSerial_;
  scan_ = std::move(s);
  configureGeneratorLocked(readoutSetupLocked(*scan_));
  // A forward motor scan makes its first advance now and looks for a card to feed.
  if (scan_->motor && scan_->advance > 0) movePaperLocked(0, true);
  // Lines count from here: loading the card's image is the host's time, not the chip's.
  scan_->start = Clock::now();
  ORV_TRACE(2, "vscan: ", "scan %llu: %d pixels, %d channel(s), limit %lld, sheet %d, motor %d",
            static_cast<unsigned long long>(scan_->serial), scan_->pixels, scan_->channels,
            static_cast<long long>(scan_->lineLimit), scan_->sheet ? 1 : 0, scan_->motor ? 1 : 0);
  changed_.notify_all();
}

void ScannerModel::loadShadingAndGammaLocked(Scan& s) const {
  // Each channel's shading block sits after its buffer page, with 4 bytes per sensor position:
  // dark, then gain. Position is (pixel start − offset + i) × divider, so start 40, offset 8 and
  // divider 2 put pixel 0 at position 64, byte 256.
  const int64_t firstPosition = (int64_t{reg24(kRegPixelStart)} - s.pixelOffset) * s.divider;
  for (int c = 0; c < 3; ++c) {
    const uint32_t block =
        kShadingBase + kBufferPageBytes * regs_[kRegBufferPages[c]] + kShadingLeadBytes;
    std::vector<uint16_t> dark(static_cast<std::size_t>(s.pixels));
    std::vector<uint16_t> gain(static_cast<std::size_t>(s.pixels));
    bool unity = true;
    for (int32_t i = 0; i < s.pixels; ++i) {
      const int64_t position = std::max<int64_t>(0, firstPosition + int64_t{i} * s.divider);
      const uint32_t at = block + static_cast<uint32_t>(std::min<int64_t>(position, 0x800000) * 4);
      dark[static_cast<std::size_t>(i)] = memory_.read16(at);
      gain[static_cast<std::size_t>(i)] = memory_.read16(at + 2);
      unity = unity && dark[static_cast<std::size_t>(i)] == 0 &&
              gain[static_cast<std::size_t>(i)] == kShadingUnityGain;
    }
    // A channel whose entries are all dark 0 and unity gain keeps no tables, so rendering skips
    // shading for it.
    if (!unity) {
      s.shadeDark[c] = std::move(dark);
      s.shadeGain[c] = std::move(gain);
    }
    if (regs_[kRegGammaEnable] & (1u << c)) {
      std::array<uint8_t, 256> table{};
      bool identity = true;
      // Entry 0 stays 0, and entry v is the high byte of 16-bit word v−1. A table equal to
      // identity is dropped.
      for (int v = 1; v < 256; ++v) {
        table[v] =
            static_cast<uint8_t>(memory_.read16(kGammaBase + kGammaStride * c + 2 * (v - 1)) >> 8);
        identity = identity && table[v] == v;
      }
      if (!identity) s.gamma[c] = table;
    }
  }
}

void ScannerModel::stopScanLocked() {
  if (!scan_) return;
  // An unfinished motor scan coasts the paper before the scan is dropped.
  if (scan_->motor && !scan_->finished) movePaperLocked(scan_->coast, false);
  releaseJamLocked();  // the jam holds while the scan drives the card into it
  scan_.reset();
  changed_.notify_all();
}

void ScannerModel::stepLineLocked() {
  using namespace mechanics;
  Scan& s = *scan_;
  // A line that lineFaultsLocked rejects keeps nothing, counts nothing and moves nothing.
  if (!lineFaultsLocked(s)) return;
  keepLineLocked(s, imageLineRowLocked());
  ++s.colourLines;
  if (s.motor && s.advance != 0) {
    // With no card loaded, the feeder is checked every kColourLinesPollFeeder forward lines.
    const bool look = !card_ && s.advance > 0 && s.colourLines % kColourLinesPollFeeder == 0;
    movePaperLocked(s.advance, look);
  }
  if (s.sheet && !s.pageEnded) {
    // The chip ends the page once the sensor has seen paper and then been clear for a while.
    if (card_ && leading_ - cardLength(*card_) < 0) {
      s.paperSeen = true;
      s.clearRun = 0;
    } else if (s.paperSeen) {
      s.clearRun += std::abs(s.advance);
      if (s.clearRun >= kSensorDebounce * kUnit) {
        s.pageEnded = true;
        // Saturates at 0x3F, the most the 6-bit page count register can show.
        s.pageCount = static_cast<uint8_t>(std::min(s.pageCount + 1, 0x3F));
        s.scanCount = static_cast<uint32_t>(s.colourLines * s.channels);
        ORV_TRACE(2, "vscan: ", "page end at channel line %u", s.scanCount);
      }
    }
  }
  // The limit counts channel lines, so a limit of 300 with 3 channels ends after 100 colour lines.
  // A motor scan then coasts its paper.
  if (s.colourLines * s.channels >= s.lineLimit) {
    s.finished = true;
    if (s.motor) movePaperLocked(s.coast, false);
    changed_.notify_all();
  }
}

void ScannerModel::generateChannelLineLocked(int64_t index, uint8_t* out) {
  Scan& s = *scan_;
  if (!s.readoutFault.empty()) {
    // The seed mixes scan serial and line index, so a repeated line gives the same garbage.
    fillGarbage(s.serial * 1000003u + static_cast<uint64_t>(index),
                {out, static_cast<std::size_t>(s.pixels)});
    return;
  }
  if (s.readoutDirty) {
    // Register and front end changes since the last line rebuild the generator here, once, before
    // this line.
    generator_.configure(*sensor_, readoutSetupLocked(s));
    s.readoutDirty = false;
  }
  renderLineLocked(s, index, out);
  // In colour, the channels cycle by line index. In grey, the filter channel's gamma table is
  // used.
  const int channel = s.channels == 3 ? static_cast<int>(index % 3) : s.filterChannel;
  if (s.gamma[channel]) {
    const auto& table = *s.gamma[channel];
    for (int32_t i = 0; i < s.pixels; ++i) out[i] = table[out[i]];
  }
}

bool ScannerModel::lineReadyLocked(int64_t index) {
  // Lines come from the image buffer: what the chip has stored of the scan.
  return index < producedChannelLinesLocked(*scan_);
}

// ---- bulk transfers -----------------------------------------------------------------------

usb::Status ScannerModel::bulkRead(uint64_t generation, std::span<uint8_t> data,
                                   usb::Milliseconds timeout, std::size_t& transferred,
                                   const std::atomic<bool>& cancelled) {
  Lock lock(mutex_);
  transferred = 0;
  const auto deadline = Clock::now() + timeout;
  if (!aliveLocked(generation)) return Status::NoDevice;
  if (cancelled.load()) return Status::Cancelled;
  catchUpLocked(Clock::now());
  // Bulk reads need a read header for the image buffer. Without one they stall.
  if (bulkKind_ != BulkKind::FromChip) return Status::Stall;
  const std::size_t want =
      static_cast<std::size_t>(std::min<uint64_t>(data.size(), bulkRemaining_));
  return readImageLocked(lock, generation, data.first(want), deadline, cancelled,
                         [&](std::size_t n) {
                           transferred += n;
                           bulkRemaining_ -= n;
                           if (bulkRemaining_ == 0) bulkKind_ = BulkKind::None;
                         });
}

usb::Status ScannerModel::bulkWrite(uint64_t generation, std::span<const uint8_t> data,
                                    std::size_t& transferred) {
  Lock lock(mutex_);
  transferred = 0;
  if (!aliveLocked(generation)) return Status::NoDevice;
  // A write larger than what the header has left stalls whole, and nothing is written.
  if (bulkKind_ != BulkKind::ToChip || data.size() > bulkRemaining_) return Status::Stall;
  memory_.write(bulkAddress_, data);
  // The address moves on, so the next bulk write continues where this one ended.
  bulkAddress_ += static_cast<uint32_t>(data.size());
  bulkRemaining_ -= data.size();
  if (bulkRemaining_ == 0) bulkKind_ = BulkKind::None;
  transferred = data.size();
  return Status::Ok;
}

usb::Status ScannerModel::hang(uint64_t generation, usb::Milliseconds timeout,
                               const std::atomic<bool>& cancelled) {
  Lock lock(mutex_);
  return hangLocked(lock, generation, Clock::now() + timeout, cancelled);
}

// ---- inspection ---------------------------------------------------------------------------

uint8_t ScannerModel::registerValue(uint16_t reg) {
  Lock lock(mutex_);
  // Raw register contents: no status, latch or button logic as in readRegisterLocked, and
  // out-of-range registers read 0.
  return reg < kRegisterCount ? regs_[reg] : 0;
}

std::vector<uint8_t> ScannerModel::chipMemory(uint32_t address, std::size_t count) {
  Lock lock(mutex_);
  std::vector<uint8_t> bytes(count);
  for (std::size_t i = 0; i < count; ++i)
    bytes[i] = memory_.read(address + static_cast<uint32_t>(i));
  return bytes;
}

ModelState ScannerModel::state() {
  Lock lock(mutex_);
  // The model is caught up first, so the snapshot matches the present moment.
  catchUpLocked(Clock::now());
  ModelState state;
  fillStateLocked(state, scan_ ? &*scan_ : nullptr);
  state.motorBusy = motorBusyLocked();
  if (scan_) {
    state.pageCount = scan_->pageCount;
    state.lostLines = static_cast<uint64_t>(scan_->lostLines);
    // Image buffer size is reported only while a scan exists.
    state.imageBufferBytes = imageBufferBytesLocked();
  }
  return state;
}

}  // namespace orvel::vscan
