/*
 * Implements what every chip model of the virtual scanner shares: plug and power read from the
 * scanner folder, the card's place on the paper path, motor moves and scan lines in real time, the
 * line faults, the finite image buffer and the handing out of lines to image reads. All state sits
 * behind mutex_; each method ending in Locked expects the caller to hold it, and the waits give it
 * up through changed_ until a deadline, a line or a plug poll. Powering off bumps generation_, so
 * calls carrying an older generation get NoDevice from aliveLocked. Time is applied lazily:
 * catchUpLocked brings the running move and scan up to now when a read looks, while at speed 0
 * moves happen at once and lines are made only as they are read. Card positions are 1200-dpi grid
 * units with 16 fraction bits, measured as the leading edge's distance past the paper sensor.
 */
#include "chip_model.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>

#include "orvel/platform/trace.h"

namespace orvel::vscan {
namespace fs = std::filesystem;
using namespace mechanics;
using usb::Status;

namespace {

// Its presence in the scanner folder means unplugged for every process sharing the folder;
// pullPlugLocked writes it.
constexpr std::string_view kUnpluggedFile = "unplugged";
constexpr std::string_view kButtonFile = "button";
// The register-write log stops growing at this many entries; later writes go unrecorded.
constexpr std::size_t kMaxLoggedWrites = std::size_t{1} << 20;
constexpr uint16_t kLanguageEnglishUs = 0x0409;
// A timed-out wait re-checks the plug this often, as an unplug is only seen in the folder.
constexpr std::chrono::milliseconds kPlugPollInterval{50};

}  // namespace

// The chip starts powered down, so the first openLocked resets it and starts a new generation.
ChipModel::ChipModel(fs::path dir, int64_t imageLine, int64_t fullStepsPerInch,
                     int64_t tickNumeratorNs, int64_t tickDenominator)
    : dir_(std::move(dir)),
      imageLine_(imageLine),
      fullStepsPerInch_(fullStepsPerInch),
      tickNumeratorNs_(tickNumeratorNs),
      tickDenominator_(tickDenominator) {}

// ---- power and plug -----------------------------------------------------------------------

bool ChipModel::pluggedLocked() {
  std::error_code ec;
  // Plugged needs the folder to exist and to hold no "unplugged" file.
  const bool present = fs::is_directory(dir_, ec) && !fs::exists(dir_ / kUnpluggedFile, ec);
  // Only the first check that finds the plug gone powers off, so generation_ is bumped once per
  // unplug.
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
  // The first comparison skips the filesystem for a stale caller; the second catches a power-off
  // done inside pluggedLocked.
  return generation == generation_ && pluggedLocked() && generation == generation_;
}

bool ChipModel::alive(uint64_t generation) {
  Lock lock(mutex_);
  return aliveLocked(generation);
}

void ChipModel::powerOffLocked() {
  poweredDown_ = true;
  // Every caller holding the old generation now fails aliveLocked, even after the chip powers up
  // again.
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
  // scanner.ini is read at every open, so edits take effect on the next open.
  config_ = readConfig(dir_);
  if (!sensor_ || sensor_->seed() != config_.seed) {
    sensor_ = std::make_unique<SensorModel>(config_.seed);
    sensorChanged = true;
  }
  // Power-up after an unplug or power-down: fresh registers, the init fault armed again and a new
  // generation. For example, generation 4 after a power-off becomes 5 here, and the handle opening
  // now gets 5.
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
  // The cap keeps memory bounded when tests never clear the log.
  if (log_.size() < kMaxLoggedWrites) log_.push_back({reg, value});
}

bool ChipModel::buttonHeld() const {
  std::error_code ec;
  return fs::exists(dir_ / kButtonFile, ec);
}

// ---- paper path ---------------------------------------------------------------------------

int64_t ChipModel::cardLength(const Card& card) {
  // Example: a 600-dpi card 1200 rows tall is 1200 x 1200 / 600 = 2400 grid units, that is 2 in,
  // times kUnit.
  return static_cast<int64_t>(card.height) * geometry::kGridDpi * kUnit / card.yDpi;
}

bool ChipModel::paperAtSensorLocked() {
  // Paper is at the sensor while the trailing edge has not passed it; with no card inside, any
  // card waiting in the feeder counts.
  if (card_) return leading_ - cardLength(*card_) < 0;
  return firstCard(dir_).has_value();
}

int32_t ChipModel::imageLineRowLocked() const {
  if (!card_) return -1;
  // Rows are counted from the moment the leading edge reaches the image line. Example: imageLine_
  // 100, leading_ 160 units, 600 dpi: past 60 units gives row 60 x 600 / 1200 = 30.
  const int64_t past = leading_ - imageLine_ * kUnit;
  if (past < 0) return -1;
  const int64_t r = past * card_->yDpi / (geometry::kGridDpi * kUnit);
  // Past the card's last row the image line sees no card.
  return r < card_->height ? static_cast<int32_t>(r) : -1;
}

Card ChipModel::loadFeederCard(const std::string& name) const {
  return loadCard(dir_ / kFeederFolder / name, photometry::cardLevelMap(),
                  photometry::pathReflectanceUnits());
}

void ChipModel::drawInLocked(Card card, const std::string& name) {
  setCardLocked(std::make_shared<const Card>(std::move(card)));
  // A newly drawn card has its leading edge exactly at the paper sensor.
  leading_ = 0;
  ORV_TRACE(2, "vscan: ", "card %s drawn in", name.c_str());
}

void ChipModel::setCardLocked(std::shared_ptr<const Card> card) { card_ = std::move(card); }

void ChipModel::ejectCardLocked(const Card& card) {
  // A false return (the file already moved by another process) is ignored, both for the card and
  // its companions.
  ejectCard(dir_, card.name);
  for (const std::string& companion : card.companions) ejectCard(dir_, companion);
}

void ChipModel::shiftCardLocked(int64_t delta) {
  if (!card_ || delta == 0) return;
  const int64_t length = cardLength(*card_);
  leading_ += delta;
  // A stuck card stops with 150 grid units (1/8 in) still over the sensor, but never below one
  // unit, which would count as backed out. Example: length 2400 units caps leading_ at 2250 units.
  if (config_.faults.cardStuck)
    leading_ = std::min(leading_, std::max(kUnit, length - kStuckOverlap * kUnit));
  if (leading_ <= 0) {
    // Backed out to the slot: the card is waiting in the feeder again.
    ORV_TRACE(2, "vscan: ", "card %s backed out to the slot", card_->name.c_str());
    setCardLocked(nullptr);
    leading_ = 0;
  } else if (leading_ - length >= imageLine_ * kUnit) {
    // The local copy keeps the card alive for the eject and the trace after card_ is cleared.
    const std::shared_ptr<const Card> card = card_;
    setCardLocked(nullptr);
    ejectCardLocked(*card);
    ORV_TRACE(2, "vscan: ", "card %s ejected", card->name.c_str());
  }
}

void ChipModel::movePaperLocked(int64_t delta, bool lookForCard) {
  // Only a forward run, or the motor starting forward (delta 0), with no card inside draws one in.
  if (delta >= 0 && !card_ && lookForCard) {
    if (auto name = firstCard(dir_)) {
      Card card = loadFeederCard(*name);
      const auto& point = config_.faults.doubleFeedAt;
      // The fault is keyed to the count of cards drawn this open; a non-permanent one fires at
      // most once.
      if (point && point->hits(cardsDrawn_) && !(doubleFeedFired_ && !point->permanent)) {
        const std::vector<std::string> waiting = listCards(dir_ / kFeederFolder);
        // With fewer than two cards waiting nothing is stacked, and the fault stays unfired for a
        // later draw.
        if (waiting.size() >= 2) {
          doubleFeedFired_ = true;
          ORV_TRACE(2, "vscan: ", "card %s drawn in together with %s", name->c_str(),
                    waiting[1].c_str());
          card = stackCards(card, loadFeederCard(waiting[1]), photometry::pathReflectanceUnits());
        }
      }
      // Every draw counts, stacked or not, so the double feed's position is in cards drawn.
      ++cardsDrawn_;
      drawInLocked(std::move(card), *name);
    }
  }
  // A jammed card keeps its place whatever the motor does; drawing in above still happens.
  if (jammed_) return;
  shiftCardLocked(delta);
}

int64_t ChipModel::unitsPerStep(int64_t stepType) const {
  // Example: 600 full steps per inch at step type 2 gives 1200 x kUnit / 1200 = one grid unit per
  // step.
  return geometry::kGridDpi * kUnit / (fullStepsPerInch_ * stepType);
}

void ChipModel::planScanMotionLocked(ScanLines& s, const MotorTable& table, int64_t lineTicks,
                                     bool backward) const {
  // The paper moves one step (1 / (full steps per inch x step type)) per last slope entry of
  // ticks, a line of c channels takes c line periods: lines per inch follow, rounded to a whole
  // resolution.
  const int64_t sign = backward ? -1 : 1;
  // Example: 600 full steps per inch, step type 2, lastTicks 1000, 3 channels and lineTicks 2000
  // give 600 x 2 x 1000 / 6000 = 200 lines per inch, so advance is 1200 / 200 = 6 grid units per
  // colour line. A non-positive period or table, or a resolution under 1, leaves advance
  // unchanged.
  if (lineTicks > 0 && table.lastTicks > 0) {
    const double linesPerInch = static_cast<double>(fullStepsPerInch_) * table.stepType *
                                table.lastTicks / (static_cast<double>(s.channels) * lineTicks);
    const int64_t resolution = std::llround(linesPerInch);
    if (resolution >= 1) s.advance = sign * geometry::kGridDpi * kUnit / resolution;
  }
  // The coast is one pass through the table's entries, the ramp down after the scan.
  s.coast =
      sign * table.entries * geometry::kGridDpi * kUnit / (fullStepsPerInch_ * table.stepType);
}

// ---- time ---------------------------------------------------------------------------------

int64_t ChipModel::scaledNs(int64_t ns) const {
  // At least 1 ns, so durations and line periods never reach zero and never divide by zero.
  return std::max<int64_t>(1, std::llround(static_cast<double>(ns) * config_.speed));
}

void ChipModel::catchUpLocked(Clock::time_point now) {
  // At speed 0 moves complete at once and lines are made on reading, so there is nothing to catch
  // up.
  if (config_.speed == 0) return;
  if (move_) applyMoveLocked(now);
  const ScanLines* s = scanLocked();
  if (s && !s->finished) {
    const int64_t elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - s->start).count();
    // Example: lineNs 1 ms, 3 channels and 10 ms elapsed give a target of 3 colour lines;
    // scanLocked is asked again after each step as the step can finish or end the scan.
    const int64_t target = elapsed / (s->lineNs * s->channels);
    while ((s = scanLocked()) && !s->finished && s->colourLines < target) stepLineLocked();
  }
}

