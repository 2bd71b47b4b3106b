// Registry stand-in: machine keys live in <system folder>/Orvel/registry.ini, user keys in
// <application data>/Orvel/registry.ini; the ini section is the key path, the ini key the value
// name. Key paths compare without regard to case and accept either slash.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvel::platform {

enum class Hive { LocalMachine, CurrentUser };

std::optional<std::string> registryReadString(Hive hive, std::string_view keyPath,
                                              std::string_view valueName);
bool registryWriteString(Hive hive, std::string_view keyPath, std::string_view valueName,
                         std::string_view value);
// Removes the key with its values and every key below it; true when nothing of it is left.
bool registryDeleteKey(Hive hive, std::string_view keyPath);

}  // namespace orvel::platform
