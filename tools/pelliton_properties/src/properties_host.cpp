/*
 * Hosts a shell property sheet extension in a Qt dialog. `ExtensionModule::load` finds the module
 * file through the registry or by name and binds its four entries. `buildSheet` then gets a class
 * factory from the module, makes the extension, initialises it with an `ItemNamesData` object
 * naming the device, and lets it add pages through `addPageToSheet`. `PropertySheet` reaches its
 * pages only through Qt's meta-object system: a `changed()` signal enables Apply, and optional
 * `killActive` and `apply` slots returning bool decide whether Apply or OK goes ahead.
 */
#include "properties_host.h"

#include <QDialogButtonBox>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>
#include <cstdlib>
#include <cstring>

#include "orvel/platform/registry.h"

namespace orvel::properties {
namespace {

// The slot is looked up by its normalised signature with "()" appended. A DirectConnection runs it
// synchronously, so `result` is set before it is returned; if the call cannot be made, `result`
// stays true.
bool invokeBool(QWidget* page, const char* slot) {
  bool result = true;
  // A page without the slot has nothing to say.
  if (page->metaObject()->indexOfSlot(
          QMetaObject::normalizedSignature((std::string(slot) + "()").c_str())) < 0)
    return true;
  QMetaObject::invokeMethod(page, slot, Qt::DirectConnection, Q_RETURN_ARG(bool, result));
  return result;
}

// The destructor is private and the ComObject base is a friend, so an instance can be destroyed
// only through that base. It is never made on the stack.
class ItemNamesData final : public com::ComObject<ItemNamesData, shell::IDataObject> {
 public:
  explicit ItemNamesData(std::u16string list) : list_(std::move(list)) {}
  com::HRESULT QueryInterface(const com::IID& iid, void** object) override {
    if (object == nullptr) return com::E_POINTER;
    // For any other interface, `*object` is set to null, so the caller never sees a stale pointer.
    if (!(iid == com::IID_IUnknown || iid == shell::IID_IDataObject)) {
      *object = nullptr;
      return com::E_NOINTERFACE;
    }
    *object = static_cast<shell::IDataObject*>(this);
    // The interface handed out carries a reference of its own, which the caller releases.
    AddRef();
    return com::S_OK;
  }
  com::HRESULT GetData(const char* format, void** block, std::size_t* size) override {
    if (format == nullptr || block == nullptr || size == nullptr) return com::E_POINTER;
    // Only the item-names format is served. The block is a malloc'd copy that the caller owns.
    if (std::strcmp(format, shell::kWiaItemNamesFormat) != 0) return com::E_INVALIDARG;
    // `list_` already holds its NULs, so "dev\0\0" is 5 units, or 10 bytes.
    const std::size_t bytes = list_.size() * sizeof(char16_t);
    *block = std::malloc(bytes);
    if (*block == nullptr) return com::E_OUTOFMEMORY;
    std::memcpy(*block, list_.data(), bytes);
    *size = bytes;
    return com::S_OK;
  }

