// The source's core in process: the message-box seam, device failures at open, and the
// fixed-point conversions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/cap_negotiation.h"
#include "core/data_source.h"
#include "core/fix32.h"
#include "core/message_box.h"
#include "fake_device.h"

namespace orvel::twain::testing {
namespace {

using ::testing::ElementsAre;

// Message-box handler for the seam. Each box is kept as "[caption] text", and the request's own
// default answer is returned, so every prompt goes on as if its default were taken.
struct Recorder {
  std::vector<std::string> boxes;
  static BoxAnswer answer(const BoxRequest& r, void* self) {
    static_cast<Recorder*>(self)->boxes.push_back("[" + std::string(r.caption) + "] " +
                                                  std::string(r.text));
    return r.defaultAnswer;
  }
};

class CoreTest : public ::testing::Test {
 protected:
  // FakeDevice keeps its settings in statics that outlive a test, so they are reset first. The
  // handler installed before is kept and put back by the destructor, so boxes from other tests
  // never land in this recorder.
  CoreTest() {
    FakeDevice::reset();
    previous_ = setMessageBoxHandler({&Recorder::answer, &recorder_});
    app_.Id = 5;
    app_.ProtocolMajor = 2;
  }
  ~CoreTest() override { setMessageBoxHandler(previous_); }

  TW_UINT16 open(DataSource& source) {
    return source.entry(&app_, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &sourceId_);
  }
  // TW_STATUS starts zeroed, so if the status call itself fails the condition code reads 0.
  TW_UINT16 status(DataSource& source) {
    TW_STATUS s{};
    source.entry(&app_, DG_CONTROL, DAT_STATUS, MSG_GET, &s);
    return s.ConditionCode;
  }

  Recorder recorder_;
  BoxHook previous_;
  TW_IDENTITY app_{};
  TW_IDENTITY sourceId_{};
};

TEST_F(CoreTest, MissingDeviceLibraryFailsTheOpenLikeADeadScanner) {
  DataSource source;
  // A binder that returns no binding stands in for a device library that cannot be loaded. The
  // source must stay in the loaded state with no device.
  source.setDeviceBinder(&FakeDevice::missing);
  EXPECT_EQ(open(source), TWRC_FAILURE);
  EXPECT_EQ(status(source), TWCC_SEQERROR);
  EXPECT_EQ(source.state(), kStateLoaded);
  EXPECT_EQ(source.device(), nullptr);
  EXPECT_THAT(recorder_.boxes,
              ElementsAre("[Pelliton 450] Unable to communicate with the scanner.\n"
                          "Please check the scanner and cable connections."));
}

TEST_F(CoreTest, FailedInitialisationShowsTheLibrarysCodeAndTerminates) {
  struct Case {
    uint16_t code;
    const char* text;
  } cases[] = {{102, "Scanner busy!"},
               {0,
                "Unable to communicate with the scanner.\nPlease check "
                "the scanner and cable connections."},
               {113, "Power cable not connect!"},
               {177, "unknow error!"}};
  for (const Case& c : cases) {
    recorder_.boxes.clear();
    FakeDevice::reset();
    // Initialisation returns 0, so the text shown is chosen from the library's last error code.
    // Each failed open must call TerminateDriver exactly once.
    FakeDevice::initializeResult = 0;
    FakeDevice::lastError = c.code;  // 0: the library leaves the code untouched
    DataSource source;
    source.setDeviceBinder(&FakeDevice::bind);
    EXPECT_EQ(open(source), TWRC_FAILURE);
    EXPECT_EQ(status(source), TWCC_SEQERROR);
    EXPECT_EQ(FakeDevice::terminateCalls, 1);
    EXPECT_THAT(recorder_.boxes, ElementsAre(std::string("[Pelliton 450] ") + c.text));
  }
}

TEST_F(CoreTest, OpenWhileEnabledIsTheDeviceFailurePath) {
  DataSource source;
  source.setDeviceBinder(&FakeDevice::bind);
  ASSERT_EQ(open(source), TWRC_SUCCESS);
  TW_USERINTERFACE ui{};
  ASSERT_EQ(source.entry(&app_, DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui), TWRC_SUCCESS);
  EXPECT_EQ(source.state(), kStateXferReady);
  // Cleared so that only the box from the second open is counted.
  recorder_.boxes.clear();
  EXPECT_EQ(open(source), TWRC_FAILURE);
  EXPECT_EQ(status(source), TWCC_SEQERROR);
  EXPECT_EQ(recorder_.boxes.size(), 1u);
}

TEST_F(CoreTest, FixedPointConversions) {
  struct Case {
    float value;
    int16_t whole;
    uint16_t frac;
  } cases[] = {{0.0f, 0, 0},   {1.0f, 1, 0},         {0.5f, 0, 0x8000},  {4.1f, 4, 0x199a},
               {-1.0f, -1, 1}, {-1000.0f, -1000, 1}, {2.25f, 2, 0x4000}, {300.0f, 300, 0}};
  // Each pair reads as Whole + Frac/65536. For 4.1, 0.1 × 65536 = 6553.6 is rounded to 6554 =
  // 0x199a. Negative values expect Frac 1: -1.0 × 65536 = -65536, plus half a step is -65535.5,
  // and truncating toward zero gives -65535, which is Whole -1, Frac 1.
  for (const Case& c : cases) {
    const TW_FIX32 f = FloatToFix32(c.value);
    EXPECT_EQ(f.Whole, c.whole) << c.value;
    EXPECT_EQ(f.Frac, c.frac) << c.value;
  }
  // Beyond the fixed-point range (a frame of 30000 in from a hand-edited settings file): the
  // largest value, not a wrapped one.
  for (float big : {40000.0f, 3.0e9f, 1.0e30f}) {
    // Positive overflow clamps to 32767 + 0xffff/65536, the largest TW_FIX32. Negative overflow
    // clamps to exactly -32768.0.
    EXPECT_EQ(FloatToFix32(big).Whole, 32767) << big;
    EXPECT_EQ(FloatToFix32(big).Frac, 0xffff) << big;
    EXPECT_EQ(FloatToFix32(-big).Whole, -32768) << big;
    EXPECT_EQ(FloatToFix32(-big).Frac, 0) << big;
  }
  // NaN is expected to give a zero whole part rather than either clamp.
  EXPECT_EQ(FloatToFix32(std::numeric_limits<float>::quiet_NaN()).Whole, 0);
  EXPECT_FLOAT_EQ(Fix32ToFloat({2, 0x4000}), 2.25f);
  EXPECT_FLOAT_EQ(Fix32ToFloat({-2, 0x8000}), -1.5f);
}

TEST(MulDivTest, RoundsHalfAwayFromZero) {
  // Results are a × b / c rounded half away from zero, so -100 × 255 / 1000 = -25.5 gives -26 and
  // 1/3 gives 0. A zero divisor gives -1, and so does 2^30 × 8 = 2^33, a result beyond 32 bits.
  EXPECT_EQ(MulDiv(2000, 255, 1000), 510);
  EXPECT_EQ(MulDiv(-100, 255, 1000), -26);
  EXPECT_EQ(MulDiv(100, 255, 1000), 26);
  EXPECT_EQ(MulDiv(510, 1000, 255), 2000);
  EXPECT_EQ(MulDiv(1, 1, 3), 0);
  EXPECT_EQ(MulDiv(5, 1, 0), -1);
  EXPECT_EQ(MulDiv(1 << 30, 8, 1), -1);
}

}  // namespace
}  // namespace orvel::twain::testing
