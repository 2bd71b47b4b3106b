// The exports that work without a scanner, seen as a caller sees them: the library loaded by
// name, the records checked byte by byte at their documented offsets, and the trace texts.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "caller_process.h"
#include "device_test_env.h"
#include "orv450.h"
#include "orvel/imaging/line_ops.h"
#include "orvel/test/device_library.h"

// C linkage lets the function be defined in a C translation unit; its result is compared with a
// fixed total below.
extern "C" int orv450RecordSizesSeenFromC(void);

namespace orvel::device {
namespace {

TEST(Header, RecordsHaveTheSameSizeInC) { EXPECT_EQ(orv450RecordSizesSeenFromC(), 100072); }

// One environment and one library load serve the whole suite. The environment is made first, so
// its variables are already set when the library opens.
class LoadedLibrary : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_ = new TestEnvironment("exports");
    ASSERT_TRUE(library_.open()) << library_.error();
  }
  static void TearDownTestSuite() {
    library_.close();
    delete env_;
  }

  // Unlike a checking wrapper, this returns whatever the library gives, with no expectation on it.
  template <typename F>
  static F bind(const char* name) {
    return library_.bind<F>(name);
  }

  static uint16_t lastError() {
    // Starting at 0xFFFF means a call that writes nothing shows as that value, not as 0.
    uint16_t code = 0xFFFF;
    EXPECT_EQ(bind<QDX450_GetLastErrorCodeFn>("QDX450_GetLastErrorCode")(&code), 1);
    return code;
  }

  // Any export that leaves code 102 behind.
  static void leaveCode102() {
    // The result is ignored; only the code left behind matters, so that a later 0 proves the next
    // export reset it.
    bind<QDX450_StartScanPageFn>("QDX450_StartScanPage")();
    ASSERT_EQ(lastError(), 102);
  }

  static inline TestEnvironment* env_ = nullptr;
  static inline orvel::test::DeviceLibrary library_;
};

TEST_F(LoadedLibrary, ScannerAbilityIsWrittenAtItsOffsetsAndLeavesTheRest) {
  leaveCode102();
  std::array<uint8_t, 72> record;
  // Bytes the export must not write keep 0xEE, so a stray write shows.
  record.fill(0xEE);
  auto get = bind<QDX450_GetScannerAbilityFn>("QDX450_GetScannerAbility");
  ASSERT_EQ(get(reinterpret_cast<ScannerAbility*>(record.data())), 1);
  EXPECT_EQ(lastError(), 0);

  struct Text {
    std::size_t offset, size;
    const char* text;
  };
  // Each text is compared with its terminator (n + 1 bytes), and the rest of its field must still
  // be 0xEE. For example, "USB" at 40 fills bytes 40 to 43, and bytes 44 to 51 stay untouched.
  const Text texts[] = {{0, 12, "Bramco"},
                        {12, 20, "K9 2.0"},
                        {32, 8, "0.0.0.1"},
                        {40, 12, "USB"},
                        {52, 8, "Unknow"}};
  for (const Text& t : texts) {
    SCOPED_TRACE(t.text);
    const std::size_t n = std::strlen(t.text);
    EXPECT_EQ(std::memcmp(record.data() + t.offset, t.text, n + 1), 0);
    for (std::size_t i = n + 1; i < t.size; ++i) EXPECT_EQ(record[t.offset + i], 0xEE) << i;
  }
  // Little-endian 16-bit fields: 410 is 0x019A, stored as 0x9A at 60 and 0x01 at 61.
  auto word = [&](std::size_t offset) { return record[offset] | record[offset + 1] << 8; };
  EXPECT_EQ(word(60), 410);
  EXPECT_EQ(word(62), 900);
  EXPECT_EQ(word(64), 600);
  EXPECT_EQ(word(66), 600);
  EXPECT_EQ(word(68), 600);
  // Byte 70 is written as 0; byte 71 lies past what the export writes.
  EXPECT_EQ(record[70], 0);
  EXPECT_EQ(record[71], 0xEE);
}

TEST_F(LoadedLibrary, NullOutPointersFailWithoutTouchingAnything) {
  EXPECT_EQ(bind<QDX450_GetScannerAbilityFn>("QDX450_GetScannerAbility")(nullptr), 0);
  EXPECT_EQ(bind<QDX450_GetLastErrorCodeFn>("QDX450_GetLastErrorCode")(nullptr), 0);
  // The gamma export has no result, so the test only requires that the call returns.
  bind<QDX450_CreateGammaTableFn>("QDX450_CreateGammaTable")(nullptr, 0, 0, 255, 0, 100);
  EXPECT_EQ(bind<QDX450_ReadDataFn>("QDX450_ReadData")(nullptr, 100, nullptr), 0);
}

