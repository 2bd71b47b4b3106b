/*
 * Implements the module's COM objects other than the shell extension. Counted ties each object's
 * lifetime to the module lock count, so DllCanUnloadNow reports busy while any of them lives. Its
 * answer() method implements QueryInterface for IUnknown plus one interface. ClassFactory chooses
 * the class from its CLSID, hands back the requested interface through QueryInterface, and then
 * drops its own creation reference.
 */
#include "panel/classes.h"

#include <QImage>
#include <new>

#include "orvel/wia/wia.h"
#include "orvel/wia/wiapanel.h"
#include "panel/device_icon.h"
#include "panel/module.h"
#include "panel/shell_extension.h"

namespace orvel::wiapanel {
namespace {

using com::E_NOINTERFACE;
using com::E_NOTIMPL;
using com::E_POINTER;
using com::HRESULT;
using com::IID;
using com::S_OK;

// The module lock shared by the small classes: held while the object lives.
template <typename Self, typename Interface>
class Counted : public com::ComObject<Self, Interface> {
 public:
  Counted() { lockModule(); }

 protected:
  ~Counted() { unlockModule(); }
  // Only IUnknown and the class's own IID are answered. On success the object is AddRef'd, so the
  // caller owns the reference it receives.
  HRESULT answer(const IID& iid, const IID& own, void** object) {
    if (object == nullptr) return E_POINTER;
    if (!(iid == com::IID_IUnknown || iid == own)) {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    *object = static_cast<Interface*>(this);
    this->AddRef();
    return S_OK;
  }
};

// The dialog extension: supplies the device icon.
class DialogExtension final : public Counted<DialogExtension, wia::IWiaUIExtension> {
 public:
  HRESULT QueryInterface(const IID& iid, void** object) override {
    return answer(iid, wia::IID_IWiaUIExtension, object);
  }
  HRESULT DeviceDialog(void*) override { return E_NOTIMPL; }
  HRESULT GetDeviceIcon(com::BSTR, QImage* icon, uint32_t size) override {
    if (icon == nullptr) return E_POINTER;
    QImage drawn = drawDeviceIcon(size);
    // drawDeviceIcon returns a null image for size 0 or sizes above 1024. In that case the
    // caller's image is left untouched and E_NOTIMPL is returned.
    if (drawn.isNull()) return E_NOTIMPL;
    *icon = drawn;
    return S_OK;
  }
  HRESULT GetDeviceBitmap(com::BSTR, void**) override { return E_NOTIMPL; }

 private:
  friend class com::ComObject<DialogExtension, wia::IWiaUIExtension>;
  ~DialogExtension() = default;
};

// The web-view class is registered for the scanner's user interface; it offers nothing beyond
// its identity.
class WebViewUI final : public Counted<WebViewUI, com::IUnknown> {
 public:
  HRESULT QueryInterface(const IID& iid, void** object) override {
    return answer(iid, com::IID_IUnknown, object);
  }

 private:
  friend class com::ComObject<WebViewUI, com::IUnknown>;
  ~WebViewUI() = default;
};

class ClassFactory final : public Counted<ClassFactory, com::IClassFactory> {
 public:
  explicit ClassFactory(const com::CLSID& clsid) : clsid_(clsid) {}
  HRESULT QueryInterface(const IID& iid, void** object) override {
    return answer(iid, com::IID_IClassFactory, object);
  }
  HRESULT CreateInstance(com::IUnknown* outer, const IID& iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    // *object is cleared first, so every failure path hands back null.
    if (outer != nullptr) return com::CLASS_E_NOAGGREGATION;
    com::IUnknown* made = nullptr;
    if (clsid_ == CLSID_ShellExtension)
      made = static_cast<shell::IShellExtInit*>(new (std::nothrow) ShellExtension);
    else if (clsid_ == CLSID_DialogExtension)
      made = new (std::nothrow) DialogExtension;
    else
      made = new (std::nothrow) WebViewUI;
    if (made == nullptr) return com::E_OUTOFMEMORY;
    // QueryInterface adds the caller's reference, and Release drops the one the new object started
    // with. If the QueryInterface fails, the object is destroyed here.
    const HRESULT hr = made->QueryInterface(iid, object);
    made->Release();
    return hr;
  }
  HRESULT LockServer(int32_t lock) override {
    // A nonzero lock raises the module count by one and zero lowers it by one. Callers must pair
    // the two calls.
    if (lock != 0)
      lockModule();
    else
      unlockModule();
    return S_OK;
  }

 private:
  friend class com::ComObject<ClassFactory, com::IClassFactory>;
  ~ClassFactory() = default;
  com::CLSID clsid_;
};

}  // namespace

// An unserved CLSID, or a failed allocation, returns null. DllGetClassObject turns that null into
// CLASS_E_CLASSNOTAVAILABLE.
com::IClassFactory* makeClassFactory(const com::CLSID& clsid) {
  if (!(clsid == CLSID_ShellExtension || clsid == CLSID_DialogExtension ||
        clsid == CLSID_WiaWebvwUI))
    return nullptr;
  return new (std::nothrow) ClassFactory(clsid);
}

}  // namespace orvel::wiapanel
