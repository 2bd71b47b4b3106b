// The page extension in process: the calibration command against a device library of the
// test's own, Initialize with the data objects the shell may hand over, the folder verb and its
// command strings, the page's texts, leaving and applying, registration, and the device icon.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QSignalSpy>
#include <cstdlib>
#include <cstring>

#include "device_test_env.h"
#include "orvel/platform/registry.h"
#include "orvel/wia/wia.h"
#include "orvel/wia/wiapanel.h"
#include "panel/calibrate_page.h"
#include "panel/calibration.h"
#include "panel/classes.h"
#include "panel/module.h"
#include "panel/registration.h"
#include "panel/shell_extension.h"
#include "wia_test_support.h"

namespace orvel::wiapanel {
namespace {

using com::ComPtr;
using test::PromptRecorder;
using test::TraceCapture;

// Device name used both as the item name Initialize looks up and as the key for the registry
// device entries. The cases below show that Initialize accepts it as a known scanner, while the
// same prefix with another suffix is reported as not there.
constexpr const char* kVirtualId = "{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\virtual";

// Finds a library under the build tree's lib folder, taking the root from ORV_BUILD_DIR or the
// current directory when that is unset. For example, ORV_BUILD_DIR=/b gives
// /b/lib/libfakeorv45064.so, and with it unset the result is ./lib/libfakeorv45064.so.
std::string buildLib(const char* file) {
  const char* build = std::getenv("ORV_BUILD_DIR");
  return std::string(build != nullptr ? build : ".") + "/lib/" + file;
}

// Each test gets the Qt test application from SetUp and a fresh environment named "wiapanel".
// Tests put trace files, the "etc" folder and folder choices under that environment's root().
class Extension : public ::testing::Test {
 protected:
  void SetUp() override { test::application(); }
  device::TestEnvironment env_{"wiapanel"};
};

// --- The calibration command -------------------------------------------------------------------

class FakeDeviceLibrary {
 public:
  // RTLD_NOW resolves every symbol at load, so a broken library fails here rather than on first
  // call. On any failure the function pointers stay null and loaded() reports false. Tests must
  // assert loaded() before configure() or calls(), because both call through those pointers
  // unchecked.
  FakeDeviceLibrary() : path_(buildLib("libfakeorv45064.so")) {
    handle_ = ::dlopen(path_.c_str(), RTLD_NOW);
    if (handle_ == nullptr) return;
    configure_ =
        reinterpret_cast<void (*)(int32_t, int32_t)>(::dlsym(handle_, "FakeDevice_Configure"));
    calls_ = reinterpret_cast<const char* (*)()>(::dlsym(handle_, "FakeDevice_Calls"));
  }
  // Only a library that was actually opened is closed.
  ~FakeDeviceLibrary() {
    if (handle_ != nullptr) ::dlclose(handle_);
  }
  // Both entries must resolve. A library that opens but lacks either one still counts as not
  // loaded.
  bool loaded() const { return configure_ != nullptr && calls_ != nullptr; }
  // The per-case table treats 1 as success and 0 as failure for the fake's initialize and
  // calibrate steps.
  void configure(int32_t initialize, int32_t calibrate) const { configure_(initialize, calibrate); }
  // Copies the library's text into a std::string. The cases expect it to hold only the calls made
  // since the last configure().
  std::string calls() const { return calls_(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  // Null when dlopen failed; checked in the destructor.
  void* handle_ = nullptr;
  void (*configure_)(int32_t, int32_t) = nullptr;
  const char* (*calls_)() = nullptr;
};

// Each case programs the fake's outcomes, then checks three things: runCalibration's result, the
// exact call sequence, and the single message box. The initialisation-failed row shows that
// calibrate is skipped but terminate still runs.
TEST_F(Extension, CalibrationCommandCallsTheLibraryAndReportsTheOutcome) {
  FakeDeviceLibrary fake;
  ASSERT_TRUE(fake.loaded());
  // Slot 0 holds the English texts. The caption checked below is the same fixed string whatever
  // the outcome.
  const CalibrationTexts& texts = calibrationTexts(0);
  struct Case {
    const char* name;
    int32_t initialize, calibrate;
    const char* calls;
    bool ok;
  };
  const Case cases[] = {
      {"calibrated", 1, 1, "initialize calibrate terminate ", true},
      {"calibration failed", 1, 0, "initialize calibrate terminate ", false},
      {"initialisation failed", 0, 1, "initialize terminate ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.configure(c.initialize, c.calibrate);
    // Created inside the loop, so boxes holds only this case's prompts.
    PromptRecorder prompts;
    EXPECT_EQ(runCalibration(nullptr, texts, fake.path()), c.ok);
    EXPECT_EQ(fake.calls(), c.calls);
    // Every outcome, success or failure, shows exactly one box.
    ASSERT_EQ(prompts.boxes.size(), 1u);
    EXPECT_EQ(prompts.boxes[0].caption, "Scanner Calibration");
    EXPECT_EQ(prompts.boxes[0].text, c.ok ? texts.success : texts.failure);
    EXPECT_EQ(prompts.boxes[0].icon, c.ok ? BoxIcon::Information : BoxIcon::Error);
  }
}

TEST_F(Extension, LibraryMissingOrWithoutTheEntriesTracesAndFailsAndThePageStaysUsable) {
  // Collects trace lines written to trace.txt under the environment root while the capture lives.
  TraceCapture trace(env_.root() / "trace.txt");
  // A library that loads but has none of the three entries, and one that is not there.
  for (const std::string& library : {buildLib("libtextbin.so"), std::string("NoSuchLibrary.dll")}) {
    SCOPED_TRACE(library);
    PromptRecorder prompts;
    EXPECT_FALSE(runCalibration(nullptr, calibrationTexts(0), library));
    ASSERT_EQ(prompts.boxes.size(), 1u);
    EXPECT_EQ(prompts.boxes[0].text, calibrationTexts(0).failure);
    EXPECT_EQ(prompts.boxes[0].icon, BoxIcon::Error);
  }
  // Both failure kinds write the same line, once per attempt.
  EXPECT_EQ(trace.text(), "LoadLibrary fail!\nLoadLibrary fail!\n");

  // Through the page: each click reports, tells the sheet, and leaves the button ready.
  CalibratePage page(nullptr, 0);
  // Pointing the page at a missing library makes every click take the failure path.
  page.setDeviceLibrary("NoSuchLibrary.dll");
  // Counts changed() emissions through Qt's string-based signal form.
  QSignalSpy changed(&page, SIGNAL(changed()));
  // The calibrate button is looked up by its object name.
  auto* button = page.findChild<QPushButton*>("1050");
  ASSERT_NE(button, nullptr);
  PromptRecorder prompts;
  button->click();
  button->click();
  EXPECT_EQ(prompts.boxes.size(), 2u);
  EXPECT_EQ(changed.count(), 2);
  // The button is enabled again after each failing run, so a second click works.
  EXPECT_TRUE(button->isEnabled());
}

// --- Initialize --------------------------------------------------------------------------------

// A data object with a "WIAItemNames" block of the test's making, or answering IWiaItem itself.
class TestData final : public shell::IDataObject {
 public:
  // The block is copied and handed out by GetData. The item is borrowed: it gets no AddRef here
  // and is released nowhere in this class.
  explicit TestData(std::u16string block, wia::IWiaItem* item = nullptr)
      : block_(std::move(block)), item_(item) {}
  // IWiaItem is answered only when an item was given, by handing out that item with an extra
  // reference. IUnknown and IDataObject return this object; any other interface clears *object and
  // returns E_NOINTERFACE.
  com::HRESULT QueryInterface(const com::IID& iid, void** object) override {
    if (iid == wia::IID_IWiaItem && item_ != nullptr) {
      item_->AddRef();
      *object = item_;
      return com::S_OK;
    }
    if (iid == com::IID_IUnknown || iid == shell::IID_IDataObject) {
      AddRef();
      *object = static_cast<shell::IDataObject*>(this);
      return com::S_OK;
    }
    *object = nullptr;
    return com::E_NOINTERFACE;
  }
  uint32_t AddRef() override { return ++refs_; }
  // Never deletes, because the object lives on the test's stack; the count only moves up and down.
  uint32_t Release() override { return --refs_; }  // lives on the test's stack
  // The size counts the char16_t bytes of block_ and excludes the one spare byte allocated past
  // it. The block comes from malloc. With the "not ended" case, block_ is the bare id, so no
  // terminator lies inside the reported size.
  com::HRESULT GetData(const char* format, void** block, std::size_t* size) override {
    // Only the item-names format is served; any other format gets E_INVALIDARG.
    if (std::strcmp(format, shell::kWiaItemNamesFormat) != 0) return com::E_INVALIDARG;
    *size = block_.size() * sizeof(char16_t);
    *block = std::malloc(*size + 1);
    std::memcpy(*block, block_.data(), *size);
    return com::S_OK;
  }

 private:
  std::u16string block_;
  wia::IWiaItem* item_;
  uint32_t refs_ = 1;
};

// An item that is not a root item.
class ChildItem final : public wia::IWiaItem {
 public:
  // Answers no interface at all. AddRef and Release return fixed counts because the object lives
  // on the stack.
  com::HRESULT QueryInterface(const com::IID&, void** object) override {
    *object = nullptr;
    return com::E_NOINTERFACE;
  }
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  // Reports type 0x1. The Initialize test shows that such an item is rejected as not a root item.
  com::HRESULT GetItemType(int32_t* type) override {
    *type = 0x1;  // a file item
    return com::S_OK;
  }
};

ComPtr<ShellExtension> makeExtension() { return ComPtr<ShellExtension>::adopt(new ShellExtension); }

// Builds a double-null-ended list: each name is followed by a null, then one final null closes the
// list. For example, list({u"a", u"b"}) gives "a\0b\0\0", five char16_t, and list({}) gives a
// single null.
std::u16string list(std::initializer_list<std::u16string_view> names) {
  std::u16string block;
  for (auto n : names) {
    block += n;
    block.push_back(u'\0');
  }
  block.push_back(u'\0');
  return block;
}

TEST_F(Extension, InitializeAcceptsOnlyOneRootItemOfAKnownScanner) {
  const std::u16string id = com::toUtf16(kVirtualId);
  struct Case {
    const char* name;
    std::u16string block;
    com::HRESULT expected;
  };
  // Only a single plain entry naming a present scanner succeeds. An absent scanner yields
  // E_INVALIDARG, while every malformed list, including two entries or an ":0001" item suffix,
  // yields E_FAIL.
  const Case cases[] = {
      {"the virtual scanner", list({id}), com::S_OK},
      {"two entries", list({id, id}), com::E_FAIL},
      {"no entry", list({}), com::E_FAIL},
      {"an item name with a second part", list({id + u":0001"}), com::E_FAIL},
      {"a scanner that is not there", list({u"{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\0007"}),
       com::E_INVALIDARG},
      {"a list not ended inside its block", id, com::E_FAIL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ext = makeExtension();
    TestData data(c.block);
    EXPECT_EQ(ext->Initialize(nullptr, &data, nullptr), c.expected);
    // rootItem() is set exactly when Initialize returns S_OK.
    EXPECT_EQ(ext->rootItem() != nullptr, c.expected == com::S_OK);
  }
  auto ext = makeExtension();
  // A null data object is rejected with E_INVALIDARG, not E_FAIL.
  EXPECT_EQ(ext->Initialize(nullptr, nullptr, nullptr), com::E_INVALIDARG);

  // An item handed over directly is used as it is: a root item passes, any other item fails.
  ComPtr<wia::IWiaDevMgr> manager;
  // A real root item is obtained through the device manager so the direct-item path can be
  // checked.
  ASSERT_EQ(wia::createDeviceManager(manager.put()), com::S_OK);
  ComPtr<wia::IWiaItem> root;
  // The BSTR is needed only for CreateDevice and is freed right after.
  com::BSTR bid = com::SysAllocString(id);
  ASSERT_EQ(manager->CreateDevice(bid, root.put()), com::S_OK);
  com::SysFreeString(bid);
  // An empty names block with an item attached: Initialize uses the item and ignores the list.
  TestData direct(u"", root.get());
  EXPECT_EQ(ext->Initialize(nullptr, &direct, nullptr), com::S_OK);
  ChildItem child;
  // A valid names list still fails when the handed-over item is not a root, so the item takes
  // precedence over the list.
  TestData notRoot(list({id}), &child);
  EXPECT_EQ(makeExtension()->Initialize(nullptr, &notRoot, nullptr), com::E_FAIL);
}

// The first Initialize runs before any MiniDriver value exists and traces the failed read, yet
// still succeeds. After the value is written, the second Initialize traces the driver name.
TEST_F(Extension, InitializeTracesTheMiniDriverOfTheDevice) {
  TraceCapture trace(env_.root() / "trace.txt");
  TestData data(list({com::toUtf16(kVirtualId)}));
  EXPECT_EQ(makeExtension()->Initialize(nullptr, &data, nullptr), com::S_OK);
  ASSERT_TRUE(platform::registryWriteString(platform::Hive::LocalMachine,
                                            wia::deviceKey(kVirtualId), "MiniDriver", "orv450wia"));
  EXPECT_EQ(makeExtension()->Initialize(nullptr, &data, nullptr), com::S_OK);
  EXPECT_EQ(trace.text(), "GET MiniDriver string fail!\nMiniDriver: orv450wia\n");
}

// --- The context menu --------------------------------------------------------------------------

TEST_F(Extension, CommandStringsAnswerOnlyTheFolderVerbAndFitTheBuffer) {
  // Never initialized: command strings do not depend on Initialize.
  auto ext = makeExtension();
  struct Case {
    const char* name;
    uintptr_t command;
    uint32_t type;
    uint32_t size;
    com::HRESULT expected;
    std::string text;  // what the buffer holds afterwards
  };
  // Sizes count characters. Size 4 holds "Cha" plus a null. "ChangeRoot" is 10 characters, so size
  // 11 is an exact fit. Failing cases must leave the buffer untouched.
  const Case cases[] = {
      {"wide verb, four characters", 0, shell::GCS_VERBW, 4, com::S_OK, "Cha"},
      {"wide verb, room to spare", 0, shell::GCS_VERBW, 32, com::S_OK, "ChangeRoot"},
      {"wide validate", 0, shell::GCS_VALIDATEW, 32, com::S_OK, "ChangeRoot"},
      {"ANSI verb, four characters", 0, shell::GCS_VERBA, 4, com::S_OK, "Cha"},
      {"ANSI verb, exactly fits", 0, shell::GCS_VERBA, 11, com::S_OK, "ChangeRoot"},
      {"ANSI validate", 0, shell::GCS_VALIDATEA, 32, com::S_OK, "ChangeRoot"},
      {"another command", 1, shell::GCS_VERBA, 32, com::E_FAIL, "xxxxxxxxxx"},
      {"help text", 0, 0x1 /* GCS_HELPTEXTA */, 32, com::E_FAIL, "xxxxxxxxxx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Wide types write char16_t, so the wide buffer is passed through the char* parameter.
    const bool wide = c.type == shell::GCS_VERBW || c.type == shell::GCS_VALIDATEW;
    char16_t wbuf[32];
    char abuf[32];
    // Prefilled with 'x' so that cells the call did not touch can be detected.
    std::fill(std::begin(wbuf), std::end(wbuf), u'x');
    std::fill(std::begin(abuf), std::end(abuf), 'x');
    char* buffer = wide ? reinterpret_cast<char*>(wbuf) : abuf;
    EXPECT_EQ(ext->GetCommandString(c.command, c.type, nullptr, buffer, c.size), c.expected);
    // Reads either buffer as narrow characters. This works because every expected text is ASCII.
    auto at = [&](std::size_t i) { return wide ? static_cast<char>(wbuf[i]) : abuf[i]; };
    std::string got;
    // Collects up to the expected length or the first null, whichever comes first.
    for (std::size_t i = 0; i < c.text.size() && at(i) != '\0'; ++i) got.push_back(at(i));
    if (c.expected == com::S_OK) {
      // On success, the null must sit right after the expected text.
      EXPECT_EQ(at(c.text.size()), '\0');
    }
    EXPECT_EQ(got, c.text);
    // Nothing is written past the caller's buffer.
    if (c.size < 32) {
      // The cell just past the caller's size must still hold 'x'.
      EXPECT_EQ(wide ? static_cast<char>(wbuf[c.size]) : abuf[c.size], 'x');
    }
  }
  // Validation succeeds even with no buffer and size 0.
  EXPECT_EQ(ext->GetCommandString(0, shell::GCS_VALIDATEA, nullptr, nullptr, 0), com::S_OK);
  EXPECT_EQ(ext->GetCommandString(0, shell::GCS_VALIDATEW, nullptr, nullptr, 0), com::S_OK);
  EXPECT_EQ(ext->QueryContextMenu(nullptr, 0, 1, 100, 0), com::E_FAIL);
}

TEST_F(Extension, FolderVerbWritesTheChosenFolderToTheDevice) {
  auto ext = makeExtension();
  TestData data(list({com::toUtf16(kVirtualId)}));
  ASSERT_EQ(ext->Initialize(nullptr, &data, nullptr), com::S_OK);
  // The verb can be named, or given as offset 0 through a null verb; an unknown name fails.
  shell::InvokeCommandInfo byName{"ChangeRoot", nullptr};
  shell::InvokeCommandInfo byOffset{nullptr, nullptr};  // offset 0
  shell::InvokeCommandInfo other{"Delete", nullptr};
  EXPECT_EQ(ext->InvokeCommand(&other), com::E_FAIL);

  PromptRecorder prompts;
  // With no folder set on the recorder, the prompt is cancelled and InvokeCommand returns S_FALSE.
  EXPECT_EQ(ext->InvokeCommand(&byName), com::S_FALSE) << "cancelled";
  EXPECT_EQ(prompts.folderPrompts, 1);
  // A non-ASCII path checks that the folder survives the trip to the registry and back unchanged.
  prompts.folder = "/srv/cards/ä";
  EXPECT_EQ(ext->InvokeCommand(&byOffset), com::S_OK);
  // The chosen folder lands under the device key's value "38914" and reads back the same through
  // the root item.
  EXPECT_EQ(platform::registryReadString(platform::Hive::LocalMachine, wia::deviceKey(kVirtualId),
                                         "38914"),
            "/srv/cards/ä");
  EXPECT_EQ(readPrivateProperty(ext->rootItem()), "/srv/cards/ä");
  EXPECT_TRUE(prompts.boxes.empty());

  // A registry that cannot be written: the failure box, and S_FALSE.
  std::filesystem::remove_all(env_.root() / "etc");
  // A plain file where the etc folder was makes later registry writes fail.
  std::ofstream(env_.root() / "etc").put('\n');
  EXPECT_EQ(ext->InvokeCommand(&byName), com::S_FALSE);
  ASSERT_EQ(prompts.boxes.size(), 1u);
  EXPECT_EQ(prompts.boxes[0].caption, kPropertyCaption);
  EXPECT_EQ(prompts.boxes[0].text, kPropertyWriteFailed);
}

// --- The page ----------------------------------------------------------------------------------

TEST_F(Extension, PageShowsTheTextsOfItsSlotAndKeepsTheDevicesProperty) {
  // A 300-character value, longer than the page's buffer, is stored first.
  ASSERT_TRUE(platform::registryWriteString(
      platform::Hive::LocalMachine, wia::deviceKey(kVirtualId), "38914", std::string(300, 'p')));
  auto ext = makeExtension();
  TestData data(list({com::toUtf16(kVirtualId)}));
  ASSERT_EQ(ext->Initialize(nullptr, &data, nullptr), com::S_OK);
  // Several slots are checked, each against its own texts.
  for (std::size_t slot : {0u, 5u, 13u}) {
    SCOPED_TRACE(slot);
    CalibratePage page(ext.get(), slot);
    const CalibrationTexts& texts = calibrationTexts(slot);
    EXPECT_EQ(page.findChild<QPushButton*>("1050")->text().toStdString(), texts.button);
    EXPECT_EQ(page.findChild<QLabel*>("30001")->text().toStdString(), texts.instruction);
    EXPECT_NE(page.findChild<QLabel*>("30002"), nullptr);
    EXPECT_EQ(page.privateProperty(), std::string(259, 'p'));  // a 260-byte buffer
    EXPECT_GE(page.minimumWidth(), 260);                       // 260 dialog units
  }
  EXPECT_EQ(calibrationTexts(0).button, "Calibrate");
  EXPECT_EQ(calibrationTexts(7).button, "Calibrate") << "an empty slot reads as English";
}

// Both Chinese variants zh_TW and zh_HK map to slot 11. A locale with no slot of its own, such as
// pt_BR, falls back to slot 0.
TEST_F(Extension, LocaleChoosesTheSlot) {
  const std::pair<const char*, std::size_t> cases[] = {
      {"en_US", 0},  {"fr_CA", 4},  {"de_AT", 5},  {"it_IT", 6},  {"es_MX", 9}, {"sv_SE", 10},
      {"zh_TW", 11}, {"zh_HK", 11}, {"zh_CN", 12}, {"ja_JP", 13}, {"pt_BR", 0},
  };
  for (const auto& [name, slot] : cases) EXPECT_EQ(slotForLocale(QLocale(name)), slot) << name;
}

TEST_F(Extension, LeavingAndApplyingCheckAndWriteAFolderFieldWhenThereIsOne) {
  auto ext = makeExtension();
  TestData data(list({com::toUtf16(kVirtualId)}));
  ASSERT_EQ(ext->Initialize(nullptr, &data, nullptr), com::S_OK);
  CalibratePage page(ext.get(), 0);
  PromptRecorder prompts;
  // The page as made has no folder field: nothing to check, nothing written.
  EXPECT_TRUE(page.killActive());
  EXPECT_TRUE(page.apply());
  EXPECT_FALSE(platform::registryReadString(platform::Hive::LocalMachine,
                                            wia::deviceKey(kVirtualId), "38914"));

  // Parented to the page, so Qt deletes it along with the page. The object name "1000" is what
  // makes the page treat it as the folder field.
  auto* field = new QLineEdit(&page);
  field->setObjectName("1000");
  field->setText(QString::fromStdString((env_.root() / "missing").string()));
  // A path that does not exist blocks leaving the page and shows the kNotAFolder box.
  EXPECT_FALSE(page.killActive());
  ASSERT_EQ(prompts.boxes.size(), 1u);
  EXPECT_EQ(prompts.boxes[0].text, kNotAFolder);
  field->setText(QString::fromStdString(env_.root().string()));
  // An existing folder passes, and apply() then writes it to the device's property.
  EXPECT_TRUE(page.killActive());
  EXPECT_TRUE(page.apply());
  EXPECT_EQ(readPrivateProperty(ext->rootItem()), env_.root().string());
  // Still just the one box from the earlier failure.
  EXPECT_EQ(prompts.boxes.size(), 1u);
}

// --- Registration, classes, icon ---------------------------------------------------------------

TEST_F(Extension, RegistrationRoundTripLeavesOtherKeysAlone) {
  using platform::Hive;
  const std::string device = wia::deviceKey(kVirtualId);
  // A device value written before registering, so unregistering can be shown to leave it alone.
  ASSERT_TRUE(platform::registryWriteString(Hive::LocalMachine, device, "MiniDriver", "m"));
  // The library path is stored verbatim as a server path.
  ASSERT_EQ(registerServer("/opt/x/libwiapanel.so"), com::S_OK);
  const std::string classes = std::string(kClassesRoot) + "\\CLSID\\";
  const std::string shellex = classes + "{A67BA17B-2212-4A38-B7D4-86E2E1C09164}\\shellex\\";
  struct Value {
    std::string key, name, value;
  };
  const Value values[] = {
      {classes + "{1F76C3CC-7B90-4DE1-AA8A-0DE514F44A71}", "@", "Sample WIAWebvwUI Class"},
      {classes + "{0E241111-E416-45C7-A05D-95064F483718}", "@", "Sample WIA shell extension Class"},
      {classes + "{6E3DC8B1-69AC-4083-8A42-388CB42B822B}", "@", "Sample WIA dialog extension"},
      {classes + "{0E241111-E416-45C7-A05D-95064F483718}\\InprocServer32", "@",
       "/opt/x/libwiapanel.so"},
      {classes + "{6E3DC8B1-69AC-4083-8A42-388CB42B822B}\\InprocServer32", "ThreadingModel",
       "Apartment"},
      {shellex + "PropertySheetHandlers\\Sample extension", "@",
       "{0E241111-E416-45C7-A05D-95064F483718}"},
      {shellex + "ContextMenuHandlers\\Sample extension", "@",
       "{0E241111-E416-45C7-A05D-95064F483718}"},
      {shellex + "WiaDialogExtensionHandlers\\{6E3DC8B1-69AC-4083-8A42-388CB42B822B}", "@", ""},
  };
  for (const Value& v : values)
    EXPECT_EQ(platform::registryReadString(Hive::LocalMachine, v.key, v.name), v.value) << v.key;

  // Unregistering removes every value listed above.
  ASSERT_EQ(unregisterServer(), com::S_OK);
  for (const Value& v : values)
    EXPECT_FALSE(platform::registryReadString(Hive::LocalMachine, v.key, v.name)) << v.key;
  EXPECT_EQ(platform::registryReadString(Hive::LocalMachine, device, "MiniDriver"), "m");
  // Running it a second time, with nothing left to remove, still succeeds.
  EXPECT_EQ(unregisterServer(), com::S_OK) << "nothing left to remove";
}

TEST_F(Extension, FactoriesMakeTheThreeClassesAndCountTheModuleLocks) {
  // A non-class id yields no factory.
  EXPECT_EQ(makeClassFactory(wia::IID_IWiaItem), nullptr);
  // The baseline module lock count, since other tests may leave objects alive.
  const int32_t before = moduleLockCount();
  for (const com::CLSID* clsid :
       {&CLSID_ShellExtension, &CLSID_DialogExtension, &CLSID_WiaWebvwUI}) {
    ComPtr<com::IClassFactory> factory =
        ComPtr<com::IClassFactory>::adopt(makeClassFactory(*clsid));
    ASSERT_TRUE(factory);
    ComPtr<com::IUnknown> object;
    // A non-null outer object is refused with CLASS_E_NOAGGREGATION.
    EXPECT_EQ(factory->CreateInstance(factory.get(), com::IID_IUnknown, object.putVoid()),
              com::CLASS_E_NOAGGREGATION);
    EXPECT_EQ(factory->CreateInstance(nullptr, com::IID_IClassFactory, object.putVoid()),
              com::E_NOINTERFACE);
    ASSERT_EQ(factory->CreateInstance(nullptr, com::IID_IUnknown, object.putVoid()), com::S_OK);
    // The factory and the object each hold one module lock.
    EXPECT_EQ(moduleLockCount(), before + 2);
    // This explicit lock outlives both releases below, which leaves the count at before + 1.
    EXPECT_EQ(factory->LockServer(1), com::S_OK);
    factory.reset();
    object.reset();
    EXPECT_EQ(moduleLockCount(), before + 1);
    // A fresh factory's LockServer(0) drops that lock. Releasing again at the loop's end restores
    // the baseline.
    ComPtr<com::IClassFactory> again = ComPtr<com::IClassFactory>::adopt(makeClassFactory(*clsid));
    again->LockServer(0);
  }
  EXPECT_EQ(moduleLockCount(), before);
}

TEST_F(Extension, DeviceIconIsDrawnAtTheAskedSize) {
  ComPtr<com::IClassFactory> factory =
      ComPtr<com::IClassFactory>::adopt(makeClassFactory(CLSID_DialogExtension));
  ComPtr<wia::IWiaUIExtension> ui;
  ASSERT_EQ(factory->CreateInstance(nullptr, wia::IID_IWiaUIExtension, ui.putVoid()), com::S_OK);
  for (uint32_t size : {16u, 32u, 48u, 256u}) {
    QImage icon;
    ASSERT_EQ(ui->GetDeviceIcon(nullptr, &icon, size), com::S_OK);
    EXPECT_EQ(icon.size(), QSize(static_cast<int>(size), static_cast<int>(size)));
    // Opaque in the body, clear in the corner.
    EXPECT_EQ(qAlpha(icon.pixel(static_cast<int>(size / 2), static_cast<int>(size * 3 / 4))), 255);
    EXPECT_EQ(qAlpha(icon.pixel(0, 0)), 0);
  }
  QImage icon;
  // Size 0 is not drawn, and it returns E_NOTIMPL like the other two entries.
  EXPECT_EQ(ui->GetDeviceIcon(nullptr, &icon, 0), com::E_NOTIMPL);
  EXPECT_EQ(ui->DeviceDialog(nullptr), com::E_NOTIMPL);
  EXPECT_EQ(ui->GetDeviceBitmap(nullptr, nullptr), com::E_NOTIMPL);
}

}  // namespace
}  // namespace orvel::wiapanel
