// The scanner as the device layer sees it, on top of the transport: opening it for one call or
// one scan job and closing it again.
#pragma once

#include "hardware/trace.h"
#include "hardware/transport.h"

namespace orvel::device {

class Scanner {
 public:
  Scanner(Transport& transport, const Tracer& trace) : transport_(transport), trace_(trace) {}

  // Finds and opens the scanner. Chip initialisation, with its one retry after 3000 ms, joins
  // this step with the chip programming; until then an answering scanner counts as open.
  bool Dev_OpenDevice();
  // Always true.
  bool Dev_CloseDevice();

  Transport& transport() { return transport_; }

 private:
  Transport& transport_;
  const Tracer& trace_;
};

}  // namespace orvel::device
