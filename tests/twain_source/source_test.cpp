// The source's entry point, states, identity, open and close, enabling and the notifications,
// driven as an application drives it: through the test manager, on the virtual scanner.

#include <cstring>

#include "source_environment.h"

namespace orvel::twain::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Tail of the box text for TWCC_SEQERROR; the tests build each expected box by putting the
// general-failure sentence for the refused message in front of it.
constexpr const char* kSeqError = "DG DAT MSG is out of expected sequence.";

// Has no state of its own: each test gets SourceTest's private settings folder and TMPDIR, the
// virtual scanner, cleared notification counters and the box trace.
class SourceEntryTest : public SourceTest {};

// The identity fields are checked one by one because an application chooses and shows the source
// by them before any open.
TEST_F(SourceEntryTest, IdentityQueryAnswersTheSourceIdentityAndUnloads) {
  ManagedApp app;
  const TW_IDENTITY& id = app.sourceIdentity();
  EXPECT_EQ(id.Version.MajorNum, 2);
  EXPECT_EQ(id.Version.MinorNum, 0);
  EXPECT_EQ(id.Version.Language, TWLG_USA);
  EXPECT_EQ(id.Version.Country, TWCY_USA);
  EXPECT_STREQ(id.Version.Info, "Version 1.0");
  EXPECT_EQ(id.ProtocolMajor, 1);
  EXPECT_EQ(id.ProtocolMinor, 9);
  EXPECT_EQ(static_cast<TW_UINT32>(id.SupportedGroups), DG_CONTROL | DG_IMAGE);
  EXPECT_STREQ(id.ProductFamily, "TWAIN");
  EXPECT_STREQ(id.ProductName, "Pelliton 450 v5.05");
  EXPECT_GT(std::strlen(id.Manufacturer), 0u);
  // The manager answers an identity query by loading the library, asking MSG_GET with a null
  // origin and unloading it again, so nothing of the source may stay mapped.
  EXPECT_EQ(OrvTestDsm_SourceMapped(), 0);
}

// Each round builds a fresh ManagedApp inside the loop, so its destructor runs before the next
// load; the thread count is compared against the one taken before the first round.
TEST_F(SourceEntryTest, LoadOpenCloseUnloadThreeTimesLeavesNothingBehind) {
  const int threadsBefore = threadCount();
  for (int round = 0; round < 3; ++round) {
    ManagedApp app;
    ASSERT_EQ(app.open(), TWRC_SUCCESS) << "round " << round;
    EXPECT_EQ(app.close(), TWRC_SUCCESS);
    EXPECT_EQ(OrvTestDsm_SourceMapped(), 0) << "the source must unload at close";
  }
  EXPECT_EQ(threadCountSettledAt(threadsBefore), threadsBefore);
  // Open and close alone must not create ORV450.ini under the private XDG_CONFIG_HOME.
  EXPECT_FALSE(std::filesystem::exists(settingsFile())) << "no file written by open and close";
  EXPECT_THAT(boxes_.take(), IsEmpty());
}

// MSG_PROCESSEVENT is answered TWRC_NOTDSEVENT in states 3, 4 and 6 alike, whatever the group and
// data id.
TEST_F(SourceEntryTest, ProcessEventIsNeverTheSourcesInAnyState) {
  TW_UINT16 event[8] = {};
  DirectSource loaded;  // state 3
  EXPECT_EQ(loaded.call(DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, event), TWRC_NOTDSEVENT);
  EXPECT_EQ(loaded.call(DG_IMAGE, DAT_IMAGEINFO, MSG_PROCESSEVENT, nullptr), TWRC_NOTDSEVENT);

  ManagedApp app;
  ASSERT_EQ(app.open(), TWRC_SUCCESS);  // state 4
  EXPECT_EQ(app.call(DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, event), TWRC_NOTDSEVENT);
  ASSERT_EQ(app.enable(0), TWRC_SUCCESS);  // state 6
  EXPECT_EQ(app.call(DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, event), TWRC_NOTDSEVENT);
  // A group and data id the source does not know still get NOTDSEVENT rather than a protocol
  // error: the message alone decides.
  EXPECT_EQ(app.call(0x8000, 0x8001, MSG_PROCESSEVENT, event), TWRC_NOTDSEVENT);
}

