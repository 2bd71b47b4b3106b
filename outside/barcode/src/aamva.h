// Driver-licence and ID-card data in the AAMVA layout (versions 1 to 10), as PDF417 symbols on
// North American cards carry it, turned into readable UTF-8 text.
//
// The data is outside input: the parser reads only inside the span it is given, whatever the
// header's offsets and lengths claim, and never fails by crashing or throwing on bad bytes.
//
// Layout: a header ("@", the element separator, the record separator, the segment terminator,
// "ANSI " (or "AAMVA" on early cards), a 6-digit issuer number, a 2-digit version, from version 2
// on a 2-digit jurisdiction version, a 2-digit count of subfiles), then one 10-byte directory
// entry per subfile (2-letter type, 4-digit offset, 4-digit length), then the subfiles: the type
// again, then elements of a 3-character id and a value, each ended by the element separator,
// the subfile ended by the segment terminator.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::barcode {

struct AamvaElement {
  std::string id;     // 3 characters, e.g. "DAQ"
  std::string value;  // UTF-8, trailing spaces removed, control characters replaced
};

struct AamvaSubfile {
  std::string type;  // "DL", "ID", or a jurisdiction's own ("ZV", ...)
  std::vector<AamvaElement> elements;
};

enum class AamvaStatus {
  NotAamva,   // the data does not begin like licence data
  BadHeader,  // it begins like licence data, but the header or directory is broken
  Truncated,  // parsed, but the data ends before what the header announces
  Ok,
};

struct AamvaRecord {
  AamvaStatus status = AamvaStatus::NotAamva;
  int version = 0;               // 0 .. 99 as stored; 1 .. 10 are the known ones
  int jurisdictionVersion = -1;  // -1 before version 2, which has none
  std::string issuer;            // 6-digit issuer identification number
  std::vector<AamvaSubfile> subfiles;

  bool parsed() const { return status == AamvaStatus::Ok || status == AamvaStatus::Truncated; }
  // The value of an element of the first licence or ID subfile (else the first subfile), or
  // nullptr when it is not there.
  const std::string* find(std::string_view id) const;
};

AamvaRecord ParseAamva(std::span<const std::uint8_t> data);

// The meaning of an element id ("Customer ID number"), or an empty view when unknown.
std::string_view AamvaLabel(std::string_view id);

// Mode 1: a short labelled block of the holder's main data, one "Label: value" line each (a
// missing element leaves its value empty). The record must be parsed().
std::string FormatCardholder(const AamvaRecord& record);

// Mode 2: every element of every subfile as "ID=value", with a tab and the element's label
// when it is known. The record must be parsed().
std::string FormatElements(const AamvaRecord& record);

// Bytes of outside text as UTF-8: printable ASCII kept, bytes from 0xA0 taken as Latin-1, tab
// and line feed kept when keepLayout is set, every other control byte as U+FFFD.
std::string ToUtf8Text(std::span<const std::uint8_t> bytes, bool keepLayout);

}  // namespace orvel::barcode
