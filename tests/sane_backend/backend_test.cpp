// The SANE backend driven by our dll-style frontend against the virtual scanner: the option
// descriptors against SANE's rules, scans compared byte for byte with what `pelliton` writes,
// batch scanning to the empty slot, cancel from a signal handler, a busy and an unplugged scanner.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "child_process.h"  // tests/pelliton
#include "image_readers.h"  // tests/pelliton
#include "orvel/test/temp_dir.h"
#include "sample_card.h"
#include "sane_frontend.h"

namespace orvel::sane::testing {
namespace {

namespace fs = std::filesystem;
using orvel::test::TempDir;

// Gives the directory itself, as the parent of the path that `dir.file` yields for a name inside
// it.
fs::path folderOf(const TempDir& dir) { return fs::path(dir.file("x")).parent_path(); }

// The package's folders and a lock namespace of this test program, set before the device
// library is first loaded; `pelliton` runs in the same ones, so the two see each other's lock.
class PackageFolders : public ::testing::Environment {
 public:
  // Runs once before any test; setenv's last argument of 1 overwrites values inherited from the
  // shell, so each run uses only its own folders.
  void SetUp() override {
    const fs::path root = folderOf(root_);
    for (const char* sub : {"common", "system", "config", "tmp"})
      fs::create_directories(root / sub);
    // The process id makes the namespace unique to this test program; pid 4321, for example, gives
    // "sane-test-4321", so two runs at once do not see each other's lock.
    setenv("ORVEL_IPC_NAMESPACE", ("sane-test-" + std::to_string(::getpid())).c_str(), 1);
    setenv("ORVEL_COMMON_DIR", (root / "common").c_str(), 1);
    setenv("ORVEL_SYSTEM_DIR", (root / "system").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("TMPDIR", (root / "tmp").c_str(), 1);
  }

 private:
  // The folder tree lives as long as this environment object.
  TempDir root_;
};
// Registering during static initialization puts the environment in place before the tests run; the
// pointer is kept only so that the call happens.
[[maybe_unused]] ::testing::Environment* const kFolders =
    ::testing::AddGlobalTestEnvironment(new PackageFolders);

// Upper bound given to each `pelliton` run and to each wait for it.
constexpr auto kLimit = std::chrono::seconds(120);
// The sample card is 2 in long; a page ends with its card.
constexpr int kCardInches = 2;

// Each test gets a fresh scanner folder, a work folder and a newly loaded frontend, so cards,
// settings and backend state never carry over from one test to the next.
class SaneBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cards to scan are placed in feeder; scanned cards are counted in ejected.
    for (const char* sub : {"feeder", "ejected"}) fs::create_directories(scanner() / sub);
    fs::create_directories(work());
    // Set before the frontend is loaded, because loading already runs the backend's init.
    setenv("ORV450_VIRTUAL_SCANNER", scanner().c_str(), 1);
    std::string error;
    frontend_ = Frontend::load(BACKEND_FILE, &error);
    // An ASSERT in SetUp stops the test, so test bodies can always dereference the frontend.
    ASSERT_TRUE(frontend_) << error;
  }
  void TearDown() override {
    // Destroying the frontend calls the backend's exit while the scanner variable is still set.
    frontend_.reset();
    unsetenv("ORV450_VIRTUAL_SCANNER");
  }

  fs::path scanner() const { return folderOf(dir_) / "scanner"; }
  fs::path work() const { return folderOf(dir_) / "work"; }
  const Frontend& fe() const { return *frontend_; }
  // The backend's bound entry points, for calls that Frontend does not wrap.
  const BackendEntries& be() const { return frontend_->backend(); }

  // Each call adds one card, the front of the sample card, to the feeder under the given name.
  void feed(const std::string& name) {
    std::string error;
    ASSERT_TRUE(pelliton::writeCardFile((scanner() / "feeder" / name).string(),
                                        pelliton::drawSampleCard(pelliton::CardSide::Front),
                                        &error))
        << error;
  }
  // speed 1: the scanner moves in real time, so a page takes as long as on the desk.
  void realTime() { std::ofstream(scanner() / "scanner.ini") << "[scanner]\nspeed=1\n"; }
  // Counts the entries in a scanner subfolder, e.g. to check that scanned cards moved from feeder
  // to ejected.
  std::size_t filesIn(const char* sub) const {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(scanner() / sub), fs::directory_iterator()));
  }

  SANE_Handle openScanner() {
    // Starts null so that the callers' ASSERT_NE catches an open that failed without writing the
    // handle.
    SANE_Handle h = nullptr;
    EXPECT_EQ(fe().open("pelliton:virtual", &h), SANE_STATUS_GOOD);
    return h;
  }

  // `pelliton` as a user runs it, in this program's folders and lock namespace.
  std::vector<std::string> childEnvironment() const {
    // The child gets a minimal PATH plus exactly the five package variables, which PackageFolders
    // sets before any test runs.
    std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
    for (const char* name : {"ORVEL_IPC_NAMESPACE", "ORVEL_COMMON_DIR", "ORVEL_SYSTEM_DIR",
                             "XDG_CONFIG_HOME", "TMPDIR"})
      env.push_back(std::string(name) + "=" + std::getenv(name));
    // Sanitizer options and the trace switch pass through, so the child runs with the same checks
    // and tracing as this program.
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      for (const char* prefix : {"ASAN_", "UBSAN_", "LSAN_", "ORV450_TRACE"})
        if (entry.starts_with(prefix)) env.push_back(entry);
    }
    return env;
  }
  // Appends the virtual scanner folder, so {"status"} becomes {"status", "--virtual",
  // <folder>/scanner} and the child drives the same scanner as the backend.
  std::vector<std::string> pellitonArgs(std::vector<std::string> args) const {
    args.push_back("--virtual");
    args.push_back(scanner().string());
    return args;
  }

 private:
  // Owns the scanner and work folders of one test.
  TempDir dir_;
  // Null between tests; set in SetUp only when loading succeeded.
  std::unique_ptr<Frontend> frontend_;
};

