// libFuzzer target: the data source's settings file. It lives in the user's folder, is edited by
// hand and written by older versions, so any text can be in it. The input is the whole file;
// the settings are loaded from it as the source does at every enable without a window, the
// preview's correction tables are built from them, and the scan record it yields goes through
// the device library's tone tables, as a scan would take it.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>

#include "core/pipeline/tone_tables.h"
#include "flow/scan_settings.h"
#include "orv450.h"
#include "orvel/imaging/line_ops.h"

namespace {

const std::filesystem::path& settingsFile() {
  static const std::filesystem::path file = [] {
    // A folder of this process's own, so a run depends on its inputs only.
    const auto dir = std::filesystem::temp_directory_path() /
                     ("orv_fuzz_scan_settings." + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "Orvel");
    ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    return dir / "Orvel" / "ORV450.ini";
  }();
  return file;
}

int32_t ability(ScannerAbility* a) {
  std::memset(a, 0, sizeof *a);
  a->maxWidth = 410;
  a->maxLength = 900;
  return 1;
}

void gammaTable(uint8_t* table, int16_t brightness, int16_t contrast, uint16_t highlight,
                uint16_t shadow, uint16_t gamma) {
  orvel::imaging::CreateGammaTable(std::span<uint8_t, 256>(table, 256), brightness, contrast,
                                   highlight, shadow, gamma);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::ofstream(settingsFile(), std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  orvel::twain::SourceSettings settings;
  orvel::twain::LoadScanSettings(settings, &ability);
  // The barcode folder's value is held to its 260-byte buffer.
  if (settings.scan.bcodePath.size() > 259) std::abort();
  orvel::twain::RebuildCorrectionTables(settings, &gammaTable);
  (void)orvel::device::buildToneTables(settings.scan.parameter);
  return 0;
}
