// The virtual scanner: a model of the "K9 2.0" card scanner (ASIC registers, analogue front
// end, motor, paper sensor, button, contact sensor and feeder) behind the USB device interface,
// so the transport talks to it exactly as to real hardware. A folder is one scanner:
//
//   <dir>/scanner.ini   [scanner] product, speed, seed; [faults] injections (see README.md)
//   <dir>/feeder/       card images (BMP) waiting at the slot, in name order
//   <dir>/ejected/      cards that have been fed out
//   <dir>/unplugged     present: the scanner is unplugged (so is a missing <dir>)
//   <dir>/button        present: the front button is held down
//
// Several processes may use one folder at once; the card files are the state they share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/usb/usb_device.h"

namespace orvel::vscan {

// Exactly one candidate device while <dir> exists and holds no file "unplugged"; none else.
std::unique_ptr<usb::Bus> makeVirtualBus(const std::filesystem::path& dir);

// USB identity of the virtual scanner. The vendor identifier is one no maker holds; the probe
// compares no identifier.
inline constexpr uint16_t kVirtualVendorId = 0xFFFF;
inline constexpr uint16_t kVirtualRelease = 0x0100;

struct RegisterWrite {
  uint16_t reg = 0;  // 0x000-0x1FF
  uint8_t value = 0;
  friend bool operator==(const RegisterWrite&, const RegisterWrite&) = default;
};

// What the model is doing, for tests.
struct ModelState {
  bool powered = false;
  bool scanning = false;  // a scan is producing lines
  bool motorBusy = false;
  bool cardInside = false;
  std::string cardName;
  double cardLeadingInches = 0.0;  // leading edge downstream of the paper sensor
  bool paperAtSensor = false;
  uint32_t scanCount = 0;  // channel lines up to the last page end
  uint8_t pageCount = 0;
  // Why the current scan delivers garbage ("no sensor timing set", "pixel clock", "sample
  // format", "optical resolution", "resolution", "filter"); empty when it is programmed right.
  std::string readoutFault;
  // Older generation: the last out-of-step request the chip refused (a packet-parity transfer
  // missing or unexpected, a write to a register it does not have); empty when none.
  std::string protocolError;
  uint64_t lostLines = 0;         // colour lines of the scan dropped because the buffer was full
  uint64_t imageBufferBytes = 0;  // the image buffer the buffer page registers leave
};

struct ScannerSettings {
  uint16_t product = 0x0609;
  double speed = 0;  // 0: no mechanical delays; 1: real time; 0.1: real time ten times faster
  uint32_t seed = 1;
};

// A card image in memory: rows top-down, pixels red, green, blue.
struct CardImage {
  int32_t width = 0;
  int32_t height = 0;
  int32_t dpi = 600;
  std::vector<uint8_t> rgb;

  static CardImage filled(int32_t width, int32_t height, int32_t dpi, uint8_t red, uint8_t green,
                          uint8_t blue);
  uint8_t* pixel(int32_t x, int32_t y) {
    return rgb.data() + (static_cast<std::size_t>(y) * width + x) * 3;
  }
};

// How a hand-fed card lies in the slot: turned by `angleDegrees` (positive: counter-clockwise
// as the scanned image shows it; the model takes -45 to 45) and held `offsetInches` away from
// the slot's right-hand border (0 to 4.1), measured to the card's nearest point.
struct CardPlacement {
  double angleDegrees = 0.0;
  double offsetInches = 0.0;
  bool operator==(const CardPlacement&) const = default;
};

enum class Fault {
  ControlFailAfter,   // control transfers after the first N of a device handle time out
  BadAckAfter,        // register reads after the first N of a handle answer 0x54, not 0x55
  BulkReadHangAfter,  // bulk reads after the first N of a handle never complete
  UnplugAtLine,       // the scanner is unplugged when a scan reaches line N
  FailFirstInit,      // 1: the first register write after power-up times out
  CardStuck,          // 1: a card never clears the paper sensor
  // At one request or line N (see setFault's `permanent`); README.md has their effects.
  ControlFailAt,      // control transfer N of a handle times out
  ResetAt,            // the chip resets at control transfer N, losing its registers
  BulkStallAt,        // bulk read N stalls
  BulkPartialAt,      // bulk read N delivers half its bytes, then times out
  BulkFailAt,         // bulk read N fails at once
  MemoryWriteFailAt,  // bulk write N (chip memory) times out, nothing stored
  LatencyMs,          // every transfer takes N ms longer
  JamAtLine,          // the card jams at colour line N of a scan
  PullCardAtLine,     // the card is pulled out by hand at colour line N of a scan
  DoubleFeedAt,       // card N drawn in takes the next card of the feeder with it
};
std::string_view faultKey(Fault fault);

class DeviceModel;

// A scanner folder for tests, and this process's view of its chip.
class VirtualScanner {
 public:
  // Creates <dir>, feeder/ and ejected/, writes [scanner] of scanner.ini and starts a fresh
  // chip model for the folder (powered down until the first open). nullptr when the folder
  // cannot be made.
  static std::unique_ptr<VirtualScanner> create(const std::filesystem::path& dir,
                                                const ScannerSettings& settings = {});
  ~VirtualScanner();
  VirtualScanner(const VirtualScanner&) = delete;
  VirtualScanner& operator=(const VirtualScanner&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::unique_ptr<usb::Bus> bus() const { return makeVirtualBus(dir_); }

  // Writes feeder/<name> as a 24-bit BMP (".bmp" added when missing); the file appears at once
  // and complete, as it is written under a hidden name first.
  bool insertCard(std::string_view name, const CardImage& card) const;
  // The same, with the card's placement written to "<name>.ini" beside it before the card
  // appears.
  bool insertCard(std::string_view name, const CardImage& card,
                  const CardPlacement& placement) const;
  std::vector<std::string> feederCards() const;
  std::vector<std::string> ejectedCards() const;

  // Faults are read from scanner.ini at every device open.
  // `permanent`: the fault hits at request or line `value` and every one after it, not once.
  bool setFault(Fault fault, int64_t value, bool permanent = false) const;
  bool clearFault(Fault fault) const;
  bool setSpeed(double speed) const;
  bool unplug() const;
  bool plugIn() const;
  bool setButton(bool pressed) const;

  std::vector<RegisterWrite> registerWrites() const;
  void clearRegisterWrites() const;
  uint8_t registerValue(uint16_t reg) const;  // as last written (no status side effects)
  uint16_t afeValue(uint8_t address) const;
  uint8_t auxValue(uint8_t sub) const;
  std::vector<uint8_t> chipMemory(uint32_t address, std::size_t count) const;
  ModelState state() const;

 private:
  VirtualScanner(std::filesystem::path dir, std::shared_ptr<DeviceModel> model);
  std::filesystem::path dir_;
  std::shared_ptr<DeviceModel> model_;
};

// Photometry the model keeps, for tests: after shading a scan with a black (lamp off) and a
// white (calibration sheet) reference of the same pixels, 250 x (raw - black) / (white - black)
// of a card pixel of level P in channel c (0 red, 1 green, 2 blue) is about shadedLevel(c, P).
double shadedLevel(int channel, uint8_t level);

}  // namespace orvel::vscan
