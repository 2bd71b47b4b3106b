// The folders the package keeps its files in, stood in for the Windows shell folders.
//   per-user application data : $XDG_CONFIG_HOME, else ~/.config
//   common documents          : /var/lib, or $ORVEL_COMMON_DIR
//   system folder             : /etc, or $ORVEL_SYSTEM_DIR
//   temporary folder          : a private per-user folder (see tempFolder)
#pragma once

#include <sys/types.h>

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

// The users of the scanner: the group the udev rule gives the scanner to and the shared folder
// belongs to.
inline constexpr const char* kScannerGroup = "scanner";
// The shared folder: everybody may read it, its group may also create, replace and remove files
// in it, and files made in it get its group (set-group-id). Nobody else may remove or replace
// a file in it.
inline constexpr mode_t kSharedFolderMode = 02775;

// Creates `parent`/Orvel when missing and returns it (nullopt on failure). With `allUsers` it is
// the folder shared by the scanner's users: made with kSharedFolderMode whatever the umask and
// given the group kScannerGroup when that exists and this process may; an existing folder of
// this account that every account may write to is closed the same way. (The package installs
// /var/lib/Orvel so; only a folder the library has to make itself goes through here.)
std::optional<std::filesystem::path> orvelFolder(const std::filesystem::path& parent, bool allUsers);

// Makes an existing file readable and writable by every account.
bool openToAllUsers(const std::filesystem::path& file);

}  // namespace orvel::platform
