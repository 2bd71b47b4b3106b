// libFuzzer target: arbitrary bytes as a BMP file through Open, the row operations and the
// page operations. Any read or write outside a buffer or the file's pixel area, and any
// undefined behaviour, is a finding under the sanitizers.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "orvel/imaging/bmp_file.h"
#include "orvel/imaging/page_ops.h"

namespace {

using namespace orvel::imaging;

// One private folder per fuzzing process for the input file and the page operations' outputs.
const std::string& workDir() {
  static const std::string dir = [] {
    // Under TMPDIR when set: long runs write this file once per input.
    std::string pattern = (std::filesystem::temp_directory_path() / "fuzz_bmp_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
  }();
  return dir;
}

bool writeFile(const std::string& name, const std::vector<std::uint8_t>& bytes) {
  FILE* f = std::fopen(name.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

void rowOperations(BmpFile& bmp, FuzzedDataProvider& in) {
  for (int op = 0; op < 4 && in.remaining_bytes() > 0; ++op) {
    const auto row = in.ConsumeIntegral<std::int32_t>();
    const auto count = in.ConsumeIntegral<std::int32_t>();
    // Buffers of arbitrary size, usually small, so clipping to whole rows is exercised.
    std::vector<std::uint8_t> buffer(in.ConsumeIntegralInRange<std::size_t>(0, 1 << 14), 0x5A);
    switch (in.ConsumeIntegralInRange(0, 3)) {
      case 0:
        bmp.ReadRows(row, count, buffer);
        break;
      case 1:
        bmp.ReadPixelRows(row, count, buffer);
        break;
      case 2:
        bmp.WriteRows(row, count, buffer);
        break;
      default:
        bmp.WritePixelRows(row, in.ConsumeIntegral<std::int32_t>(), count,
                           in.ConsumeIntegral<std::int32_t>(), buffer);
        break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  // Integers are taken from the end of the input, the file from the rest, so a seed that is
  // a whole BMP file stays one.
  const auto flavour = in.ConsumeBool() ? BmpFlavour::Device : BmpFlavour::DataSource;
  const auto pageOps = in.ConsumeIntegral<std::uint8_t>();
  const auto rect = in.ConsumeIntegral<std::uint32_t>();
  const std::size_t fileBytes =
      in.remaining_bytes() > 48 ? in.remaining_bytes() - 48 : in.remaining_bytes();
  const std::vector<std::uint8_t> file = in.ConsumeBytes<std::uint8_t>(fileBytes);

  const std::string name = workDir() + "/in.bmp";
  if (!writeFile(name, file)) return 0;
  {
    BmpFile bmp(flavour);
    if (bmp.Open(name)) {
      rowOperations(bmp, in);
    }
  }
  if (pageOps & 1) {
    MarginRect m;
    if (FindBMPMargin(name, m)) {
      CropImageFile(name, workDir() + "/crop.bmp", m.left, m.top, m.right, m.bottom);
    }
  }
  if (pageOps & 2) {
    // A rectangle from the input, mostly outside or degenerate.
    CropImageFile(name, workDir() + "/crop.bmp", rect & 0xFF, (rect >> 8) & 0xFF,
                  (rect >> 16) & 0xFF, rect >> 24);
  }
  if (pageOps & 4) Gray2LineartFile(name, workDir() + "/lineart.bmp");
  return 0;
}
