// libjpeg needs the height before the first row, and a page's height is known only when its
// card has ended. The image is begun with the area's height; when the page ends earlier, the
// last row is repeated to the end of its MCU row (what libjpeg does at a bottom edge anyway),
// the compressor is told that the image ends there, and the frame header's height is
// corrected. The data then holds exactly the MCU rows a decoder expects for the real height.
#include "jpeg_stream.h"

#include "image_formats.h"

// clang-format off
#include <cstdio>  // jpeglib.h needs FILE and size_t first
#include <jpeglib.h>
// clang-format on

#include <csetjmp>
#include <cstring>
#include <vector>

namespace orvel::pelliton {

namespace {

constexpr std::size_t kBufferBytes = std::size_t{1} << 16;
constexpr std::uint8_t kMarker = 0xFF;
constexpr std::uint8_t kStartOfImage = 0xD8;

bool isFrameMarker(std::uint8_t marker) {
  // SOF0..SOF15 without DHT (C4), JPG (C8) and DAC (CC).
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void onJpegError(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

void onJpegMessage(j_common_ptr) {}

}  // namespace

struct JpegStream::State {
  jpeg_compress_struct cinfo{};
  ErrorManager err{};
  jpeg_destination_mgr dest{};
  OutputFile* file = nullptr;
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kBufferBytes);
  std::uint64_t start = 0;     // file offset of the image's first byte
  std::uint64_t heightAt = 0;  // file offset of the frame header's height, 0 until found
  std::uint64_t end = 0;
  bool created = false;
  PageLayout layout;
  std::uint32_t rows = 0;
  std::vector<std::uint8_t> lastRow;  // as given to libjpeg, for the padding rows
  std::vector<std::uint8_t> expanded;
  std::vector<JSAMPROW> pointers;

  // The first bytes to leave hold every header: the frame header's place is read from them.
  void locateFrameHeader(const std::uint8_t* bytes, std::size_t size) {
    if (heightAt != 0 || size < 2 || bytes[0] != kMarker || bytes[1] != kStartOfImage) return;
    for (std::size_t at = 2; at + 4 <= size;) {
      if (bytes[at] != kMarker) return;
      const std::uint8_t marker = bytes[at + 1];
      if (isFrameMarker(marker)) {
        // Length (2), precision (1), then the height.
        if (at + 7 <= size) heightAt = start + at + 5;
        return;
      }
      at += 2 + (std::size_t{bytes[at + 2]} << 8 | bytes[at + 3]);
    }
  }
  void emit(std::size_t size) {
    if (size == 0) return;
    locateFrameHeader(buffer.data(), size);
    file->write(std::span(buffer.data(), size));
  }
};

namespace {

JpegStream::State* stateOf(j_compress_ptr cinfo) {
  return static_cast<JpegStream::State*>(cinfo->client_data);
}

void initDestination(j_compress_ptr cinfo) {
  JpegStream::State* s = stateOf(cinfo);
  s->dest.next_output_byte = s->buffer.data();
  s->dest.free_in_buffer = s->buffer.size();
}

// A failed write is remembered by the file; the data goes on to be produced and is dropped.
boolean emptyOutputBuffer(j_compress_ptr cinfo) {
  JpegStream::State* s = stateOf(cinfo);
  s->emit(s->buffer.size());
  initDestination(cinfo);
  return TRUE;
}

void termDestination(j_compress_ptr cinfo) {
  JpegStream::State* s = stateOf(cinfo);
  s->emit(s->buffer.size() - s->dest.free_in_buffer);
}

// libjpeg leaves these frames with longjmp on an error: only plain values live in them.
bool startCompressor(JpegStream::State* s, int quality) {
  jpeg_compress_struct* c = &s->cinfo;
  c->err = jpeg_std_error(&s->err.pub);
  s->err.pub.error_exit = onJpegError;
  s->err.pub.output_message = onJpegMessage;
  if (setjmp(s->err.jump)) return false;
  jpeg_create_compress(c);
  s->created = true;
  c->client_data = s;
  s->dest.init_destination = initDestination;
  s->dest.empty_output_buffer = emptyOutputBuffer;
  s->dest.term_destination = termDestination;
  c->dest = &s->dest;
  c->image_width = s->layout.width;
  c->image_height = s->layout.mostRows;
  const bool colour = s->layout.type == PixelType::Rgb24;
  c->input_components = colour ? 3 : 1;
  c->in_color_space = colour ? JCS_RGB : JCS_GRAYSCALE;
  jpeg_set_defaults(c);
  jpeg_set_quality(c, quality, TRUE);
  c->density_unit = 1;  // dots per inch
  c->X_density = static_cast<UINT16>(s->layout.dpi);
  c->Y_density = static_cast<UINT16>(s->layout.dpi);
  jpeg_start_compress(c, TRUE);
  return true;
}

bool writeAll(j_compress_ptr cinfo, JSAMPROW* rows, JDIMENSION count) {
  while (count > 0) {
    const JDIMENSION done = jpeg_write_scanlines(cinfo, rows, count);
    if (done == 0) return false;
    rows += done;
    count -= done;
  }
  return true;
}

bool writeScanlines(JpegStream::State* s, JSAMPROW* rows, JDIMENSION count) {
  if (setjmp(s->err.jump)) return false;
  return writeAll(&s->cinfo, rows, count);
}

// Pads the page to the end of its MCU row and finishes there (see the top of the file).
bool finishCompressor(JpegStream::State* s, std::uint32_t rows) {
  if (setjmp(s->err.jump)) return false;
  jpeg_compress_struct* c = &s->cinfo;
  const std::uint32_t mcuRows = static_cast<std::uint32_t>(c->max_v_samp_factor) * DCTSIZE;
  const std::uint32_t needed = (rows + mcuRows - 1) / mcuRows;
  const std::uint32_t planned = (s->layout.mostRows + mcuRows - 1) / mcuRows;
  const std::uint32_t last = needed == planned ? s->layout.mostRows : needed * mcuRows;
  JSAMPROW pad = s->lastRow.data();
  while (c->next_scanline < last) {
    if (jpeg_write_scanlines(c, &pad, 1) != 1) return false;
  }
  c->image_height = last;
  jpeg_finish_compress(c);
  return true;
}

}  // namespace

JpegStream::JpegStream() = default;

JpegStream::~JpegStream() { abandon(); }

bool JpegStream::fail(const std::string& why) {
  if (error_.empty()) error_ = why;
  return false;
}

bool JpegStream::begin(OutputFile& file, const PageLayout& layout, int quality) {
  abandon();
  state_ = std::make_unique<State>();
  State* s = state_.get();
  s->file = &file;
  s->layout = layout;
  s->start = file.size();
  s->lastRow.resize(layout.width * (layout.type == PixelType::Rgb24 ? 3u : 1u));
  if (layout.width > JPEG_MAX_DIMENSION || layout.mostRows > JPEG_MAX_DIMENSION ||
      layout.dpi > 65535) {
    return fail("the page is too large for JPEG");
  }
  if (!startCompressor(s, quality)) return fail(std::string("JPEG: ") + s->err.message);
  return !file.failed() || fail(file.error());
}

bool JpegStream::write(std::span<const std::uint8_t> rows, std::uint32_t count) {
  State* s = state_.get();
  if (s == nullptr) return fail("JPEG: no image begun");
  const std::size_t sampleBytes = s->lastRow.size();
  const std::size_t rowBytes = s->layout.rowBytes();
  const std::uint8_t* data = rows.data();
  if (s->layout.type == PixelType::BlackWhite1) {
    // A set bit is white: 255.
    s->expanded.resize(sampleBytes * count);
    for (std::uint32_t y = 0; y < count; ++y) {
      const std::uint8_t* in = data + y * rowBytes;
      std::uint8_t* out = s->expanded.data() + y * sampleBytes;
      for (std::size_t x = 0; x < sampleBytes; ++x) {
        out[x] = (in[x / 8] >> (7 - x % 8) & 1) != 0 ? 255 : 0;
      }
    }
    data = s->expanded.data();
  }
  s->pointers.resize(count);
  for (std::uint32_t y = 0; y < count; ++y) {
    // libjpeg only reads the rows it is given.
    s->pointers[y] = const_cast<JSAMPROW>(data + y * sampleBytes);
  }
  std::memcpy(s->lastRow.data(), data + (count - 1) * sampleBytes, sampleBytes);
  if (!writeScanlines(s, s->pointers.data(), count))
    return fail(std::string("JPEG: ") + s->err.message);
  s->rows += count;
  return !s->file->failed() || fail(s->file->error());
}

bool JpegStream::end(std::uint32_t rows) {
  State* s = state_.get();
  if (s == nullptr) return fail("JPEG: no image begun");
  if (!finishCompressor(s, rows)) return fail(std::string("JPEG: ") + s->err.message);
  s->end = s->file->size();
  if (s->file->failed()) return fail(s->file->error());
  if (s->heightAt == 0) return fail("JPEG: no frame header written");
  const std::uint8_t height[2] = {static_cast<std::uint8_t>(rows >> 8),
                                  static_cast<std::uint8_t>(rows)};
  return s->file->patch(s->heightAt, height) || fail(s->file->error());
}

void JpegStream::abandon() {
  if (state_ && state_->created) jpeg_destroy_compress(&state_->cinfo);
  state_.reset();
}

std::uint64_t JpegStream::bytes() const { return state_ ? state_->end - state_->start : 0; }

namespace {

class JpegEncoder final : public FormatEncoder {
 public:
  explicit JpegEncoder(int quality) : quality_(quality) {}

  bool beginFile(OutputFile& file) override {
    file_ = &file;
    return true;
  }
  bool beginPage(const PageLayout& layout) override {
    return jpeg_.begin(*file_, layout, quality_) || fail(jpeg_.error());
  }
  bool writeRows(std::span<const std::uint8_t> rows, std::uint32_t count) override {
    return jpeg_.write(rows, count) || fail(jpeg_.error());
  }
  bool endPage(std::uint32_t rows) override { return jpeg_.end(rows) || fail(jpeg_.error()); }
  bool dropPage() override { return fail("a JPEG file holds one page"); }
  bool endFile() override { return !file_->failed() || fail(file_->error()); }

 private:
  int quality_;
  OutputFile* file_ = nullptr;
  JpegStream jpeg_;
};

}  // namespace

std::unique_ptr<FormatEncoder> makeJpegEncoder(int quality) {
  return std::make_unique<JpegEncoder>(quality);
}

}  // namespace orvel::pelliton
