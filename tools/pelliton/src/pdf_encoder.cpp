// A compact PDF written as rows arrive: a catalog, a page tree, the document information, and
// per page an image XObject, its length, a content stream (draw the image over the whole page)
// and the page object. Colour and grey images are JPEG data streamed into the file; the image's
// height is a fixed-width field filled in when the page ends. One-bit images are kept in memory
// both as Group 4 and as Flate data (a few kilobytes to a megabyte), and the smaller goes in.
// The page tree, the information, the cross-reference table and the trailer come at the end.
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "image_formats.h"
#include "jpeg_stream.h"
#include "orvel/platform/unique_fd.h"
#include "tiff_stream.h"

namespace orvel::pelliton {

namespace {

// Objects 1 to 3 are numbered from the start but written only in endFile(); page objects are
// numbered from 4 on.
constexpr int kCatalogObject = 1;
constexpr int kPagesObject = 2;
constexpr int kInfoObject = 3;
constexpr int kPointsPerInch = 72;
// Width of the space left for an image's height in its dictionary: enough for any 32-bit row
// count, up to 4294967295.
constexpr int kHeightDigits = 10;
constexpr int kFlateLevel = 6;
constexpr std::string_view kProducer = "pelliton";

// Fixed notation with two decimals: 2550 pixels at 300 dpi give 2550 * 72 / 300 = 612.00.
std::string points(double value) {
  std::array<char, 32> text{};
  const auto result =
      std::to_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed, 2);
  return std::string(text.data(), result.ptr);
}

std::string ref(int object) { return std::to_string(object) + " 0 R"; }

// A text string: literal when it is printable ASCII, else UTF-16BE with its byte order mark
// (read from UTF-8; a byte that is not UTF-8 becomes U+FFFD).
std::string pdfText(std::string_view text) {
  // Any byte outside 0x20..0x7E sends the whole string to the UTF-16 form, a newline as much as a
  // UTF-8 byte.
  bool ascii = true;
  for (unsigned char c : text) ascii = ascii && c >= 0x20 && c < 0x7F;
  if (ascii) {
    std::string out = "(";
    for (char c : text) {
      // Parentheses and backslashes are escaped: a(b becomes (a\(b).
      if (c == '(' || c == ')' || c == '\\') out += '\\';
      out += c;
    }
    return out + ")";
  }
  std::vector<char32_t> points;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    // The lead byte gives the number of continuation bytes, or -1 for a byte that cannot start a
    // sequence.
    const int extra = b < 0x80             ? 0
                      : (b & 0xE0) == 0xC0 ? 1
                      : (b & 0xF0) == 0xE0 ? 2
                      : (b & 0xF8) == 0xF0 ? 3
                                           : -1;
    char32_t cp = extra == 0 ? b : extra == 1 ? b & 0x1F : extra == 2 ? b & 0x0F : b & 0x07;
    // The whole sequence must lie inside the text, and each continuation byte must have the form
    // 10xxxxxx.
    bool ok = extra >= 0 && i + static_cast<std::size_t>(extra) < text.size();
    for (int k = 1; ok && k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
      ok = (next & 0xC0) == 0x80;
      cp = cp << 6 | (next & 0x3F);
    }
    // A bad sequence, a value above U+10FFFF or a surrogate becomes U+FFFD, and only its lead byte
    // is skipped, so the next byte is read afresh as a possible start.
    if (!ok || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      points.push_back(0xFFFD);
      ++i;
      continue;
    }
    points.push_back(cp);
    i += static_cast<std::size_t>(extra) + 1;
  }
  // Example: é (C3 A9) decodes to 0xE9 and comes out as <FEFF00E9>.
  std::string out = "<FEFF";
  char unit[12];
  auto put = [&](unsigned value) {
    std::snprintf(unit, sizeof unit, "%04X", value);
    out += unit;
  };
  for (char32_t cp : points) {
    // Above the basic plane a surrogate pair is written: U+1F600 less 0x10000 is 0xF600, giving
    // D83D and DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(0xD800 + static_cast<unsigned>(cp >> 10));
      put(0xDC00 + static_cast<unsigned>(cp & 0x3FF));
    } else {
      put(static_cast<unsigned>(cp));
    }
  }
  return out + ">";
}

