// The four exports of libwiapanel.so. Nothing escapes them but an HRESULT.
#include "orvel/wia/wiapanel.h"
#include "panel/classes.h"
#include "panel/module.h"
#include "panel/registration.h"

// C linkage and default visibility keep these names unmangled and exported, so the host's dlsym
// finds them by name.
#define WIAPANEL_EXPORT extern "C" __attribute__((visibility("default")))

using orvel::com::HRESULT;

WIAPANEL_EXPORT HRESULT DllRegisterServer() {
  // Any exception is turned into E_UNEXPECTED, so none crosses the C boundary.
  try {
    return orvel::wiapanel::registerServer(orvel::wiapanel::modulePath());
  } catch (...) {
    return orvel::com::E_UNEXPECTED;
  }
}

WIAPANEL_EXPORT HRESULT DllUnregisterServer() {
  try {
    return orvel::wiapanel::unregisterServer();
  } catch (...) {
    return orvel::com::E_UNEXPECTED;
  }
}

WIAPANEL_EXPORT HRESULT DllGetClassObject(const orvel::com::CLSID& clsid,
                                          const orvel::com::IID& iid, void** object) {
  // *object is cleared before anything else, so the caller sees null on every failure.
  if (object == nullptr) return orvel::com::E_POINTER;
  *object = nullptr;
  try {
    auto* factory = orvel::wiapanel::makeClassFactory(clsid);
    if (factory == nullptr) return orvel::com::CLASS_E_CLASSNOTAVAILABLE;
    // QueryInterface gives the caller its own reference, and Release drops the reference that
    // makeClassFactory returned.
    const HRESULT hr = factory->QueryInterface(iid, object);
    factory->Release();
    return hr;
  } catch (...) {
    return orvel::com::E_UNEXPECTED;
  }
}

WIAPANEL_EXPORT HRESULT DllCanUnloadNow() {
  // S_OK is returned only when no object lives and no LockServer lock is held; otherwise S_FALSE.
  return orvel::wiapanel::moduleLockCount() == 0 ? orvel::com::S_OK : orvel::com::S_FALSE;
}
