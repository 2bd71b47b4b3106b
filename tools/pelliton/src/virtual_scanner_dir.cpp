/*
 * Builds a virtual scanner's folder on disk. `create` makes a private folder under the platform's
 * temporary folder with feeder/ and ejected/ inside, writes the optional calibration sheet and the
 * sample cards into feeder/, and the destructor removes the folder with everything in it. Only
 * card 1's front and back are drawn; every later card is a hard link or a copy of those two files.
 * `useVirtualScanner` only sets environment variables and touches no file.
 */
#include "virtual_scanner_dir.h"

#include <stdlib.h>

#include <cstdio>
#include <system_error>

#include "orvel/platform/folders.h"
#include "sample_card.h"

namespace orvel::pelliton {

namespace fs = std::filesystem;

namespace {

// Sorts before every card name, so the sheet is the first thing the paper sensor sees.
constexpr const char* kCalibrationSheet = "0-calibration-sheet.bmp";

// "card-007-1-front.bmp", "card-007-2-back.bmp": name order is feed order.
std::string cardFileName(int card, bool back) {
  // Zero padding keeps name order equal to card order for cards 1 to 999 (card 7 gives
  // "card-007-1-front.bmp"), and "1-front" sorts before "2-back", so each front is fed before its
  // back.
  char name[32];
  std::snprintf(name, sizeof name, "card-%03d-%s.bmp", card, back ? "2-back" : "1-front");
  return name;
}

// Further copies of a card share its bytes where the file system allows.
bool copyCard(const fs::path& from, const fs::path& to, std::string* error) {
  // A hard link fails across file systems and where links are unsupported; copy_file then reuses
  // `ec`, which it clears on success, so `ec` ends up holding the copy's result.
  std::error_code ec;
  fs::create_hard_link(from, to, ec);
  if (ec) fs::copy_file(from, to, ec);
  if (ec && error) *error = "cannot write " + to.string() + ": " + ec.message();
  return !ec;
}

bool feedSampleCards(const fs::path& feeder, int cards, bool backs, std::string* error) {
  // Fewer than one card writes no card file; a calibration sheet written by the caller stays.
  if (cards < 1) return true;
  const fs::path front = feeder / cardFileName(1, false);
  if (!writeCardFile(front.string(), drawSampleCard(CardSide::Front), error)) return false;
  const fs::path back = feeder / cardFileName(1, true);
  if (backs && !writeCardFile(back.string(), drawSampleCard(CardSide::Back), error)) return false;
  // Cards 2 onwards only link to card 1's files, and backs are linked only when `backs` is set,
  // because otherwise no back file exists.
  for (int card = 2; card <= cards; ++card) {
    if (!copyCard(front, feeder / cardFileName(card, false), error)) return false;
    if (backs && !copyCard(back, feeder / cardFileName(card, true), error)) return false;
  }
  return true;
}

}  // namespace

void useVirtualScanner(const fs::path& folder) {
  ::setenv("ORV450_VIRTUAL_SCANNER", folder.c_str(), 1);
  ::setenv("ORVEL_COMMON_DIR", folder.c_str(), 0);
}

std::unique_ptr<TemporaryVirtualScanner> TemporaryVirtualScanner::create(bool calibrationSheet,
                                                                         int cards, bool backs,
                                                                         std::string* error) {
  const auto temp = platform::tempFolder();
  if (!temp) {
    if (error) *error = "no private temporary folder for the virtual scanner";
    return nullptr;
  }
  std::string pattern = (*temp / "pelliton-virtual-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place, so afterwards `pattern` holds the path of the
  // folder it made.
  if (::mkdtemp(pattern.data()) == nullptr) {
    if (error) *error = "cannot create a folder in " + temp->string();
    return nullptr;
  }
  // The constructor is private, so make_unique cannot be used. From here on, every early return
  // destroys `scanner`, and its destructor removes the folder with whatever was already written.
  std::unique_ptr<TemporaryVirtualScanner> scanner(new TemporaryVirtualScanner(pattern));
  const fs::path feeder = scanner->folder_ / "feeder";
  std::error_code ec;
  fs::create_directory(feeder, ec);
  // ejected/ is made only when feeder/ was made, and both results land in the same `ec`.
  if (!ec) fs::create_directory(scanner->folder_ / "ejected", ec);
  if (ec) {
    if (error) *error = "cannot prepare the virtual scanner in " + pattern + ": " + ec.message();
    return nullptr;
  }
  if (calibrationSheet &&
      !writeCardFile((feeder / kCalibrationSheet).string(), drawCalibrationSheet(), error)) {
    return nullptr;
  }
  return feedSampleCards(feeder, cards, backs, error) ? std::move(scanner) : nullptr;
}

void TemporaryVirtualScanner::removeCalibrationSheet() const {
  std::error_code ignored;
  // A sheet that has already been fed is gone, so a missing file is expected here and its error is
  // ignored.
  fs::remove(folder_ / "feeder" / kCalibrationSheet, ignored);
}

TemporaryVirtualScanner::~TemporaryVirtualScanner() {
  std::error_code ignored;
  // Errors are ignored so that the destructor never throws.
  fs::remove_all(folder_, ignored);
}

}  // namespace orvel::pelliton