// "D:20261215163000+01'00'" in local time.
std::string pdfDate(std::int64_t seconds) {
  const auto t = static_cast<std::time_t>(seconds);
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "D:%Y%m%d%H%M%S", &local);
  std::string out = text;
  // tm_gmtoff is in seconds east of UTC; in minutes, 0 gives Z and -330 gives -05'30'.
  const long offset = local.tm_gmtoff / 60;
  if (offset == 0) return out + "Z";
  const long minutes = offset < 0 ? -offset : offset;
  std::snprintf(text, sizeof text, "%c%02ld'%02ld'", offset < 0 ? '-' : '+', minutes / 60,
                minutes % 60);
  return out + text;
}

// One-bit pages: Group 4 (through libtiff into an in-memory file) and Flate side by side.
class OneBitImage {
 public:
  // deflateEnd runs only if deflateInit succeeded, which zlibOpen_ records.
  ~OneBitImage() {
    if (zlibOpen_) deflateEnd(&z_);
  }
  bool begin(const PageLayout& layout, std::string* error) {
    // The Group 4 coder writes into the memory file memory_; a negative descriptor means
    // memfd_create failed.
    if (memory_.get() < 0 || !g4_.open(memory_.get(), "Group 4 image") || !g4_.beginPage(layout)) {
      return bad(error, "cannot start the Group 4 coder: " + g4_.error());
    }
    if (deflateInit(&z_, kFlateLevel) != Z_OK) return bad(error, "cannot start the Flate coder");
    zlibOpen_ = true;
    return true;
  }
  bool write(std::span<const std::uint8_t> rows, std::uint32_t count, std::string* error) {
    // Each row goes to both coders; a Group 4 failure stops before the row reaches zlib.
    return (g4_.writeRows(rows, count) || bad(error, g4_.error())) &&
           deflateMore(rows, Z_NO_FLUSH, error);
  }
  // The smaller of the two; `groupFour` says which.
  bool end(std::vector<std::uint8_t>* data, bool* groupFour, std::string* error) {
    std::vector<std::uint8_t> g4;
    if (!g4_.groupFourData(&g4)) return bad(error, g4_.error());
    // Z_FINISH flushes what zlib still holds; on equal sizes Group 4 is chosen.
    if (!deflateMore({}, Z_FINISH, error)) return false;
    *groupFour = g4.size() <= flate_.size();
    *data = *groupFour ? std::move(g4) : std::move(flate_);
    return true;
  }

 private:
  static bool bad(std::string* error, const std::string& why) {
    if (error->empty()) *error = why;
    return false;
  }
  bool deflateMore(std::span<const std::uint8_t> input, int flush, std::string* error) {
    z_.next_in = const_cast<Bytef*>(input.data());
    z_.avail_in = static_cast<uInt>(input.size());
    int status = Z_OK;
    // Without Z_FINISH the loop runs until all input is taken and a pass leaves output room
    // unused; with it, the loop runs until zlib reports the stream's end.
    do {
      const std::size_t used = flate_.size();
      // Each pass adds room for half the input, at least 4096 bytes, then shrinks flate_ back to
      // what deflate produced.
      const std::size_t room = std::max<std::size_t>(input.size() / 2, 4096);
      flate_.resize(used + room);
      z_.next_out = flate_.data() + used;
      z_.avail_out = static_cast<uInt>(room);
      status = deflate(&z_, flush);
      flate_.resize(used + room - z_.avail_out);
      if (status == Z_STREAM_ERROR) return bad(error, "the Flate coder failed");
    } while (flush == Z_FINISH ? status != Z_STREAM_END : z_.avail_in > 0 || z_.avail_out == 0);
    return true;
  }

  platform::UniqueFd memory_{::memfd_create("pelliton-g4", MFD_CLOEXEC)};
  TiffStream g4_;
  z_stream z_{};
  bool zlibOpen_ = false;
  std::vector<std::uint8_t> flate_;
};

// beginFile() must come first, as it sets file_; each page then runs beginPage(), writeRows() and
// endPage() or dropPage(), and endFile() writes the rest, with offsets_ giving each object's start
// for the cross-reference table.
class PdfEncoder final : public FormatEncoder {
 public:
  explicit PdfEncoder(const WriterOptions& options)
      : title_(options.title),
        created_(options.creationTime.value_or(static_cast<std::int64_t>(std::time(nullptr)))),
        quality_(options.jpegQuality) {}