void ChipModel::startMoveLocked(const MotorTable& table, int64_t feed, bool backward) {
  // A new move replaces a running one without applying what it had left to travel.
  move_.reset();
  // Acceleration and deceleration each run through the whole table, the feed in between.
  const int64_t stepUnits = unitsPerStep(table.stepType);
  // Example: feed 100, 20 table entries and one unit per step give 140 units of travel.
  const int64_t distance = (feed + 2 * table.entries) * stepUnits * (backward ? -1 : 1);
  if (config_.speed == 0) {
    movePaperLocked(distance, true);
    return;
  }
  // Loading the card's image is the host's time, not the motor's: draw it in first.
  if (!backward) movePaperLocked(0, true);
  MotorMove move;
  move.start = Clock::now();
  // Each ramp takes the table's sum of ticks, and each feed step takes the last entry's ticks.
  move.durationNs = scaledNs(ticksToNanoseconds(2 * table.sumTicks + feed * table.lastTicks));
  move.distance = distance;
  move.unitsPerStep = stepUnits;
  move.tableEntries = table.entries;
  move.tableSumTicks = table.sumTicks;
  move.lastTicks = table.lastTicks;
  move.backward = backward;
  move_ = move;
}

void ChipModel::applyMoveLocked(Clock::time_point now) {
  MotorMove& move = *move_;
  const int64_t elapsed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now - move.start).count();
  const bool done = elapsed >= move.durationNs;
  // Even speed over the run: close enough for when the sensor clears.
  const int64_t target = done ? move.distance
                              : static_cast<int64_t>(static_cast<double>(move.distance) *
                                                     static_cast<double>(elapsed) /
                                                     static_cast<double>(move.durationNs));
  // Only the part not yet applied moves the paper, so repeated calls never move it twice.
  const int64_t delta = target - move.applied;
  move.applied = target;
  if (done) move_.reset();
  movePaperLocked(delta, true);
  // Waiters blocked on the move, such as a read, wake to see it done.
  if (done) changed_.notify_all();
}