// ---- devices and options

TEST_F(SaneBackend, ListsTheVirtualScannerUnderItsNameAndVersion) {
  // SANE_VERSION_MAJOR takes the major number from the version code that init filled in.
  EXPECT_EQ(SANE_VERSION_MAJOR(fe().version()), 1);
  const auto devices = fe().devices();
  ASSERT_EQ(devices.size(), 1u);
  // The frontend puts "pelliton:" in front of the backend's own device name.
  EXPECT_EQ(devices[0].name, "pelliton:virtual");
  EXPECT_EQ(devices[0].model, "Pelliton 450");
  EXPECT_EQ(devices[0].type, "sheetfed scanner");
  EXPECT_FALSE(devices[0].vendor.empty());
  SANE_Handle h = nullptr;
  // An unknown device name is refused with INVAL.
  EXPECT_EQ(fe().open("pelliton:no-such-scanner", &h), SANE_STATUS_INVAL);
  EXPECT_EQ(fe().open("", &h), SANE_STATUS_GOOD) << "an empty name opens the first scanner";
  be().close(h);
}

// True only for a non-null name that starts with a lower-case letter and continues with lower-case
// letters, digits and dashes: "tl-x" passes, "Mode" fails on its first letter and "br_x" fails on
// the underscore.
bool wellFormedName(const char* name) {
  // The casts to unsigned char keep negative chars away from islower and isdigit, where they are
  // undefined.
  if (name == nullptr || *name == '\0' || !std::islower(static_cast<unsigned char>(*name)))
    return false;
  for (const char* c = name; *c; ++c)
    if (!std::islower(static_cast<unsigned char>(*c)) &&
        !std::isdigit(static_cast<unsigned char>(*c)) && *c != '-')
      return false;
  return true;
}

// Walks every descriptor from 1 up to the count held in option 0 and checks it against SANE's
// rules on names, capabilities, sizes and constraints.
TEST_F(SaneBackend, EveryOptionDescriptorKeepsSanesRules) {
  SANE_Handle h = openScanner();
  ASSERT_NE(h, nullptr);
  // Option 0 must be a read-only integer holding the number of options, itself included.
  const SANE_Option_Descriptor* count = be().get_option_descriptor(h, 0);
  ASSERT_NE(count, nullptr);
  EXPECT_EQ(count->type, SANE_TYPE_INT);
  EXPECT_EQ(count->size, static_cast<SANE_Int>(sizeof(SANE_Word)));
  EXPECT_EQ(count->cap & (SANE_CAP_SOFT_SELECT | SANE_CAP_HARD_SELECT), 0)
      << "option 0 is read-only";
  SANE_Int total = 0;
  ASSERT_EQ(be().control_option(h, 0, SANE_ACTION_GET_VALUE, &total, nullptr), SANE_STATUS_GOOD);
  ASSERT_GT(total, 1);
  // Valid indices run from 0 to total - 1, so both total and -1 must give null.
  EXPECT_EQ(be().get_option_descriptor(h, total), nullptr);
  EXPECT_EQ(be().get_option_descriptor(h, -1), nullptr);

  std::set<std::string> names;
  for (SANE_Int i = 1; i < total; ++i) {
    const SANE_Option_Descriptor* d = be().get_option_descriptor(h, i);
    ASSERT_NE(d, nullptr) << i;
    SCOPED_TRACE(d->title ? d->title : "?");
    ASSERT_NE(d->title, nullptr);
    ASSERT_NE(d->desc, nullptr);
    // Groups need only a title and a description; the name, uniqueness and value checks below do
    // not apply to them.
    if (d->type == SANE_TYPE_GROUP) continue;
    EXPECT_TRUE(wellFormedName(d->name)) << "names are lower-case letters, digits and dashes";
    // insert's second member is false when the name was already seen.
    EXPECT_TRUE(names.insert(d->name).second) << "a name given twice: " << d->name;
    const SANE_Int cap = d->cap;
    EXPECT_FALSE((cap & SANE_CAP_SOFT_SELECT) && (cap & SANE_CAP_HARD_SELECT))
        << "soft and hard select exclude each other";
    if (cap & SANE_CAP_SOFT_SELECT) {
      EXPECT_TRUE(cap & SANE_CAP_SOFT_DETECT) << "a settable option is detectable";
    }
    switch (d->type) {
      case SANE_TYPE_BOOL:
        EXPECT_EQ(d->size, static_cast<SANE_Int>(sizeof(SANE_Word)));
        EXPECT_EQ(d->constraint_type, SANE_CONSTRAINT_NONE);
        break;
      case SANE_TYPE_INT:
      case SANE_TYPE_FIXED:
        EXPECT_GT(d->size, 0);
        // A whole number of words, because an int or fixed option may hold an array of words.
        EXPECT_EQ(d->size % static_cast<SANE_Int>(sizeof(SANE_Word)), 0);
        EXPECT_NE(d->constraint_type, SANE_CONSTRAINT_STRING_LIST);
        break;
      case SANE_TYPE_STRING:
        // Room for at least one character and its terminating NUL.
        EXPECT_GT(d->size, 1);
        // Free text (a file name) has no list; a choice has its list.
        if (std::string_view(d->name) != "barcodes")
          EXPECT_EQ(d->constraint_type, SANE_CONSTRAINT_STRING_LIST);
        else
          EXPECT_EQ(d->constraint_type, SANE_CONSTRAINT_NONE);
        break;
      default:
        break;
    }
    if (d->constraint_type == SANE_CONSTRAINT_RANGE) {
      EXPECT_LE(d->constraint.range->min, d->constraint.range->max);
      EXPECT_GE(d->constraint.range->quant, 0);
    } else if (d->constraint_type == SANE_CONSTRAINT_WORD_LIST) {
      const SANE_Word* list = d->constraint.word_list;
      // A word list holds its count in element 0 and its values in elements 1 through count; {3,
      // 75, 100, 150}, for example, is checked as 75 < 100 and 100 < 150.
      ASSERT_GT(list[0], 0);
      for (SANE_Word k = 2; k <= list[0]; ++k)
        EXPECT_LT(list[k - 1], list[k]) << "listed in rising order";
    } else if (d->constraint_type == SANE_CONSTRAINT_STRING_LIST) {
      int entries = 0;
      for (const SANE_String_Const* s = d->constraint.string_list; *s != nullptr; ++s, ++entries)
        EXPECT_LT(static_cast<SANE_Int>(std::strlen(*s)), d->size)
            << "the value buffer holds " << *s;
      EXPECT_GT(entries, 0);
    }
    // Every detectable value reads back (sensors ask the scanner).
    if ((cap & SANE_CAP_SOFT_DETECT) && d->type != SANE_TYPE_BUTTON) {
      // At least one byte even for a zero size, so data() always points into a buffer.
      std::vector<char> value(static_cast<std::size_t>(std::max(d->size, 1)), '\0');
      EXPECT_EQ(be().control_option(h, i, SANE_ACTION_GET_VALUE, value.data(), nullptr),
                SANE_STATUS_GOOD);
    }
  }
  be().close(h);
}

