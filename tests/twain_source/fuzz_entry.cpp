// libFuzzer target: a sequence of triplets, as an application could send them, through the data
// source's entry point, each with the container the triplet carries (TW_IDENTITY,
// TW_USERINTERFACE, TW_PENDINGXFERS, TW_SETUPFILEXFER, TW_SETUPMEMXFER, TW_IMAGELAYOUT,
// TW_IMAGEMEMXFER, TW_IMAGEINFO, TW_PALETTE8, the response tables, TW_CIECOLOR, TW_CAPABILITY,
// TW_STATUS, the transfer group) filled from the input. Every container is a block of exactly
// its size, so that reading or writing past it is a finding; pointers inside containers are
// what a sound application hands in (a memory-transfer buffer of the length it states, a
// capability container block, no parent window). The scanner is a stand-in that delivers a few
// lines, so scans, post-processing and the three transfers run.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/data_source.h"
#include "core/message_box.h"

namespace {

namespace fs = std::filesystem;
using namespace orvel::twain;

// The scanner: always there, a card always in, and pages of at most kLines lines.
constexpr int kLines = 24;

struct Scan {
  ScanParameter parameter{};
  int linesLeft = 0;
  uint8_t shade = 0;
};
Scan& scan() {
  static Scan s;
  return s;
}

uint32_t outputLineBytes(const ScanParameter& p) {
  const int64_t pixels = int64_t{p.width} * p.xDpi / 100;
  if (pixels <= 0) return 0;
  switch (p.mode) {
    case QDX450_MODE_COLOR:
      return static_cast<uint32_t>(pixels * 3);
    case QDX450_MODE_LINEART:
      return static_cast<uint32_t>((pixels + 7) / 8);
    default:
      return static_cast<uint32_t>(pixels);
  }
}

struct ScannerBinding : DeviceBinding {
  ScannerBinding() {
    entries_.InitializeDriver = [] { return int32_t{1}; };
    entries_.TerminateDriver = [] { return int32_t{1}; };
    entries_.DoCalibration = [] { return int32_t{1}; };
    entries_.GetScannerAbility = [](ScannerAbility* a) {
      std::memset(a, 0, sizeof *a);
      a->maxWidth = 410;
      a->maxLength = 900;
      return int32_t{1};
    };
    entries_.SetScanParameter = [](const ScanParameter* p) {
      scan().parameter = *p;
      return int32_t{1};
    };
    entries_.StartScan = [] { return int32_t{1}; };
    entries_.StopScan = [] { return int32_t{1}; };
    entries_.StartScanPage = [] {
      scan().linesLeft = kLines;
      return int32_t{1};
    };
    entries_.StopScanPage = [] { return int32_t{1}; };
    entries_.ReadData = [](uint8_t* buffer, uint32_t bytes, uint32_t* received) {
      Scan& s = scan();
      const uint32_t line = outputLineBytes(s.parameter);
      const uint32_t lines =
          line == 0 ? 0 : std::min<uint32_t>(bytes / line, static_cast<uint32_t>(s.linesLeft));
      // A light card with a darker band, so that margins and thresholds have something to find.
      for (uint32_t i = 0; i < lines * line; ++i)
        buffer[i] = static_cast<uint8_t>((i % line) * 4 < line ? s.shade : 230);
      s.linesLeft -= static_cast<int>(lines);
      *received = lines * line;
      return int32_t{1};
    };
    entries_.GetLastErrorCode = [](uint16_t* code) {
      *code = 0;
      return int32_t{1};
    };
    entries_.IsNeedCalibration = [](int32_t* need) {
      *need = 0;
      return int32_t{1};
    };
    entries_.HasDevice = [] { return int32_t{1}; };
    entries_.ButtonState = [](int32_t* state) {
      *state = 0;
      return int32_t{1};
    };
    entries_.IsPaperIn = [](uint8_t* paper, float) {
      *paper = 1;
      return int32_t{1};
    };
    entries_.ScanBMPImage = [](const char*, const ScanParameter*) { return int32_t{0}; };
    entries_.MotorMove = [](int32_t, int32_t) { return int32_t{1}; };
    entries_.CreateGammaTable = [](uint8_t* t, int16_t, int16_t, uint16_t, uint16_t, uint16_t) {
      for (int i = 0; i < 256; ++i) t[i] = static_cast<uint8_t>(i);
    };
  }
};

std::unique_ptr<DeviceBinding> bindScanner(std::string*) {
  return std::make_unique<ScannerBinding>();
}

// Nobody at the screen: prompts are asked their condition once.
BoxAnswer answerBox(const BoxRequest& request, void*) {
  if (request.waitFor) return request.waitFor() ? BoxAnswer::Ok : request.defaultAnswer;
  return request.defaultAnswer;
}

// The process's own folder for settings, temporary files and transferred files.
const fs::path& workDir() {
  static const fs::path dir = [] {
    const fs::path d = fs::temp_directory_path() / ("orv_fuzz_entry." + std::to_string(::getpid()));
    fs::remove_all(d);
    fs::create_directories(d / "config" / "Orvel");
    fs::create_directories(d / "tmp");
    fs::create_directories(d / "system");
    ::setenv("XDG_CONFIG_HOME", (d / "config").c_str(), 1);
    ::setenv("TMPDIR", (d / "tmp").c_str(), 1);
    ::setenv("ORVEL_SYSTEM_DIR", (d / "system").c_str(), 1);
    ::setenv("ORVEL_COMMON_DIR", (d / "common").c_str(), 1);
    setMessageBoxHandler({&answerBox, nullptr});
    return d;
  }();
  return dir;
}

// A small scan area at a low resolution, so that one input stays quick; capabilities may change
// it for the rest of the input.
void writeSettings(FuzzedDataProvider& in) {
  std::ofstream f(workDir() / "config" / "Orvel" / "ORV450.ini", std::ios::trunc);
  f << "[Parameter]\nxDpi=100\nyDpi=100\nMode=" << in.ConsumeIntegralInRange(0, 3)
    << "\nCrop=" << in.ConsumeIntegralInRange(0, 1)
    << "\nDeSkew=" << in.ConsumeIntegralInRange(0, 1)
    << "\nOutType=" << in.ConsumeIntegralInRange(0, 1)
    << "\nNumCards=" << in.ConsumeIntegralInRange(1, 2)
    << "\nDuplexMode=" << in.ConsumeIntegralInRange(0, 4)
    << "\n[ScanArea]\nLeft=0\nTop=0\nRight=120\nBottom=80\n";
}

// Files an input left (transfers, scans) go, so that inputs do not depend on each other.
void clearFiles() {
  std::error_code ec;
  for (const fs::path& d : {workDir(), workDir() / "tmp"})
    for (const auto& e : fs::directory_iterator(d, ec))
      if (e.is_regular_file(ec)) fs::remove(e.path(), ec);
}

struct Triplet {
  TW_UINT32 dg;
  TW_UINT16 dat;
  TW_UINT16 msg;
  std::size_t size;  // of the container; 0: no container
};

constexpr std::size_t kElementTable = 256 * sizeof(TW_ELEMENT8);

constexpr Triplet kTriplets[] = {
    {DG_CONTROL, DAT_IDENTITY, MSG_GET, sizeof(TW_IDENTITY)},
    {DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, sizeof(TW_IDENTITY)},
    {DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, sizeof(TW_IDENTITY)},
    {DG_CONTROL, DAT_CAPABILITY, MSG_GET, sizeof(TW_CAPABILITY)},
    {DG_CONTROL, DAT_CAPABILITY, MSG_GETCURRENT, sizeof(TW_CAPABILITY)},
    {DG_CONTROL, DAT_CAPABILITY, MSG_GETDEFAULT, sizeof(TW_CAPABILITY)},
    {DG_CONTROL, DAT_CAPABILITY, MSG_SET, sizeof(TW_CAPABILITY)},
    {DG_CONTROL, DAT_CAPABILITY, MSG_RESET, sizeof(TW_CAPABILITY)},
    {DG_CONTROL, DAT_CAPABILITY, MSG_QUERYSUPPORT, sizeof(TW_CAPABILITY)},
    {DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, sizeof(TW_USERINTERFACE)},
    {DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, sizeof(TW_USERINTERFACE)},
    {DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDSUIONLY, sizeof(TW_USERINTERFACE)},
    {DG_CONTROL, DAT_STATUS, MSG_GET, sizeof(TW_STATUS)},
    {DG_CONTROL, DAT_PENDINGXFERS, MSG_GET, sizeof(TW_PENDINGXFERS)},
    {DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, sizeof(TW_PENDINGXFERS)},
    {DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, sizeof(TW_PENDINGXFERS)},
    {DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, sizeof(TW_SETUPMEMXFER)},
    {DG_CONTROL, DAT_SETUPFILEXFER, MSG_GET, sizeof(TW_SETUPFILEXFER)},
    {DG_CONTROL, DAT_SETUPFILEXFER, MSG_GETDEFAULT, sizeof(TW_SETUPFILEXFER)},
    {DG_CONTROL, DAT_SETUPFILEXFER, MSG_SET, sizeof(TW_SETUPFILEXFER)},
    {DG_CONTROL, DAT_SETUPFILEXFER, MSG_RESET, sizeof(TW_SETUPFILEXFER)},
    {DG_CONTROL, DAT_XFERGROUP, MSG_GET, sizeof(TW_UINT32)},
    {DG_CONTROL, DAT_XFERGROUP, MSG_SET, sizeof(TW_UINT32)},
    {DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, 0},
    {DG_IMAGE, DAT_IMAGEINFO, MSG_GET, sizeof(TW_IMAGEINFO)},
    {DG_IMAGE, DAT_IMAGELAYOUT, MSG_GET, sizeof(TW_IMAGELAYOUT)},
    {DG_IMAGE, DAT_IMAGELAYOUT, MSG_GETDEFAULT, sizeof(TW_IMAGELAYOUT)},
    {DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, sizeof(TW_IMAGELAYOUT)},
    {DG_IMAGE, DAT_IMAGELAYOUT, MSG_RESET, sizeof(TW_IMAGELAYOUT)},
    {DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, sizeof(TW_HANDLE)},
    {DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, sizeof(TW_IMAGEMEMXFER)},
    {DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET, 0},
    {DG_IMAGE, DAT_PALETTE8, MSG_GET, sizeof(TW_PALETTE8)},
    {DG_IMAGE, DAT_PALETTE8, MSG_GETDEFAULT, sizeof(TW_PALETTE8)},
    {DG_IMAGE, DAT_PALETTE8, MSG_SET, sizeof(TW_PALETTE8)},
    {DG_IMAGE, DAT_GRAYRESPONSE, MSG_SET, kElementTable},
    {DG_IMAGE, DAT_GRAYRESPONSE, MSG_RESET, kElementTable},
    {DG_IMAGE, DAT_RGBRESPONSE, MSG_SET, kElementTable},
    {DG_IMAGE, DAT_RGBRESPONSE, MSG_RESET, kElementTable},
    {DG_IMAGE, DAT_CIECOLOR, MSG_GET, sizeof(TW_CIECOLOR)},
    {DG_IMAGE, DAT_JPEGCOMPRESSION, MSG_GET, 64},
};

// One call: the triplet, its container from the input, and what the application does with
// what came back.
void call(DataSource& source, TW_IDENTITY& app, FuzzedDataProvider& in) {
  Triplet t = kTriplets[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kTriplets)) %
                        std::size(kTriplets)];
  // Now and then a triplet of arbitrary numbers with a large block.
  if (in.ConsumeIntegralInRange(0, 31) == 0) {
    t = {in.ConsumeIntegral<TW_UINT32>(), in.ConsumeIntegral<TW_UINT16>(),
         in.ConsumeIntegral<TW_UINT16>(), 512};
  }
  const bool nullData = in.ConsumeIntegralInRange(0, 15) == 0;
  std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(t.size);
  bytes.resize(t.size, 0);
  void* block = t.size == 0 || nullData ? nullptr : std::malloc(t.size);
  if (block != nullptr) std::memcpy(block, bytes.data(), t.size);

  void* container = nullptr;  // a capability's container block
  void* memory = nullptr;     // a memory transfer's buffer
  if (block != nullptr && t.dat == DAT_CAPABILITY) {
    auto* cap = static_cast<TW_CAPABILITY*>(block);
    const auto n = in.ConsumeIntegralInRange<std::size_t>(0, 96);
    std::vector<uint8_t> c = in.ConsumeBytes<uint8_t>(n);
    if (!c.empty()) {
      container = std::malloc(c.size());
      std::memcpy(container, c.data(), c.size());
    }
    cap->hContainer = container;
  } else if (block != nullptr && t.dat == DAT_USERINTERFACE) {
    static_cast<TW_USERINTERFACE*>(block)->hParent = nullptr;
  } else if (block != nullptr && t.dat == DAT_IMAGEMEMXFER) {
    auto* x = static_cast<TW_IMAGEMEMXFER*>(block);
    x->Memory.Length = in.ConsumeIntegralInRange<TW_UINT32>(0, 1 << 16);
    memory = x->Memory.Length > 0 ? std::malloc(x->Memory.Length) : nullptr;
    x->Memory.TheMem = memory;
  } else if (block != nullptr && t.dat == DAT_IMAGENATIVEXFER) {
    *static_cast<TW_HANDLE*>(block) = nullptr;
  } else if (block != nullptr && t.dat == DAT_SETUPFILEXFER) {
    // The name from the input without its folders, in this process's folder (not always
    // terminated: the source must stop at the field's end).
    auto* s = static_cast<TW_SETUPFILEXFER*>(block);
    std::replace(std::begin(s->FileName), std::end(s->FileName), '/', '_');
    const std::string folder = workDir().string() + "/";
    std::memmove(s->FileName + folder.size(), s->FileName, sizeof s->FileName - folder.size());
    std::memcpy(s->FileName, folder.data(), folder.size());
  }

  TW_IDENTITY origin;
  std::memcpy(&origin, &app, sizeof origin);
  source.entry(&origin, t.dg, t.dat, t.msg, block);

  if (block != nullptr && t.dat == DAT_CAPABILITY) {
    void* returned = static_cast<TW_CAPABILITY*>(block)->hContainer;
    if (returned != container) std::free(returned);
  }
  if (block != nullptr && t.dat == DAT_IMAGENATIVEXFER) std::free(*static_cast<TW_HANDLE*>(block));
  std::free(container);
  std::free(memory);
  std::free(block);
}

}  // namespace

// Input: the settings and the application's identity, then calls until the input runs out (at
// most 24).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  workDir();
  FuzzedDataProvider in(data, size);
  writeSettings(in);
  scan() = Scan{};
  scan().shade = in.ConsumeIntegral<uint8_t>();
  // The application's identity: its numbers from the input, its names unterminated.
  TW_IDENTITY app{};
  std::memset(&app, 'A', sizeof app);
  app.Id = in.ConsumeIntegralInRange<TW_UINT32>(0, 3);
  app.ProtocolMajor = in.ConsumeIntegralInRange<TW_UINT16>(1, 2);
  app.ProtocolMinor = in.ConsumeIntegralInRange<TW_UINT16>(0, 9);
  app.SupportedGroups = in.ConsumeIntegral<TW_UINT32>();
  {
    DataSource source;
    source.setDeviceBinder(&bindScanner);
    for (int n = 0; n < 24 && in.remaining_bytes() > 0; ++n) call(source, app, in);
    // The application goes: whatever state it left, the close takes the source back to 3.
    TW_IDENTITY origin = app;
    source.entry(&origin, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, nullptr);
  }
  clearFiles();
  return 0;
}