void ChipModel::replanMoveLocked(int64_t feed) {
  // The paper is first brought up to now; a move that finished meanwhile has nothing left to
  // replan.
  applyMoveLocked(Clock::now());
  if (!move_) return;
  MotorMove& move = *move_;
  move.start = Clock::now();
  move.applied = 0;
  // From here only the new feed and the ramp down remain, so the ramp up is not counted again.
  move.distance = (feed + move.tableEntries) * move.unitsPerStep * (move.backward ? -1 : 1);
  move.durationNs = scaledNs(ticksToNanoseconds(move.tableSumTicks + feed * move.lastTicks));
}

// ---- line faults --------------------------------------------------------------------------

void ChipModel::armLineFaultsLocked() {
  jamFired_ = false;
  doubleFeedFired_ = false;
  cardsDrawn_ = 0;
  pullFired_ = false;
}

void ChipModel::pullPlugLocked() {
  ORV_TRACE(2, "vscan: ", "unplugged by the unplug_at_line fault");
  // Writing the file makes the unplug visible to other processes and keeps pluggedLocked false
  // until it is removed.
  std::ofstream(dir_ / kUnpluggedFile).put('\n');
  powerOffLocked();
}

bool ChipModel::lineFaultsLocked(ScanLines& s) {
  // The unplug is checked first because powering off stops the scan; false tells the caller the
  // scan is gone.
  if (config_.faults.unplugAtLine && s.colourLines >= *config_.faults.unplugAtLine) {
    pullPlugLocked();
    return false;
  }
  // Reports whether a fault point hits this colour line and marks it fired; a fired non-permanent
  // point stays silent.
  const auto fires = [&](const std::optional<FaultPoint>& point, bool& fired) {
    if (!point || !point->hits(s.colourLines) || (fired && !point->permanent)) return false;
    fired = true;
    return true;
  };
  // The fault is tested before card_, so it is used up even when no card is inside.
  if (fires(config_.faults.jamAtLine, jamFired_) && card_) {
    ORV_TRACE(2, "vscan: ", "card %s jammed at line %lld", card_->name.c_str(),
              static_cast<long long>(s.colourLines));
    jammed_ = true;
  }
  // A pulled card leaves the path into ejected/ at once, which also frees a jammed card.
  if (fires(config_.faults.pullCardAtLine, pullFired_) && card_) {
    const std::string name = card_->name;
    ORV_TRACE(2, "vscan: ", "card %s pulled out at line %lld", name.c_str(),
              static_cast<long long>(s.colourLines));
    ejectCardLocked(*card_);
    setCardLocked(nullptr);
    jammed_ = false;
  }
  return true;
}

