#include "chip_model.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "orvel/platform/trace.h"

namespace orvel::vscan {
namespace fs = std::filesystem;
using namespace mechanics;
using usb::Status;

namespace {

constexpr std::string_view kUnpluggedFile = "unplugged";
constexpr std::string_view kButtonFile = "button";
constexpr std::size_t kMaxLoggedWrites = std::size_t{1} << 20;
constexpr uint16_t kLanguageEnglishUs = 0x0409;

}  // namespace

ChipModel::ChipModel(fs::path dir, int64_t imageLine, int64_t fullStepsPerInch)
    : dir_(std::move(dir)), imageLine_(imageLine), fullStepsPerInch_(fullStepsPerInch) {}

// ---- power and plug -----------------------------------------------------------------------

bool ChipModel::pluggedLocked() {
  std::error_code ec;
  const bool present = fs::is_directory(dir_, ec) && !fs::exists(dir_ / kUnpluggedFile, ec);
  if (!present && !poweredDown_) {
    ORV_TRACE(2, "vscan: ", "%s unplugged", dir_.c_str());
    powerOffLocked();
  }
  return present;
}

bool ChipModel::plugged() {
  Lock lock(mutex_);
  return pluggedLocked();
}

bool ChipModel::aliveLocked(uint64_t generation) {
  return generation == generation_ && pluggedLocked() && generation == generation_;
}

bool ChipModel::alive(uint64_t generation) {
  Lock lock(mutex_);
  return aliveLocked(generation);
}

void ChipModel::powerOffLocked() {
  poweredDown_ = true;
  ++generation_;
  stopWorkLocked();
}

void ChipModel::powerDown() {
  Lock lock(mutex_);
  if (poweredDown_) return;
  powerOffLocked();
}

bool ChipModel::openLocked(bool& sensorChanged) {
  sensorChanged = false;
  if (!pluggedLocked()) return false;
  config_ = readConfig(dir_);
  if (!sensor_ || sensor_->seed() != config_.seed) {
    sensor_ = std::make_unique<SensorModel>(config_.seed);
    sensorChanged = true;
  }
  if (poweredDown_) {
    resetChipLocked();
    failInitArmed_ = true;
    poweredDown_ = false;
    ++generation_;
  }
  return true;
}

usb::Status ChipModel::descriptor(uint64_t generation, usb::DeviceDescriptor& out) {
  Lock lock(mutex_);
  if (!aliveLocked(generation)) return Status::NoDevice;
  out.vendorId = kVirtualVendorId;
  out.productId = config_.product;
  out.release = kVirtualRelease;
  out.language = kLanguageEnglishUs;
  return Status::Ok;
}

void ChipModel::logWriteLocked(uint16_t reg, uint8_t value) {
  if (log_.size() < kMaxLoggedWrites) log_.push_back({reg, value});
}

bool ChipModel::buttonHeld() const {
  std::error_code ec;
  return fs::exists(dir_ / kButtonFile, ec);
}

// ---- paper path ---------------------------------------------------------------------------

int64_t ChipModel::cardLength(const Card& card) {
  return static_cast<int64_t>(card.height) * geometry::kGridDpi * kUnit / card.yDpi;
}

bool ChipModel::paperAtSensorLocked() {
  if (card_) return leading_ - cardLength(*card_) < 0;
  return firstCard(dir_).has_value();
}

int32_t ChipModel::imageLineRowLocked() const {
  if (!card_) return -1;
  const int64_t past = leading_ - imageLine_ * kUnit;
  if (past < 0) return -1;
  const int64_t r = past * card_->yDpi / (geometry::kGridDpi * kUnit);
  return r < card_->height ? static_cast<int32_t>(r) : -1;
}

Card ChipModel::loadFeederCard(const std::string& name) const {
  return loadCard(dir_ / kFeederFolder / name, photometry::cardLevelMap(),
                  photometry::pathReflectanceUnits());
}

void ChipModel::drawInLocked(Card card, const std::string& name) {
  setCardLocked(std::make_shared<const Card>(std::move(card)));
  leading_ = 0;
  ORV_TRACE(2, "vscan: ", "card %s drawn in", name.c_str());
}

void ChipModel::setCardLocked(std::shared_ptr<const Card> card) { card_ = std::move(card); }

void ChipModel::ejectCardLocked(const Card& card) {
  ejectCard(dir_, card.name);
  for (const std::string& companion : card.companions) ejectCard(dir_, companion);
}

void ChipModel::shiftCardLocked(int64_t delta) {
  if (!card_ || delta == 0) return;
  const int64_t length = cardLength(*card_);
  leading_ += delta;
  if (config_.faults.cardStuck)
    leading_ = std::min(leading_, std::max(kUnit, length - kStuckOverlap * kUnit));
  if (leading_ <= 0) {
    // Backed out to the slot: the card is waiting in the feeder again.
    ORV_TRACE(2, "vscan: ", "card %s backed out to the slot", card_->name.c_str());
    setCardLocked(nullptr);
    leading_ = 0;
  } else if (leading_ - length >= imageLine_ * kUnit) {
    const std::shared_ptr<const Card> card = card_;
    setCardLocked(nullptr);
    ejectCardLocked(*card);
    ORV_TRACE(2, "vscan: ", "card %s ejected", card->name.c_str());
  }
}

int64_t ChipModel::unitsPerStep(int64_t stepType) const {
  return geometry::kGridDpi * kUnit / (fullStepsPerInch_ * stepType);
}

void ChipModel::planScanMotionLocked(ScanLines& s, const MotorTable& table, int64_t lineTicks,
                                     bool backward) const {
  // The paper moves one step (1 / (full steps per inch x step type)) per last slope entry of
  // ticks, a line of c channels takes c line periods: lines per inch follow, rounded to a whole
  // resolution.
  const int64_t sign = backward ? -1 : 1;
  if (lineTicks > 0 && table.lastTicks > 0) {
    const double linesPerInch = static_cast<double>(fullStepsPerInch_) * table.stepType *
                                table.lastTicks / (static_cast<double>(s.channels) * lineTicks);
    const int64_t resolution = std::llround(linesPerInch);
    if (resolution >= 1) s.advance = sign * geometry::kGridDpi * kUnit / resolution;
  }
  s.coast =
      sign * table.entries * geometry::kGridDpi * kUnit / (fullStepsPerInch_ * table.stepType);
}

// ---- lines --------------------------------------------------------------------------------

void ChipModel::configureGeneratorLocked(const ReadoutSetup& setup) {
  generator_.configure(*sensor_, setup);
  generator_.setCard(nullptr);
  generatorCard_.reset();
}

void ChipModel::renderLineLocked(ScanLines& s, int64_t index, uint8_t* out) {
  const int64_t colourLine = index / s.channels;
  const int channel = s.channels == 3 ? static_cast<int>(index % 3) : s.filterChannel;
  const LineRef& ref = s.rows[static_cast<std::size_t>(colourLine - s.rowsBase)];
  if (ref.card != generatorCard_) {
    // The generator keeps a plain pointer; generatorCard_ keeps that card alive meanwhile.
    generatorCard_ = ref.card;
    generator_.setCard(generatorCard_.get());
  }
  generator_.generate(channel, ref.row, s.serial * 1000003u + static_cast<uint64_t>(index), out);
  if (!s.shadeGain[channel].empty()) {
    const uint16_t* dark = s.shadeDark[channel].data();
    const uint16_t* gain = s.shadeGain[channel].data();
    for (int32_t i = 0; i < s.pixels; ++i) {
      const int64_t v =
          (int64_t{out[i]} * 256 - dark[i]) * gain[i] / (int64_t{kShadingUnityGain} * 256);
      out[i] = static_cast<uint8_t>(std::clamp<int64_t>(v, 0, 255));
    }
  }
}

std::size_t ChipModel::deliverLinesLocked(ScanLines& s, std::span<uint8_t> out) {
  const int64_t pixels = s.pixels;
  if (pixels == 0) return 0;
  std::size_t done = 0;
  while (done < out.size()) {
    const int64_t index = s.consumedBytes / pixels;
    if (!lineReadyLocked(index)) break;
    const int64_t offset = s.consumedBytes % pixels;
    const std::size_t room = out.size() - done;
    std::size_t n;
    if (offset == 0 && room >= static_cast<std::size_t>(pixels)) {
      generateChannelLineLocked(index, out.data() + done);
      n = static_cast<std::size_t>(pixels);
    } else {
      // A transfer that splits a line: keep the line until its last byte has gone.
      if (s.lineBufferIndex != index) {
        s.lineBuffer.resize(static_cast<std::size_t>(pixels));
        generateChannelLineLocked(index, s.lineBuffer.data());
        s.lineBufferIndex = index;
      }
      n = std::min(static_cast<std::size_t>(pixels - offset), room);
      std::memcpy(out.data() + done, s.lineBuffer.data() + offset, n);
    }
    done += n;
    s.consumedBytes += static_cast<int64_t>(n);
  }
  const int64_t consumedColourLines = s.consumedBytes / (pixels * s.channels);
  while (s.rowsBase < consumedColourLines && !s.rows.empty()) {
    s.rows.pop_front();
    ++s.rowsBase;
  }
  return done;
}

// ---- inspection ---------------------------------------------------------------------------

void ChipModel::fillStateLocked(ModelState& state, const ScanLines* scan) {
  state.powered = !poweredDown_;
  state.scanning = scan && !scan->finished;
  state.cardInside = card_ != nullptr;
  if (card_) {
    state.cardName = card_->name;
    state.cardLeadingInches =
        static_cast<double>(leading_) / static_cast<double>(geometry::kGridDpi * kUnit);
  }
  state.paperAtSensor = paperAtSensorLocked();
  if (scan) {
    state.scanCount = scan->scanCount;
    state.readoutFault = scan->readoutFault;
  }
}

std::vector<RegisterWrite> ChipModel::registerWrites() {
  Lock lock(mutex_);
  return log_;
}

void ChipModel::clearRegisterWrites() {
  Lock lock(mutex_);
  log_.clear();
}

uint16_t ChipModel::afeValue(uint8_t address) {
  Lock lock(mutex_);
  return afe_[address % afe_.size()];
}

uint8_t ChipModel::auxValue(uint8_t sub) {
  Lock lock(mutex_);
  return aux_[sub];
}

}  // namespace orvel::vscan