// Found by fuzz_entry: the end of a transfer on a source that was never opened, then a disable,
// reached state 4 without a device library, where an enable called through a null binding.
TEST_F(SourceEntryTest, EnableAfterAnEndOfTransferOnANeverOpenedSourceIsOutOfSequence) {
  // A source loaded but never opened accepts MSG_ENDXFER and MSG_DISABLEDS without failing, yet
  // the enable that follows must still be refused as out of sequence.
  DirectSource loaded;  // state 3
  TW_PENDINGXFERS pending{};
  EXPECT_EQ(loaded.call(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending), TWRC_SUCCESS);
  TW_USERINTERFACE ui{};
  EXPECT_EQ(loaded.call(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui), TWRC_SUCCESS);
  // Both ShowUI values are tried, because enabling with and without the window take different
  // routes; each refusal shows its own box, hence the two identical boxes below.
  for (TW_BOOL showUI : {0, 1}) {
    ui.ShowUI = showUI;
    EXPECT_EQ(loaded.call(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui), TWRC_FAILURE);
    EXPECT_EQ(loaded.conditionCode(), TWCC_SEQERROR);
  }
  // The refused enables send no transfer-ready notification.
  EXPECT_EQ(OrvTestDsm_NotificationCount(MSG_XFERREADY), 0);
  const std::string box =
      std::string("[Error] General failure in response to MSG_ENABLEDS.  ") + kSeqError;
  EXPECT_THAT(boxes_.take(), ElementsAre(box, box));
}

// The condition code is read once: the first status after a failure returns its code, and the
// second returns TWCC_SUCCESS.
TEST_F(SourceEntryTest, StatusReportsAFailuresCodeOnceAndUnknownTripletsAreBadProtocol) {
  ManagedApp app;
  ASSERT_EQ(app.open(), TWRC_SUCCESS);
  // An unknown data id under DG_IMAGE fails as bad protocol without a box, since the box list at
  // the end holds only the DAT_STATUS entry.
  EXPECT_EQ(app.call(DG_IMAGE, 0x01ff, MSG_GET, nullptr), TWRC_FAILURE);
  EXPECT_EQ(app.conditionCode(), TWCC_BADPROTOCOL);
  EXPECT_EQ(app.conditionCode(), TWCC_SUCCESS);

  struct Case {
    TW_UINT32 dg;
    TW_UINT16 dat;
  } unknown[] = {
      {DG_CONTROL, DAT_EVENT}, {DG_CONTROL, DAT_PARENT}, {DG_CONTROL, 0x0030}, {4, DAT_CAPABILITY}};
  // Each unknown pair, including DAT_EVENT with MSG_GET and a group outside DG_CONTROL and
  // DG_IMAGE, fails as bad protocol and adds no box.
  for (const Case& c : unknown) {
    EXPECT_EQ(app.call(c.dg, c.dat, MSG_GET, nullptr), TWRC_FAILURE) << c.dat;
    EXPECT_EQ(app.conditionCode(), TWCC_BADPROTOCOL) << c.dat;
  }
  TW_STATUS status{};
  // DAT_STATUS is known, but MSG_SET is not among its messages; this is the only refusal here that
  // shows a box.
  EXPECT_EQ(app.call(DG_CONTROL, DAT_STATUS, MSG_SET, &status), TWRC_FAILURE);
  EXPECT_EQ(app.conditionCode(), TWCC_BADPROTOCOL);
  EXPECT_THAT(
      boxes_.take(),
      ElementsAre("[Error] General failure in response to DAT_STATUS.  Bad protocol error."));
}

// The callback counts MSG_XFERREADY as it arrives, so seen.during being 1 right after enable
// returns shows the notification was sent inside the enable call, not queued for later.
TEST_F(SourceEntryTest, EnableWithoutWindowReachesStateSixAndNotifiesBeforeReturning) {
  ManagedApp app;
  ASSERT_EQ(app.open(), TWRC_SUCCESS);
  struct Seen {
    int during = 0;
  } seen;
  OrvTestDsm_SetCallback(
      [](TW_UINT16 msg, void* c) {
        if (msg == MSG_XFERREADY) ++static_cast<Seen*>(c)->during;
      },
      &seen);
  ASSERT_EQ(app.enable(0), TWRC_SUCCESS);
  // Cleared at once, so the later re-enable does not reach seen.
  OrvTestDsm_SetCallback(nullptr, nullptr);
  EXPECT_EQ(seen.during, 1) << "MSG_XFERREADY arrives while the enable call runs";
  EXPECT_EQ(OrvTestDsm_NotificationCount(MSG_XFERREADY), 1);
  // Stays 0 only if the source sent the notification with its own id as origin and the
  // application's id as destination while the manager considered it open.
  EXPECT_EQ(OrvTestDsm_MisaddressedCount(), 0);

  // State 6: a second enable is out of sequence and says so in a box.
  EXPECT_EQ(app.enable(0), TWRC_FAILURE);
  EXPECT_EQ(app.conditionCode(), TWCC_SEQERROR);
  EXPECT_THAT(boxes_.take(), ElementsAre(std::string("[Error] General failure in response to "
                                                     "MSG_ENABLEDS.  ") +
                                         kSeqError));
  // Disable goes back to state 4, where a disable is refused without a box.
  EXPECT_EQ(app.disable(), TWRC_SUCCESS);
  // In state 4 a second disable fails with TWCC_SEQERROR but, unlike the second enable, shows no
  // box.
  EXPECT_EQ(app.disable(), TWRC_FAILURE);
  EXPECT_EQ(app.conditionCode(), TWCC_SEQERROR);
  EXPECT_THAT(boxes_.take(), IsEmpty());
  // The re-enable sends a second MSG_XFERREADY; the counter has run since the fixture reset it.
  EXPECT_EQ(app.enable(0), TWRC_SUCCESS);
  EXPECT_EQ(OrvTestDsm_NotificationCount(MSG_XFERREADY), 2);
}

