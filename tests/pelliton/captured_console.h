// A Console whose two streams are kept in memory for the test to read.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "console.h"

namespace orvel::pelliton::testing {

class CapturedConsole {
 public:
  // The members are initialised in declaration order. The buffer pointers and sizes come first,
  // then the memstreams that write into them, and console_ last, so it gets open streams.
  // open_memstream keeps each pointer and size current on every flush or close.
  explicit CapturedConsole(bool terminal = false)
      : outFile_(open_memstream(&out_, &outSize_)),
        errFile_(open_memstream(&err_, &errSize_)),
        console_(outFile_, errFile_, terminal) {}
  // The streams are closed before the buffers are freed, since fclose still updates them.
  ~CapturedConsole() {
    std::fclose(outFile_);
    std::fclose(errFile_);
    std::free(out_);
    std::free(err_);
  }
  CapturedConsole(const CapturedConsole&) = delete;
  CapturedConsole& operator=(const CapturedConsole&) = delete;

  Console& console() { return console_; }
  // The flush brings out_ and outSize_ up to date with everything the console has written so far.
  std::string out() {
    std::fflush(outFile_);
    return std::string(out_, outSize_);
  }
  std::string err() {
    std::fflush(errFile_);
    return std::string(err_, errSize_);
  }

 private:
  char* out_ = nullptr;
  char* err_ = nullptr;
  std::size_t outSize_ = 0;
  std::size_t errSize_ = 0;
  std::FILE* outFile_;
  std::FILE* errFile_;
  Console console_;
};

}  // namespace orvel::pelliton::testing