 private:
  friend class com::ComObject<ItemNamesData, shell::IDataObject>;
  ~ItemNamesData() = default;
  std::u16string list_;
};

// `param` is the sheet pointer that buildSheet passed to AddPages as an intptr_t. Returning 1
// accepts every page.
int addPageToSheet(QWidget* page, intptr_t param) {
  reinterpret_cast<PropertySheet*>(param)->addPage(page);
  return 1;
}

std::optional<std::string> registeredModuleFile() {
  using platform::Hive;
  const std::string classes = wiapanel::kClassesRoot;
  // The handler key's default value is a CLSID string, and that class's InprocServer32 default
  // value names the file. A missing value, an unparsable CLSID or an empty file name gives
  // nullopt, and `load` then falls back to the module's name.
  auto handler = platform::registryReadString(
      Hive::LocalMachine,
      classes + "\\CLSID\\" + com::guidToString(wiapanel::CLSID_ScannerFolder) +
          "\\shellex\\PropertySheetHandlers\\Sample extension",
      "@");
  if (!handler) return std::nullopt;
  com::GUID clsid{};
  if (!com::guidFromString(*handler, clsid)) return std::nullopt;
  auto file = platform::registryReadString(
      Hive::LocalMachine, classes + "\\CLSID\\" + com::guidToString(clsid) + "\\InprocServer32",
      "@");
  if (!file || file->empty()) return std::nullopt;
  return file;
}

}  // namespace

PropertySheet::PropertySheet(const QString& title, QWidget* parent)
    : QDialog(parent), tabs_(new QTabWidget(this)) {
  setWindowTitle(title);
  buttons_ = new QDialogButtonBox(
      QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Apply, this);
  // Apply stays disabled until some page emits `changed()`.
  buttons_->button(QDialogButtonBox::Apply)->setEnabled(false);
  connect(buttons_, &QDialogButtonBox::accepted, this, &PropertySheet::accept);
  connect(buttons_, &QDialogButtonBox::rejected, this, &PropertySheet::reject);
  connect(buttons_->button(QDialogButtonBox::Apply), &QPushButton::clicked, this,
          &PropertySheet::applyPages);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(tabs_);
  layout->addWidget(buttons_);
}

void PropertySheet::addPage(QWidget* page) {
  tabs_->addTab(page, page->windowTitle());
  // The signal is found by name at run time, hence the string-based connect. A page without
  // `changed()` never enables Apply.
  if (page->metaObject()->indexOfSignal("changed()") >= 0)
    connect(page, SIGNAL(changed()), this, SLOT(pageChanged()));
}

int PropertySheet::pageCount() const { return tabs_->count(); }
QWidget* PropertySheet::page(int index) const { return tabs_->widget(index); }
bool PropertySheet::applyEnabled() const {
  return buttons_->button(QDialogButtonBox::Apply)->isEnabled();
}

void PropertySheet::pageChanged() { buttons_->button(QDialogButtonBox::Apply)->setEnabled(true); }

// The current page is asked first whether it may be left; if it refuses, no page applies. Pages
// then apply in tab order, and the first refusal selects its tab. Pages before that tab have
// already applied and Apply stays enabled.
bool PropertySheet::applyPages() {
  if (QWidget* current = tabs_->currentWidget();
      current != nullptr && !invokeBool(current, "killActive"))
    return false;
  for (int i = 0; i < tabs_->count(); ++i) {
    if (!invokeBool(tabs_->widget(i), "apply")) {
      tabs_->setCurrentIndex(i);
      return false;
    }
  }
  buttons_->button(QDialogButtonBox::Apply)->setEnabled(false);
  return true;
}

void PropertySheet::accept() {
  // A failed apply keeps the dialog open. Cancel uses QDialog's reject and asks no page anything.
  if (applyPages()) QDialog::accept();
}

std::unique_ptr<ExtensionModule> ExtensionModule::load(std::string* error) {
  std::unique_ptr<ExtensionModule> module(new ExtensionModule);
  const auto registered = registeredModuleFile();
  // A registered file is preferred, so the module the system would use is the one shown.
  module->file_ = registered ? *registered : platform::libraryFileName(wiapanel::kModuleName);
  module->library_ = platform::DynamicLibrary::load(module->file_, error);
  // `error` is passed through to the library loader.
  if (!module->library_) return nullptr;
  const auto& lib = *module->library_;
  module->register_ = lib.entry<wiapanel::DllRegisterServerFn>("DllRegisterServer");
  module->unregister_ = lib.entry<wiapanel::DllUnregisterServerFn>("DllUnregisterServer");
  module->getClassObject_ = lib.entry<wiapanel::DllGetClassObjectFn>("DllGetClassObject");
  module->canUnloadNow_ = lib.entry<wiapanel::DllCanUnloadNowFn>("DllCanUnloadNow");
  // All four entries are required. Otherwise `module` and its library object are destroyed on
  // return.
  if (!module->register_ || !module->unregister_ || !module->getClassObject_ ||
      !module->canUnloadNow_) {
    if (error != nullptr) *error = module->file_ + " is not a page extension module";
    return nullptr;
  }
  return module;
}

// Builds a double-NUL-terminated list: each name is followed by a NUL and the list by one more, so
// {"a","bc"} becomes "a\0bc\0\0", 6 units.
com::ComPtr<shell::IDataObject> makeItemNamesData(const std::vector<std::u16string>& names) {
  std::u16string list;
  for (const auto& name : names) {
    list += name;
    list.push_back(u'\0');
  }
  list.push_back(u'\0');
  return com::ComPtr<shell::IDataObject>::adopt(new ItemNamesData(std::move(list)));
}

std::unique_ptr<PropertySheet> buildSheet(const ExtensionModule& module,
                                          const std::string& deviceId, const QString& deviceName,
                                          std::string* error) {
  // The lambda returns nullptr, which each early return converts to an empty unique_ptr.
  auto fail = [error](std::string why) {
    if (error != nullptr) *error = std::move(why);
    return nullptr;
  };
  com::ComPtr<com::IClassFactory> factory;
  if (com::failed(module.classObject(wiapanel::CLSID_ShellExtension, com::IID_IClassFactory,
                                     factory.putVoid())))
    return fail("the module offers no shell extension");
  com::ComPtr<shell::IShellExtInit> init;
  if (com::failed(factory->CreateInstance(nullptr, shell::IID_IShellExtInit, init.putVoid())))
    return fail("the shell extension cannot be made");
  auto data = makeItemNamesData({com::toUtf16(deviceId)});
  if (com::failed(init->Initialize(nullptr, data.get(), nullptr)))
    return fail("the extension does not serve the scanner " + deviceId);
  com::ComPtr<shell::IShellPropSheetExt> pages;
  if (com::failed(init->QueryInterface(shell::IID_IShellPropSheetExt, pages.putVoid())))
    return fail("the extension adds no pages");
  auto sheet = std::make_unique<PropertySheet>(deviceName + QStringLiteral(" Properties"));
  // The sheet's address travels through the extension as an intptr_t and comes back to
  // `addPageToSheet` for each page.
  pages->AddPages(&addPageToSheet, reinterpret_cast<intptr_t>(sheet.get()));
  // A sheet without pages is discarded here rather than shown empty.
  if (sheet->pageCount() == 0) return fail("the extension added no page");
  return sheet;
}

}  // namespace orvel::properties