TEST_F(LoadedLibrary, CreateGammaTablePassesItsArgumentsInOrder) {
  struct Case {
    int16_t brightness, contrast;
    uint16_t highlight, shadow, gamma;
  };
  // Each of the first six cases changes one argument from 0, 0, 255, 0, 100, so any two arguments
  // passed in swapped order would change at least one table.
  const Case cases[] = {
      {0, 0, 255, 0, 100},  {20, 0, 255, 0, 100}, {0, 30, 255, 0, 100},    {0, 0, 200, 0, 100},
      {0, 0, 255, 40, 100}, {0, 0, 255, 0, 180},  {-15, -20, 230, 12, 70},
  };
  auto create = bind<QDX450_CreateGammaTableFn>("QDX450_CreateGammaTable");
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.brightness << " " << c.contrast << " " << c.highlight
                                      << " " << c.shadow << " " << c.gamma);
    leaveCode102();
    std::array<uint8_t, 256> fromExport{};
    std::array<uint8_t, 256> direct{};
    create(fromExport.data(), c.brightness, c.contrast, c.highlight, c.shadow, c.gamma);
    // The same values go straight to the imaging function, and both tables must match byte for
    // byte.
    imaging::CreateGammaTable(direct, c.brightness, c.contrast, c.highlight, c.shadow, c.gamma);
    EXPECT_EQ(fromExport, direct);
    EXPECT_EQ(lastError(), 0);
  }
}

std::string readFile(const std::filesystem::path& p) {
  // A missing file leaves the stream failed, so the result is an empty string.
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Trace, TextsCarryTheLibraryFileNameAndTheirExactWording) {
  const TestEnvironment env("trace");
  const auto file = env.root() / "trace.txt";
  ::setenv("ORV450_TRACE", "1", 1);
  ::setenv("ORV450_TRACE_FILE", file.c_str(), 1);
  // Unplugged, so HasDevice answers 0 and the code 110 appears in the trace.
  env.setPlugged(false);
  {
    // The block ends both processes before the file is read, so their detach lines are already
    // written.
    Caller first("liborv450.so");
    EXPECT_EQ(first.run("HasDevice").rc, 0);
    EXPECT_EQ(first.run("ScanBMPImage").rc, 0);
    Caller second("liborv450.so");
    EXPECT_EQ(second.run("GetScannerAbility").rc, 1);
  }
  std::istringstream lines(readFile(file));
  std::vector<std::string> trace;
  for (std::string line; std::getline(lines, line);) trace.push_back(line);
  // Each process's lines in order; the two processes' lines may interleave.
  const std::vector<std::string> expected[] = {
      {"liborv450.so_DLL_PROCESS_ATTACH", "liborv450.so_CreateMutex",
       "liborv450.so_QDX450_HasDevice in", "liborv450.so_QDX450_HasDevice out",
       "liborv450.so_QDX450_GetLastErrorCode in", "liborv450.so_GetLastErrorCode:: 110",
       "liborv450.so_QDX450_GetLastErrorCode out", "liborv450.so_QDX450_ScanBMPImage in",
       "liborv450.so_QDX450_ScanBMPImage out, rc = 0"},
      {"liborv450.so_OpenMutex", "liborv450.so_QDX450_GetScannerAbility in",
       "liborv450.so_QDX450_GetScannerAbility out", "liborv450.so_DLL_PROCESS_DETACH"},
      {"liborv450.so_DLL_PROCESS_DETACH", "liborv450.so_CloseHandle ghMutex"},
  };
  // Each sequence is matched as a subsequence: the search resumes from the last match, so the
  // other process's lines may fall between, while order within a sequence still holds. The search
  // stops at the first missing text to avoid a cascade of failures.
  for (const auto& sequence : expected) {
    auto at = trace.begin();
    for (const std::string& text : sequence) {
      at = std::find(at, trace.end(), text);
      EXPECT_NE(at, trace.end()) << "missing, or out of order: " << text;
      if (at == trace.end()) break;
    }
  }
  ::unsetenv("ORV450_TRACE");
  ::unsetenv("ORV450_TRACE_FILE");
}

TEST(Trace, TheOlderGenerationBuildSendsNoLineFeeds) {
  const TestEnvironment env("trace64");
  // An older scanner, so that the library works itself instead of forwarding.
  std::ofstream(env.scannerDir() / "scanner.ini") << "[scanner]\nproduct=0x0605\n";
  const auto file = env.root() / "trace.txt";
  ::setenv("ORV450_TRACE", "1", 1);
  ::setenv("ORV450_TRACE_FILE", file.c_str(), 1);
  {
    Caller caller("liborv45064.so");
    caller.run("GetScannerAbility");
  }
  const std::string text = readFile(file);
  // Without line feeds, consecutive texts run together, as the joined text searched below shows.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_NE(text.find("liborv45064.so_QDX450_GetScannerAbility inliborv45064.so_QDX450_"
                      "GetScannerAbility out"),
            std::string::npos)
      << text;
  ::unsetenv("ORV450_TRACE");
  ::unsetenv("ORV450_TRACE_FILE");
}

}  // namespace
}  // namespace orvel::device
