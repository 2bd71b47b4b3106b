// libtiff over a file descriptor of ours, page by page, rows as they arrive: for TIFF files,
// and for the CCITT Group 4 images of PDF pages (a one-page TIFF in memory whose single strip
// is the Group 4 data).
#pragma once

#include <zlib.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "row_sink.h"

namespace orvel::pelliton {

class TiffStream {
 public:
  TiffStream();
  ~TiffStream();
  TiffStream(const TiffStream&) = delete;
  TiffStream& operator=(const TiffStream&) = delete;

  // Writes into `fd` (not owned) from its start; `name` is for messages.
  bool open(int fd, const std::string& name);
  // A directory for the page: grey and colour Deflate with the horizontal predictor, one-bit
  // Group 4 in one strip (min-is-white). The length is that of the rows written.
  bool beginPage(const PageLayout& layout);
  bool writeRows(std::span<const std::uint8_t> rows, std::uint32_t count);
  bool endPage();
  // Forgets the page being written: the file is cut back to where it was before beginPage and
  // stays open for more pages.
  bool dropPage();
  // Completes the file; the file's size after it.
  bool close(std::uint64_t* size);

  // The one-bit page being written, as raw Group 4 data (its rows so far; one strip).
  bool groupFourData(std::vector<std::uint8_t>* data);

  const std::string& error() const { return error_; }

  struct Client;

 private:
  // Grey and colour pages: predicted rows of the strip being filled, compressed when full.
  struct DeflateStrips {
    ~DeflateStrips();
    z_stream z{};
    bool open = false;
    std::uint32_t rows = 0;   // rows per strip
    std::uint32_t used = 0;   // rows in `predicted`
    std::uint32_t index = 0;  // the next strip's number
    std::vector<std::uint8_t> predicted, compressed;
  };

  bool reopen(const char* mode);
  bool flushStrip();
  bool fail(const std::string& why);

  std::unique_ptr<Client> client_;
  PageLayout layout_;
  std::uint32_t row_ = 0;
  int pages_ = 0;
  std::uint64_t pageStart_ = 0;
  std::vector<std::uint8_t> scratch_;
  std::unique_ptr<DeflateStrips> strip_;
  std::string error_;
};

}  // namespace orvel::pelliton
