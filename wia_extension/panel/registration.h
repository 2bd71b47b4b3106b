// The registration script of the module (resource 2001): the three classes with their in-process
// server, and the scanner folder's shell extension entries. Keys live under HKEY_CLASSES_ROOT,
// which the registry stand-in keeps in the machine registry under "SOFTWARE\Classes".
#pragma once

#include <string>

#include "orvel/wia/com.h"

namespace orvel::wiapanel {

// The name a key's default value is kept under.
inline constexpr const char* kDefaultValue = "@";

com::HRESULT registerServer(const std::string& modulePath);
com::HRESULT unregisterServer();

}  // namespace orvel::wiapanel
