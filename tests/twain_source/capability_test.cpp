// Capability negotiation through the test manager: the exact containers the source answers, the
// negotiation rules and their ties to the settings file, and containers from the application
// that are malformed.
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "source_environment.h"

namespace orvel::twain::testing {
namespace {

// The meaningful bytes of a container the source built, from its own header.
std::vector<uint8_t> containerBytes(const TW_CAPABILITY& cap) {
  // Works out the container's length from its kind and from the item type in its first two bytes,
  // then copies exactly that many bytes. A one-value is the type plus an item slot of at least 4
  // bytes (6 bytes for a UINT16, 18 for a frame). An enumeration has a 14-byte header of type,
  // count, current index and default index, and an array has a 6-byte header of type and count.
  // Example: the xfermech enumeration of three UINT16 items is 14 + 3 * 2 = 20 bytes.
  const auto* b = static_cast<const uint8_t*>(cap.hContainer);
  // A null handle yields no bytes, the same as a failed request in ask.
  if (b == nullptr) return {};
  uint16_t type;
  std::memcpy(&type, b, 2);
  auto itemBytes = [](uint16_t t) -> std::size_t {
    switch (t) {
      case TWTY_INT16:
      case TWTY_UINT16:
      case TWTY_BOOL:
        return 2;
      case TWTY_FRAME:
        return 16;
      case TWTY_STR32:
        return 34;
      default:
        // Every other type, including the 32-bit integers and FIX32, takes four bytes.
        return 4;
    }
  };
  uint32_t n = 0;
  std::size_t size = 0;
  // An unknown container kind leaves size at 0 and so returns no bytes.
  switch (cap.ConType) {
    case TWON_ONEVALUE:
      size = 2 + std::max<std::size_t>(4, itemBytes(type));
      break;
    case TWON_RANGE:
      // The type followed by five 4-byte fields: minimum, maximum, step, default and current.
      size = 22;
      break;
    case TWON_ENUMERATION:
      std::memcpy(&n, b + 2, 4);
      size = 14 + n * itemBytes(type);
      break;
    case TWON_ARRAY:
      std::memcpy(&n, b + 2, 4);
      size = 6 + n * itemBytes(type);
      break;
  }
  return {b, b + size};
}

// Reads two hex digits per byte and skips spaces, so a pair must never be split by a space. A lone
// trailing digit is ignored because a pair needs i + 1 in range.
std::vector<uint8_t> hex(const std::string& text) {
  std::vector<uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

class CapabilityTest : public SourceTest {
 protected:
  // Every test starts with the source open through app_; a failed open stops the test.
  void SetUp() override { ASSERT_EQ(app_.open(), TWRC_SUCCESS); }

  // Sends `msg` and returns the answer's bytes (empty on failure).
  std::vector<uint8_t> ask(TW_UINT16 msg, TW_UINT16 capId, TW_UINT16* conType = nullptr) {
    TW_CAPABILITY cap{};
    if (app_.capability(msg, capId, cap) != TWRC_SUCCESS) return {};
    // conType is written only on success, so after a failure callers see their own initial value.
    if (conType) *conType = cap.ConType;
    auto bytes = containerBytes(cap);
    // The bytes are copied out first, then the source's container is released with std::free.
    std::free(cap.hContainer);
    return bytes;
  }

  // MSG_SET with a one-value the test builds; the block is exactly as large as given.
  TW_UINT16 setOne(TW_UINT16 capId, TW_UINT16 itemType, const void* item, std::size_t itemSize,
                   std::size_t blockSize = 0) {
    // The default matches the source's own one-value layout. A smaller blockSize truncates first
    // the item and then the type, and calloc leaves every byte that is not copied at zero.
    if (blockSize == 0) blockSize = 2 + std::max<std::size_t>(itemSize, 4);
    auto* block = static_cast<uint8_t*>(std::calloc(1, blockSize));
    std::memcpy(block, &itemType, std::min<std::size_t>(2, blockSize));
    if (blockSize > 2) std::memcpy(block + 2, item, std::min(itemSize, blockSize - 2));
    TW_CAPABILITY cap{capId, TWON_ONEVALUE, block};
    const TW_UINT16 rc = app_.call(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &cap);
    std::free(cap.hContainer);
    return rc;
  }
  TW_UINT16 setU16(TW_UINT16 capId, uint16_t v, TW_UINT16 type = TWTY_UINT16) {
    // The item is widened to 32 bits to fill the 4-byte slot. On a little-endian machine v lands
    // in the first two bytes, which is where the 16-bit types are read.
    const uint32_t item = v;
    return setOne(capId, type, &item, 4);
  }
  TW_UINT16 setReal(TW_UINT16 capId, int16_t whole, uint16_t frac = 0) {
    // FIX32 holds whole + frac / 65536, so setReal(ICAP_XRESOLUTION, 300) sends exactly 300.
    const TW_FIX32 f{whole, frac};
    return setOne(capId, TWTY_FIX32, &f, 4);
  }

  ManagedApp app_;
};

struct ContainerCase {
  const char* name;
  TW_UINT16 msg;
  TW_UINT16 cap;
  TW_UINT16 conType;
  const char* bytes;
};

TEST_F(CapabilityTest, AnswersExactContainers) {
  // Each expected container is written as little-endian hex: the 2-byte item type, then the
  // container's fields in the layout containerBytes measures.
  const ContainerCase cases[] = {
      {"xfermech get", MSG_GET, ICAP_XFERMECH, TWON_ENUMERATION,
       "0400 03000000 00000000 00000000 0000 0100 0200"},
      {"xfermech current", MSG_GETCURRENT, ICAP_XFERMECH, TWON_ONEVALUE, "0400 00000000"},
      {"xfermech default", MSG_GETDEFAULT, ICAP_XFERMECH, TWON_ONEVALUE, "0400 00000000"},
      {"xfermech query", MSG_QUERYSUPPORT, ICAP_XFERMECH, TWON_ONEVALUE, "0500 1f000000"},
      {"brightness range", MSG_GET, ICAP_BRIGHTNESS, TWON_RANGE,
       "0700 18fc0100 e8030000 01000000 00000000 00000000"},
      {"highlight range", MSG_GET, ICAP_HIGHLIGHT, TWON_RANGE,
       "0700 00000000 ff000000 01000000 ff000000 ff000000"},
      {"physical width", MSG_GET, ICAP_PHYSICALWIDTH, TWON_ONEVALUE, "0700 04009a19"},
      {"physical height", MSG_GETDEFAULT, ICAP_PHYSICALHEIGHT, TWON_ONEVALUE, "0700 09000000"},
      {"physical width query", MSG_QUERYSUPPORT, ICAP_PHYSICALWIDTH, TWON_ONEVALUE,
       "0500 0d000000"},
      {"max frames query", MSG_QUERYSUPPORT, ICAP_MAXFRAMES, TWON_ONEVALUE, "0500 1d000000"},
      {"frames default", MSG_GETDEFAULT, ICAP_FRAMES, TWON_ONEVALUE,
       "0800 00000000 00000000 04009a19 09000000"},
      {"xfercount", MSG_GET, CAP_XFERCOUNT, TWON_ONEVALUE, "0100 ffff0000"},
      {"resolutions", MSG_GET, ICAP_XRESOLUTION, TWON_ENUMERATION,
       "0700 07000000 02000000 02000000 4b000000 64000000 96000000 c8000000 2c010000 90010000 "
       "58020000"},
      {"bit order", MSG_GET, ICAP_BITORDER, TWON_ENUMERATION,
       "0400 02000000 00000000 00000000 0100 0000"},
      {"sizes", MSG_GET, ICAP_SUPPORTEDSIZES, TWON_ENUMERATION,
       "0400 02000000 01000000 01000000 0000 0d00"},
      {"halftones", MSG_GET, ICAP_HALFTONES, TWON_ENUMERATION,
       "0900 01000000 00000000 00000000 464c4f59442f535445494e4255524700 "
       "000000000000000000000000000000000000"},
      {"feeder enabled", MSG_GET, CAP_FEEDERENABLED, TWON_ONEVALUE, "0600 00000000"},
      {"indicators", MSG_GETDEFAULT, CAP_INDICATORS, TWON_ONEVALUE, "0600 01000000"},
      {"native resolution", MSG_GETCURRENT, ICAP_XNATIVERESOLUTION, TWON_ONEVALUE, "0700 96000000"},
      {"minimum width", MSG_GET, ICAP_MINIMUMWIDTH, TWON_ONEVALUE, "0700 01000000"},
      {"pixel type", MSG_GET, ICAP_PIXELTYPE, TWON_ENUMERATION,
       "0400 03000000 02000000 02000000 0000 0100 0200"},
      {"scaling", MSG_GET, ICAP_YSCALING, TWON_ENUMERATION,
       "0700 01000000 00000000 00000000 01000000"},
  };
  // EXPECT rather than ASSERT, so one wrong case does not hide the others.
  for (const auto& c : cases) {
    TW_UINT16 conType = 0;
    EXPECT_EQ(ask(c.msg, c.cap, &conType), hex(c.bytes)) << c.name;
    EXPECT_EQ(conType, c.conType) << c.name;
  }
}

TEST_F(CapabilityTest, SupportedCapsListsFortyIdsForEveryGet) {
  // An array of UINT16 ids whose count field 0x28 is the forty of the test's name, 6 + 40 * 2
  // bytes in all.
  const std::vector<uint8_t> expected = hex(
      "0400 28000000 0510 0210 0301 1f11 2011 0001 1111 1211 3011 3111 0201 0f10 0710 0310 0011 "
      "0111 0311 0a11 1011 1311 2411 2511 0101 2b11 2c11 1c11 0911 2311 1411 1a11 2211 1611 1711 "
      "1811 1911 0100 0c11 2d11 0b10 0e10");
  for (TW_UINT16 msg : {MSG_GET, MSG_GETCURRENT, MSG_GETDEFAULT}) {
    TW_UINT16 conType = 0;
    EXPECT_EQ(ask(msg, CAP_SUPPORTEDCAPS, &conType), expected) << msg;
    EXPECT_EQ(conType, TWON_ARRAY);
  }
  // Query support of the list itself answers a one-value rather than an array.
  EXPECT_EQ(ask(MSG_QUERYSUPPORT, CAP_SUPPORTEDCAPS), hex("0500 0d000000"));
}

TEST_F(CapabilityTest, BitDepthFollowsTheModeInTheSettingsFile) {
  // Before any Mode is written the one listed depth is 24; Mode 1 lists 8 and Mode 0 lists 1.
  EXPECT_EQ(ask(MSG_GET, ICAP_BITDEPTH), hex("0400 01000000 00000000 00000000 1800"));
  writeSetting("Parameter", "Mode", 1);
  EXPECT_EQ(ask(MSG_GET, ICAP_BITDEPTH), hex("0400 01000000 00000000 00000000 0800"));
  writeSetting("Parameter", "Mode", 0);
  EXPECT_EQ(ask(MSG_GET, ICAP_BITDEPTH), hex("0400 01000000 00000000 00000000 0100"));
  // Reading the mode also made black-and-white the current pixel type.
  EXPECT_EQ(ask(MSG_GET, ICAP_PIXELTYPE), hex("0400 03000000 00000000 02000000 0000 0100 0200"));
}

TEST_F(CapabilityTest, PixelTypeSetWritesTheModeAndReadsBack) {
  EXPECT_EQ(setU16(ICAP_PIXELTYPE, TWPT_GRAY), TWRC_SUCCESS);
  // Setting grey writes Mode 1, and the current value reads back as a one-value of that pixel
  // type.
  EXPECT_EQ(settingsInt("Parameter", "Mode"), 1);
  EXPECT_EQ(ask(MSG_GETCURRENT, ICAP_PIXELTYPE), hex("0400 01000000"));
  EXPECT_EQ(setU16(ICAP_PIXELTYPE, 3), TWRC_FAILURE) << "not an allowed pixel type";
  EXPECT_EQ(app_.conditionCode(), TWCC_BADVALUE);
  EXPECT_EQ(settingsInt("Parameter", "Mode"), 1);
  // MSG_RESET answers the default as a one-value and writes it back to the file as Mode 2.
  EXPECT_EQ(ask(MSG_RESET, ICAP_PIXELTYPE), hex("0400 02000000"));
  EXPECT_EQ(settingsInt("Parameter", "Mode"), 2);
}

TEST_F(CapabilityTest, ResolutionSetWritesBothKeysAndRefusesValuesOutsideTheList) {
  // One horizontal set writes both xDpi and yDpi, which a GETCURRENT of the vertical resolution
  // then reads back.
  EXPECT_EQ(setReal(ICAP_XRESOLUTION, 300), TWRC_SUCCESS);
  EXPECT_EQ(settingsInt("Parameter", "xDpi"), 300);
  EXPECT_EQ(settingsInt("Parameter", "yDpi"), 300);
  EXPECT_EQ(ask(MSG_GETCURRENT, ICAP_YRESOLUTION), hex("0700 2c010000"));
  // 250 is not among the listed resolutions, so the set fails and xDpi keeps 300.
  EXPECT_EQ(setReal(ICAP_YRESOLUTION, 250), TWRC_FAILURE);
  EXPECT_EQ(app_.conditionCode(), TWCC_BADVALUE);
  EXPECT_EQ(settingsInt("Parameter", "xDpi"), 300);
  // A reset puts back the default into the horizontal key only.
  EXPECT_EQ(ask(MSG_RESET, ICAP_XRESOLUTION), hex("0700 96000000"));
  EXPECT_EQ(settingsInt("Parameter", "xDpi"), 150);
  EXPECT_EQ(settingsInt("Parameter", "yDpi"), 300);
}

TEST_F(CapabilityTest, ToneValuesAreNotRangeCheckedAndScaleIntoTheFile) {
  EXPECT_EQ(setReal(ICAP_BRIGHTNESS, 2000), TWRC_SUCCESS);
  // The file keeps the value scaled by 255 / 1000: 2000 * 255 / 1000 = 510, with no check against
  // the advertised range.
  EXPECT_EQ(settingsInt("ImageProcess", "Brightness"), 510);
  // The current value is read back from the file: MulDiv(510, 1000, 255) = 2000.
  EXPECT_EQ(ask(MSG_GETCURRENT, ICAP_BRIGHTNESS), hex("0700 d0070000"));
  EXPECT_EQ(setReal(ICAP_CONTRAST, -100), TWRC_SUCCESS);
  EXPECT_EQ(settingsInt("ImageProcess", "Contrast"), -26);  // -25.5 rounds away from zero
  EXPECT_EQ(setReal(ICAP_SHADOW, 300), TWRC_SUCCESS);
  // Shadow is stored as given, 300, with no scaling.
  EXPECT_EQ(settingsInt("ImageProcess", "Shadow"), 300);
  EXPECT_EQ(ask(MSG_RESET, ICAP_HIGHLIGHT), hex("0700 ff000000"));
  EXPECT_EQ(settingsInt("ImageProcess", "Highlight"), 255);
}

TEST_F(CapabilityTest, FramesGoToTheUserAreaInHundredthsAndResetToTheScannerSize) {
  const TW_FRAME frame{{0, 0x8000}, {0, 0x4000}, {3, 0x8000}, {2, 0x4000}};  // .5 .25 3.5 2.25
  EXPECT_EQ(setOne(ICAP_FRAMES, TWTY_FRAME, &frame, sizeof frame), TWRC_SUCCESS);
  // Each edge is stored in hundredths of the FIX32 value: top 0.25 gives 25, left 0.5 gives 50,
  // right 3.5 gives 350 and bottom 2.25 gives 225.
  EXPECT_EQ(settingsInt("UserArea", "Top"), 25);
  EXPECT_EQ(settingsInt("UserArea", "Left"), 50);
  EXPECT_EQ(settingsInt("UserArea", "Right"), 350);
  EXPECT_EQ(settingsInt("UserArea", "Bottom"), 225);
  // The current frame is rebuilt from those hundredths and comes back as the same FIX32 values
  // that were set.
  EXPECT_EQ(ask(MSG_GETCURRENT, ICAP_FRAMES), hex("0800 00000080 00000040 03000080 02000040"));
  // A reset answers the frame that MSG_GETDEFAULT returns and writes it to the user area as 0, 0,
  // 410 and 900 hundredths.
  EXPECT_EQ(ask(MSG_RESET, ICAP_FRAMES), hex("0800 00000000 00000000 04009a19 09000000"));
  EXPECT_EQ(settingsInt("UserArea", "Left"), 0);
  EXPECT_EQ(settingsInt("UserArea", "Top"), 0);
  EXPECT_EQ(settingsInt("UserArea", "Right"), 410);
  EXPECT_EQ(settingsInt("UserArea", "Bottom"), 900);
}

TEST_F(CapabilityTest, OperationsOutsideASlotsSetAreRefused) {
  // A set on a capability whose allowed operations exclude MSG_SET fails with CAPBADOPERATION,
  // while an operation or an id the source does not handle fails with CAPUNSUPPORTED.
  EXPECT_EQ(setU16(ICAP_MAXFRAMES, 2), TWRC_FAILURE);
  EXPECT_EQ(app_.conditionCode(), TWCC_CAPBADOPERATION);
  EXPECT_EQ(setU16(CAP_DEVICEONLINE, 0, TWTY_BOOL), TWRC_FAILURE);
  EXPECT_EQ(app_.conditionCode(), TWCC_CAPBADOPERATION);
  EXPECT_TRUE(ask(MSG_GETFIRST, ICAP_XFERMECH).empty());
  EXPECT_EQ(app_.conditionCode(), TWCC_CAPUNSUPPORTED);
  EXPECT_TRUE(ask(MSG_GET, 0x1234).empty());
  EXPECT_EQ(app_.conditionCode(), TWCC_CAPUNSUPPORTED);
}

TEST_F(CapabilityTest, FeederLoadedTurnsTrueAtTheFirstGet) {
  // Before any MSG_GET the feeder reads as not loaded. The first MSG_GET turns it true, and it
  // stays true for later GETCURRENT requests.
  EXPECT_EQ(ask(MSG_GETCURRENT, CAP_FEEDERLOADED), hex("0600 00000000"));
  EXPECT_EQ(ask(MSG_GET, CAP_FEEDERLOADED), hex("0600 01000000"));
  EXPECT_EQ(ask(MSG_GETCURRENT, CAP_FEEDERLOADED), hex("0600 01000000"));
}

TEST_F(CapabilityTest, TransferCountIsStoredAndChangesNothingElse) {
  // Set with an INT16 item, the count is kept in memory only: no settings file is created.
  EXPECT_EQ(setU16(CAP_XFERCOUNT, 5, TWTY_INT16), TWRC_SUCCESS);
  EXPECT_EQ(ask(MSG_GETCURRENT, CAP_XFERCOUNT), hex("0100 05000000"));
  EXPECT_FALSE(std::filesystem::exists(settingsFile()));
}

TEST_F(CapabilityTest, EnumerationSetAnswersTheCurrentValueAndChangesNothing) {
  // An enumeration set is answered by replacing hContainer with the source's own container, a
  // one-item enumeration of the current value. The test then frees both blocks.
  auto* theirs = static_cast<uint8_t*>(std::calloc(1, 18));
  TW_CAPABILITY cap{ICAP_ORIENTATION, TWON_ENUMERATION, theirs};
  EXPECT_EQ(app_.call(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &cap), TWRC_SUCCESS);
  ASSERT_NE(static_cast<void*>(cap.hContainer), static_cast<void*>(theirs));
  EXPECT_EQ(containerBytes(cap), hex("0400 01000000 00000000 00000000 0000"));
  std::free(cap.hContainer);
  std::free(theirs);
}

TEST_F(CapabilityTest, MalformedContainersFromTheApplicationAreBadValues) {
  // Null handle.
  TW_CAPABILITY cap{ICAP_XFERMECH, TWON_ONEVALUE, nullptr};
  EXPECT_EQ(app_.call(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &cap), TWRC_FAILURE);
  EXPECT_EQ(app_.conditionCode(), TWCC_BADVALUE);
  // Item type other than the capability's, and an unknown one.
  EXPECT_EQ(setU16(ICAP_XFERMECH, 1, TWTY_UINT32), TWRC_FAILURE);
  EXPECT_EQ(app_.conditionCode(), TWCC_BADVALUE);
  EXPECT_EQ(setU16(ICAP_XFERMECH, 1, 0x77), TWRC_FAILURE);
  EXPECT_EQ(app_.conditionCode(), TWCC_BADVALUE);
  // A frame in a block too short for it, read only as far as the block goes.
  // The C library rounds blocks up; only an allocator that keeps exact sizes (the address
  // sanitizer's) shows a short block as short. Either way nothing past the block is read.
  void* probe = std::malloc(6);
  // malloc_usable_size is a glibc extension that reports a block's real size; a result of 6 means
  // the allocator does not round up.
  const bool exactSizes = malloc_usable_size(probe) == 6;
  std::free(probe);
  const TW_FRAME frame{{1, 0}, {1, 0}, {2, 0}, {2, 0}};
  // The type plus 4 of the frame's 16 bytes.
  const TW_UINT16 shortFrame = setOne(ICAP_FRAMES, TWTY_FRAME, &frame, sizeof frame, 6);
  // The type plus only one byte of a UINT16 item.
  const TW_UINT16 shortItem = setOne(ICAP_XFERMECH, TWTY_UINT16, &frame, 2, 3);
  if (exactSizes) {
    EXPECT_EQ(shortFrame, TWRC_FAILURE);
    EXPECT_EQ(shortItem, TWRC_FAILURE);
    EXPECT_EQ(app_.conditionCode(), TWCC_BADVALUE);
  }
  // A string without a terminator within its 34 bytes, and one in a short block.
  std::string noEnd(34, 'F');
  // 34 bytes of F with no NUL fail, and so does a 10-byte string in a 12-byte block. A
  // 15-character name with its terminator, 16 bytes in an 18-byte block, succeeds.
  EXPECT_EQ(setOne(ICAP_HALFTONES, TWTY_STR32, noEnd.data(), 34, 36), TWRC_FAILURE);
  EXPECT_EQ(app_.conditionCode(), TWCC_BADVALUE);
  EXPECT_EQ(setOne(ICAP_HALFTONES, TWTY_STR32, noEnd.data(), 10, 12), TWRC_FAILURE);
  EXPECT_EQ(app_.conditionCode(), TWCC_BADVALUE);
  const char name[] = "FLOYD/STEINBURG";
  EXPECT_EQ(setOne(ICAP_HALFTONES, TWTY_STR32, name, sizeof name, 2 + sizeof name), TWRC_SUCCESS);
  // Container kinds the source does not take.
  auto* range = static_cast<uint8_t*>(std::calloc(1, 22));
  TW_CAPABILITY asRange{ICAP_BRIGHTNESS, TWON_RANGE, range};
  EXPECT_EQ(app_.call(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &asRange), TWRC_FAILURE);
  EXPECT_EQ(app_.conditionCode(), TWCC_BADVALUE);
  std::free(range);
}

TEST_F(SourceTest, OldApplicationsHearBadCapForCapabilityRefusals) {
  // The identity built from 1 and 5 stands for an old application. The unknown id and the refused
  // MSG_SET, which CapabilityTest sees as CAPUNSUPPORTED and CAPBADOPERATION, both come back here
  // as BADCAP.
  ManagedApp app(applicationIdentity(1, 5));
  ASSERT_EQ(app.open(), TWRC_SUCCESS);
  TW_CAPABILITY cap{};
  EXPECT_EQ(app.capability(MSG_GET, 0x1234, cap), TWRC_FAILURE);
  EXPECT_EQ(app.conditionCode(), TWCC_BADCAP);
  auto* block = static_cast<uint8_t*>(std::calloc(1, 6));
  // Writes the type's low byte; calloc zeroed the rest, so the item is 0.
  block[0] = TWTY_UINT16;
  TW_CAPABILITY set{ICAP_MAXFRAMES, TWON_ONEVALUE, block};
  EXPECT_EQ(app.call(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &set), TWRC_FAILURE);
  EXPECT_EQ(app.conditionCode(), TWCC_BADCAP);
  // Codes up to 12 are reported as they are.
  block[0] = TWTY_UINT32;
  TW_CAPABILITY wrong{ICAP_XFERMECH, TWON_ONEVALUE, block};
  EXPECT_EQ(app.call(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &wrong), TWRC_FAILURE);
  EXPECT_EQ(app.conditionCode(), TWCC_BADVALUE);
  std::free(block);
}

TEST_F(SourceTest, StoredValuesSurviveACloseWithinOneLoadButNotTheTableBuiltAtOpen) {
  // Talks to the source directly, so the close and the reopen happen within one load of it.
  DirectSource source;
  ASSERT_EQ(source.open(), TWRC_SUCCESS);
  auto* block = static_cast<uint8_t*>(std::calloc(1, 6));
  // Item type INT16 followed by a 4-byte slot holding 5, in the 6-byte one-value layout.
  const uint16_t types[] = {TWTY_INT16, 5, 0};
  std::memcpy(block, types, 6);
  TW_CAPABILITY count{CAP_XFERCOUNT, TWON_ONEVALUE, block};
  ASSERT_EQ(source.call(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &count), TWRC_SUCCESS);
  const uint16_t rot90[] = {TWTY_UINT16, TWOR_ROT90, 0};
  // The same block is reused, and the memcpy overwrites all six bytes.
  std::memcpy(block, rot90, 6);
  TW_CAPABILITY orientation{ICAP_ORIENTATION, TWON_ONEVALUE, block};
  ASSERT_EQ(source.call(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &orientation), TWRC_SUCCESS);
  std::free(block);
  ASSERT_EQ(source.close(), TWRC_SUCCESS);
  ASSERT_EQ(source.open(), TWRC_SUCCESS);
  TW_CAPABILITY cap{};
  ASSERT_EQ(source.capability(MSG_GETCURRENT, CAP_XFERCOUNT, cap), TWRC_SUCCESS);
  // The transfer count set before the close still reads 5.
  EXPECT_EQ(containerBytes(cap), hex("0100 05000000"));
  std::free(cap.hContainer);
  ASSERT_EQ(source.capability(MSG_GETCURRENT, ICAP_ORIENTATION, cap), TWRC_SUCCESS);
  // The orientation is back to its value in the table rebuilt by the second open, not ROT90.
  EXPECT_EQ(containerBytes(cap), hex("0400 01000000"));
  std::free(cap.hContainer);
  EXPECT_EQ(source.close(), TWRC_SUCCESS);
}

}  // namespace
}  // namespace orvel::twain::testing
