// Licence data as a card issuer writes it: the header, a directory with the right offsets and
// lengths, and the subfiles.
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace orvel::barcode::testing {

// One subfile as the builder writes it: `type` starts the directory entry and the body, and
// `elements` are written in their order, each id followed directly by its value.
struct Subfile {
  std::string type;
  std::vector<std::pair<std::string, std::string>> elements;  // id, value
};

// Zero-pads to at least `width` digits: Digits(7, 2) gives "07". A wider value is not cut, so
// Digits(123, 2) gives "123".
inline std::string Digits(int value, int width) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*d", width, value);
  return text;
}

// Version 1 headers have no jurisdiction version.
inline std::string BuildAamva(int version, const std::vector<Subfile>& subfiles,
                              const std::string& issuer = "636000", int jurisdictionVersion = 1) {
  // Bytes 0 to 3 are the compliance mark '@', the element separator '\n', the record separator
  // 0x1E and the segment terminator '\r'. Then come the file type "ANSI ", the issuer and a
  // two-digit version, which makes 17 bytes.
  std::string header = "@\n\x1e\rANSI " + issuer + Digits(version, 2);
  if (version >= 2) header += Digits(jurisdictionVersion, 2);
  // The two-digit subfile count ends the header: 21 bytes from version 2 on, 19 for version 1.
  header += Digits(static_cast<int>(subfiles.size()), 2);
  std::vector<std::string> bodies;
  for (const Subfile& subfile : subfiles) {
    std::string body = subfile.type;
    for (std::size_t i = 0; i < subfile.elements.size(); ++i) {
      body += subfile.elements[i].first + subfile.elements[i].second;
      // Elements are joined by '\n', and the last one ends with '\r'. For {DAQ=1}, the body is
      // "DLDAQ1\r".
      body += i + 1 < subfile.elements.size() ? '\n' : '\r';
    }
    // A subfile with no elements still gets its terminator, so its body is just the type and '\r'.
    if (subfile.elements.empty()) body += '\r';
    bodies.push_back(std::move(body));
  }
  // The first body starts after the header and one 10-byte entry (2 type, 4 offset, 4 length) per
  // subfile. For a version-10 header with two subfiles, that is 21 + 20 = 41.
  std::size_t offset = header.size() + 10 * subfiles.size();
  std::string directory;
  for (std::size_t i = 0; i < subfiles.size(); ++i) {
    directory += subfiles[i].type + Digits(static_cast<int>(offset), 4) +
                 Digits(static_cast<int>(bodies[i].size()), 4);
    // Offsets count from the start of the data, and each body follows the one before it directly.
    offset += bodies[i].size();
  }
  std::string data = header + directory;
  for (const std::string& body : bodies) data += body;
  return data;
}

// The licence on the sample ID card: version 10, a licence subfile and a jurisdiction one.
inline const std::vector<Subfile>& SampleLicence() {
  // Built once on first call; the returned reference stays valid for the rest of the program.
  static const std::vector<Subfile> subfiles{
      {"DL",
       {{"DCA", "D"},
        {"DCB", "NONE"},
        {"DCD", "NONE"},
        {"DBA", "07042031"},
        {"DCS", "PUBLIC"},
        {"DAC", "JOHN"},
        {"DAD", "QUINCY"},
        {"DBD", "07042023"},
        {"DBB", "07041985"},
        {"DBC", "1"},
        {"DAY", "BRO"},
        {"DAU", "069 IN"},
        {"DAG", "123 MAIN STREET"},
        {"DAI", "ANYTOWN"},
        {"DAJ", "VA"},
        {"DAK", "201230000  "},
        {"DAQ", "T64235789"},
        {"DCF", "2424244747474786102204"},
        {"DCG", "USA"},
        {"DDE", "N"},
        {"DDF", "N"},
        {"DDG", "N"}}},
      {"ZV", {{"ZVA", "01"}}},
  };
  return subfiles;
}

}  // namespace orvel::barcode::testing