  bool beginFile(OutputFile& file) override {
    file_ = &file;
    // The second line's bytes above 127 tell transfer programs that the file is binary.
    return put("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n");
  }

  bool beginPage(const PageLayout& layout) override {
    layout_ = layout;
    // The file size and object count are saved so that dropPage() can cut the page off.
    pageStart_ = file_->size();
    objectsBefore_ = offsets_.size();
    imageObject_ = newObject();
    // The stream length is its own object, written after the stream, so the image dictionary can
    // come before its data.
    lengthObject_ = newObject();
    if (layout.type == PixelType::BlackWhite1) {
      // Nothing of a one-bit page reaches the file before endPage(), when its height and chosen
      // coder are known.
      oneBit_ = std::make_unique<OneBitImage>();
      return oneBit_->begin(layout, &error_);
    }
    beginObject(imageObject_);
    put("<< /Type /XObject /Subtype /Image /Width " + std::to_string(layout.width) + " /Height ");
    heightAt_ = file_->size();
    put(std::string(kHeightDigits, ' ') + " /ColorSpace " +
        (layout.type == PixelType::Rgb24 ? "/DeviceRGB" : "/DeviceGray") +
        " /BitsPerComponent 8 /Filter /DCTDecode /Length " + ref(lengthObject_) + " >>\nstream\n");
    return jpeg_.begin(*file_, layout, quality_) || fail(jpeg_.error());
  }

  bool writeRows(std::span<const std::uint8_t> rows, std::uint32_t count) override {
    // oneBit_ is set only during a one-bit page, and its presence picks the coder.
    if (oneBit_) return oneBit_->write(rows, count, &error_);
    return jpeg_.write(rows, count) || fail(jpeg_.error());
  }

  bool endPage(std::uint32_t rows) override {
    std::uint64_t length = 0;
    if (oneBit_) {
      std::vector<std::uint8_t> data;
      bool groupFour = false;
      if (!oneBit_->end(&data, &groupFour, &error_)) return false;
      oneBit_.reset();
      // Group 4 codes white as 0 (min-is-white); decoded without BlackIs1, black comes out as
      // 0, which is what a one-bit DeviceGray image shows as black.
      const std::string filter =
          groupFour ? "/Filter /CCITTFaxDecode /DecodeParms << /K -1 /Columns " +
                          std::to_string(layout_.width) + " /Rows " + std::to_string(rows) + " >>"
                    : "/Filter /FlateDecode";
      beginObject(imageObject_);
      put("<< /Type /XObject /Subtype /Image /Width " + std::to_string(layout_.width) +
          " /Height " + std::to_string(rows) + " /ColorSpace /DeviceGray /BitsPerComponent 1 " +
          filter + " /Length " + ref(lengthObject_) + " >>\nstream\n");
      // Results of the single writes here are not checked one by one; OutputFile keeps the first
      // failure, and the check at the end of the method reports it.
      file_->write(data);
      length = data.size();
    } else {
      if (!jpeg_.end(rows)) return fail(jpeg_.error());
      length = jpeg_.bytes();
      jpeg_.abandon();
      std::string height = std::to_string(rows);
      // Padding keeps the field exactly ten bytes: 3300 rows become "3300" and six spaces, so
      // nothing after it moves.
      height.resize(kHeightDigits, ' ');
      if (!file_->patch(heightAt_, std::span(reinterpret_cast<const std::uint8_t*>(height.data()),
                                             height.size()))) {
        return fail(file_->error());
      }
    }
    put("\nendstream\n");
    endObject();

    beginObject(lengthObject_);
    put(std::to_string(length) + "\n");
    endObject();

    // The page is the image's size in points: 2480 pixels at 300 dpi give 595.20.
    const std::string width = points(layout_.width * double(kPointsPerInch) / layout_.dpi);
    const std::string height = points(rows * double(kPointsPerInch) / layout_.dpi);
    // The cm operator scales the image's unit square to the whole page.
    const std::string content = "q\n" + width + " 0 0 " + height + " 0 0 cm\n/Im0 Do\nQ\n";
    const int contentObject = newObject();
    beginObject(contentObject);
    put("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream\n");
    endObject();

    const int pageObject = newObject();
    beginObject(pageObject);
    put("<< /Type /Page /Parent " + ref(kPagesObject) + " /MediaBox [0 0 " + width + " " + height +
        "] /Resources << /XObject << /Im0 " + ref(imageObject_) + " >> >> /Contents " +
        ref(contentObject) + " >>\n");
    endObject();
    pageObjects_.push_back(pageObject);
    return !file_->failed() || fail(file_->error());
  }

