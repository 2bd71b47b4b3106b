// The virtual scanner's USB face: the probe's view of the folder, the descriptor, register,
// AFE, GPIO and chip-memory requests, and the requests a real chip would refuse.
#include <gtest/gtest.h>

#include <fstream>

#include "vscan_test_support.h"

namespace orvel::vscan::test {
namespace {

// The bus lists the folder's scanner as candidate 0 only while it is plugged in. Index 1 never
// opens, and unplugging empties both the count and open(0) until plugIn brings the candidate back.
// A bus over a directory that does not exist reports no candidates instead of failing.
TEST(VirtualScannerBus, OneCandidateOnlyWhileTheFolderIsPluggedIn) {
  ScannerFolder folder;
  auto bus = folder->bus();
  EXPECT_EQ(bus->candidateCount(), 1u);
  EXPECT_NE(bus->open(0), nullptr);
  EXPECT_EQ(bus->open(1), nullptr);

  ASSERT_TRUE(folder->unplug());
  EXPECT_EQ(bus->candidateCount(), 0u);
  EXPECT_EQ(bus->open(0), nullptr);
  ASSERT_TRUE(folder->plugIn());
  EXPECT_EQ(bus->candidateCount(), 1u);

  auto missing = makeVirtualBus(folder.root() / "no-such-scanner");
  EXPECT_EQ(missing->candidateCount(), 0u);
  EXPECT_EQ(missing->open(0), nullptr);
}

TEST(VirtualScannerBus, DescriptorCarriesTheConfiguredProduct) {
  struct Case {
    std::optional<uint16_t> product;
    uint16_t expected;
  };
  // With no product set, the descriptor reports 0x0609. An explicit 0x060B or 0x0605 passes
  // through unchanged, while vendor and release stay at the virtual constants in every case.
  for (const Case& c : {Case{std::nullopt, 0x0609}, Case{0x060B, 0x060B}, Case{0x0605, 0x0605}}) {
    ScannerSettings settings;
    if (c.product) settings.product = *c.product;
    ScannerFolder folder(settings);
    auto device = folder->bus()->open(0);
    ASSERT_NE(device, nullptr);
    usb::DeviceDescriptor d;
    ASSERT_EQ(device->descriptor(d), usb::Status::Ok);
    EXPECT_EQ(d.productId, c.expected);
    EXPECT_EQ(d.vendorId, kVirtualVendorId);
    EXPECT_EQ(d.release, kVirtualRelease);
  }
}

TEST(VirtualScannerBus, ProductWrittenByHandInHexOrDecimal) {
  ScannerFolder folder;
  for (const auto& [text, expected] : std::vector<std::pair<std::string, uint16_t>>{
           {"0x060b", 0x060B}, {"1543", 0x0607}, {"garbage", 0x0609}, {"0x10000", 0x0609}}) {
    // Each pass overwrites scanner.ini and then opens the device again, so every open reflects the
    // file as last written. "0x060b" is taken as hex and "1543" as decimal (0x0607). Text that is
    // not a number, or that does not fit 16 bits ("0x10000"), falls back to 0x0609.
    std::ofstream(folder->dir() / "scanner.ini") << "[scanner]\nproduct = " << text << "\n";
    usb::DeviceDescriptor d;
    ASSERT_EQ(folder->bus()->open(0)->descriptor(d), usb::Status::Ok);
    EXPECT_EQ(d.productId, expected) << text;
  }
}

// Members initialise in declaration order: the folder, then its bus, then device 0, then the Usb
// wrapper over that device. Reordering them would build a member from one that is not yet set.
class VirtualScannerProtocol : public ::testing::Test {
 protected:
  ScannerFolder folder;
  std::unique_ptr<usb::Bus> bus = folder->bus();
  std::unique_ptr<usb::Device> device = bus->open(0);
  Usb usb{*device};
};

TEST_F(VirtualScannerProtocol, RegistersReadBackWithTheAcknowledgement) {
  // 0x133 is in the high bank. The later reads check that it lands there and not at 0x33.
  ASSERT_TRUE(usb.writeRegisters({{0x30, 0x12}, {0x31, 0x34}, {0x32, 0x56}, {0x133, 0x9A}}));
  std::vector<uint8_t> reply;
  // The index carries the register number in its high byte and the 0x22 mark in its low byte. A
  // two-byte reply holds the value (0x12) followed by the acknowledgement byte 0x55.
  ASSERT_EQ(usb.read(0x8E, 0x3022, 2, reply), usb::Status::Ok);
  EXPECT_EQ(reply, (std::vector<uint8_t>{0x12, 0x55}));
  // Several registers in one read arrive most significant (lowest number) first.
  EXPECT_EQ(usb.readRegister(0x30, 3), 0x123456u);
  EXPECT_EQ(usb.readRegister(0x133), 0x9Au);
  EXPECT_EQ(usb.readRegister(0x33), 0u) << "the high-bank write went to the low bank";
  EXPECT_EQ(folder->registerValue(0x133), 0x9A);
  // Writes are recorded in the order sent, with the full register number kept, so 0x133 stays
  // distinct from 0x33.
  EXPECT_EQ(folder->registerWrites(),
            (std::vector<RegisterWrite>{{0x30, 0x12}, {0x31, 0x34}, {0x32, 0x56}, {0x133, 0x9A}}));
}

// Request 0x83 takes register/value byte pairs. Thirty-two pairs (0x40..0x5F with values 0..31) go
// through in one request and leave 0x5F at 31. A 33rd pair makes the chip stall the whole request.
TEST_F(VirtualScannerProtocol, ListOfThirtyTwoPairsIsOneRequest) {
  std::vector<std::pair<uint16_t, uint8_t>> list;
  for (uint16_t r = 0; r < 32; ++r) list.push_back({static_cast<uint16_t>(0x40 + r), static_cast<uint8_t>(r)});
  std::vector<uint8_t> pairs;
  for (auto [r, v] : list) {
    // Only the low byte of each register number goes into a pair, which is enough here because
    // 0x40..0x60 all lie below 0x100.
    pairs.push_back(static_cast<uint8_t>(r));
    pairs.push_back(v);
  }
  ASSERT_EQ(usb.write(0x83, 0, pairs), usb::Status::Ok);
  EXPECT_EQ(usb.readRegister(0x5F), 31u);
  pairs.push_back(0x60);
  pairs.push_back(1);
  EXPECT_EQ(usb.write(0x83, 0, pairs), usb::Status::Stall) << "33 pairs in one request";
}

// AFE registers hold 16-bit values reached through the ASIC. Each one reads back what was written,
// and one never written (0x2A) reads 0.
TEST_F(VirtualScannerProtocol, AnalogueFrontEndBehindTheAsic) {
  ASSERT_TRUE(usb.writeAfe(0x28, 0x00C8));
  ASSERT_TRUE(usb.writeAfe(0x21, 0x0182));
  EXPECT_EQ(folder->afeValue(0x28), 0x00C8);
  EXPECT_EQ(usb.readAfe(0x21), 0x0182);
  EXPECT_EQ(usb.readAfe(0x28), 0x00C8);
  EXPECT_EQ(usb.readAfe(0x2A), 0u);
}

TEST_F(VirtualScannerProtocol, StatusGpioAndAuxiliaryRequests) {
  std::vector<uint8_t> reply;
  // Request 0x8E with index 0 and one byte is the status read. 0x8A and 0x8B at 0x26FE read and
  // write the wake port. 0x8C stores its single data byte as the auxiliary value at the given
  // index.
  ASSERT_EQ(usb.read(0x8E, 0, 1, reply), usb::Status::Ok) << "status read";
  // The wake port's bit 0 is set at power-up until the driver clears it.
  ASSERT_EQ(usb.read(0x8A, 0x26FE, 1, reply), usb::Status::Ok);
  EXPECT_EQ(reply[0] & 1, 1);
  ASSERT_EQ(usb.write(0x8B, 0x26FE, {0}), usb::Status::Ok);
  ASSERT_EQ(usb.read(0x8A, 0x26FE, 1, reply), usb::Status::Ok);
  EXPECT_EQ(reply[0], 0);
  ASSERT_EQ(usb.write(0x8C, 0x10, {11}), usb::Status::Ok);
  EXPECT_EQ(folder->auxValue(0x10), 11);
  // Outside a scan the latched scan count is 0.
  ASSERT_TRUE(usb.writeGpio(6, 0x01100000));
  EXPECT_EQ(usb.readGpio(5), 0u);
}

// The 0x82 header with index 1 names address 0x01000200 and a count of 6. The bulk writes that
// follow fill exactly that many bytes however they are split, here 4 then 2, so the seventh byte
// stays 0. A further write past the count stalls.
TEST_F(VirtualScannerProtocol, ChipMemoryTakesTheDeclaredCountInPieces) {
  ASSERT_EQ(usb.write(0x82, 1, Usb::header(0x01000200, 6)), usb::Status::Ok);
  std::size_t transferred = 0;
  const std::vector<uint8_t> a{1, 2, 3, 4};
  const std::vector<uint8_t> b{5, 6};
  ASSERT_EQ(device->bulkWrite(a, 1000ms, transferred), usb::Status::Ok);
  ASSERT_EQ(device->bulkWrite(b, 1000ms, transferred), usb::Status::Ok);
  EXPECT_EQ(folder->chipMemory(0x01000200, 7), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 0}));
  EXPECT_EQ(device->bulkWrite(b, 1000ms, transferred), usb::Status::Stall) << "beyond the declared count";
}

