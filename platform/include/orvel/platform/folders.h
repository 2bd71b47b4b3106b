// The folders the package keeps its files in, stood in for the Windows shell folders.
//   per-user application data : $XDG_CONFIG_HOME, else ~/.config
//   common documents          : /var/lib, or $ORVEL_COMMON_DIR
//   system folder             : /etc, or $ORVEL_SYSTEM_DIR
//   temporary folder          : a private per-user folder (see tempFolder)
#pragma once

#include <filesystem>
#include <optional>

namespace orvel::platform {

std::filesystem::path appDataFolder();
std::filesystem::path commonDocumentsFolder();
std::filesystem::path systemFolder();

// The user's private temporary folder, created when missing: $TMPDIR/orvel-<uid> when TMPDIR is
// set, else $XDG_RUNTIME_DIR, else /tmp/orvel-<uid>. A folder that is a symbolic link, is not
// owned by the user, or is open to other users is refused (nullopt), so fixed file names inside
// it are safe.
std::optional<std::filesystem::path> tempFolder();

// Creates `parent`/Orvel when missing and returns it (nullopt on failure). With `allUsers` the
// folder is made readable and writable by every account whatever the umask.
std::optional<std::filesystem::path> orvelFolder(const std::filesystem::path& parent, bool allUsers);

// Makes an existing file readable and writable by every account.
bool openToAllUsers(const std::filesystem::path& file);

}  // namespace orvel::platform
