// pelliton-properties plays the system's scanner properties: it loads the page extension module
// by name, makes its shell extension class, initialises it with a data object naming one scanner,
// and lets it add its pages to a property sheet.
#pragma once

#include <QDialog>
#include <memory>
#include <string>
#include <vector>

#include "orvel/platform/dynamic_library.h"
#include "orvel/wia/shell.h"
#include "orvel/wia/wiapanel.h"

class QDialogButtonBox;
class QTabWidget;

namespace orvel::properties {

// A property sheet: tabs of pages, OK, Cancel and Apply. Pages speak the protocol of shell.h.
class PropertySheet final : public QDialog {
  Q_OBJECT

 public:
  explicit PropertySheet(const QString& title, QWidget* parent = nullptr);
  void addPage(QWidget* page);
  int pageCount() const;
  QWidget* page(int index) const;
  bool applyEnabled() const;

 public slots:
  // OK: the current page may be left and every page applies; the sheet then closes.
  void accept() override;
  // Apply: as OK, but the sheet stays.
  bool applyPages();

 private slots:
  void pageChanged();

 private:
  QTabWidget* tabs_;
  QDialogButtonBox* buttons_;
};

// The extension module, loaded for as long as the host lives.
class ExtensionModule {
 public:
  // The registered module of the scanner folder's property sheet handler when there is one,
  // else "wiapanel.dll" by name. nullptr with a reason in `error` on failure.
  static std::unique_ptr<ExtensionModule> load(std::string* error);
  // Registering and unregistering call the module's own entries.
  com::HRESULT registerServer() const { return register_(); }
  com::HRESULT unregisterServer() const { return unregister_(); }
  com::HRESULT canUnloadNow() const { return canUnloadNow_(); }
  com::HRESULT classObject(const com::CLSID& clsid, const com::IID& iid, void** object) const {
    return getClassObject_(clsid, iid, object);
  }
  const std::string& file() const { return file_; }

 private:
  ExtensionModule() = default;
  std::unique_ptr<platform::DynamicLibrary> library_;
  std::string file_;
  wiapanel::DllRegisterServerFn register_ = nullptr;
  wiapanel::DllUnregisterServerFn unregister_ = nullptr;
  wiapanel::DllGetClassObjectFn getClassObject_ = nullptr;
  wiapanel::DllCanUnloadNowFn canUnloadNow_ = nullptr;
};

// The data object the shell hands an extension for one device: its "WIAItemNames" list.
com::ComPtr<shell::IDataObject> makeItemNamesData(const std::vector<std::u16string>& names);

// Builds the sheet for `deviceId` with the pages the module's shell extension adds. nullptr with
// a reason in `error` when the extension refuses the device or adds no page.
std::unique_ptr<PropertySheet> buildSheet(const ExtensionModule& module,
                                          const std::string& deviceId, const QString& deviceName,
                                          std::string* error);

}  // namespace orvel::properties
