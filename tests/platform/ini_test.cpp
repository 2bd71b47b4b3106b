/*
 * Checks the profile functions against real files in a fresh temporary folder: integer and string
 * reads with their defaults and buffer limits, in-place rewrites, and two processes writing one
 * file at once. Each test writes its text with writeText, calls the profile functions on the file
 * path, and compares the results or the rewritten text read back with readText.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "orvel/platform/ini.h"
#include "test_support.h"

namespace orvel::platform {
namespace {

using orvel::test::TempDir;

// Binary mode keeps "\r\n" line ends as written, so the string test really sees CRLF input.
void writeText(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

std::string readText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One integer read, where `expected` is the result when 555 is passed as the default.
struct IntCase {
  const char* name;
  const char* file;  // nullptr: no file at all
  const char* section;
  const char* key;
  int32_t expected;
};

TEST(Ini, IntegerReadsFollowTheProfileRules) {
  const char* text =
      "; settings\n"
      "[Scan]\n"
      "Negative=-12\n"
      "Trailing=12abc\n"
      "Empty=\n"
      "Letters=abc\n"
      "  Spaced  =   34  \n"
      "Plus=+7\n"
      "[Other]\n"
      "Negative=99\n";
  // Traced: "12abc" reads 12 from its leading digits, "abc" reads 0 because the key exists, and an
  // empty value or a missing file, section or key gives the default 555.
  const IntCase cases[] = {
      {"missing file", nullptr, "Scan", "Negative", 555},
      {"missing section", text, "Nope", "Negative", 555},
      {"missing key", text, "Scan", "Nope", 555},
      {"negative", text, "Scan", "Negative", -12},
      {"leading digits only", text, "Scan", "Trailing", 12},
      {"empty value gives the default", text, "Scan", "Empty", 555},
      {"no digits reads zero", text, "Scan", "Letters", 0},
      {"blanks around key and value", text, "Scan", "Spaced", 34},
      {"plus sign", text, "Scan", "Plus", 7},
      {"section lookup ignores case", text, "sCAN", "negative", -12},
      {"key of another section is not seen", text, "Other", "Trailing", 555},
      {"same key in another section", text, "other", "NEGATIVE", 99},
  };
  // A new TempDir for each case means the nullptr case finds no file left by an earlier case.
  for (const auto& c : cases) {
    TempDir dir;
    auto file = dir.path() / "test.ini";
    if (c.file != nullptr) writeText(file, c.file);
    EXPECT_EQ(profileGetInt(c.section, c.key, 555, file), c.expected) << c.name;
  }
}

TEST(Ini, StringReadsHonourDefaultAndBufferSize) {
  TempDir dir;
  auto file = dir.path() / "s.ini";
  writeText(file, "[A]\r\nName = \"Pelliton 450\" \r\nPath=/var/lib\r\n");
  // Section and key match without case, and the blanks and quotes around the value are dropped.
  EXPECT_EQ(profileGetString("a", "name", "x", file), "Pelliton 450");
  EXPECT_EQ(profileGetString("A", "Path", "x", file), "/var/lib");
  EXPECT_EQ(profileGetString("A", "Missing", "fallback", file), "fallback");

  // An 8-byte buffer holds 7 characters and the terminator, so "Pelliton 450" is cut to "Pellito"
  // and 7 is returned. A size of 0 writes nothing and returns 0.
  char buf[8];
  EXPECT_EQ(profileGetString("A", "Name", "", buf, sizeof buf, file), 7u);
  EXPECT_STREQ(buf, "Pellito");
  EXPECT_EQ(profileGetString("A", "Missing", "dflt", buf, sizeof buf, file), 4u);
  EXPECT_STREQ(buf, "dflt");
  EXPECT_EQ(profileGetString("A", "Name", "", buf, 0, file), 0u);
}

TEST(Ini, WriteKeepsEverythingElse) {
  TempDir dir;
  auto file = dir.path() / "w.ini";
  writeText(file,
            "; first comment\n"
            "[Scan]\n"
            "Resolution=300\n"
            "; inner comment\n"
            "Mode=3\n"
            "\n"
            "[Duplex]\n"
            "On=0\n");
  // The value is replaced where it stands and the key takes the spelling used in the write. A new
  // key goes after the section's last key line, before the blank line, and a new section is added
  // at the end of the file.
  ASSERT_TRUE(profileWriteString("SCAN", "resolution", "600", file));
  ASSERT_TRUE(profileWriteInt("Scan", "Brightness", -5, file));
  ASSERT_TRUE(profileWriteInt("Barcode", "Type", 2, file));
  EXPECT_EQ(readText(file),
            "; first comment\n"
            "[Scan]\n"
            "resolution=600\n"
            "; inner comment\n"
            "Mode=3\n"
            "Brightness=-5\n"
            "\n"
            "[Duplex]\n"
            "On=0\n"
            "[Barcode]\n"
            "Type=2\n");
  EXPECT_EQ(profileGetInt("scan", "RESOLUTION", 0, file), 600);
}

TEST(Ini, WriteCreatesMissingFileButNotFolder) {
  TempDir dir;
  auto file = dir.path() / "new.ini";
  ASSERT_TRUE(profileWriteString("S", "K", "v", file));
  EXPECT_EQ(readText(file), "[S]\nK=v\n");
  // A missing file is created, but a missing parent folder makes the write fail.
  EXPECT_FALSE(profileWriteString("S", "K", "v", dir.path() / "absent" / "x.ini"));
}

// Two forked processes each write 200 keys to one section. Every one of the 400 must be readable
// afterwards, so neither write may overwrite the other's.
TEST(Ini, TwoProcessesWritingAtOnceLoseNoUpdate) {
  TempDir dir;
  auto file = dir.path() / "shared.ini";
  constexpr int kKeys = 200;
  auto writer = [&](const char* prefix) {
    return test::spawn([&file, prefix] {
      for (int i = 0; i < kKeys; ++i) {
        if (!profileWriteInt("Keys", std::string(prefix) + std::to_string(i), i, file)) return 1;
      }
      return 0;
    });
  };
  pid_t a = writer("a");
  pid_t b = writer("b");
  EXPECT_EQ(test::waitExit(a), 0);
  EXPECT_EQ(test::waitExit(b), 0);
  int found = 0;
  for (int i = 0; i < kKeys; ++i) {
    // Each comparison adds 1 when the key reads back its own index. An absent key reads -1.
    found += profileGetInt("Keys", "a" + std::to_string(i), -1, file) == i;
    found += profileGetInt("Keys", "b" + std::to_string(i), -1, file) == i;
  }
  EXPECT_EQ(found, 2 * kKeys);
  // No temporary file is left behind.
  int files = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 1);
}

}  // namespace
}  // namespace orvel::platform