// ---- image buffer -------------------------------------------------------------------------

uint64_t ChipModel::imageBufferBytes(std::span<const uint8_t, 3> pages, uint32_t memoryPages,
                                     uint32_t pageBytes) {
  // A non-increasing pair of page registers gives spacing 0.
  const uint32_t spacing = pages[1] > pages[0] ? pages[1] - pages[0] : 0u;
  uint32_t first = 0;
  // Example: pages 4, 8 and 12 give spacing 4 and a first free page of 16.
  for (const uint8_t page : pages) first = std::max<uint32_t>(first, page + spacing);
  // Taking the smaller of first and memoryPages keeps the unsigned subtraction from wrapping; a
  // buffer starting past memory holds 0 bytes.
  return uint64_t{memoryPages - std::min(first, memoryPages)} * pageBytes;
}

int64_t ChipModel::bufferLines(const ScanLines& s, uint64_t bytes) {
  const int64_t colourLineBytes = int64_t{s.pixels} * s.channels;
  return colourLineBytes > 0 ? static_cast<int64_t>(bytes) / colourLineBytes : 0;
}

void ChipModel::keepLineLocked(ScanLines& s, int32_t row) {
  const int64_t colourLineBytes = int64_t{s.pixels} * s.channels;
  // Occupied lines are those stored minus the lines fully read. Example: 10 stored and 4.5 lines
  // of bytes read leave 6 occupied.
  const int64_t occupied =
      colourLineBytes > 0 ? s.storedLines - s.consumedBytes / colourLineBytes : 0;
  // At speed 0 every line is kept, since the host reads lines as they are made.
  if (config_.speed == 0 || occupied < s.capacityLines) {
    s.rows.push_back({row, card_});
    ++s.storedLines;
    return;
  }
  // Only the first lost line of a scan is traced.
  if (s.lostLines == 0) {
    ORV_TRACE(2, "vscan: ", "image buffer full at line %lld: lines lost",
              static_cast<long long>(s.colourLines));
  }
  ++s.lostLines;
}

