// One JPEG image written into an OutputFile as rows arrive (libjpeg-turbo), for JPEG files and
// for the images of PDF pages.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "output_file.h"
#include "row_sink.h"

namespace orvel::pelliton {

class JpegStream {
 public:
  JpegStream();
  ~JpegStream();
  JpegStream(const JpegStream&) = delete;
  JpegStream& operator=(const JpegStream&) = delete;

  // Starts the image at the file's end: grey for grey and one-bit pages (which become 0 and
  // 255), YCbCr 4:2:0 for colour, `quality` 1..100, a JFIF header in dots per inch.
  bool begin(OutputFile& file, const PageLayout& layout, int quality);
  bool write(std::span<const std::uint8_t> rows, std::uint32_t count);
  // Ends the image with `rows` rows, the height in its frame header corrected.
  bool end(std::uint32_t rows);
  // Gives up the image (its bytes stay in the file for the caller to drop).
  void abandon();
  // Bytes of the image in the file (valid after end()).
  std::uint64_t bytes() const;
  const std::string& error() const { return error_; }

  struct State;

 private:
  bool fail(const std::string& why);
  std::unique_ptr<State> state_;
  std::string error_;
};

}  // namespace orvel::pelliton
