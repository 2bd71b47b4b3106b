/*
 * Turns a vendor control setup and its data into a checked ControlRequest for this chip.
 * decodeControl leaves the frame checks to vendor::decode, which sends OUT requests with their
 * data to decodeOut and IN requests to decodeIn. Each of those switches on setup.value, hands the
 * shared layouts to the vendor helpers and decodes GPIO itself. Any value, index or length that
 * matches no case yields nullopt, which is a refused request. isRegisterRead picks out the two
 * read values with the read suffix, whose replies end with the acknowledgement byte.
 */
#include "usb_requests.h"

#include "chip_registers.h"

namespace orvel::vscan {
using namespace chip;

namespace {

// GPIO requests: the one-byte wake port, or the 32-bit word of `wordSelector`.
bool gpioFits(const usb::ControlSetup& setup, uint16_t wordSelector) {
  // Only two shapes pass: four bytes on the selected word, or one byte on the wake port.
  return (setup.index == wordSelector && setup.length == 4) ||
         (setup.index == kGpioWakePort && setup.length == 1);
}

std::optional<ControlRequest> decodeOut(const usb::ControlSetup& setup, const uint8_t* bytes) {
  const std::size_t length = setup.length;
  ControlRequest r;
  switch (setup.value) {
    case kValueWriteLowBank:
    case kValueWriteHighBank:
      // The high-bank value ors 0x100 into every register in the pair list, so byte 0x12 becomes
      // register 0x112.
      return vendor::registerWrites<ControlRequest>(setup, bytes, kMaxWriteBytes,
                                                    setup.value == kValueWriteHighBank ? 0x100 : 0);
    case kValueBulkHeader:
      return vendor::bulkHeader<ControlRequest>(setup, bytes);
    case kValueAuxWrite:
      return vendor::auxWrite<ControlRequest>(setup, bytes);
    case kValueGpioWrite:
      if (!gpioFits(setup, kGpioCommand)) return std::nullopt;
      r.kind = ControlRequest::Kind::GpioWrite;
      r.reg = setup.index;
      r.count = length;
      // gpioFits let only lengths 1 and 4 through, so four bytes are read little-endian and
      // otherwise the single wake-port byte is taken.
      r.value = length == 4 ? vendor::le32(bytes) : bytes[0];
      return r;
    default:
      return std::nullopt;
  }
}

std::optional<ControlRequest> decodeIn(const usb::ControlSetup& setup) {
  const std::size_t length = setup.length;
  ControlRequest r;
  switch (setup.value) {
    case kValueReadLowBank:
    case kValueReadHighBank: {
      if (setup.value == kValueStatus && setup.index == 0 && length == 1) {
        r.kind = ControlRequest::Kind::ReadStatus;
        r.count = 1;
        return r;
      }
      // No limit of its own: the register count bounds a read.
      return vendor::registerRead<ControlRequest>(setup, kReadIndexSuffix, SIZE_MAX, kRegisterCount,
                                                  setup.value == kValueReadHighBank ? 0x100 : 0);
    }
    case kValueGpioRead:
      if (!gpioFits(setup, kGpioValue)) return std::nullopt;
      r.kind = ControlRequest::Kind::GpioRead;
      r.reg = setup.index;
      r.count = length;
      return r;
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<ControlRequest> decodeControl(const usb::ControlSetup& setup,
                                            std::span<const uint8_t> data) {
  return vendor::decode<ControlRequest>(setup, data, decodeOut, decodeIn);
}

bool isRegisterRead(const usb::ControlSetup& setup) {
  constexpr uint16_t kReadValues[] = {kValueReadLowBank, kValueReadHighBank};
  return vendor::isRegisterRead(setup, kReadValues, kReadIndexSuffix);
}

}  // namespace orvel::vscan
