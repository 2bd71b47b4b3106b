// The device exports of the hardware layer as a caller sees them, on the virtual scanner: the
// library loaded by name, its answers and codes with a card, without one and unplugged, the open
// retry, and a card moved through the paper path by QDX450_MotorMove.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "device_test_env.h"
#include "orv450.h"
#include "orvel/test/device_library.h"
#include "orvel/vscan/virtual_scanner.h"

namespace orvel::device {
namespace {

using vscan::CardImage;
using vscan::Fault;

class DeviceExports : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_ = new TestEnvironment("hwexports");
    ASSERT_TRUE(library_.open()) << library_.error();
  }
  static void TearDownTestSuite() {
    library_.close();
    delete env_;
  }

  // A fresh scanner folder for every test: no card, button up, no faults, plugged in.
  void SetUp() override {
    std::filesystem::remove_all(env_->scannerDir());
    folder_ = vscan::VirtualScanner::create(env_->scannerDir());
    ASSERT_NE(folder_, nullptr);
  }
  void TearDown() override { folder_.reset(); }

  template <typename F>
  static F bind(const char* name) {
    auto f = library_.bind<F>(name);
    EXPECT_NE(f, nullptr) << name;
    return f;
  }
  static uint16_t lastError() {
    uint16_t code = 0xFFFF;
    EXPECT_EQ(bind<QDX450_GetLastErrorCodeFn>("QDX450_GetLastErrorCode")(&code), 1);
    return code;
  }
  bool insertCard(const char* name, double inches) const {
    const auto rows = static_cast<int32_t>(inches * 300);
    return folder_->insertCard(name, CardImage::filled(1000, rows, 300, 200, 200, 200));
  }
  // Makes the library's model of the scanner see an unplug and power down, so that the next open
  // powers it up afresh.
  void powerCycle() const {
    ASSERT_TRUE(folder_->unplug());
    EXPECT_EQ(bind<QDX450_HasDeviceFn>("QDX450_HasDevice")(), 0);
    ASSERT_TRUE(folder_->plugIn());
  }

  static inline TestEnvironment* env_ = nullptr;
  static inline orvel::test::DeviceLibrary library_;
  std::unique_ptr<vscan::VirtualScanner> folder_;
};

// Each export with a card, without one and unplugged: (result, out value, code).
struct Answer {
  int32_t rc;
  int32_t out;  // -1: the export has no out value
  uint16_t code;
  friend bool operator==(const Answer&, const Answer&) = default;
};

void PrintTo(const Answer& a, std::ostream* os) {
  *os << "{rc " << a.rc << ", out " << a.out << ", code " << a.code << "}";
}

