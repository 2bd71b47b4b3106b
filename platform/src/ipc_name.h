// Names of the package's POSIX shared-memory objects.
#pragma once

#include <string>

namespace orvel::platform::detail {

// "/orvel.<kind><name>" plus ORVEL_IPC_NAMESPACE when set; characters a shared-memory name
// cannot hold become '_'.
std::string ipcName(const std::string& kind, const std::string& name);

}  // namespace orvel::platform::detail