// One option's expected descriptor: its type, its unit, its kind of constraint, whether software
// may set it and whether it is marked advanced.
struct Expected {
  const char* name;
  SANE_Value_Type type;
  SANE_Unit unit;
  SANE_Constraint_Type constraint;
  bool settable;
  bool advanced;
};

TEST_F(SaneBackend, OptionsHaveTheirWellKnownTypesUnitsAndConstraints) {
  SANE_Handle h = openScanner();
  ASSERT_NE(h, nullptr);
  // The three sensors button, card-in and need-calibration are read-only; calibrate is a settable,
  // advanced button.
  const Expected table[] = {
      {"mode", SANE_TYPE_STRING, SANE_UNIT_NONE, SANE_CONSTRAINT_STRING_LIST, true, false},
      {"resolution", SANE_TYPE_INT, SANE_UNIT_DPI, SANE_CONSTRAINT_WORD_LIST, true, false},
      {"preview", SANE_TYPE_BOOL, SANE_UNIT_NONE, SANE_CONSTRAINT_NONE, true, false},
      {"wait", SANE_TYPE_INT, SANE_UNIT_NONE, SANE_CONSTRAINT_RANGE, true, false},
      {"tl-x", SANE_TYPE_FIXED, SANE_UNIT_MM, SANE_CONSTRAINT_RANGE, true, false},
      {"tl-y", SANE_TYPE_FIXED, SANE_UNIT_MM, SANE_CONSTRAINT_RANGE, true, false},
      {"br-x", SANE_TYPE_FIXED, SANE_UNIT_MM, SANE_CONSTRAINT_RANGE, true, false},
      {"br-y", SANE_TYPE_FIXED, SANE_UNIT_MM, SANE_CONSTRAINT_RANGE, true, false},
      {"brightness", SANE_TYPE_INT, SANE_UNIT_NONE, SANE_CONSTRAINT_RANGE, true, true},
      {"contrast", SANE_TYPE_INT, SANE_UNIT_NONE, SANE_CONSTRAINT_RANGE, true, true},
      {"gamma", SANE_TYPE_FIXED, SANE_UNIT_NONE, SANE_CONSTRAINT_RANGE, true, true},
      {"highlight", SANE_TYPE_INT, SANE_UNIT_NONE, SANE_CONSTRAINT_RANGE, true, true},
      {"shadow", SANE_TYPE_INT, SANE_UNIT_NONE, SANE_CONSTRAINT_RANGE, true, true},
      {"button", SANE_TYPE_BOOL, SANE_UNIT_NONE, SANE_CONSTRAINT_NONE, false, false},
      {"card-in", SANE_TYPE_BOOL, SANE_UNIT_NONE, SANE_CONSTRAINT_NONE, false, false},
      {"need-calibration", SANE_TYPE_BOOL, SANE_UNIT_NONE, SANE_CONSTRAINT_NONE, false, false},
      {"calibrate", SANE_TYPE_BUTTON, SANE_UNIT_NONE, SANE_CONSTRAINT_NONE, true, true},
  };
  for (const Expected& e : table) {
    SCOPED_TRACE(e.name);
    // optionIndex gives -1 for an unknown name, so a missing option fails here, before its
    // descriptor is read.
    const SANE_Int i = fe().optionIndex(e.name, h);
    ASSERT_GT(i, 0);
    const SANE_Option_Descriptor* d = be().get_option_descriptor(h, i);
    EXPECT_EQ(d->type, e.type);
    EXPECT_EQ(d->unit, e.unit);
    EXPECT_EQ(d->constraint_type, e.constraint);
    // SANE_OPTION_IS_SETTABLE tests the soft-select bit.
    EXPECT_EQ(SANE_OPTION_IS_SETTABLE(d->cap), e.settable);
    EXPECT_EQ((d->cap & SANE_CAP_ADVANCED) != 0, e.advanced);
    EXPECT_TRUE(SANE_OPTION_IS_ACTIVE(d->cap));
    if (!e.settable) {
      // Any word would do; a read-only option must refuse the set whatever the value.
      SANE_Word v = SANE_TRUE;
      EXPECT_EQ(be().control_option(h, i, SANE_ACTION_SET_VALUE, &v, nullptr), SANE_STATUS_INVAL)
          << "sensors are read-only";
    }
  }
  // The modes and resolutions offered, and the area from the scanner's description (4.10 x 9 in).
  const SANE_Option_Descriptor* mode = be().get_option_descriptor(h, fe().optionIndex("mode", h));
  std::vector<std::string> modes;
  for (const SANE_String_Const* s = mode->constraint.string_list; *s; ++s) modes.push_back(*s);
  EXPECT_THAT(modes, ::testing::ElementsAre("Color", "Gray", "Lineart", "Halftone"));
  const SANE_Word* dpi =
      be().get_option_descriptor(h, fe().optionIndex("resolution", h))->constraint.word_list;
  // Copies the dpi[0] entries that follow the count.
  EXPECT_EQ(std::vector<SANE_Word>(dpi + 1, dpi + 1 + dpi[0]),
            (std::vector<SANE_Word>{75, 100, 150, 200, 300, 400, 600}));
  const SANE_Range* width =
      be().get_option_descriptor(h, fe().optionIndex("br-x", h))->constraint.range;
  const SANE_Range* length =
      be().get_option_descriptor(h, fe().optionIndex("br-y", h))->constraint.range;
  EXPECT_EQ(width->min, 0);
  // 4.10 in × 25.4 = 104.14 mm wide and 9 in × 25.4 = 228.6 mm long; SANE_UNFIX turns the 16.16
  // fixed-point value into millimetres, and the tolerance absorbs its rounding.
  EXPECT_NEAR(SANE_UNFIX(width->max), 104.14, 0.001);
  EXPECT_NEAR(SANE_UNFIX(length->max), 228.6, 0.001);
  SANE_Word wait = 0, resolution = 0;
  EXPECT_EQ(fe().getWord(h, "wait", &wait), SANE_STATUS_GOOD);
  // Defaults of a freshly opened handle: wait 30 and 300 dpi.
  EXPECT_EQ(wait, 30);
  EXPECT_EQ(fe().getWord(h, "resolution", &resolution), SANE_STATUS_GOOD);
  EXPECT_EQ(resolution, 300);
  be().close(h);
}

