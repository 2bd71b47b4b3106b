// The USB transport against scripted devices: exact control transfers for every request kind,
// the probe, acknowledgement bytes, bank batching, the register shadow and the time limit.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "hardware/transport.h"
#include "scripted_usb.h"

namespace orvel::device {
namespace {

using testing::Bytes;
using testing::ScriptedBus;
using testing::ScriptedDevice;
using testing::Transfer;
using testing::bulkRead;
using testing::bulkWrite;
using testing::controlIn;
using testing::controlOut;

// The request code follows only the data length: the ControlSetup test below maps a length of 1 to
// kOne and every longer length to kMany, in both directions.
constexpr uint8_t kMany = 0x04;  // bRequest for more than one data byte
constexpr uint8_t kOne = 0x0C;   // bRequest for one data byte

// What the probe sends to a scanner that answers: the status read, then the GPIO latch byte.
Transfer statusRead(uint8_t status = 0) { return controlIn(kOne, 0x8E, 0, {status}); }
// After the status read, the probe reads this one latch byte. When it comes back with bit 0 set,
// the probe writes 0x00 to the same value and index through request 0x8B (see the AnswersLatched
// script).
Transfer latchRead(uint8_t latch = 0) { return controlIn(kOne, 0x8A, 0x26FE, {latch}); }

// Formats without leading zeros, so a register holding 7 is expected as "0x7" and not "0x07".
// Sixteen bytes hold "0x", eight hex digits and the terminator.
std::string hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%x", v);
  return b;
}

// Each test's bus lives in the fixture. TearDown then fails the test for any device whose script
// still has transfers left, so a call that sends too few transfers is caught even when its return
// value looks right.
class TransportTest : public ::testing::Test {
 protected:
  // A transport with an open scanner whose script starts after the probe.
  ScriptedDevice& openScanner(usb::Milliseconds limit = Transport::kTransferLimit) {
    // The probe's two reads go first in the script, so anything the test appends with expect() is
    // consumed only after ProbeDevice has finished.
    ScriptedDevice& d = bus_.add();
    d.expect(statusRead()).expect(latchRead());
    transport_ = std::make_unique<Transport>(bus_, limit);
    // EXPECT and not ASSERT, because gtest's ASSERT macros cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(transport_->ProbeDevice());
    return d;
  }

  void TearDown() override {
    for (std::size_t i = 0; i < bus_.candidateCount(); ++i) {
      // Only the first leftover transfer is described, which is the one the code under test failed
      // to send next.
      EXPECT_TRUE(bus_.device(i).script.empty())
          << "device " << i << " still expects " << describe(bus_.device(i).script.front());
    }
  }

