// A minimal PDF: a catalog, a page tree, and per page a page object, its content stream (draw
// the image over the whole page) and a Flate-compressed image XObject. Objects are written as
// pages arrive; the page tree, the cross-reference table and the trailer at close.
#include <zlib.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "image_formats.h"

namespace orvel::pelliton {

namespace {

// Object numbers 1 and 2 are reserved for the catalog and the page tree. These are written only at
// close, once every page object number is known.
constexpr int kCatalogObject = 1;
constexpr int kPagesObject = 2;
constexpr int kPointsPerInch = 72;

// Formats a length in points in fixed notation with two decimals; 2460 pixels at 600 dpi gives
// 2460 * 72 / 600 = 295.20. to_chars writes no terminator, so the string ends at result.ptr.
std::string points(double value) {
  std::array<char, 32> text{};
  const auto result = std::to_chars(text.data(), text.data() + text.size(), value,
                                    std::chars_format::fixed, 2);
  return std::string(text.data(), result.ptr);
}

// State shared by PdfFile's open, addPage and close. The failed flag is sticky: once set, addPage
// refuses pages and close skips the catalog, page tree, xref table and trailer.
struct PdfState {
  std::FILE* file = nullptr;
  std::string path;
  std::vector<long> offsets{0, 0, 0};  // by object number; objects 1 and 2 come at close
  // Page object numbers in the order pages were added; close lists them as the page tree's Kids.
  std::vector<int> pageObjects;
  bool failed = false;

  // Object numbers are indices into offsets, so each call yields one more than the last; the first
  // page gets 3, 4, 5 and 6.
  int newObject() {
    offsets.push_back(0);
    return static_cast<int>(offsets.size()) - 1;
  }
  void put(std::string_view text) {
    if (std::fwrite(text.data(), 1, text.size(), file) != text.size()) failed = true;
  }
  // Records the byte position of the object header for the xref table. Because offsets are stored
  // by number, objects may be written in any numeric order.
  void beginObject(int number) {
    offsets[static_cast<std::size_t>(number)] = std::ftell(file);
    put(std::to_string(number) + " 0 obj\n");
  }
  void endObject() { put("endobj\n"); }
  // Deflates the page's rows into the file; the number of bytes written, or -1.
  long writeCompressed(const PageImage& page);
  bool fail(std::string* error, const std::string& why) {
    failed = true;
    if (error) *error = "cannot write " + path + ": " + why;
    return false;
  }
};

// Deflates one row per pass, then makes one extra pass (y == height) with no input and Z_FINISH to
// flush the end of the stream. Output is drained through a 64 KiB buffer straight into the file,
// and the returned byte count becomes the page's separate Length object.
long PdfState::writeCompressed(const PageImage& page) {
  z_stream z{};
  if (deflateInit(&z, Z_DEFAULT_COMPRESSION) != Z_OK) return -1;
  std::vector<unsigned char> out(1 << 16);
  long total = 0;
  const std::size_t rowBytes = page.rowBytes();
  bool ok = true;
  for (std::uint32_t y = 0; ok && y <= page.height; ++y) {
    const bool last = y == page.height;
    z.next_in = last ? nullptr : const_cast<Bytef*>(page.pixels.data() + y * rowBytes);
    z.avail_in = last ? 0 : static_cast<uInt>(rowBytes);
    int status = Z_OK;
    // Deflate is called again while the buffer came back full, since more output may be pending.
    // When finishing, the loop also repeats until Z_STREAM_END.
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      status = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      if (status == Z_STREAM_ERROR) {
        ok = false;
        break;
      }
      const std::size_t produced = out.size() - z.avail_out;
      if (std::fwrite(out.data(), 1, produced, file) != produced) {
        ok = false;
        break;
      }
      total += static_cast<long>(produced);
    } while (z.avail_out == 0 || (last && status != Z_STREAM_END));
  }
  // Runs on every path after a successful init, so zlib's memory is released on failure too.
  deflateEnd(&z);
  return ok ? total : -1;
}

class PdfFile final : public MultiPageFile {
 public:
  ~PdfFile() override {
    if (state_.file != nullptr) std::fclose(state_.file);
  }
  bool open(const std::string& path, std::string* error) override;
  bool addPage(const PageImage& page, std::string* error) override;
  bool close(std::string* error) override;

