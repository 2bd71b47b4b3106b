/*
 * Parses the bytes of an AAMVA driver-licence or ID-card barcode into an AamvaRecord and turns
 * that record into readable text. ParseAamva checks the header, reads the two separators, the
 * issuer, the version and a directory of subfile entries. It then finds each subfile, at its
 * stated offset or by a search after the previous one, and ReadElements splits it into id/value
 * elements; the record ends up BadHeader, Truncated or Ok. AamvaRecord::find looks ids up in the
 * DL or ID subfile, else the first one. FormatCardholder builds labelled lines from those lookups,
 * while FormatElements lists every element with its label from the sorted kLabels table.
 */
#include "aamva.h"

#include <algorithm>
#include <array>
#include <utility>

namespace orvel::barcode {
namespace {

using Bytes = std::span<const std::uint8_t>;

constexpr std::size_t kFileTypeAt = 4;  // after "@" and the three separators
// The issuer is six digits from byte 9 and the version two digits from byte 15. From version 2 on,
// a two-digit jurisdiction version stands at 17, the entry count at 19 and the entries from 21;
// version 1 has the count at 17 and the entries from 19.
constexpr std::size_t kIssuerAt = 9;
constexpr std::size_t kVersionAt = 15;
constexpr std::size_t kDirectoryEntrySize = 10;  // type 2, offset 4, length 4
constexpr int kFirstVersionWithJurisdiction = 2;

// Element ids and their meaning. Early cards (version 1) used some ids that later versions gave
// up; an id means the same thing in every version it appears in.
constexpr std::array<std::pair<std::string_view, std::string_view>, 79> kLabels{{
    {"DAA", "Customer full name"},
    {"DAB", "Customer family name"},
    {"DAC", "Customer first name"},
    {"DAD", "Customer middle name(s)"},
    {"DAE", "Name suffix"},
    {"DAF", "Name prefix"},
    {"DAG", "Address - street 1"},
    {"DAH", "Address - street 2"},
    {"DAI", "Address - city"},
    {"DAJ", "Address - jurisdiction code"},
    {"DAK", "Address - postal code"},
    {"DAL", "Residence address - street 1"},
    {"DAM", "Residence address - street 2"},
    {"DAN", "Residence address - city"},
    {"DAO", "Residence address - jurisdiction code"},
    {"DAP", "Residence address - postal code"},
    {"DAQ", "Customer ID number"},
    {"DAR", "Licence classification code"},
    {"DAS", "Licence restriction code"},
    {"DAT", "Licence endorsements code"},
    {"DAU", "Height"},
    {"DAV", "Height (cm)"},
    {"DAW", "Weight (pounds)"},
    {"DAX", "Weight (kilograms)"},
    {"DAY", "Eye colour"},
    {"DAZ", "Hair colour"},
    {"DBA", "Document expiration date"},
    {"DBB", "Date of birth"},
    {"DBC", "Sex"},
    {"DBD", "Document issue date"},
    {"DBE", "Issue timestamp"},
    {"DBF", "Number of duplicates"},
    {"DBG", "Alias given name"},
    {"DBH", "Organ donor"},
    {"DBI", "Non-resident indicator"},
    {"DBJ", "Unique customer identifier"},
    {"DBK", "Social security number"},
    {"DBL", "Alias date of birth"},
    {"DBM", "Alias social security number"},
    {"DBN", "Alias family name"},
    {"DBO", "Alias last name"},
    {"DBP", "Alias first name"},
    {"DBQ", "Alias middle name"},
    {"DBR", "Alias name suffix"},
    {"DBS", "Alias suffix name"},
    {"DCA", "Jurisdiction-specific vehicle class"},
    {"DCB", "Jurisdiction-specific restriction codes"},
    {"DCD", "Jurisdiction-specific endorsement codes"},
    {"DCE", "Weight range"},
    {"DCF", "Document discriminator"},
    {"DCG", "Country identification"},
    {"DCH", "Federal commercial vehicle codes"},
    {"DCI", "Place of birth"},
    {"DCJ", "Audit information"},
    {"DCK", "Inventory control number"},
    {"DCL", "Race / ethnicity"},
    {"DCM", "Standard vehicle classification"},
    {"DCN", "Standard endorsement code"},
    {"DCO", "Standard restriction code"},
    {"DCP", "Vehicle classification description"},
    {"DCQ", "Endorsement code description"},
    {"DCR", "Restriction code description"},
    {"DCS", "Customer family name"},
    {"DCT", "Customer given names"},
    {"DCU", "Name suffix"},
    {"DDA", "Compliance type"},
    {"DDB", "Card revision date"},
    {"DDC", "HAZMAT endorsement expiration date"},
    {"DDD", "Limited duration document indicator"},
    {"DDE", "Family name truncation"},
    {"DDF", "First name truncation"},
    {"DDG", "Middle name truncation"},
    {"DDH", "Under 18 until"},
    {"DDI", "Under 19 until"},
    {"DDJ", "Under 21 until"},
    {"DDK", "Organ donor indicator"},
    {"DDL", "Veteran indicator"},
    {"PAA", "Permit classification code"},
    {"PAB", "Permit expiration date"},
}};

// AamvaLabel's lower_bound needs this order, so a label added out of place stops the build here.
static_assert(std::is_sorted(kLabels.begin(), kLabels.end()), "kept sorted for lookup");

bool IsDigit(std::uint8_t c) { return c >= '0' && c <= '9'; }
bool IsUpperOrDigit(std::uint8_t c) { return (c >= 'A' && c <= 'Z') || IsDigit(c); }

// A fixed-width decimal field at `at`, or -1 when it is cut short or not all digits.
int Number(Bytes data, std::size_t at, std::size_t width) {
  // Written as a subtraction so that at + width cannot overflow: with size 10, at 9 and width 2
  // the result is -1. Widths of 2 and 6 give at most 99 and 999999, which fit in an int.
  if (at > data.size() || data.size() - at < width) return -1;
  int value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    if (!IsDigit(data[at + i])) return -1;
    value = value * 10 + (data[at + i] - '0');
  }
  return value;
}

// True only when `text` stands exactly at `at` and fits inside the data; the bound check is the
// same overflow-free form as in Number.
bool Matches(Bytes data, std::size_t at, std::string_view text) {
  return at <= data.size() && data.size() - at >= text.size() &&
         std::equal(text.begin(), text.end(), data.begin() + static_cast<std::ptrdiff_t>(at));
}

// Type, offset and length as the header states them; the offset may be wrong, so ParseAamva checks
// it before use.
struct DirectoryEntry {
  std::string type;
  std::size_t offset;
  std::size_t length;
};

struct Separators {
  std::uint8_t element;
  std::uint8_t segment;
};

// Elements of one subfile from `begin` (just after its type) up to the segment terminator or
// `end`. Returns where reading stopped and whether the terminator was seen.
std::pair<std::size_t, bool> ReadElements(Bytes data, std::size_t begin, std::size_t end,
                                          Separators separators, AamvaSubfile& subfile) {
  std::size_t at = begin;
  while (at < end) {
    if (data[at] == separators.segment) return {at + 1, true};
    std::size_t stop = at;
    // A field ends at an element separator, at a segment separator or at `end`, whichever comes
    // first.
    while (stop < end && data[stop] != separators.element && data[stop] != separators.segment) {
      ++stop;
    }
    const Bytes field = data.subspan(at, stop - at);
    // Anything that is not an id followed by a value (stray separators, padding) is skipped.
    if (field.size() >= 3 && field[0] >= 'A' && field[0] <= 'Z' && IsUpperOrDigit(field[1]) &&
        IsUpperOrDigit(field[2])) {
      // The id is the first three bytes and the rest, with trailing spaces dropped, is the value:
      // "DAQD1234567  " gives DAQ and "D1234567".
      Bytes value = field.subspan(3);
      while (!value.empty() && value.back() == ' ') value = value.first(value.size() - 1);
      subfile.elements.push_back(
          {std::string(field.begin(), field.begin() + 3), ToUtf8Text(value, false)});
    }
    at = stop;
    // Only an element separator is stepped over, so a segment separator after a field is seen as
    // the terminator on the next pass.
    if (at < end && data[at] == separators.element) ++at;
  }
  // Ran out at `end` without a terminator: the caller decides whether that means cut off.
  return {at, false};
}

// The first place at or after `from` where the two letters of a subfile type stand.
std::size_t FindType(Bytes data, std::size_t from, std::string_view type) {
  // Matches the two letters anywhere, even inside another subfile's values; data.size() means not
  // found.
  for (std::size_t at = from; at + 1 < data.size(); ++at) {
    if (data[at] == type[0] && data[at + 1] == type[1]) return at;
  }
  return data.size();
}

std::string Trimmed(std::string text) {
  const auto notSpace = [](char c) { return c != ' '; };
  // Only ' ' counts as space; the trailing end is cut first, then the leading.
  text.erase(std::find_if(text.rbegin(), text.rend(), notSpace).base(), text.end());
  text.erase(text.begin(), std::find_if(text.begin(), text.end(), notSpace));
  return text;
}

std::string Joined(std::initializer_list<std::string> parts, std::string_view separator) {
  std::string out;
  for (const std::string& part : parts) {
    // Empty parts are skipped, so missing names or address parts leave no doubled separators.
    if (part.empty()) continue;
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

std::string Value(const AamvaRecord& record, std::string_view id) {
  const std::string* value = record.find(id);
  return value != nullptr ? *value : std::string();
}

std::string FirstOf(const AamvaRecord& record, std::string_view id, std::string_view older) {
  std::string value = Value(record, id);
  // The newer id wins; an empty value counts as absent, so the older id is tried.
  return value.empty() ? Value(record, older) : value;
}

// Given names may come as "FIRST,MIDDLE".
std::string Names(std::string text) {
  // "JOHN,PAUL" becomes "JOHN PAUL".
  std::replace(text.begin(), text.end(), ',', ' ');
  return Trimmed(std::move(text));
}

std::string HolderName(const AamvaRecord& record) {
  const std::string family = Names(FirstOf(record, "DCS", "DAB"));
  const std::string first = Names(FirstOf(record, "DAC", "DCT"));
  const std::string middle = Names(Value(record, "DAD"));
  const std::string suffix = Names(FirstOf(record, "DCU", "DAE"));
  // Only when neither the family nor the first name was found by either id.
  if (family.empty() && first.empty()) {
    // Early cards carry the whole name as "FAMILY,FIRST,MIDDLE" (some with "$" between).
    std::string full = Value(record, "DAA");
    std::replace(full.begin(), full.end(), '$', ',');
    const std::size_t comma = full.find(',');
    if (comma == std::string::npos) return Trimmed(full);
    // "SMITH$JOHN$PAUL" becomes "SMITH,JOHN,PAUL"; the comma at 5 splits it into "JOHN PAUL" and
    // "SMITH", giving "JOHN PAUL SMITH" followed by any suffix.
    return Joined({Names(full.substr(comma + 1)), Trimmed(full.substr(0, comma)), suffix}, " ");
  }
  return Joined({first, middle, family, suffix}, " ");
}

// A range check only; it does not know each month's day count.
bool ValidDate(int month, int day) { return month >= 1 && month <= 12 && day >= 1 && day <= 31; }

// Dates are MMDDCCYY on US cards from version 2 on, CCYYMMDD on version 1 and Canadian cards.
// A value that makes no date in its order is tried in the other; failing both, it stays as it is.
std::string DateText(const AamvaRecord& record, const std::string& value) {
  if (value.size() != 8 || !std::all_of(value.begin(), value.end(), [](char c) {
        return IsDigit(static_cast<std::uint8_t>(c));
      })) {
    return value;
  }
  const auto field = [&](std::size_t at, std::size_t width) {
    int number = 0;
    for (std::size_t i = at; i < at + width; ++i) number = number * 10 + (value[i] - '0');
    return number;
  };
  // Year-first order for version 1 and for cards whose country element is CAN.
  const bool yearFirst =
      record.version < kFirstVersionWithJurisdiction || Value(record, "DCG") == "CAN";
  const auto iso = [&](int yearAt, int monthAt, int dayAt) {
    return value.substr(yearAt, 4) + '-' + value.substr(monthAt, 2) + '-' + value.substr(dayAt, 2);
  };
  const bool usValid = ValidDate(field(0, 2), field(2, 2));
  const bool isoValid = ValidDate(field(4, 2), field(6, 2));
  // US card "01312030": the US order is valid (month 01, day 31) and month 20 is not, giving
  // "2030-01-31". Version 1 "20300131": year first and valid, also "2030-01-31". A US value valid
  // in both orders keeps the US reading.
  if (yearFirst ? isoValid : !usValid && isoValid) return iso(0, 4, 6);
  if (usValid) return iso(4, 0, 2);
  return value;
}

std::string SexText(const std::string& value) {
  // Both the numeric codes and the letters are accepted.
  if (value == "1" || value == "M") return "Male";
  if (value == "2" || value == "F") return "Female";
  if (value == "9" || value == "X") return "Not specified";
  return value;
}

std::string PostalText(std::string value) {
  if (value.size() == 9 && std::all_of(value.begin(), value.end(), [](char c) {
        return IsDigit(static_cast<std::uint8_t>(c));
      })) {
    // A nine-digit ZIP is split after five: "123456789" becomes "12345-6789".
    value.insert(5, "-");
  }
  return value;
}

void AppendUtf8(std::string& out, unsigned codePoint) {
  // Handles code points below 0x10000 only, which covers every value ToUtf8Text passes: a byte or
  // U+FFFD.
  if (codePoint < 0x80) {
    out += static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    out += static_cast<char>(0xC0 | (codePoint >> 6));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (codePoint >> 12));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  }
}

}  // namespace

std::string ToUtf8Text(std::span<const std::uint8_t> bytes, bool keepLayout) {
  constexpr unsigned kReplacement = 0xFFFD;
  std::string out;
  out.reserve(bytes.size());
  for (const std::uint8_t c : bytes) {
    // Bytes 0x20 to 0x7E and 0xA0 to 0xFF are taken as the code point of the same value; other
    // bytes become U+FFFD. ReadElements passes keepLayout false, so element values never hold
    // newlines or tabs.
    if ((c >= 0x20 && c < 0x7F) || c >= 0xA0) {
      AppendUtf8(out, c);
    } else if (keepLayout && (c == '\n' || c == '\t')) {
      out += static_cast<char>(c);
    } else {
      AppendUtf8(out, kReplacement);
    }
  }
  return out;
}

const std::string* AamvaRecord::find(std::string_view id) const {
  // The first DL or ID subfile is searched, else the first subfile of any type; within it the
  // first element with the id wins.
  const auto main = std::find_if(subfiles.begin(), subfiles.end(), [](const AamvaSubfile& s) {
    return s.type == "DL" || s.type == "ID";
  });
  const AamvaSubfile* subfile =
      main != subfiles.end() ? &*main : (subfiles.empty() ? nullptr : &subfiles.front());
  if (subfile == nullptr) return nullptr;
  for (const AamvaElement& element : subfile->elements) {
    // The pointer is into the record and stays valid while the record is not changed.
    if (element.id == id) return &element.value;
  }
  return nullptr;
}

AamvaRecord ParseAamva(std::span<const std::uint8_t> data) {
  AamvaRecord record;
  if (data.empty() || data[0] != '@' ||
      !(Matches(data, kFileTypeAt, "ANSI ") || Matches(data, kFileTypeAt, "AAMVA"))) {
    // Not AAMVA data at all: returned before the status becomes BadHeader.
    return record;
  }
  record.status = AamvaStatus::BadHeader;
  // Matches at byte 4 succeeded, so bytes 1 to 3 exist; byte 2 is only checked to be a control
  // character.
  const Separators separators{data[1], data[3]};
  if (separators.element >= 0x20 || data[2] >= 0x20 || separators.segment >= 0x20 ||
      separators.element == separators.segment) {
    return record;
  }
  const int issuer = Number(data, kIssuerAt, 6);
  record.version = Number(data, kVersionAt, 2);
  if (issuer < 0 || record.version < 0) return record;
  record.issuer.assign(data.begin() + kIssuerAt, data.begin() + kIssuerAt + 6);
  std::size_t at = kVersionAt + 2;
  if (record.version >= kFirstVersionWithJurisdiction) {
    record.jurisdictionVersion = Number(data, at, 2);
    if (record.jurisdictionVersion < 0) return record;
    at += 2;
  }
  const int count = Number(data, at, 2);
  // A count of zero or an unreadable count leaves the record BadHeader.
  if (count <= 0) return record;
  at += 2;

  std::vector<DirectoryEntry> directory;
  for (int i = 0; i < count; ++i, at += kDirectoryEntrySize) {
    const int offset = Number(data, at + 2, 4);
    const int length = Number(data, at + 6, 4);
    // Number has checked that all ten entry bytes lie within the data, so the two type bytes read
    // next are in bounds.
    if (offset < 0 || length < 0) return record;  // also: the entry is not all there
    if (!IsUpperOrDigit(data[at]) || !IsUpperOrDigit(data[at + 1])) return record;
    directory.push_back({std::string(data.begin() + static_cast<std::ptrdiff_t>(at),
                                     data.begin() + static_cast<std::ptrdiff_t>(at) + 2),
                         static_cast<std::size_t>(offset), static_cast<std::size_t>(length)});
  }

  // Many cards in circulation state offsets a few bytes off; a subfile that is not where its
  // entry says is looked for after the previous one.
  bool truncated = false;
  std::size_t searchFrom = at;
  for (const DirectoryEntry& entry : directory) {
    // Both values are at most 9999, so the sum cannot overflow.
    const bool beyondData = entry.offset + entry.length > data.size();
    std::size_t begin = entry.offset;
    std::size_t end = beyondData ? data.size() : entry.offset + entry.length;
    // A subfile counts as in place only if it does not start before the end of the previous one.
    const bool inPlace = begin >= searchFrom && Matches(data, begin, entry.type);
    if (!inPlace) {
      begin = FindType(data, searchFrom, entry.type);
      // A subfile that was searched for has no trusted length and must end at its terminator or at
      // the data's end.
      end = data.size();
      if (begin == data.size()) {
        // A subfile that cannot be found counts as truncation only when its entry pointed past the
        // data.
        truncated = truncated || beyondData;
        continue;
      }
    }
    AamvaSubfile subfile{entry.type, {}};
    const auto [stop, terminated] = ReadElements(data, begin + 2, end, separators, subfile);
    // A subfile that runs to the end of the data unterminated is cut off, unless its directory
    // entry says it ends there.
    truncated = truncated || (!terminated && stop == data.size() && (beyondData || !inPlace));
    // The next subfile is looked for only after where this one stopped.
    searchFrom = stop;
    record.subfiles.push_back(std::move(subfile));
  }
  record.status = truncated ? AamvaStatus::Truncated : AamvaStatus::Ok;
  return record;
}

std::string_view AamvaLabel(std::string_view id) {
  // A binary search over the sorted ids; ids in the table are unique, so any match is the one.
  const auto it =
      std::lower_bound(kLabels.begin(), kLabels.end(), id,
                       [](const auto& entry, std::string_view key) { return entry.first < key; });
  if (it != kLabels.end() && it->first == id) return it->second;
  // Ids beginning with Z that are not in the table get a generic label.
  if (id.size() == 3 && id[0] == 'Z') return "Jurisdiction-specific element";
  return {};
}

std::string FormatCardholder(const AamvaRecord& record) {
  // Street 1, street 2, city, then the jurisdiction and postal code joined by a space: "1 MAIN ST,
  // ANYTOWN, VA 12345-6789".
  const std::string address = Joined(
      {FirstOf(record, "DAG", "DAL"), FirstOf(record, "DAH", "DAM"), FirstOf(record, "DAI", "DAN"),
       Joined({FirstOf(record, "DAJ", "DAO"), PostalText(FirstOf(record, "DAK", "DAP"))}, " ")},
      ", ");
  std::string out;
  // A missing element leaves its label with nothing after it; every line is always written.
  out += "Name: " + HolderName(record) + '\n';
  out += "Date of birth: " + DateText(record, Value(record, "DBB")) + '\n';
  out += "Licence number: " + Value(record, "DAQ") + '\n';
  out += "Expiry: " + DateText(record, Value(record, "DBA")) + '\n';
  out += "Address: " + address + '\n';
  out += "Sex: " + SexText(Value(record, "DBC")) + '\n';
  return out;
}

std::string FormatElements(const AamvaRecord& record) {
  std::string out;
  for (const AamvaSubfile& subfile : record.subfiles) {
    // One bracketed heading per subfile, then "ID=value" lines, with a tab and the label only when
    // the id is known.
    out += "[" + subfile.type + "]\n";
    for (const AamvaElement& element : subfile.elements) {
      out += element.id + '=' + element.value;
      const std::string_view label = AamvaLabel(element.id);
      if (!label.empty()) {
        out += '\t';
        out += label;
      }
      out += '\n';
    }
  }
  return out;
}

}  // namespace orvel::barcode