TEST_F(SaneBackend, ValuesOutsideTheConstraintsAreRoundedOrRefused) {
  SANE_Handle h = openScanner();
  ASSERT_NE(h, nullptr);
  // The cases run in order on one handle. 260 dpi rounds to 300, the nearer list entry (40 away
  // against 60 from 200). 5000 dpi goes to the top value, 600. 500 mm is clamped to 104.14 mm, -3
  // mm to 0 and brightness 400 to 100. Preview 2 is not a SANE boolean, so it is refused and
  // preview stays false.
  struct Case {
    const char* name;
    SANE_Word value;
    SANE_Status status;
    SANE_Word stored;
    bool inexact;
  } cases[] = {
      {"resolution", 300, SANE_STATUS_GOOD, 300, false},
      {"resolution", 260, SANE_STATUS_GOOD, 300, true},
      {"resolution", 5000, SANE_STATUS_GOOD, 600, true},
      {"br-x", SANE_FIX(500.0), SANE_STATUS_GOOD, SANE_FIX(104.14), true},
      {"tl-y", SANE_FIX(-3.0), SANE_STATUS_GOOD, 0, true},
      {"wait", 5, SANE_STATUS_GOOD, 5, false},
      {"brightness", 400, SANE_STATUS_GOOD, 100, true},
      {"preview", 2, SANE_STATUS_INVAL, SANE_FALSE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.value));
    // info is reset before each set, so the flag checked belongs to that set alone.
    SANE_Int info = 0;
    EXPECT_EQ(fe().setWord(h, c.name, c.value, &info), c.status);
    SANE_Word stored = -1;
    EXPECT_EQ(fe().getWord(h, c.name, &stored), SANE_STATUS_GOOD);
    // br-x is compared in millimetres, because the backend's stored word and SANE_FIX(104.14) may
    // differ in the last fixed-point unit.
    if (c.name == std::string("br-x")) {
      EXPECT_NEAR(SANE_UNFIX(stored), SANE_UNFIX(c.stored), 0.001);
    } else {
      EXPECT_EQ(stored, c.stored);
    }
    EXPECT_EQ((info & SANE_INFO_INEXACT) != 0, c.inexact);
  }
  // A string not in the mode list is refused; a listed one is taken.
  EXPECT_EQ(fe().setString(h, "mode", "Sepia"), SANE_STATUS_INVAL);
  EXPECT_EQ(fe().setString(h, "mode", "Gray"), SANE_STATUS_GOOD);
  be().close(h);
}

// ---- scanning