// Enabling without the window must not create the settings file when none existed.
TEST_F(SourceEntryTest, EnableWithoutSettingsFileLeavesItUnwritten) {
  ManagedApp app;
  ASSERT_EQ(app.open(), TWRC_SUCCESS);
  ASSERT_EQ(app.enable(0), TWRC_SUCCESS);
  EXPECT_FALSE(std::filesystem::exists(settingsFile()));
}

TEST_F(SourceEntryTest, EnableWithWindowFailsAsAFailedWindowCreation) {
  // No windowing layer is there to make the settings window.
  ManagedApp app;
  ASSERT_EQ(app.open(), TWRC_SUCCESS);
  // The failed window creation is reported as TWCC_LOWMEMORY with its box and sends no
  // MSG_XFERREADY.
  EXPECT_EQ(app.enable(1), TWRC_FAILURE);
  EXPECT_EQ(app.conditionCode(), TWCC_LOWMEMORY);
  EXPECT_THAT(boxes_.take(),
              ElementsAre("[Error] General failure in response to MSG_ENABLEDS.  Low Memory "
                          "Condition encountered, free up some memory and try again."));
  EXPECT_EQ(OrvTestDsm_NotificationCount(MSG_XFERREADY), 0);
  EXPECT_EQ(app.enable(0), TWRC_SUCCESS) << "still in state 4";
}

// MSG_ENABLEDSUIONLY and MSG_USERSELECT are outside what the source accepts for these data ids;
// each fails as bad protocol and, unlike unknown data ids, shows a box naming its data id.
TEST_F(SourceEntryTest, UserInterfaceAndIdentityMessagesOutsideTheirSetAreBadProtocolWithBox) {
  ManagedApp app;
  ASSERT_EQ(app.open(), TWRC_SUCCESS);
  TW_USERINTERFACE ui{};
  EXPECT_EQ(app.call(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDSUIONLY, &ui), TWRC_FAILURE);
  EXPECT_EQ(app.conditionCode(), TWCC_BADPROTOCOL);
  TW_IDENTITY id{};
  EXPECT_EQ(app.call(DG_CONTROL, DAT_IDENTITY, MSG_USERSELECT, &id), TWRC_FAILURE);
  EXPECT_EQ(app.conditionCode(), TWCC_BADPROTOCOL);
  EXPECT_THAT(boxes_.take(),
              ElementsAre("[Error] General failure in response to DAT_USERINTERFACE.  Bad protocol "
                          "error.",
                          "[Error] General failure in response to DAT_IDENTITY.  Bad protocol "
                          "error."));
}

// With no device the open fails with TWCC_SEQERROR, and the box is the scanner's own message
// rather than the general-failure form.
TEST_F(SourceEntryTest, OpenWithTheScannerUnpluggedShowsTheDeviceErrorAndStaysClosed) {
  env_.setPlugged(false);
  {
    DirectSource source;
    EXPECT_EQ(source.open(), TWRC_FAILURE);
    EXPECT_EQ(source.conditionCode(), TWCC_SEQERROR);
    EXPECT_THAT(boxes_.take(),
                ElementsAre("[Pelliton 450] Unable to communicate with the scanner.\n"
                            "Please check the scanner and cable connections."));
    // Still state 3: capabilities are refused as before an open, closing is out of sequence.
    TW_CAPABILITY cap{};
    EXPECT_EQ(source.capability(MSG_GET, ICAP_XFERMECH, cap), TWRC_FAILURE);
    EXPECT_EQ(source.conditionCode(), TWCC_BADPROTOCOL);
    EXPECT_EQ(source.close(), TWRC_FAILURE);
    EXPECT_EQ(source.conditionCode(), TWCC_SEQERROR);
  }
  // Through the manager the same, and once plugged in the next open works.
  {
    // Through the manager a failed open also unloads the library, so SourceMapped reads 0.
    ManagedApp app;
    EXPECT_EQ(app.open(), TWRC_FAILURE);
    EXPECT_EQ(OrvTestDsm_SourceMapped(), 0);
  }
  env_.setPlugged(true);
  ManagedApp app;
  EXPECT_EQ(app.open(), TWRC_SUCCESS);
}