TEST_F(VirtualScannerProtocol, RefusesRequestsTheChipDoesNotTake) {
  struct Case {
    const char* what;
    bool in;
    uint8_t request;
    uint16_t value;
    uint16_t index;
    std::vector<uint8_t> data;
  };
  // Each case goes straight to device->control with the length taken from its data, so the Usb
  // helpers cannot correct it, and every case must stall. The first two cases show that the
  // request code must fit the transfer: 0x0C for one-byte transfers and 0x04 for longer ones.
  const std::vector<Case> cases = {
      {"single-byte request code on a long write", false, 0x0C, 0x83, 0, {0x30, 1}},
      {"long request code on a one-byte read", true, 0x04, 0x8E, 0, {0}},
      {"odd register list", false, 0x04, 0x83, 0, {0x30, 1, 0x31}},
      {"register list with an index", false, 0x04, 0x83, 1, {0x30, 1}},
      {"register read without the 0x22 mark", true, 0x04, 0x8E, 0x3000, {0, 0}},
      {"register read past 0x1FF", true, 0x04, 0x18E, 0xFF22, {0, 0, 0}},
      {"unknown request value", false, 0x0C, 0x99, 0, {0}},
      {"GPIO write to an unknown selector", false, 0x04, 0x8B, 7, {0, 0, 0, 0}},
      {"GPIO read of the wrong size", true, 0x04, 0x8A, 5, {0, 0}},
      {"chip memory outside the chip", false, 0x04, 0x82, 1, Usb::header(0x20000000, 4)},
      {"image read from another address", false, 0x04, 0x82, 0, Usb::header(0x10004000, 4)},
      {"short bulk header", false, 0x04, 0x82, 0, {0, 0, 0, 0x10}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> data = c.data;
    const usb::ControlSetup setup{c.in ? usb::kRequestTypeVendorIn : usb::kRequestTypeVendorOut, c.request,
                                  c.value, c.index, static_cast<uint16_t>(data.size())};
    std::size_t transferred = 0;
    EXPECT_EQ(device->control(setup, data, 1000ms, transferred), usb::Status::Stall) << c.what;
  }
  // With no 0x82 header announced beforehand, bulk transfers in both directions stall.
  std::vector<uint8_t> buffer(16);
  std::size_t transferred = 0;
  EXPECT_EQ(device->bulkRead(buffer, 1000ms, transferred), usb::Status::Stall) << "image read without header";
  EXPECT_EQ(device->bulkWrite(buffer, 1000ms, transferred), usb::Status::Stall) << "memory write without header";
}

// Once unplugged, a handle returns NoDevice and keeps doing so after plugIn. Only a handle opened
// after the replug works, and it finds registers back at 0.
TEST_F(VirtualScannerProtocol, UnpluggedHandleStaysDeadAndTheChipRestartsCold) {
  ASSERT_TRUE(usb.writeRegister(0x30, 0x77));
  ASSERT_TRUE(folder->unplug());
  std::vector<uint8_t> reply;
  EXPECT_EQ(usb.read(0x8E, 0, 1, reply), usb::Status::NoDevice);
  ASSERT_TRUE(folder->plugIn());
  EXPECT_EQ(usb.read(0x8E, 0, 1, reply), usb::Status::NoDevice) << "a handle from before the unplug";
  auto fresh = bus->open(0);
  ASSERT_NE(fresh, nullptr);
  Usb again(*fresh);
  EXPECT_EQ(again.readRegister(0x30), 0u) << "registers survived the power loss";
}

// Bit 1 of register 0x6D reads 1 while the button is released and 0 while it is pressed.
TEST_F(VirtualScannerProtocol, ButtonIsBitOneOfRegister6DClearWhilePressed) {
  EXPECT_EQ(usb.readRegister(0x6D).value() & 0x02, 0x02);
  ASSERT_TRUE(folder->setButton(true));
  EXPECT_EQ(usb.readRegister(0x6D).value() & 0x02, 0);
  ASSERT_TRUE(folder->setButton(false));
  EXPECT_EQ(usb.readRegister(0x6D).value() & 0x02, 0x02);
}

}  // namespace
}  // namespace orvel::vscan::test