// Pages as scanned, streamed while the card passes: neither straightened nor cropped.
void streamAsScanned(const Frontend& fe, SANE_Handle h) {
  // With both turned off, the backend streams lines as the card passes instead of finishing the
  // page first.
  EXPECT_EQ(fe.setWord(h, "crop", SANE_FALSE), SANE_STATUS_GOOD);
  EXPECT_EQ(fe.setWord(h, "straighten", SANE_FALSE), SANE_STATUS_GOOD);
}

// Sets the area `pelliton` scans by default (a business card, 3.6 x 2.2 in at the border).
void businessCardArea(const Frontend& fe, SANE_Handle h) {
  // 3.6 in is 91.44 mm and 2.2 in is 55.88 mm; at the default 300 dpi that gives 1080 pixels by
  // 660 lines.
  EXPECT_EQ(fe.setWord(h, "tl-x", 0), SANE_STATUS_GOOD);
  EXPECT_EQ(fe.setWord(h, "tl-y", 0), SANE_STATUS_GOOD);
  EXPECT_EQ(fe.setWord(h, "br-x", SANE_FIX(3.6 * 25.4)), SANE_STATUS_GOOD);
  EXPECT_EQ(fe.setWord(h, "br-y", SANE_FIX(2.2 * 25.4)), SANE_STATUS_GOOD);
}

// One scan mode under its SANE name and its `pelliton` name, with the frame and depth SANE
// reports; 1080 pixels take 3 × 1080 = 3240 bytes in color, 1080 in gray and 1080 / 8 = 135 at one
// bit.
struct ModeCase {
  const char* sane;
  const char* pelliton;
  SANE_Frame frame;
  SANE_Int depth;
  SANE_Int bytesPerLine;  // of 1080 pixels
};

// Each scan's sensor noise follows the scanner's count of scans since it was plugged in, so the
// two programs each make the first scan of a scanner of their own.
class ScanLikePelliton : public SaneBackend,
                         public ::testing::WithParamInterface<std::tuple<ModeCase, bool>> {};

// As scanned, the page streams and its length is known at its end; finished (straightened and
// cropped, the default), it is known from sane_start on. Either way the bytes are pelliton's.
TEST_P(ScanLikePelliton, GivesTheBytesPellitonWritesForTheSameCard) {
  // finished chooses the finished page, with crop and straighten on, or the page as scanned.
  const auto& [c, finished] = GetParam();
  {
    // The first card goes to `pelliton` and the second to the backend; by the end both have been
    // ejected.
    feed("card-1.bmp");
    std::vector<std::string> args = {"scan", "--mode", c.pelliton, "-o", "card.png"};
    // These flags turn off pelliton's crop and straighten, to match streamAsScanned on the
    // backend's side.
    if (!finished) args.insert(args.end(), {"--no-crop", "--no-straighten"});
    // pelliton runs in the work folder, so its card.png lands there.
    const pelliton::testing::Finished tool = pelliton::testing::runProcess(
        PELLITON_PROGRAM, pellitonArgs(args), childEnvironment(), work().string(), kLimit);
    ASSERT_EQ(tool.exitCode, 0) << tool.err;
    std::string error;
    const auto images = pelliton::testing::loadImages((work() / "card.png").string(),
                                                      pelliton::ImageFormat::Png, &error);
    ASSERT_EQ(images.size(), 1u) << error;
    const pelliton::PageImage& expected = images[0].page;

    feed("card-2.bmp");
    SANE_Handle h = openScanner();
    ASSERT_NE(h, nullptr);
    // The same area pelliton scans by default, so both programs scan the same part of the card.
    businessCardArea(fe(), h);
    if (!finished) streamAsScanned(fe(), h);
    ASSERT_EQ(fe().setString(h, "mode", c.sane), SANE_STATUS_GOOD);
    SANE_Parameters before{};
    ASSERT_EQ(be().get_parameters(h, &before), SANE_STATUS_GOOD);
    EXPECT_EQ(before.format, c.frame);
    EXPECT_EQ(before.depth, c.depth);
    EXPECT_EQ(before.pixels_per_line, 1080);
    EXPECT_EQ(before.bytes_per_line, c.bytesPerLine);
    EXPECT_EQ(before.lines, 660) << "the area's lines, the most a card gives";

    ASSERT_EQ(be().start(h), SANE_STATUS_GOOD);
    SANE_Parameters during{};
    ASSERT_EQ(be().get_parameters(h, &during), SANE_STATUS_GOOD);
    EXPECT_EQ(during.format, c.frame);
    EXPECT_EQ(during.depth, c.depth);
    if (finished) {
      EXPECT_EQ(static_cast<std::uint32_t>(during.pixels_per_line), expected.width);
      EXPECT_EQ(static_cast<std::uint32_t>(during.lines), expected.height)
          << "a finished page's length is known at once";
      // Bytes per line round up to whole bytes; 1080 one-bit pixels, for example, give (1080 + 7)
      // / 8 = 135.
      EXPECT_EQ(during.bytes_per_line,
                (during.pixels_per_line * (c.frame == SANE_FRAME_RGB ? 3 : 1) * c.depth + 7) / 8);
    } else {
      EXPECT_EQ(during.pixels_per_line, before.pixels_per_line);
      EXPECT_EQ(during.bytes_per_line, before.bytes_per_line);
      // -1 is SANE's mark for a length not yet known.
      EXPECT_EQ(during.lines, -1) << "the card decides the length";
    }
    EXPECT_TRUE(during.last_frame);
    // Only blocking reads are offered, so there is also no descriptor to select on.
    EXPECT_EQ(be().set_io_mode(h, SANE_TRUE), SANE_STATUS_UNSUPPORTED);
    EXPECT_EQ(be().set_io_mode(h, SANE_FALSE), SANE_STATUS_GOOD);
    SANE_Int fd = -1;
    EXPECT_EQ(be().get_select_fd(h, &fd), SANE_STATUS_UNSUPPORTED);

    std::vector<SANE_Byte> bytes;
    // readAll returns the status that ended the reading; a whole page ends with EOF.
    EXPECT_EQ(fe().readAll(h, bytes), SANE_STATUS_EOF);
    SANE_Parameters after{};
    ASSERT_EQ(be().get_parameters(h, &after), SANE_STATUS_GOOD);
    // Once the page has ended, its parameters give the real length, and lines × bytes per line
    // must equal the bytes read.
    EXPECT_EQ(
        static_cast<std::size_t>(after.lines) * static_cast<std::size_t>(after.bytes_per_line),
        bytes.size());
    EXPECT_EQ(static_cast<std::uint32_t>(after.pixels_per_line), expected.width);
    EXPECT_EQ(static_cast<std::uint32_t>(after.lines), expected.height);
    // pelliton's one-bit images mark white pixels, SANE's mark black ones.
    std::vector<std::uint8_t> want = expected.pixels;
    // 1080 is a multiple of 8, so inverting every byte flips no padding bits.
    if (c.depth == 1)
      for (std::uint8_t& b : want) b = static_cast<std::uint8_t>(~b);
    // differ counts only over the shorter of the two images, for the failure message.
    std::size_t differ = 0;
    for (std::size_t i = 0; i < std::min(bytes.size(), want.size()); ++i)
      differ += bytes[i] != want[i];
    EXPECT_TRUE(bytes == want) << "the backend's image differs from pelliton's in " << differ
                               << " of " << want.size() << " bytes";
    be().cancel(h);
    be().close(h);
    // Both cards, pelliton's and the backend's, went from the feeder to ejected.
    EXPECT_EQ(filesIn("feeder"), 0u);
    EXPECT_EQ(filesIn("ejected"), 2u);
  }
}

