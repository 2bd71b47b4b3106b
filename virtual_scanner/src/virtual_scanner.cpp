// The in-process test API: scanner folders, cards and faults as files, chip state from the model.
#include "orvel/vscan/virtual_scanner.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "card.h"
#include "config.h"
#include "orvel/imaging/bmp_file.h"
#include "orvel/platform/ini.h"
#include "device_model.h"
#include "sensor.h"

namespace orvel::vscan {
namespace fs = std::filesystem;

namespace {

fs::path iniPath(const fs::path& dir) { return dir / kIniName; }

// The speed as scanner.ini holds it: plain decimal, no exponent.
std::string speedText(double speed) {
  // %.6f never switches to exponent form. For example, 1.5 is written as 1.500000.
  char text[32];
  std::snprintf(text, sizeof text, "%.6f", speed);
  return text;
}

// Opening the ofstream creates the file, or truncates an existing one. The result is whether the
// stream opened.
bool touch(const fs::path& file) {
  std::ofstream out(file);
  return static_cast<bool>(out);
}

// fs::remove sets no error for a missing file, so removing an absent marker still returns true.
bool removeFile(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
  return !ec;
}

// A card name must stay a plain file name inside feeder/.
bool validCardName(std::string_view name) {
  // Leading dots are refused, which rules out "." and ".." and the hidden temporaries insertCard
  // writes. Slashes and embedded NULs are refused too.
  return !name.empty() && name[0] != '.' && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

CardImage CardImage::filled(int32_t width, int32_t height, int32_t dpi, uint8_t red, uint8_t green,
                            uint8_t blue) {
  CardImage card;
  card.width = width;
  card.height = height;
  card.dpi = dpi;
  // Three bytes per pixel in red, green, blue order. The size is computed in size_t, not int.
  card.rgb.resize(static_cast<std::size_t>(width) * height * 3);
  for (std::size_t i = 0; i < card.rgb.size(); i += 3) {
    card.rgb[i] = red;
    card.rgb[i + 1] = green;
    card.rgb[i + 2] = blue;
  }
  return card;
}

std::string_view faultKey(Fault fault) {
  switch (fault) {
    case Fault::ControlFailAfter:
      return kKeyControlFailAfter;
    case Fault::BadAckAfter:
      return kKeyBadAckAfter;
    case Fault::BulkReadHangAfter:
      return kKeyBulkReadHangAfter;
    case Fault::UnplugAtLine:
      return kKeyUnplugAtLine;
    case Fault::FailFirstInit:
      return kKeyFailFirstInit;
    case Fault::CardStuck:
      return kKeyCardStuck;
    case Fault::ControlFailAt:
      return kKeyControlFailAt;
    case Fault::ResetAt:
      return kKeyResetAt;
    case Fault::BulkStallAt:
      return kKeyBulkStallAt;
    case Fault::BulkPartialAt:
      return kKeyBulkPartialAt;
    case Fault::BulkFailAt:
      return kKeyBulkFailAt;
    case Fault::MemoryWriteFailAt:
      return kKeyMemoryWriteFailAt;
    case Fault::LatencyMs:
      return kKeyLatencyMs;
    case Fault::JamAtLine:
      return kKeyJamAtLine;
    case Fault::PullCardAtLine:
      return kKeyPullCardAtLine;
    case Fault::DoubleFeedAt:
      return kKeyDoubleFeedAt;
  }
  // Reached only for a value outside the enumerators, and gives an empty view.
  return {};
}

double shadedLevel(int channel, uint8_t level) { return photometry::shadedLevel(channel, level); }

VirtualScanner::VirtualScanner(fs::path dir, std::shared_ptr<DeviceModel> model)
    : dir_(std::move(dir)), model_(std::move(model)) {}

// Drops the folder's registry entry, unless freshModelFor has already replaced it with a newer
// model.
VirtualScanner::~VirtualScanner() { forgetModel(model_); }

// The folders and scanner.ini are written before the model is made, because makeModel reads the
// product from the folder's config. Any failure returns nullptr.
std::unique_ptr<VirtualScanner> VirtualScanner::create(const fs::path& dir,
                                                       const ScannerSettings& settings) {
  std::error_code ec;
  fs::create_directories(dir / kFeederFolder, ec);
  if (ec) return nullptr;
  fs::create_directories(dir / kEjectedFolder, ec);
  if (ec) return nullptr;
  char product[8];
  // The product is written as 0x plus four upper-case hex digits, for example 0x04A7. Eight bytes
  // hold those six characters and the terminator.
  std::snprintf(product, sizeof product, "0x%04X", settings.product);
  const fs::path ini = iniPath(dir);
  if (!platform::profileWriteString(kSectionScanner, kKeyProduct, product, ini) ||
      !platform::profileWriteString(kSectionScanner, kKeySpeed, speedText(settings.speed), ini) ||
      !platform::profileWriteInt(kSectionScanner, kKeySeed, settings.seed, ini)) {
    return nullptr;
  }
  // freshModelFor powers down any model this folder already had, so a recreated scanner gets a new
  // model object.
  return std::unique_ptr<VirtualScanner>(new VirtualScanner(dir, freshModelFor(dir)));
}

bool VirtualScanner::insertCard(std::string_view name, const CardImage& card) const {
  return insertCard(name, card, CardPlacement{});
}

bool VirtualScanner::insertCard(std::string_view name, const CardImage& card,
                                const CardPlacement& placement) const {
  // The pixel buffer must be exactly width × height × 3 bytes. A 100 × 50 card needs 15000.
  if (!validCardName(name) || card.width <= 0 || card.height <= 0 ||
      card.rgb.size() != static_cast<std::size_t>(card.width) * card.height * 3) {
    return false;
  }
  std::string fileName(name);
  // .bmp is appended unless the name ends in .bmp or .BMP, so "card.Bmp" becomes "card.Bmp.bmp".
  if (fileName.size() < 4 || (fileName.compare(fileName.size() - 4, 4, ".bmp") != 0 &&
                              fileName.compare(fileName.size() - 4, 4, ".BMP") != 0)) {
    fileName += ".bmp";
  }
  const fs::path feeder = dir_ / kFeederFolder;
  const fs::path ini = placementFile(feeder / fileName);
  // Any placement file left by an earlier card of the same name is removed first. A default
  // placement then leaves no file at all.
  removeFile(ini);
  if (placement != CardPlacement{}) {
    char angle[32];
    char offset[32];
    std::snprintf(angle, sizeof angle, "%.6f", placement.angleDegrees);
    std::snprintf(offset, sizeof offset, "%.6f", placement.offsetInches);
    if (!platform::profileWriteString(kPlacementSection, kPlacementAngle, angle, ini) ||
        !platform::profileWriteString(kPlacementSection, kPlacementOffset, offset, ini)) {
      return false;
    }
  }
  // The image is written under a hidden name carrying the process id, then renamed into place, so
  // feeder/ never holds a half-written card under its real name. The leading dot is one
  // validCardName refuses, so the temporary cannot clash with a card.
  const fs::path hidden = feeder / ("." + fileName + "." + std::to_string(::getpid()));
  imaging::BmpFile bmp(imaging::BmpFlavour::DataSource);
  if (!bmp.Create(hidden.string(), 24, card.dpi, card.width, card.height)) return false;
  std::vector<uint8_t> rows = card.rgb;  // swapped to blue, green, red in place while writing
  const uint32_t written = bmp.WritePixelRows(0, 0, card.height, card.width, rows);
  bmp.Close();
  // Short rows or a failed rename remove the temporary and report failure.
  if (written != static_cast<uint32_t>(card.height) ||
      std::rename(hidden.c_str(), (feeder / fileName).c_str()) != 0) {
    removeFile(hidden);
    return false;
  }
  return true;
}

std::vector<std::string> VirtualScanner::feederCards() const {
  return listCards(dir_ / kFeederFolder);
}
std::vector<std::string> VirtualScanner::ejectedCards() const {
  return listCards(dir_ / kEjectedFolder);
}

// A permanent fault is stored as the value with a trailing "..", so 5 becomes "5..". Otherwise the
// bare integer is written.
bool VirtualScanner::setFault(Fault fault, int64_t value, bool permanent) const {
  if (permanent) {
    return platform::profileWriteString(kSectionFaults, faultKey(fault),
                                        std::to_string(value) + "..", iniPath(dir_));
  }
  return platform::profileWriteInt(kSectionFaults, faultKey(fault), value, iniPath(dir_));
}

bool VirtualScanner::clearFault(Fault fault) const {
  // Clearing writes an empty value for the key rather than removing it.
  return platform::profileWriteString(kSectionFaults, faultKey(fault), "", iniPath(dir_));
}

bool VirtualScanner::setSpeed(double speed) const {
  return platform::profileWriteString(kSectionScanner, kKeySpeed, speedText(speed), iniPath(dir_));
}

// Plug and button state are marker files in the folder: present means unplugged or pressed.
bool VirtualScanner::unplug() const { return touch(dir_ / "unplugged"); }
bool VirtualScanner::plugIn() const { return removeFile(dir_ / "unplugged"); }
bool VirtualScanner::setButton(bool pressed) const {
  return pressed ? touch(dir_ / "button") : removeFile(dir_ / "button");
}

// The model is the registry entry that device handles for this folder also obtain, so these
// queries see what the driver did over USB.
std::vector<RegisterWrite> VirtualScanner::registerWrites() const {
  return model_->registerWrites();
}
void VirtualScanner::clearRegisterWrites() const { model_->clearRegisterWrites(); }
uint8_t VirtualScanner::registerValue(uint16_t reg) const { return model_->registerValue(reg); }
uint16_t VirtualScanner::afeValue(uint8_t address) const { return model_->afeValue(address); }
uint8_t VirtualScanner::auxValue(uint8_t sub) const { return model_->auxValue(sub); }
std::vector<uint8_t> VirtualScanner::chipMemory(uint32_t address, std::size_t count) const {
  return model_->chipMemory(address, count);
}
ModelState VirtualScanner::state() const { return model_->state(); }

}  // namespace orvel::vscan