  ScriptedBus bus_;
  std::unique_ptr<Transport> transport_;
};

// Each request kind and the exact transfers it becomes. `run` returns what the call produced.
struct RequestCase {
  const char* name;
  std::vector<Transfer> transfers;
  std::function<std::string(Transport&)> run;
  std::string result;
};

// Lets boolean-returning calls and value-returning reads share one string comparison in
// RequestCase.
std::string ok(bool b) { return b ? "ok" : "failed"; }

const std::vector<RequestCase>& requestCases() {
  // A function-local static, built on first use, so the Transfer helpers run inside a test and not
  // during static initialisation.
  static const std::vector<RequestCase> cases = {
      {"write low-bank register",
       {controlOut(kMany, 0x83, 0, {0x12, 0xAB})},
       [](Transport& t) { return ok(t.WriteRegister(0x12, 0xAB)); },
       "ok"},
      {"write high-bank register",
       {controlOut(kMany, 0x183, 0, {0x34, 0x5A})},
       [](Transport& t) { return ok(t.WriteRegister(0x134, 0x5A)); },
       "ok"},
      {"write 16-bit register, high byte first",
       {controlOut(kMany, 0x83, 0, {0xC5, 0x12, 0xC6, 0x34})},
       [](Transport& t) { return ok(t.WriteRegister16(0xC5, 0x1234)); },
       "ok"},
      {"write 16-bit register across the banks",
       {controlOut(kMany, 0x83, 0, {0xFF, 0x12}), controlOut(kMany, 0x183, 0, {0x00, 0x34})},
       [](Transport& t) { return ok(t.WriteRegister16(0xFF, 0x1234)); },
       "ok"},
      {"write 24-bit register",
       {controlOut(kMany, 0x83, 0, {0x3D, 0x0A, 0x3E, 0xBC, 0x3F, 0xDE})},
       [](Transport& t) { return ok(t.WriteRegister24(0x3D, 0x0ABCDE)); },
       "ok"},
      {"read low-bank register",
       {controlIn(kMany, 0x8E, 0x6D22, {0x07, 0x55})},
       [](Transport& t) {
         uint8_t v = 0;
         // The register number goes in the high byte of wIndex with 0x22 below it (0x6D gives
         // 0x6D22). The reply is the value followed by the acknowledgement 0x55, so {0x07, 0x55}
         // yields 0x7.
         return t.ReadRegister(0x6D, v) ? hex(v) : "failed";
       },
       "0x7"},
      {"read high-bank register",
       {controlIn(kMany, 0x18E, 0x0122, {0x08, 0x55})},
       [](Transport& t) {
         uint8_t v = 0;
         // Register 0x101 sits in the high bank: its low byte 0x01 goes into wIndex (0x0122) and
         // the bank shows as 0x100 in wValue (0x18E).
         return t.ReadRegister(0x101, v) ? hex(v) : "failed";
       },
       "0x8"},
      {"read 16-bit register, first byte most significant",
       {controlIn(kMany, 0x18E, 0x0622, {0x12, 0x34, 0x55})},
       [](Transport& t) {
         uint16_t v = 0;
         // A multi-byte read is a single request whose reply carries the bytes most significant
         // first and then one acknowledgement byte: {0x12, 0x34, 0x55} gives 0x1234.
         return t.ReadRegister16(0x106, v) ? hex(v) : "failed";
       },
       "0x1234"},
      {"read 24-bit register",
       {controlIn(kMany, 0x8E, 0x4222, {0x12, 0x34, 0x56, 0x55})},
       [](Transport& t) {
         uint32_t v = 0;
         return t.ReadRegister24(0x42, v) ? hex(v) : "failed";
       },
       "0x123456"},
      {"read 32-bit register",
       {controlIn(kMany, 0x8E, 0x4222, {0x12, 0x34, 0x56, 0x78, 0x55})},
       [](Transport& t) {
         uint32_t v = 0;
         return t.ReadRegister32(0x42, v) ? hex(v) : "failed";
       },
       "0x12345678"},
      {"write chip memory: header towards the chip, then the bytes",
       {controlOut(kMany, 0x82, 1, {0x00, 0x02, 0x00, 0x01, 0x03, 0x00, 0x00, 0x00}),
        bulkWrite({0xA1, 0xA2, 0xA3})},
       [](Transport& t) {
         const Bytes data{0xA1, 0xA2, 0xA3};
         // The eight-byte header is the address little-endian (0x01000200 gives 00 02 00 01)
         // followed by the length little-endian (3). wIndex 1 marks the write direction; the data
         // then goes out as a bulk write.
         return ok(t.WriteChipMemory(0x01000200, data));
       },
       "ok"},
      {"read image data: header from the image buffer, then the bytes",
       {controlOut(kMany, 0x82, 0, {0x00, 0x00, 0x00, 0x10, 0x04, 0x00, 0x00, 0x00}),
        bulkRead({0x10, 0x20, 0x30, 0x40})},
       [](Transport& t) {
         Bytes buffer(4);
         if (!t.ReadImageData(buffer)) return std::string("failed");
         // Packs the four bytes most significant first so the whole buffer compares as one hex
         // string, giving 0x10203040.
         return hex(buffer[0] << 24 | buffer[1] << 16 | buffer[2] << 8 | buffer[3]);
       },
       "0x10203040"},
      {"auxiliary write",
       {controlOut(kOne, 0x8C, 0x10, {0x0B})},
       [](Transport& t) { return ok(t.WriteAuxRegister(0x10, 0x0B)); },
       "ok"},
      {"GPIO write, four bytes little-endian",
       {controlOut(kMany, 0x8B, 6, {0x44, 0x33, 0x22, 0x11})},
       [](Transport& t) { return ok(t.WriteGpio32(6, 0x11223344)); },
       "ok"},
      {"GPIO read, four bytes little-endian",
       {controlIn(kMany, 0x8A, 5, {0x44, 0x33, 0x22, 0x11})},
       [](Transport& t) {
         uint32_t v = 0;
         return t.ReadGpio32(5, v) ? hex(v) : "failed";
       },
       "0x11223344"},
  };
  return cases;
}

// Every case shares one probed device. The script is cleared after each case so that a case which
// leaves transfers unsent fails on its own line and does not shift the next case's expectations.
TEST_F(TransportTest, EachRequestBecomesItsControlTransfer) {
  ScriptedDevice& d = openScanner();
  for (const RequestCase& c : requestCases()) {
    SCOPED_TRACE(c.name);
    for (const Transfer& t : c.transfers) d.expect(t);
    EXPECT_EQ(c.run(*transport_), c.result);
    EXPECT_TRUE(d.script.empty());
    d.script.clear();
  }
}

TEST(ControlSetup, RequestCodeFollowsTheDataLength) {
  struct Case {
    RequestDirection direction;
    uint16_t length;
    uint8_t requestType;
    uint8_t request;
  };
  const Case cases[] = {
      {RequestDirection::Write, 1, 0x40, 0x0C}, {RequestDirection::Write, 2, 0x40, 0x04},
      {RequestDirection::Write, 64, 0x40, 0x04}, {RequestDirection::Read, 1, 0xC0, 0x0C},
      {RequestDirection::Read, 5, 0xC0, 0x04},
  };
  for (const Case& c : cases) {
    // The value and index pass through unchanged; only the request type (0x40 out, 0xC0 in) and
    // the request code depend on the direction and the length.
    const usb::ControlSetup s = controlSetupFor(c.direction, 0x18E, 0x6D22, c.length);
    EXPECT_EQ(s.requestType, c.requestType) << "length " << c.length;
    EXPECT_EQ(s.request, c.request) << "length " << c.length;
    EXPECT_EQ(s.value, 0x18E);
    EXPECT_EQ(s.index, 0x6D22);
    EXPECT_EQ(s.length, c.length);
  }
}

// How a candidate device behaves when the probe meets it.
enum class Candidate { Answers, AnswersLatched, Silent, NoDescriptor, Unopenable };

// Each kind scripts exactly the transfers the probe should make before it accepts or rejects that
// candidate. Unopenable scripts none, since no transfer can reach a device that fails to open.
void script(ScriptedDevice& d, Candidate c) {
  switch (c) {
    case Candidate::Answers:
      d.expect(statusRead()).expect(latchRead(0x00));
      break;
    case Candidate::AnswersLatched:
      d.expect(statusRead()).expect(latchRead(0x01)).expect(controlOut(kOne, 0x8B, 0x26FE, {0x00}));
      break;
    case Candidate::Silent:
      d.expect(statusRead().fails(usb::Status::Timeout));
      break;
    case Candidate::NoDescriptor:
      d.expect(statusRead());
      // The status read still succeeds and is consumed; the candidate is rejected only because its
      // descriptor cannot be read.
      d.descriptorStatus = usb::Status::Error;
      break;
    case Candidate::Unopenable:
      d.openable = false;
      break;
  }
}

TEST_F(TransportTest, ProbeClosesDevicesThatDoNotAnswerAndTakesTheFirstThatDoes) {
  struct Case {
    const char* name;
    std::vector<Candidate> candidates;
    int accepted;  // -1: none
  };
  const Case cases[] = {
      {"two silent devices before the scanner", {Candidate::Silent, Candidate::Silent, Candidate::Answers}, 2},
      {"descriptor fails", {Candidate::NoDescriptor, Candidate::Answers}, 1},
      {"cannot be opened", {Candidate::Unopenable, Candidate::Answers}, 1},
      {"latch bit set is cleared", {Candidate::AnswersLatched}, 0},
      {"first answering one wins", {Candidate::Answers, Candidate::Answers}, 0},
      {"nobody answers", {Candidate::Silent, Candidate::NoDescriptor}, -1},
      {"no device at all", {}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBus bus;
    for (std::size_t i = 0; i < c.candidates.size(); ++i) {
      // Each candidate gets its own product id (0x0600 plus its position), so the accepted device
      // can be identified from ProductId().
      ScriptedDevice& d = bus.add(0x1234, static_cast<uint16_t>(0x0600 + i));
      d.descriptor.release = 0x0102;
      // Devices after the accepted one are never touched.
      if (c.accepted < 0 || static_cast<int>(i) <= c.accepted) script(d, c.candidates[i]);
    }
    Transport transport(bus);
    EXPECT_EQ(transport.ProbeDevice(), c.accepted >= 0);
    EXPECT_EQ(transport.IsOpen(), c.accepted >= 0);
    for (std::size_t i = 0; i < c.candidates.size(); ++i) {
      const ScriptedDevice& d = bus.device(i);
      EXPECT_TRUE(d.script.empty()) << "device " << i;
      // Only the accepted candidate may stay open; every candidate the probe rejected must have
      // been closed again.
      EXPECT_EQ(d.isOpen(), static_cast<int>(i) == c.accepted) << "device " << i;
    }
    if (c.accepted >= 0) {
      EXPECT_EQ(transport.VendorId(), 0x1234);
      EXPECT_EQ(transport.ProductId(), 0x0600 + c.accepted);
      EXPECT_EQ(transport.Release(), 0x0102);
      transport.CloseDevice();
      EXPECT_FALSE(bus.device(static_cast<std::size_t>(c.accepted)).isOpen());
    }
  }
}

TEST_F(TransportTest, ProbeTriesAtMost128Devices) {
  ScriptedBus bus;
  // Unopenable candidates take no transfers, so the probe can only skip past them; the 129th
  // device tells whether the probe stops at 128.
  for (int i = 0; i < 128; ++i) bus.add().openable = false;
  // The 129th would open, but the probe never gets to it.
  bus.add();
  Transport transport(bus);
  EXPECT_FALSE(transport.ProbeDevice());
  EXPECT_EQ(bus.device(128).opens, 0);
}

// In every case the read fails and the caller's variable keeps its old value 0x42. The causes are
// an acknowledgement of 0x54 instead of 0x55, a reply reported as one byte of two, and a stall.
TEST_F(TransportTest, ReadWithoutAcknowledgementFailsAndKeepsTheOutput) {
  ScriptedDevice& d = openScanner();
  struct Case {
    const char* name;
    Transfer reply;
    std::function<std::string(Transport&)> run;
  };
  const Case cases[] = {
      {"8-bit, acknowledgement 0x54", controlIn(kMany, 0x8E, 0x6D22, {0x99, 0x54}),
       [](Transport& t) {
         uint8_t v = 0x42;
         return ok(t.ReadRegister(0x6D, v)) + " " + hex(v);
       }},
      {"16-bit, acknowledgement 0x54", controlIn(kMany, 0x18E, 0x0622, {0x99, 0x99, 0x54}),
       [](Transport& t) {
         uint16_t v = 0x42;
         return ok(t.ReadRegister16(0x106, v)) + " " + hex(v);
       }},
      {"24-bit, acknowledgement 0x54", controlIn(kMany, 0x8E, 0x4222, {0x99, 0x99, 0x99, 0x54}),
       [](Transport& t) {
         uint32_t v = 0x42;
         return ok(t.ReadRegister24(0x42, v)) + " " + hex(v);
       }},
      {"32-bit, acknowledgement 0x54",
       controlIn(kMany, 0x8E, 0x4222, {0x99, 0x99, 0x99, 0x99, 0x54}),
       [](Transport& t) {
         uint32_t v = 0x42;
         return ok(t.ReadRegister32(0x42, v)) + " " + hex(v);
       }},
      {"reply cut short", controlIn(kMany, 0x8E, 0x6D22, {0x99, 0x55}).moves(1),
       [](Transport& t) {
         uint8_t v = 0x42;
         return ok(t.ReadRegister(0x6D, v)) + " " + hex(v);
       }},
      {"request stalls", controlIn(kMany, 0x8E, 0x6D22, {0x99, 0x55}).fails(usb::Status::Stall),
       [](Transport& t) {
         uint8_t v = 0x42;
         return ok(t.ReadRegister(0x6D, v)) + " " + hex(v);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    d.expect(c.reply);
    EXPECT_EQ(c.run(*transport_), "failed 0x42");
  }
}

// 70 low-bank registers 0x00-0x45 with three high-bank ones among them.
std::vector<RegisterValue> mixedList() {
  std::vector<RegisterValue> list;
  for (uint16_t r = 0; r < 70; ++r) {
    list.push_back({r, static_cast<uint8_t>(0x80 + r)});
    // High-bank entries are mixed in among the low ones, so the batching must group registers by
    // bank and not by their order in the list.
    if (r == 5) list.push_back({0x101, 0xB1});
    if (r == 40) list.push_back({0x106, 0xB6});
    if (r == 69) list.push_back({0x1FF, 0xBF});
  }
  return list;
}

// Builds the register/value pairs that mixedList produces for low registers: lowPairs(64, 6) gives
// 64..69 as twelve bytes, each register followed by 0x80 plus itself.
Bytes lowPairs(uint16_t first, uint16_t count) {
  Bytes b;
  for (uint16_t r = first; r < first + count; ++r) {
    b.push_back(static_cast<uint8_t>(r));
    b.push_back(static_cast<uint8_t>(0x80 + r));
  }
  return b;
}

TEST_F(TransportTest, RegisterListGoesOutInBatchesOf32PerBankLowBankFirst) {
  ScriptedDevice& d = openScanner();
  // 70 low registers make batches of 32, 32 and 6. The three high-bank registers go out afterwards
  // in one transfer, each sent as its low byte (0x101 as 0x01).
  d.expect(controlOut(kMany, 0x83, 0, lowPairs(0, 32)))
      .expect(controlOut(kMany, 0x83, 0, lowPairs(32, 32)))
      .expect(controlOut(kMany, 0x83, 0, lowPairs(64, 6)))
      .expect(controlOut(kMany, 0x183, 0, {0x01, 0xB1, 0x06, 0xB6, 0xFF, 0xBF}));
  const auto list = mixedList();
  ASSERT_TRUE(transport_->WriteRegisterList(list));
  // Every value written through the list must also be held in the shadow, for both banks.
  for (const RegisterValue& e : list) EXPECT_EQ(transport_->Shadow(e.reg), e.value) << e.reg;
}

TEST_F(TransportTest, RegisterListStopsAtTheFirstFailingBatch) {
  ScriptedDevice& d = openScanner();
  d.expect(controlOut(kMany, 0x83, 0, lowPairs(0, 32)))
      .expect(controlOut(kMany, 0x83, 0, lowPairs(32, 32)).fails(usb::Status::Timeout));
  EXPECT_FALSE(transport_->WriteRegisterList(mixedList()));
}

TEST_F(TransportTest, SetRegisterBitsStartsFromTheShadowNeverFromTheChip) {
  ScriptedDevice& d = openScanner();
  struct Case {
    const char* name;
    uint16_t reg;
    std::optional<uint8_t> earlier;  // written before, if at all
    unsigned first, count;
    uint32_t value;
    uint8_t written;
  };
  // The new byte is the old shadow with bits first..first+count-1 replaced by value. For 0x1A0,
  // bits 5-7 set to 2 on an old value of 0 give 2<<5 = 0x40. For 0xFF, clearing bits 5-7 gives
  // 0x1F.
  const Case cases[] = {
      {"never written: old value 0", 0x34, std::nullopt, 1, 1, 1, 0x02},
      {"never written, high bank", 0x1A0, std::nullopt, 5, 3, 2, 0x40},
      {"clears a field, keeps the rest", 0x06, 0xFF, 5, 3, 0, 0x1F},
      {"sets one bit", 0x02, 0x60, 4, 1, 1, 0x70},
      {"whole byte", 0x0B, 0x12, 0, 8, 0xA5, 0xA5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Mirrors the bank rule seen above: registers from 0x100 up use wValue 0x183.
    const uint16_t value = c.reg >= 0x100 ? 0x183 : 0x83;
    const uint8_t low = static_cast<uint8_t>(c.reg);
    if (c.earlier) {
      d.expect(controlOut(kMany, value, 0, {low, *c.earlier}));
      // Seeds the shadow. SetRegisterBits must then send exactly the merged byte with no read from
      // the chip, because no read is scripted.
      ASSERT_TRUE(transport_->WriteRegister(c.reg, *c.earlier));
    }
    d.expect(controlOut(kMany, value, 0, {low, c.written}));
    EXPECT_TRUE(transport_->SetRegisterBits(c.reg, c.first, c.count, c.value));
    EXPECT_EQ(transport_->Shadow(c.reg), c.written);
  }
}

TEST_F(TransportTest, AFailedWriteStillUpdatesTheShadow) {
  ScriptedDevice& d = openScanner();
  // The timed-out write of 0x20 still lands in the shadow, so setting bit 0 afterwards sends 0x21
  // and not 0x01.
  d.expect(controlOut(kMany, 0x83, 0, {0x35, 0x20}).fails(usb::Status::Timeout))
      .expect(controlOut(kMany, 0x83, 0, {0x35, 0x21}));
  EXPECT_FALSE(transport_->WriteRegister(0x35, 0x20));
  EXPECT_TRUE(transport_->SetRegisterBits(0x35, 0, 1, 1));
}

TEST_F(TransportTest, EveryTransferCarriesTheSixtySecondLimit) {
  ScriptedDevice& d = openScanner();
  // Header length 2 matches the two-byte buffer. Each recorded limit is checked, the probe's reads
  // included.
  d.expect(controlOut(kMany, 0x82, 0, {0x00, 0x00, 0x00, 0x10, 0x02, 0x00, 0x00, 0x00}))
      .expect(bulkRead({1, 2}));
  Bytes buffer(2);
  ASSERT_TRUE(transport_->ReadImageData(buffer));
  ASSERT_FALSE(d.limits.empty());
  for (usb::Milliseconds limit : d.limits) EXPECT_EQ(limit, std::chrono::milliseconds(60000));
}

TEST_F(TransportTest, BulkReadThatNeverCompletesFailsAtTheLimit) {
  const usb::Milliseconds limit(200);
  ScriptedDevice& d = openScanner(limit);
  // The header's length bytes 00 10 00 00 read little-endian as 4096, the buffer size. The hanging
  // read waits out the 200 ms limit and then reports Timeout.
  d.expect(controlOut(kMany, 0x82, 0, {0x00, 0x00, 0x00, 0x10, 0x00, 0x10, 0x00, 0x00}))
      .expect(bulkRead(Bytes(4096)).hangs());
  Bytes buffer(4096, 0xEE);
  EXPECT_FALSE(transport_->ReadImageData(buffer));
  // The last recorded limit is the bulk read's, which must carry the limit given to the Transport
  // rather than the sixty-second default.
  EXPECT_EQ(d.limits.back(), limit);
}

TEST_F(TransportTest, BulkTransfersMustMoveEveryByte) {
  ScriptedDevice& d = openScanner();
  // Both headers are scripted, so each call sends its header before the bulk transfer fails. The
  // read moves 3 of 4 bytes; the write stalls.
  d.expect(controlOut(kMany, 0x82, 0, {0x00, 0x00, 0x00, 0x10, 0x04, 0x00, 0x00, 0x00}))
      .expect(bulkRead({1, 2, 3, 4}).moves(3))
      .expect(controlOut(kMany, 0x82, 1, {0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00}))
      .expect(bulkWrite({7, 8}).fails(usb::Status::Stall));
  Bytes buffer(4);
  EXPECT_FALSE(transport_->ReadImageData(buffer));
  const Bytes data{7, 8};
  EXPECT_FALSE(transport_->WriteChipMemory(0x01000000, data));
}

TEST_F(TransportTest, NothingIsSentWithoutAnOpenDevice) {
  // No probe is run, so no device is open, and none of these calls may reach the bus, which has no
  // candidates.
  Transport transport(bus_);
  uint8_t v = 0;
  EXPECT_FALSE(transport.WriteRegister(0x01, 0x00));
  EXPECT_FALSE(transport.ReadRegister(0x01, v));
  Bytes buffer(4);
  EXPECT_FALSE(transport.ReadImageData(buffer));
}

}  // namespace
}  // namespace orvel::device