int64_t ChipModel::producedChannelLinesLocked(const ScanLines& s) const {
  return std::min(s.storedLines * s.channels, s.lineLimit);
}

void ChipModel::produceLocked(int64_t channelLines) {
  const ScanLines* s = scanLocked();
  // Steps colour lines until their channel lines cover the request or the scan finishes.
  while (s && !s->finished && s->colourLines * s->channels < channelLines) {
    stepLineLocked();
    s = scanLocked();
  }
}

uint64_t ChipModel::bufferedBytesLocked(const ScanLines& s) const {
  // Without mechanical delays the whole scan is as good as produced, as far as the buffer holds
  // it; with them the buffer never holds more than its whole lines.
  const int64_t end =
      config_.speed == 0 && !s.finished ? s.lineLimit : producedChannelLinesLocked(s);
  int64_t waiting = std::max<int64_t>(0, end * s.pixels - s.consumedBytes);
  const int64_t colourLineBytes = int64_t{s.pixels} * s.channels;
  if (colourLineBytes > 0) {
    // A line partly read still takes its room until its last byte has gone. Without delays the
    // host keeps pace with the chip by definition, so the buffer never fills: a full buffer on
    // the chip means the next line is lost, and none is lost at speed 0.
    const int64_t heldLines =
        config_.speed == 0 ? std::max<int64_t>(0, s.capacityLines - 1) : s.capacityLines;
    // Example: capacity 10 lines of 3000 bytes with 4500 bytes read allow at most 30000 - 1500 =
    // 28500 bytes.
    waiting = std::min(waiting, heldLines * colourLineBytes - s.consumedBytes % colourLineBytes);
  }
  return static_cast<uint64_t>(std::max<int64_t>(0, waiting));
}

// ---- image reads and hangs ----------------------------------------------------------------