// A capability asked for before open fails as bad protocol with a box naming DAT_CAPS; once open,
// a repeated open is accepted instead of being out of sequence.
TEST_F(SourceEntryTest, SecondOpenInStateFourSucceedsAndCapabilitiesNeedAnOpenSource) {
  DirectSource source;
  TW_CAPABILITY cap{};
  EXPECT_EQ(source.capability(MSG_GET, ICAP_XFERMECH, cap), TWRC_FAILURE);
  EXPECT_EQ(source.conditionCode(), TWCC_BADPROTOCOL);
  EXPECT_THAT(boxes_.take(),
              ElementsAre("[Error] General failure in response to DAT_CAPS.  Bad protocol error."));
  ASSERT_EQ(source.open(), TWRC_SUCCESS);
  EXPECT_EQ(source.open(), TWRC_SUCCESS);
  EXPECT_EQ(source.capability(MSG_GET, ICAP_XFERMECH, cap), TWRC_SUCCESS);
  // The test owns the returned container and releases it with free.
  std::free(cap.hContainer);
  EXPECT_EQ(source.close(), TWRC_SUCCESS);
  EXPECT_THAT(boxes_.take(), IsEmpty());
}

// Calls whose origin id differs from the opening application's are refused before they change
// anything: the status query, enable and close from id 99 all fail.
TEST_F(SourceEntryTest, AnotherApplicationIsRefusedWithoutTouchingTheSource) {
  DirectSource source;
  ASSERT_EQ(source.open(), TWRC_SUCCESS);
  EXPECT_EQ(source.call(DG_IMAGE, 0x01ff, MSG_GET, nullptr), TWRC_FAILURE);  // BADPROTOCOL kept

  // A copy of the application's identity with only the Id changed, so the id alone tells the two
  // apart.
  TW_IDENTITY stranger = applicationIdentity();
  stranger.Id = 99;
  TW_STATUS status{};
  EXPECT_EQ(source.callAs(stranger, DG_CONTROL, DAT_STATUS, MSG_GET, &status), TWRC_FAILURE);
  TW_USERINTERFACE ui{};
  EXPECT_EQ(source.callAs(stranger, DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui),
            TWRC_FAILURE);
  EXPECT_EQ(source.callAs(stranger, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, nullptr), TWRC_FAILURE);
  // The application's own condition code and state are as they were.
  EXPECT_EQ(source.conditionCode(), TWCC_BADPROTOCOL);
  // Succeeding here shows that the stranger's enable did not move the source out of state 4.
  EXPECT_EQ(source.enable(0), TWRC_SUCCESS);
  EXPECT_EQ(source.close(), TWRC_SUCCESS);
}

// A null data pointer gives TWCC_BADVALUE before open (identity get in state 3) and after it
// (enable and capability get in state 4), rather than bad protocol.
TEST_F(SourceEntryTest, NullDataIsRefusedAsABadValue) {
  DirectSource source;
  EXPECT_EQ(source.call(DG_CONTROL, DAT_IDENTITY, MSG_GET, nullptr), TWRC_FAILURE);
  EXPECT_EQ(source.conditionCode(), TWCC_BADVALUE);
  ASSERT_EQ(source.open(), TWRC_SUCCESS);
  EXPECT_EQ(source.call(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, nullptr), TWRC_FAILURE);
  EXPECT_EQ(source.conditionCode(), TWCC_BADVALUE);
  EXPECT_EQ(source.call(DG_CONTROL, DAT_CAPABILITY, MSG_GET, nullptr), TWRC_FAILURE);
  EXPECT_EQ(source.conditionCode(), TWCC_BADVALUE);
  EXPECT_EQ(source.close(), TWRC_SUCCESS);
}

}  // namespace
}  // namespace orvel::twain::testing
