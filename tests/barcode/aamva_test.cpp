// The licence-data parser: versions, missing elements, broken headers, cut data, bytes outside
// ASCII, and the two ways of writing the result. Every input is parsed from a heap buffer of
// exactly its size, so the sanitizers see any read past it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "aamva.h"
#include "aamva_builder.h"

namespace orvel::barcode {
namespace {

using testing::BuildAamva;
using testing::SampleLicence;
using testing::Subfile;

// Parses from a heap block exactly `data.size()` bytes long. For empty data, the block has zero
// bytes, so any read at all is caught.
AamvaRecord Parse(const std::string& data) {
  // An exact-size heap copy: a read one byte past the end is an ASan error.
  std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[data.size()]);
  std::copy(data.begin(), data.end(), copy.get());
  return ParseAamva({copy.get(), data.size()});
}

// Splits on '\n'. A final newline adds no empty line, "a\n\nb" gives "a", "", "b", and an empty
// text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

TEST(Aamva, SampleLicenceInBothModes) {
  // Version 10 with jurisdiction version 2, so the header is the full 21 bytes.
  const AamvaRecord record = Parse(BuildAamva(10, SampleLicence(), "636000", 2));
  ASSERT_EQ(record.status, AamvaStatus::Ok);
  EXPECT_EQ(record.version, 10);
  EXPECT_EQ(record.jurisdictionVersion, 2);
  EXPECT_EQ(record.issuer, "636000");
  ASSERT_EQ(record.subfiles.size(), 2u);
  // Every element of the licence subfile was read, none lost to the directory or the separators.
  EXPECT_EQ(record.subfiles[0].elements.size(), SampleLicence()[0].elements.size());

  EXPECT_EQ(FormatCardholder(record),
            "Name: JOHN QUINCY PUBLIC\n"
            "Date of birth: 1985-07-04\n"
            "Licence number: T64235789\n"
            "Expiry: 2031-07-04\n"
            "Address: 123 MAIN STREET, ANYTOWN, VA 20123-0000\n"
            "Sex: Male\n");

  const std::vector<std::string> lines = Lines(FormatElements(record));
  // One "[DL]" heading, the 22 licence elements, the "[ZV]" heading and its one element: 25 lines.
  ASSERT_EQ(lines.size(), 1 + 22 + 1 + 1u);
  EXPECT_EQ(lines[0], "[DL]");
  EXPECT_EQ(lines[1], "DCA=D\tJurisdiction-specific vehicle class");
  EXPECT_EQ(lines[16], "DAK=201230000\tAddress - postal code");  // padding removed
  EXPECT_EQ(lines[17], "DAQ=T64235789\tCustomer ID number");
  EXPECT_EQ(lines[23], "[ZV]");
  EXPECT_EQ(lines[24], "ZVA=01\tJurisdiction-specific element");
}

// Each version with the element ids and date order its cards use.
struct VersionCase {
  int version;
  std::vector<std::pair<std::string, std::string>> elements;
  const char* name;
  const char* birth;
};

TEST(Aamva, VersionsOneToTen) {
  const std::vector<std::pair<std::string, std::string>> modern{
      {"DAQ", "X1"}, {"DCS", "ROE"}, {"DAC", "ANN"}, {"DAD", "B"}, {"DBB", "02291992"}};
  // Version 1 packs the name into DAA as family,given,middle with the year first in the date.
  // Version 2 splits the family name into DCS and comma-separates the given names in DCT, version
  // 3 space-separates them, and 4 to 10 use DCS/DAC/DAD with the month first. All must give the
  // same name and birth date.
  std::vector<VersionCase> cases{
      {1, {{"DAQ", "X1"}, {"DAA", "ROE,ANN,B"}, {"DBB", "19920229"}}, "ANN B ROE", "1992-02-29"},
      {2,
       {{"DAQ", "X1"}, {"DCS", "ROE"}, {"DCT", "ANN,B"}, {"DBB", "02291992"}},
       "ANN B ROE",
       "1992-02-29"},
      {3,
       {{"DAQ", "X1"}, {"DCS", "ROE"}, {"DCT", "ANN B"}, {"DBB", "02291992"}},
       "ANN B ROE",
       "1992-02-29"},
  };
  for (int version = 4; version <= 10; ++version) {
    cases.push_back({version, modern, "ANN B ROE", "1992-02-29"});
  }
  for (const VersionCase& c : cases) {
    SCOPED_TRACE(c.version);
    const AamvaRecord record = Parse(BuildAamva(c.version, {{"DL", c.elements}}, "636015", 7));
    ASSERT_EQ(record.status, AamvaStatus::Ok);
    EXPECT_EQ(record.version, c.version);
    // A version-1 header carries no jurisdiction version, and the record reports -1 for it.
    EXPECT_EQ(record.jurisdictionVersion, c.version == 1 ? -1 : 7);
    EXPECT_EQ(record.issuer, "636015");
    const std::vector<std::string> lines = Lines(FormatCardholder(record));
    // The cardholder format always has six lines, filled or not.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], std::string("Name: ") + c.name);
    EXPECT_EQ(lines[1], std::string("Date of birth: ") + c.birth);
    EXPECT_EQ(lines[2], "Licence number: X1");
  }
}

TEST(Aamva, MissingElementsLeaveTheirFieldsEmpty) {
  const AamvaRecord record = Parse(
      BuildAamva(9, {{"ID", {{"DAQ", "123"}, {"DCS", "ROE"}, {"DAI", "TOWN"}, {"DAJ", "ON"}}}}));
  ASSERT_EQ(record.status, AamvaStatus::Ok);
  // Absent elements leave their lines in place with nothing after the label. The address joins
  // only the parts present: "TOWN, ON".
  EXPECT_EQ(FormatCardholder(record),
            "Name: ROE\n"
            "Date of birth: \n"
            "Licence number: 123\n"
            "Expiry: \n"
            "Address: TOWN, ON\n"
            "Sex: \n");
  // A record whose only subfile is missing from the data parses with nothing in it.
  std::string noBody = BuildAamva(9, {{"DL", {{"DAQ", "1"}}}});
  // Cuts the data where the body begins, so the directory still claims one subfile whose bytes are
  // gone.
  noBody.resize(noBody.find("DLDAQ"));
  EXPECT_EQ(Parse(noBody).subfiles.size(), 0u);
}

TEST(Aamva, DatesSexAndPostalCodes) {
  struct Case {
    int version;
    std::string country, date, sex, expectedDate, expectedSex;
  };
  // The date order follows the country: USA is month first, CAN is year first, and version 1
  // without DCG reads year first. Sex codes 1, 2 and 9, and the letters M and F, are spelled out,
  // X becomes "Not specified", and a date in neither form or an unknown code such as 7 is passed
  // on as is.
  const Case cases[] = {
      {10, "USA", "12311999", "2", "1999-12-31", "Female"},
      {10, "CAN", "19991231", "9", "1999-12-31", "Not specified"},
      {1, "", "19991231", "M", "1999-12-31", "Male"},
      {10, "USA", "19991231", "F", "1999-12-31", "Female"},       // year first anyway: still a date
      {10, "USA", "13451999", "X", "13451999", "Not specified"},  // no date either way: as is
      {10, "USA", "1231199", "7", "1231199", "7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.date);
    std::vector<std::pair<std::string, std::string>> elements{{"DBB", c.date}, {"DBC", c.sex}};
    if (!c.country.empty()) elements.push_back({"DCG", c.country});
    const std::vector<std::string> lines =
        Lines(FormatCardholder(Parse(BuildAamva(c.version, {{"DL", elements}}))));
    EXPECT_EQ(lines[1], "Date of birth: " + c.expectedDate);
    EXPECT_EQ(lines[5], "Sex: " + c.expectedSex);
  }
}

TEST(Aamva, BrokenHeadersAndOtherData) {
  const std::string good = BuildAamva(8, {{"DL", {{"DAQ", "1"}}}});
  // Overwrites bytes in place without changing the size. In `good`, the issuer is at 9, the
  // version at 15, the jurisdiction version at 17, the count at 19, and the directory entry (type
  // at 21, offset at 23) follows.
  const auto with = [&](std::size_t at, const std::string& bytes) {
    std::string data = good;
    data.replace(at, bytes.size(), bytes);
    return data;
  };
  struct Case {
    const char* what;
    std::string data;
    AamvaStatus status;
  };
  const Case cases[] = {
      {"empty", "", AamvaStatus::NotAamva},
      {"plain text", "HELLO WORLD 12345", AamvaStatus::NotAamva},
      {"no file type", with(4, "XXXXX"), AamvaStatus::NotAamva},
      {"no compliance mark", with(0, "#"), AamvaStatus::NotAamva},
      {"early file type", with(4, "AAMVA"), AamvaStatus::Ok},
      {"printable separator", with(1, "|"), AamvaStatus::BadHeader},
      {"element separator = segment terminator", with(1, "\r"), AamvaStatus::BadHeader},
      {"issuer not digits", with(9, "63A000"), AamvaStatus::BadHeader},
      {"version not digits", with(15, "0x"), AamvaStatus::BadHeader},
      {"jurisdiction version not digits", with(17, "?1"), AamvaStatus::BadHeader},
      {"no subfiles", with(19, "00"), AamvaStatus::BadHeader},
      {"more subfiles than entries", with(19, "05"), AamvaStatus::BadHeader},
      {"offset not digits", with(23, "00 1"), AamvaStatus::BadHeader},
      {"type not letters", with(21, "d!"), AamvaStatus::BadHeader},
      {"header only", good.substr(0, 21), AamvaStatus::BadHeader},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Parse(c.data).status, c.status) << c.what;
  }
}

TEST(Aamva, OffsetsThatAreOffAreFoundAnyway) {
  const std::string good = BuildAamva(10, SampleLicence(), "636000", 2);
  const AamvaRecord expected = Parse(good);
  // The true offset is 41. The tried offsets point into the header, one byte early, four bytes
  // into the body, and past the end, and each must still yield the exact record.
  for (const char* offset : {"0001", "0040", "0045", "9999"}) {
    SCOPED_TRACE(offset);
    std::string data = good;
    data.replace(23, 4, offset);  // the licence subfile's entry
    const AamvaRecord record = Parse(data);
    EXPECT_EQ(record.status, AamvaStatus::Ok);
    ASSERT_EQ(record.subfiles.size(), 2u);
    EXPECT_EQ(FormatElements(record), FormatElements(expected));
  }
}

TEST(Aamva, CutDataNeverReadsPastItsEndAndSaysSo) {
  const std::string full = BuildAamva(10, SampleLicence(), "636000", 2);
  // The 21-byte header plus two 10-byte directory entries.
  const std::size_t directoryEnd = 21 + 2 * 10;
  const std::vector<AamvaElement> all = Parse(full).subfiles[0].elements;
  for (std::size_t size = 0; size < full.size(); ++size) {
    SCOPED_TRACE(size);
    const AamvaRecord record = Parse(full.substr(0, size));
    // Until the whole directory is present, the record counts as not parsed at all.
    if (size < directoryEnd) {
      EXPECT_FALSE(record.parsed());
      continue;
    }
    // Every cut from the directory's end up to one byte short of the full data is Truncated. The
    // full size is outside the loop and is checked last.
    ASSERT_EQ(record.status, AamvaStatus::Truncated);
    // The cut fell before the first body, so there is nothing to compare.
    if (record.subfiles.empty()) continue;
    // What was read is the start of the licence subfile; only the last value may be cut.
    const std::vector<AamvaElement>& elements = record.subfiles[0].elements;
    ASSERT_LE(elements.size(), all.size());
    for (std::size_t i = 0; i + 1 < elements.size(); ++i) {
      EXPECT_EQ(elements[i].id, all[i].id);
      EXPECT_EQ(elements[i].value, all[i].value);
    }
    if (!elements.empty()) {
      // rfind(x, 0) == 0 holds only when x is a prefix, so the last value is the start of the real
      // one.
      EXPECT_EQ(all[elements.size() - 1].value.rfind(elements.back().value, 0), 0u);
    }
  }
  EXPECT_EQ(Parse(full).status, AamvaStatus::Ok);
}

TEST(Aamva, BytesOutsideAsciiBecomeUtf8) {
  // Latin-1 letters are kept as the same letters; C1 and C0 control bytes become U+FFFD.
  const std::string name = "M\xDCLLER\x85\x01";
  const AamvaRecord record =
      Parse(BuildAamva(10, {{"DL", {{"DCS", name}, {"DAC", "J\xC9R\xD4ME"}}}}));
  ASSERT_EQ(record.status, AamvaStatus::Ok);
  EXPECT_EQ(Lines(FormatCardholder(record))[0],
            "Name: J\xC3\x89R\xC3\x94ME M\xC3\x9CLLER\xEF\xBF\xBD\xEF\xBF\xBD");
  // The flag decides whether tab and newline pass through. DEL (0x7F) becomes U+FFFD either way,
  // and 0xFF becomes C3 BF.
  EXPECT_EQ(ToUtf8Text(std::vector<std::uint8_t>{'a', '\t', '\n', 0x7F, 0xFF}, true),
            "a\t\n\xEF\xBF\xBD\xC3\xBF");
  EXPECT_EQ(ToUtf8Text(std::vector<std::uint8_t>{'\t', '\n'}, false), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Aamva, Labels) {
  EXPECT_EQ(AamvaLabel("DAQ"), "Customer ID number");
  EXPECT_EQ(AamvaLabel("DBB"), "Date of birth");
  // Any Z id is labelled as jurisdiction-specific, while an unknown id or one that is not three
  // letters gets an empty label.
  EXPECT_EQ(AamvaLabel("ZNX"), "Jurisdiction-specific element");
  EXPECT_EQ(AamvaLabel("QQQ"), "");
  EXPECT_EQ(AamvaLabel("DA"), "");
}

}  // namespace
}  // namespace orvel::barcode