usb::Status ChipModel::readImageLocked(Lock& lock, uint64_t generation, std::span<uint8_t> out,
                                       Clock::time_point deadline,
                                       const std::atomic<bool>& cancelled,
                                       const std::function<void(std::size_t)>& account) {
  std::size_t transferred = 0;
  if (config_.speed == 0) {
    if (ScanLines* s = scanLocked(); s && s->pixels > 0)
      produceLocked((s->consumedBytes + static_cast<int64_t>(out.size()) + s->pixels - 1) /
                    s->pixels);
    // Producing lines can pull the plug through a line fault, so the generation is checked only
    // afterwards.
    if (!aliveLocked(generation)) return Status::NoDevice;
    if (ScanLines* s = scanLocked()) {
      transferred = deliverLinesLocked(*s, out);
      account(transferred);
    }
    // Without delays, data the scan cannot produce any more would never come.
    return transferred == out.size() ? Status::Ok : Status::Timeout;
  }
  for (;;) {
    if (!aliveLocked(generation)) return Status::NoDevice;
    if (cancelled.load()) return Status::Cancelled;
    const auto now = Clock::now();
    catchUpLocked(now);
    // Catching up can fire the unplug fault too.
    if (!aliveLocked(generation)) return Status::NoDevice;
    if (ScanLines* s = scanLocked()) {
      const std::size_t n = deliverLinesLocked(*s, out.subspan(transferred));
      transferred += n;
      account(n);
    }
    if (transferred == out.size()) return Status::Ok;
    if (now >= deadline) return Status::Timeout;
    // The wait ends at the deadline, at the next plug poll, or when the scan's next colour line is
    // due.
    auto wake = std::min(deadline, now + kPlugPollInterval);
    if (const ScanLines* s = scanLocked(); s && !s->finished) {
      const auto nextLine =
          s->start + std::chrono::nanoseconds((s->colourLines + 1) * s->channels * s->lineNs);
      wake = std::min(wake, nextLine);
    }
    // Waiting releases the mutex, so moves, cancels and powerDown can proceed meanwhile.
    changed_.wait_until(lock, wake);
  }
}

usb::Status ChipModel::hangLocked(Lock& lock, uint64_t generation, Clock::time_point deadline,
                                  const std::atomic<bool>& cancelled) {
  // Nothing is delivered here; only an unplug, a cancel or the deadline ends the call.
  for (;;) {
    if (!aliveLocked(generation)) return Status::NoDevice;
    if (cancelled.load()) return Status::Cancelled;
    const auto now = Clock::now();
    if (now >= deadline) return Status::Timeout;
    changed_.wait_until(lock, std::min(deadline, now + kPlugPollInterval));
  }
}

// ---- lines --------------------------------------------------------------------------------

void ChipModel::configureGeneratorLocked(const ReadoutSetup& setup) {
  generator_.configure(*sensor_, setup);
  generator_.setCard(nullptr);
  // No card is mapped until a line needs one, and the old card is no longer held.
  generatorCard_.reset();
}

void ChipModel::renderLineLocked(ScanLines& s, int64_t index, uint8_t* out) {
  const int64_t colourLine = index / s.channels;
  // Three-channel scans interleave red, green and blue by line; single-channel scans use
  // filterChannel.
  const int channel = s.channels == 3 ? static_cast<int>(index % 3) : s.filterChannel;
  // The row must not have been dropped yet: rows holds colour lines from rowsBase on.
  const LineRef& ref = s.rows[static_cast<std::size_t>(colourLine - s.rowsBase)];
  if (ref.card != generatorCard_) {
    // The generator keeps a plain pointer; generatorCard_ keeps that card alive meanwhile.
    generatorCard_ = ref.card;
    generator_.setCard(generatorCard_.get());
  }
  // The last argument differs for each scan and each channel line.
  generator_.generate(channel, ref.row, s.serial * 1000003u + static_cast<uint64_t>(index), out);
  if (!s.shadeGain[channel].empty()) {
    const uint16_t* dark = s.shadeDark[channel].data();
    const uint16_t* gain = s.shadeGain[channel].data();
    for (int32_t i = 0; i < s.pixels; ++i) {
      // Example: sample 100, dark 6400 and gain 0x8000 give (25600 - 6400) x 32768 / (16384 x 256)
      // = 150.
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
    // A whole line that fits is generated straight into the caller's buffer.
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
  // Rows of colour lines whose last byte has been read are dropped, moving rowsBase along.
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
  // The address wraps at the register count. Example: 0x45 reads register 5.
  return afe_[address % afe_.size()];
}

uint8_t ChipModel::auxValue(uint8_t sub) {
  Lock lock(mutex_);
  // Any uint8_t sub falls within the 256 auxiliary registers.
  return aux_[sub];
}

}  // namespace orvel::vscan