TEST_F(DeviceExports, AnswerWithACardWithoutOneAndUnplugged) {
  auto initialize = bind<QDX450_InitializeDriverFn>("QDX450_InitializeDriver");
  auto terminate = bind<QDX450_TerminateDriverFn>("QDX450_TerminateDriver");
  auto hasDevice = bind<QDX450_HasDeviceFn>("QDX450_HasDevice");
  auto isPaperIn = bind<QDX450_IsPaperInFn>("QDX450_IsPaperIn");
  auto buttonState = bind<QDX450_ButtonStateFn>("QDX450_ButtonState");
  auto motorMove = bind<QDX450_MotorMoveFn>("QDX450_MotorMove");

  struct Case {
    const char* name;
    std::function<Answer()> call;
    Answer withCard, withoutCard, unplugged;
  };
  const std::vector<Case> cases{
      {"InitializeDriver",
       [&] {
         return Answer{initialize(), -1, lastError()};
       },
       {1, -1, 0},
       {1, -1, 0},
       {0, -1, 110}},
      {"TerminateDriver",
       [&] {
         return Answer{terminate(), -1, lastError()};
       },
       {1, -1, 0},
       {1, -1, 0},
       {1, -1, 0}},
      {"HasDevice",
       [&] {
         return Answer{hasDevice(), -1, lastError()};
       },
       {1, -1, 0},
       {1, -1, 0},
       {0, -1, 110}},
      {"IsPaperIn",
       [&] {
         uint8_t paper = 0xEE;
         const int32_t rc = isPaperIn(&paper, 0.2f);
         return Answer{rc, paper, lastError()};
       },
       {1, 1, 0},
       {1, 0, 101},
       {0, 0, 102}},
      {"ButtonState",
       [&] {
         int32_t pressed = 0xEE;
         const int32_t rc = buttonState(&pressed);
         return Answer{rc, pressed, lastError()};
       },
       {1, 0, 0},
       {1, 0, 0},
       {0, 0xEE, 102}},
      // Backward, so the card is not drawn in.
      {"MotorMove",
       [&] {
         return Answer{motorMove(0, 10), -1, lastError()};
       },
       {1, -1, 0},
       {1, -1, 0},
       {0, -1, 102}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(insertCard("card", 2.0));
    EXPECT_EQ(c.call(), c.withCard);
    std::filesystem::remove(folder_->dir() / "feeder" / "card.bmp");
    EXPECT_EQ(c.call(), c.withoutCard);
    ASSERT_TRUE(folder_->unplug());
    EXPECT_EQ(c.call(), c.unplugged);
    ASSERT_TRUE(folder_->plugIn());
  }
}

TEST_F(DeviceExports, ButtonStateFollowsTheButton) {
  auto buttonState = bind<QDX450_ButtonStateFn>("QDX450_ButtonState");
  int32_t pressed = 7;
  ASSERT_TRUE(folder_->setButton(true));
  EXPECT_EQ(buttonState(&pressed), 1);
  EXPECT_EQ(pressed, 1);
  ASSERT_TRUE(folder_->setButton(false));
  EXPECT_EQ(buttonState(&pressed), 1);
  EXPECT_EQ(pressed, 0);
}

TEST_F(DeviceExports, MotorMoveTakesTheCardThroughThePath) {
  auto motorMove = bind<QDX450_MotorMoveFn>("QDX450_MotorMove");
  ASSERT_TRUE(insertCard("first", 2.0));
  ASSERT_TRUE(insertCard("second", 2.0));
  // 1.89 in: the card is drawn in but stays on the sensor.
  ASSERT_EQ(motorMove(1, 189), 1);
  EXPECT_TRUE(folder_->ejectedCards().empty());
  // 9 in more: out past the image line; the second card is now at the slot.
  ASSERT_EQ(motorMove(1, 900), 1);
  EXPECT_EQ(lastError(), 0);
  EXPECT_EQ(folder_->ejectedCards(), std::vector<std::string>{"first.bmp"});
  EXPECT_EQ(folder_->feederCards(), std::vector<std::string>{"second.bmp"});
}

TEST_F(DeviceExports, InitializeDriverRetriesAFailedChipInitialisationAfterThreeSeconds) {
  ASSERT_TRUE(folder_->setFault(Fault::FailFirstInit, 1));
  powerCycle();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(bind<QDX450_InitializeDriverFn>("QDX450_InitializeDriver")(), 1);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(lastError(), 0);
  EXPECT_GE(took, std::chrono::milliseconds(3000));
}

TEST_F(DeviceExports, FailedReadsCountAsNoPaperButFailTheMotorMove) {
  auto isPaperIn = bind<QDX450_IsPaperInFn>("QDX450_IsPaperIn");
  auto motorMove = bind<QDX450_MotorMoveFn>("QDX450_MotorMove");
  ASSERT_TRUE(insertCard("card", 2.0));
  // Register reads answer with a bad acknowledgement after the first: the open (one read of the
  // GPIO latch is not a register read) succeeds, the paper read fails and counts as no paper.
  ASSERT_TRUE(folder_->setFault(Fault::BadAckAfter, 0));
  uint8_t paper = 0xEE;
  EXPECT_EQ(isPaperIn(&paper, 0.2f), 1);
  EXPECT_EQ(paper, 0);
  EXPECT_EQ(lastError(), 101);
  // The motor wait fails on its first status read.
  EXPECT_EQ(motorMove(0, 189), 0);
  EXPECT_EQ(lastError(), 102);
  ASSERT_TRUE(folder_->clearFault(Fault::BadAckAfter));
  EXPECT_EQ(isPaperIn(&paper, 0.2f), 1);
  EXPECT_EQ(paper, 1);
  EXPECT_EQ(motorMove(0, 189), 1);
}

}  // namespace
}  // namespace orvel::device