 private:
  PdfState state_;
};

bool PdfFile::open(const std::string& path, std::string* error) {
  state_.path = path;
  state_.file = std::fopen(path.c_str(), "wb");
  if (state_.file == nullptr) return state_.fail(error, std::strerror(errno));
  // The second line's bytes above 127 tell transfer programs that the file is binary.
  state_.put("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n");
  // Returns true when the header was written; otherwise records the error text from errno and
  // returns false.
  return !state_.failed || state_.fail(error, std::strerror(errno));
}

bool PdfFile::addPage(const PageImage& page, std::string* error) {
  PdfState& s = state_;
  if (s.file == nullptr || s.failed) return s.fail(error, "the file is not open");
  // Each page takes four numbers. The last holds the image's length, because the compressed size
  // is known only after the image dictionary is already in the file.
  const int pageObject = s.newObject();
  const int contentObject = s.newObject();
  const int imageObject = s.newObject();
  const int lengthObject = s.newObject();
  // Page size in points from pixels and dpi: 1200 pixels at 300 dpi gives 288.00, that is 4
  // inches.
  const std::string width = points(page.width * double(kPointsPerInch) / page.dpi);
  const std::string height = points(page.height * double(kPointsPerInch) / page.dpi);

  s.beginObject(pageObject);
  s.put("<< /Type /Page /Parent " + std::to_string(kPagesObject) + " 0 R /MediaBox [0 0 " +
        width + " " + height + "] /Resources << /XObject << /Im0 " +
        std::to_string(imageObject) + " 0 R >> >> /Contents " + std::to_string(contentObject) +
        " 0 R >>\n");
  s.endObject();

  // The cm operator scales the image's unit square to the whole media box before Do paints it; q
  // and Q save and restore the graphics state around that.
  const std::string content = "q\n" + width + " 0 0 " + height + " 0 0 cm\n/Im0 Do\nQ\n";
  s.beginObject(contentObject);
  s.put("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
        "endstream\n");
  s.endObject();

  // In one-bit DeviceGray 1 is white, the page's own convention.
  const bool colour = page.type == PixelType::Rgb24;
  s.beginObject(imageObject);
  s.put("<< /Type /XObject /Subtype /Image /Width " + std::to_string(page.width) +
        " /Height " + std::to_string(page.height) + " /ColorSpace " +
        (colour ? "/DeviceRGB" : "/DeviceGray") + " /BitsPerComponent " +
        (page.type == PixelType::BlackWhite1 ? "1" : "8") + " /Filter /FlateDecode /Length " +
        std::to_string(lengthObject) + " 0 R >>\nstream\n");
  // The compressed bytes go straight into the file after the stream keyword. The newline put
  // before endstream is not counted in the length.
  const long length = s.writeCompressed(page);
  if (length < 0) return s.fail(error, "cannot compress the image");
  s.put("\nendstream\n");
  s.endObject();

  s.beginObject(lengthObject);
  s.put(std::to_string(length) + "\n");
  s.endObject();

  // Recorded only after all four objects are written, so the page tree never names a page whose
  // objects are incomplete.
  s.pageObjects.push_back(pageObject);
  return !s.failed || s.fail(error, std::strerror(errno));
}

bool PdfFile::close(std::string* error) {
  PdfState& s = state_;
  // With no open file (never opened, or already closed), this only reports whether an earlier step
  // failed.
  if (s.file == nullptr) return !s.failed;
  if (!s.failed) {
    s.beginObject(kCatalogObject);
    s.put("<< /Type /Catalog /Pages " + std::to_string(kPagesObject) + " 0 R >>\n");
    s.endObject();
    std::string kids;
    for (int object : s.pageObjects) kids += std::to_string(object) + " 0 R ";
    s.beginObject(kPagesObject);
    s.put("<< /Type /Pages /Kids [ " + kids + "] /Count " + std::to_string(s.pageObjects.size()) +
          " >>\n");
    s.endObject();

    // startxref must give the byte offset of the xref keyword, so that offset is taken before the
    // keyword is written.
    const long xref = std::ftell(s.file);
    s.put("xref\n0 " + std::to_string(s.offsets.size()) + "\n");
    // Every entry is exactly 20 bytes, its end of line included.
    s.put("0000000000 65535 f \n");
    // Entry i holds object i's offset as ten zero-padded digits. The buffer has 21 bytes: the
    // 20-byte entry plus snprintf's terminator.
    for (std::size_t i = 1; i < s.offsets.size(); ++i) {
      char entry[21];
      std::snprintf(entry, sizeof entry, "%010ld 00000 n \n", s.offsets[i]);
      s.put(entry);
    }
    s.put("trailer\n<< /Size " + std::to_string(s.offsets.size()) + " /Root " +
          std::to_string(kCatalogObject) + " 0 R >>\nstartxref\n" + std::to_string(xref) +
          "\n%%EOF\n");
  }
  // errno is saved before fclose can change it. If the close succeeds but an earlier write failed,
  // the saved value is the one reported.
  const int savedErrno = errno;
  const bool closed = std::fclose(s.file) == 0;
  s.file = nullptr;
  if (s.failed || !closed) return s.fail(error, std::strerror(closed ? savedErrno : errno));
  return true;
}

}  // namespace

std::unique_ptr<MultiPageFile> makePdfFile() { return std::make_unique<PdfFile>(); }

}  // namespace orvel::pelliton