// Four modes times the two values of finished give eight tests, named for example "ColorFinished"
// or "LineartAsScanned".
INSTANTIATE_TEST_SUITE_P(
    Modes, ScanLikePelliton,
    ::testing::Combine(::testing::Values(ModeCase{"Color", "color", SANE_FRAME_RGB, 8, 3240},
                                         ModeCase{"Gray", "gray", SANE_FRAME_GRAY, 8, 1080},
                                         ModeCase{"Lineart", "lineart", SANE_FRAME_GRAY, 1, 135},
                                         ModeCase{"Halftone", "halftone", SANE_FRAME_GRAY, 1, 135}),
                       ::testing::Bool()),
    [](const auto& param) {
      return std::string(std::get<0>(param.param).sane) +
             (std::get<1>(param.param) ? "Finished" : "AsScanned");
    });

#ifdef SANE_TEST_HAVE_BARCODE_LIBRARY
// The barcodes option names a results file; each finished page's codes are added to it, and a
// page is finished for them even with crop and straighten off.
TEST_F(SaneBackend, BarcodesOfEachPageGoToTheNamedFile) {
  SANE_Handle h = openScanner();
  ASSERT_NE(h, nullptr);
  businessCardArea(fe(), h);
  // Crop and straighten are off, so only the barcodes option can make the page finished.
  streamAsScanned(fe(), h);
  const std::string results = (work() / "codes.txt").string();
  ASSERT_EQ(fe().setString(h, "barcodes", results), SANE_STATUS_GOOD);
  // Reads the option back through a raw buffer, the way a frontend would.
  std::vector<char> back(1024);
  ASSERT_EQ(be().control_option(h, fe().optionIndex("barcodes", h), SANE_ACTION_GET_VALUE,
                                back.data(), nullptr),
            SANE_STATUS_GOOD);
  EXPECT_EQ(std::string(back.data()), results);
  // Two cards on one handle with the same settings; each start scans the next card in the feeder.
  for (const char* card : {"card-1.bmp", "card-2.bmp"}) {
    feed(card);
    ASSERT_EQ(be().start(h), SANE_STATUS_GOOD);
    SANE_Parameters p{};
    ASSERT_EQ(be().get_parameters(h, &p), SANE_STATUS_GOOD);
    EXPECT_GT(p.lines, 0) << "finished for its barcodes: the length is known";
    std::vector<SANE_Byte> bytes;
    EXPECT_EQ(fe().readAll(h, bytes), SANE_STATUS_EOF);
  }
  be().close(h);
  std::ifstream in(results);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t found = 0;
  // Each hit moves the search on by one character, so every occurrence is counted; two cards of
  // the same sample should give two.
  for (std::size_t at = 0; (at = text.find(pelliton::kSampleCardBarcode, at)) != std::string::npos;
       ++at)
    ++found;
  EXPECT_EQ(found, 2u) << text;
}
#endif

