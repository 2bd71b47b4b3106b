/*
 * Turns the codes found in one image into report text. With a licence mode on, each PDF417 code's
 * raw bytes are parsed as AAMVA data and formatted through the aamva functions. Any other code, or
 * data that does not parse, is printed as its cleaned text under a "Symbology: " heading, with
 * multi-line text indented beneath it. ImageBlock wraps the findings in a timestamped heading for
 * the results file.
 */
#include "report.h"

#include <ctime>

#include "aamva.h"

namespace orvel::barcode {
namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// Continuation lines of a multi-line finding are indented under its heading.
std::string Indented(const std::string& text) {
  if (text.empty()) return text;
  std::string out = "  ";
  for (std::size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    // Indents only after a line feed that has more text after it. For example, "a\nb\n" becomes "
    // a\n  b\n", with no dangling indent at the end.
    if (text[i] == '\n' && i + 1 < text.size()) out += "  ";
  }
  if (out.back() != '\n') out += '\n';
  return out;
}

std::string LicenceHeading(const FoundCode& code, const AamvaRecord& record) {
  std::string heading = code.symbology + " (AAMVA licence data, version " +
                        std::to_string(record.version) + ", issuer " + record.issuer;
  if (record.status == AamvaStatus::Truncated) heading += "; the data ends early";
  return heading + "):\n";
}

std::string AsText(const FoundCode& code, const std::string& note) {
  const std::string text = CleanText(code.text);
  // Single-line text goes on the heading line, as in "QRCode: hello\n". Otherwise the heading ends
  // the line and the text follows indented.
  if (text.find('\n') == std::string::npos) return code.symbology + note + ": " + text + '\n';
  return code.symbology + note + ":\n" + Indented(text);
}

}  // namespace

std::string CleanText(const std::string& utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c == '\r') {
      // In "\r\n" the carriage return is dropped and the line feed is kept on the next pass; a
      // lone "\r" becomes "\n".
      if (i + 1 < utf8.size() && utf8[i + 1] == '\n') continue;
      out += '\n';
    } else if (c == '\n' || c == '\t' || (c >= 0x20 && c != 0x7F)) {
      out += static_cast<char>(c);
    } else {
      out += kReplacement;
    }
  }
  return out;
}

std::string DescribeCodes(const std::vector<FoundCode>& codes, LicenceMode mode) {
  std::string out;
  for (const FoundCode& code : codes) {
    if (mode != LicenceMode::Off && code.isPdf417) {
      const AamvaRecord record = ParseAamva(code.bytes);
      if (record.parsed()) {
        out += LicenceHeading(code, record);
        out += Indented(mode == LicenceMode::Cardholder ? FormatCardholder(record)
                                                        : FormatElements(record));
        continue;
      }
      // NotAamva data falls through to plain text with no note.
      if (record.status == AamvaStatus::BadHeader) {
        out += AsText(code, " (licence data with a broken header)");
        continue;
      }
    }
    out += AsText(code, "");
  }
  return out;
}

std::string ImageBlock(const std::string& findings, std::size_t count, int width, int height,
                       int dpi) {
  char stamp[32] = "";
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // If localtime_r fails, the stamp stays empty and the heading still follows.
  if (localtime_r(&now, &local) != nullptr) {
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  }
  std::string block = std::string("=== ") + stamp + ", image " + std::to_string(width) + " x " +
                      std::to_string(height) + " pixels at " + std::to_string(dpi) +
                      " dpi: " + std::to_string(count) + (count == 1 ? " barcode" : " barcodes") +
                      " ===\n";
  block += count == 0 ? std::string("No barcode found.\n") : findings;
  return block + '\n';
}

}  // namespace orvel::barcode
