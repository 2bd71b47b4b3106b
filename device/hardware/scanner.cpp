#include "hardware/scanner.h"

namespace orvel::device {

bool Scanner::Dev_OpenDevice() {
  ORV_DEVICE_TRACE(trace_, 1, "Dev_OpenDevice in");
  const bool ok = transport_.ProbeDevice();
  if (!ok) transport_.CloseDevice();
  ORV_DEVICE_TRACE(trace_, 1, "Dev_OpenDevice out");
  return ok;
}

bool Scanner::Dev_CloseDevice() {
  ORV_DEVICE_TRACE(trace_, 1, "Dev_CloseDevice in");
  transport_.CloseDevice();
  ORV_DEVICE_TRACE(trace_, 1, "Dev_CloseDevice out");
  return true;
}

}  // namespace orvel::device