TEST_F(SaneBackend, ParametersAgreeWithTheBytesReadInEveryMode) {
  struct Case {
    const char* mode;
    SANE_Frame frame;
    SANE_Int depth;
  } cases[] = {{"Color", SANE_FRAME_RGB, 8},
               {"Gray", SANE_FRAME_GRAY, 8},
               {"Lineart", SANE_FRAME_GRAY, 1},
               {"Halftone", SANE_FRAME_GRAY, 1}};
  SANE_Handle h = openScanner();
  ASSERT_NE(h, nullptr);
  // An odd width (1.01 in at 150 dpi: 151 pixels) leaves part of the last byte of a one-bit line
  // unused.
  EXPECT_EQ(fe().setWord(h, "br-x", SANE_FIX(1.01 * 25.4)), SANE_STATUS_GOOD);
  EXPECT_EQ(fe().setWord(h, "resolution", 150), SANE_STATUS_GOOD);
  streamAsScanned(fe(), h);
  int card = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // Cards are named card-1 to card-4, one for each mode.
    feed("card-" + std::to_string(++card) + ".bmp");
    ASSERT_EQ(fe().setString(h, "mode", c.mode), SANE_STATUS_GOOD);
    ASSERT_EQ(be().start(h), SANE_STATUS_GOOD);
    SANE_Parameters p{};
    ASSERT_EQ(be().get_parameters(h, &p), SANE_STATUS_GOOD);
    EXPECT_EQ(p.format, c.frame);
    EXPECT_EQ(p.depth, c.depth);
    EXPECT_EQ(p.pixels_per_line, 151);
    // 151 pixels take 453 bytes in color, 151 in gray and (151 + 7) / 8 = 19 at one bit.
    EXPECT_EQ(p.bytes_per_line, (151 * (c.frame == SANE_FRAME_RGB ? 3 : 1) * c.depth + 7) / 8);
    std::vector<SANE_Byte> bytes;
    // 97-byte reads split the 453-byte color lines and the 151-byte gray lines across calls.
    EXPECT_EQ(fe().readAll(h, bytes, 97), SANE_STATUS_EOF) << "pieces smaller than a line";
    ASSERT_EQ(be().get_parameters(h, &p), SANE_STATUS_GOOD);
    EXPECT_EQ(bytes.size(),
              static_cast<std::size_t>(p.lines) * static_cast<std::size_t>(p.bytes_per_line));
    // A 2 in card at 150 dpi gives about 300 lines, with 15 lines of slack.
    EXPECT_NEAR(p.lines, kCardInches * 150, 15) << "the page ends with its card";
    if (c.depth == 1) {
      constexpr unsigned kUnusedBits =
          (1u << (8 - 151 % 8)) - 1;  // 151 = 18 x 8 + 7: one bit unused
      for (SANE_Int y = 0; y < p.lines; ++y)
        EXPECT_EQ(bytes[static_cast<std::size_t>((y + 1) * p.bytes_per_line - 1)] & kUnusedBits, 0u)
            << "line " << y;
    }
  }
  be().close(h);
}

TEST_F(SaneBackend, BatchScanningEndsWithNoDocsWhenTheSlotStaysEmpty) {
  feed("card-1.bmp");
  feed("card-2.bmp");
  SANE_Handle h = openScanner();
  ASSERT_NE(h, nullptr);
  // With wait at 1, the start after the last card is expected to give up after at least 1 s and
  // well under 10 s.
  ASSERT_EQ(fe().setWord(h, "wait", 1), SANE_STATUS_GOOD);
  for (int page = 0; page < 2; ++page) {
    SCOPED_TRACE(page);
    ASSERT_EQ(be().start(h), SANE_STATUS_GOOD);
    std::vector<SANE_Byte> bytes;
    EXPECT_EQ(fe().readAll(h, bytes), SANE_STATUS_EOF);
    EXPECT_FALSE(bytes.empty());
  }
  const auto t0 = std::chrono::steady_clock::now();
  // The third start finds no card and must return NO_DOCS, not an error.
  EXPECT_EQ(be().start(h), SANE_STATUS_NO_DOCS);
  const double waited =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(waited, 1.0);
  EXPECT_LT(waited, 10.0);
  // The third start fed nothing, so ejected still holds two cards.
  EXPECT_EQ(filesIn("ejected"), 2u);
  be().cancel(h);
  be().close(h);
}

// Atomic because the signal handler reads it.
std::atomic<SANE_Handle> signalledHandle{nullptr};
// Set before the handler is installed, so the handler never calls through a null pointer.
decltype(&sane_cancel) signalledCancel = nullptr;
// Runs on the reading thread when SIGUSR1 arrives and calls the backend's cancel with the stored
// handle.
void cancelOnSignal(int) { signalledCancel(signalledHandle.load()); }

TEST_F(SaneBackend, CancelFromASignalHandlerStopsThePageFeedsTheCardOutAndFreesTheScanner) {
  // Real-time speed keeps the page arriving long after the signal comes 300 ms in.
  realTime();
  feed("card-1.bmp");
  SANE_Handle h = openScanner();
  ASSERT_NE(h, nullptr);
  streamAsScanned(fe(), h);  // a finished page is read whole in sane_start
  ASSERT_EQ(be().start(h), SANE_STATUS_GOOD);
  std::vector<SANE_Byte> buffer(4096);
  SANE_Int length = 0;
  // One read first, so a scan is under way before the signal is armed.
  ASSERT_EQ(be().read(h, buffer.data(), static_cast<SANE_Int>(buffer.size()), &length),
            SANE_STATUS_GOOD);

  // The signal arrives while the reader waits for lines, as Ctrl-C does in scanimage.
  signalledHandle = h;
  signalledCancel = be().cancel;
  // Value-initialized, so sa_flags is 0 and SA_RESTART is not set.
  struct sigaction action {
  }, previous{};
  action.sa_handler = cancelOnSignal;
  // The previous action is kept and restored after the reading.
  sigaction(SIGUSR1, &action, &previous);
  const pthread_t reader = pthread_self();
  // pthread_kill aims the signal at this thread, the one blocked in read, rather than at any
  // thread of the process.
  std::thread interrupter([reader] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    pthread_kill(reader, SIGUSR1);
  });
  SANE_Status status = SANE_STATUS_GOOD;
  std::size_t total = 0;
  const auto t0 = std::chrono::steady_clock::now();
  // Reads until the status is no longer GOOD; length is added on every call, the last one
  // included.
  while (status == SANE_STATUS_GOOD) {
    status = be().read(h, buffer.data(), static_cast<SANE_Int>(buffer.size()), &length);
    total += static_cast<std::size_t>(length);
  }
  interrupter.join();
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_EQ(status, SANE_STATUS_CANCELLED);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 10.0);
  EXPECT_LT(total, 1080u * 3 * 600) << "the page stopped before its end";
  EXPECT_EQ(filesIn("feeder"), 0u);
  EXPECT_EQ(filesIn("ejected"), 1u) << "the card was fed out";
  // The scanner is free again: a lock export of another program succeeds.
  const pelliton::testing::Finished status2 = pelliton::testing::runProcess(
      PELLITON_PROGRAM, pellitonArgs({"status"}), childEnvironment(), work().string(), kLimit);
  EXPECT_EQ(status2.exitCode, 0) << status2.err;
  be().close(h);
}

