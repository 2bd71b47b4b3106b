/*
 * Registration writes three class keys, each with its name, the module path as InprocServer32 and
 * the Apartment threading model. It then writes the three handler keys under the scanner folder
 * class. Any failed write undoes the whole registration. Unregistration deletes every one of these
 * keys and keeps going after individual failures.
 */
#include "panel/registration.h"

#include <array>
#include <string_view>

#include "orvel/platform/registry.h"
#include "orvel/wia/wiapanel.h"

namespace orvel::wiapanel {
namespace {

using platform::Hive;

struct ClassEntry {
  const com::CLSID* clsid;
  std::string_view name;
};
constexpr std::array<ClassEntry, 3> kClasses = {{
    {&CLSID_WiaWebvwUI, "Sample WIAWebvwUI Class"},
    {&CLSID_ShellExtension, "Sample WIA shell extension Class"},
    {&CLSID_DialogExtension, "Sample WIA dialog extension"},
}};
constexpr std::string_view kExtensionName = "Sample extension";

std::string classKey(const com::CLSID& clsid) {
  return std::string(kClassesRoot) + "\\CLSID\\" + com::guidToString(clsid);
}

// The scanner folder's handler keys this module owns, each with the class it names.
struct HandlerEntry {
  std::string key;
  std::string value;
};
std::array<HandlerEntry, 3> handlerEntries() {
  // Every handler key lies under kClassesRoot + "\CLSID\" + the scanner folder's GUID string +
  // "\shellex\".
  const std::string shellex = classKey(CLSID_ScannerFolder) + "\\shellex\\";
  const std::string shellExtension = com::guidToString(CLSID_ShellExtension);
  return {{
      {shellex + "ContextMenuHandlers\\" + std::string(kExtensionName), shellExtension},
      {shellex + "PropertySheetHandlers\\" + std::string(kExtensionName), shellExtension},
      {shellex + "WiaDialogExtensionHandlers\\" + com::guidToString(CLSID_DialogExtension), ""},
  }};
}

}  // namespace

com::HRESULT registerServer(const std::string& modulePath) {
  // An empty path, meaning dladdr found no file, is refused before anything is written.
  if (modulePath.empty()) return com::E_UNEXPECTED;
  bool ok = true;
  for (const ClassEntry& c : kClasses) {
    const std::string key = classKey(*c.clsid);
    // The && short-circuits, so no further writes happen after the first failed one.
    ok = ok && platform::registryWriteString(Hive::LocalMachine, key, kDefaultValue, c.name);
    ok = ok && platform::registryWriteString(Hive::LocalMachine, key + "\\InprocServer32",
                                             kDefaultValue, modulePath);
    ok = ok && platform::registryWriteString(Hive::LocalMachine, key + "\\InprocServer32",
                                             "ThreadingModel", "Apartment");
  }
  for (const HandlerEntry& h : handlerEntries())
    ok = ok && platform::registryWriteString(Hive::LocalMachine, h.key, kDefaultValue, h.value);
  if (ok) return com::S_OK;
  // This deletes all six keys, including any never written. Its result is ignored and
  // SELFREG_E_CLASS is returned.
  unregisterServer();  // leave no half registration behind
  return com::SELFREG_E_CLASS;
}

com::HRESULT unregisterServer() {
  bool ok = true;
  for (const ClassEntry& c : kClasses)
    ok = platform::registryDeleteKey(Hive::LocalMachine, classKey(*c.clsid)) && ok;
  for (const HandlerEntry& h : handlerEntries())
    ok = platform::registryDeleteKey(Hive::LocalMachine, h.key) && ok;
  return ok ? com::S_OK : com::SELFREG_E_CLASS;
}

}  // namespace orvel::wiapanel
