// The module's creatable classes beside the shell extension, and the factory that makes them.
#pragma once

#include "orvel/wia/com.h"

namespace orvel::wiapanel {

// A class factory for `clsid` with one reference, or null for a class the module does not serve.
com::IClassFactory* makeClassFactory(const com::CLSID& clsid);

}  // namespace orvel::wiapanel