TEST_F(SaneBackend, AScannerInUseByAnotherProgramIsBusy) {
  realTime();
  feed("card-1.bmp");
  SANE_Handle early = openScanner();  // opened before the other program started
  ASSERT_NE(early, nullptr);
  auto tool = pelliton::testing::ChildProcess::start(PELLITON_PROGRAM,
                                                     pellitonArgs({"scan", "-o", "card.png"}),
                                                     childEnvironment(), work().string());
  // Waiting up to 60 s for "Scanning" on the tool's error stream means its scan has begun before
  // the busy checks run.
  ASSERT_TRUE(tool->waitForError("Scanning", std::chrono::seconds(60)));
  const auto devices = fe().devices();
  ASSERT_EQ(devices.size(), 1u) << "a busy scanner is still listed";
  SANE_Handle late = nullptr;
  // A new open, a start on the early handle and a sensor read must all report DEVICE_BUSY while
  // the tool scans.
  EXPECT_EQ(fe().open(devices[0].name, &late), SANE_STATUS_DEVICE_BUSY);
  EXPECT_EQ(be().start(early), SANE_STATUS_DEVICE_BUSY);
  SANE_Word cardIn = 0;
  EXPECT_EQ(fe().getWord(early, "card-in", &cardIn), SANE_STATUS_DEVICE_BUSY);
  // SIGINT stops the tool, and waiting for it keeps it from outliving the test and its folders.
  tool->signal(SIGINT);
  tool->wait(kLimit);
  be().close(early);
}

TEST_F(SaneBackend, AnUnpluggedScannerIsNotListedAndDoesNotOpen) {
  SANE_Handle h = openScanner();
  ASSERT_NE(h, nullptr);
  // An empty file named unplugged in the scanner folder marks the virtual scanner as unplugged.
  std::ofstream(scanner() / "unplugged") << "";
  EXPECT_TRUE(fe().devices().empty());
  SANE_Handle other = nullptr;
  EXPECT_EQ(fe().open("pelliton:virtual", &other), SANE_STATUS_IO_ERROR);
  feed("card-1.bmp");
  const auto t0 = std::chrono::steady_clock::now();
  // The handle opened before the unplugging remains, but start must fail with IO_ERROR within 10
  // s.
  EXPECT_EQ(be().start(h), SANE_STATUS_IO_ERROR) << "unplugged while open";
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 10.0);
  be().close(h);
}

TEST_F(SaneBackend, AScannerUnpluggedMidPageEndsTheReadingWithAnIoError) {
  // Lines 0 to 99 arrive, then the scanner is gone: while streaming, the reading fails; when
  // finishing, the page is read in sane_start, which fails.
  for (const bool finished : {false, true}) {
    SCOPED_TRACE(finished ? "finished" : "as scanned");
    // Rewritten on each round, so both rounds fault at the same line.
    std::ofstream(scanner() / "scanner.ini") << "[faults]\nunplug_at_line=100\n";
    feed("card-1.bmp");
    SANE_Handle h = openScanner();
    ASSERT_NE(h, nullptr);
    std::vector<SANE_Byte> bytes;
    // When finished (crop and straighten left on by default), the whole page is read in start, so
    // start reports the fault.
    if (finished) {
      EXPECT_EQ(be().start(h), SANE_STATUS_IO_ERROR);
    } else {
      streamAsScanned(fe(), h);
      ASSERT_EQ(be().start(h), SANE_STATUS_GOOD);
      EXPECT_EQ(fe().readAll(h, bytes), SANE_STATUS_IO_ERROR);
    }
    // A one-byte buffer is enough, since read must refuse it when no scan is open.
    bytes.resize(1);
    SANE_Int length = -1;
    EXPECT_EQ(be().read(h, bytes.data(), 1, &length), SANE_STATUS_INVAL)
        << "no scan is open after the failure";
    // length is set to 0 even when read fails.
    EXPECT_EQ(length, 0);
    be().close(h);
    // fs::remove returns false for a missing file, so the cleanup works whether or not the marker
    // was left; ejected is emptied so the next round starts the same way.
    std::filesystem::remove(scanner() / "unplugged");
    std::filesystem::remove(scanner() / "scanner.ini");
    for (const auto& card : std::filesystem::directory_iterator(scanner() / "ejected"))
      std::filesystem::remove(card.path());
  }
}

}  // namespace
}  // namespace orvel::sane::testing