  bool dropPage() override {
    oneBit_.reset();
    jpeg_.abandon();
    // Objects numbered since beginPage() are forgotten, so the next page reuses their numbers.
    offsets_.resize(objectsBefore_);
    return file_->truncate(pageStart_) || fail(file_->error());
  }

  bool endFile() override {
    beginObject(kCatalogObject);
    put("<< /Type /Catalog /Pages " + ref(kPagesObject) + " >>\n");
    endObject();
    std::string kids;
    // Kids lists the pages in the order they ended.
    for (int object : pageObjects_) kids += ref(object) + " ";
    beginObject(kPagesObject);
    put("<< /Type /Pages /Kids [ " + kids + "] /Count " + std::to_string(pageObjects_.size()) +
        " >>\n");
    endObject();
    const std::string date = pdfDate(created_);
    beginObject(kInfoObject);
    put("<< /Title " + pdfText(title_) + " /Producer " + pdfText(kProducer) + " /CreationDate (" +
        date + ") /ModDate (" + date + ") >>\n");
    endObject();

    const std::uint64_t xref = file_->size();
    // A single subsection from object 0; after one page offsets_ holds 8 entries (the four
    // reserved ones, then image, length, content and page), so it reads 0 8 and /Size 8.
    put("xref\n0 " + std::to_string(offsets_.size()) + "\n");
    // Every entry is exactly 20 bytes, its end of line included.
    put("0000000000 65535 f \n");
    for (std::size_t i = 1; i < offsets_.size(); ++i) {
      // Twenty characters plus the terminator: a ten-digit offset, the five-digit generation and
      // n.
      char entry[21];
      std::snprintf(entry, sizeof entry, "%010llu 00000 n \n",
                    static_cast<unsigned long long>(offsets_[i]));
      put(entry);
    }
    // startxref gives the byte offset of the xref keyword.
    put("trailer\n<< /Size " + std::to_string(offsets_.size()) + " /Root " + ref(kCatalogObject) +
        " /Info " + ref(kInfoObject) + " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n");
    return !file_->failed() || fail(file_->error());
  }

 private:
  bool put(std::string_view text) { return file_->write(text) || fail(file_->error()); }
  // An object's number is its index in offsets_, whose entry stays 0 until beginObject() records
  // it.
  int newObject() {
    offsets_.push_back(0);
    return static_cast<int>(offsets_.size()) - 1;
  }
  void beginObject(int number) {
    // Recorded before the "N 0 obj" line, the offset the cross-reference entry must point to.
    offsets_[static_cast<std::size_t>(number)] = file_->size();
    put(std::to_string(number) + " 0 obj\n");
  }
  void endObject() { put("endobj\n"); }

  std::string title_;
  std::int64_t created_;
  int quality_;
  OutputFile* file_ = nullptr;
  // By object number; the catalog, the page tree and the information come at the end.
  std::vector<std::uint64_t> offsets_{0, 0, 0, 0};
  std::vector<int> pageObjects_;
  PageLayout layout_;
  std::uint64_t pageStart_ = 0;
  std::size_t objectsBefore_ = 0;
  int imageObject_ = 0;
  int lengthObject_ = 0;
  // Offset of the height field of the current JPEG page.
  std::uint64_t heightAt_ = 0;
  JpegStream jpeg_;
  std::unique_ptr<OneBitImage> oneBit_;
};

}  // namespace

// Each call returns a new encoder with its own object numbering.
std::unique_ptr<FormatEncoder> makePdfEncoder(const WriterOptions& options) {
  return std::make_unique<PdfEncoder>(options);
}

}  // namespace orvel::pelliton
