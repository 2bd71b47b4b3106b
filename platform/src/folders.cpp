#include "orvel/platform/folders.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace orvel::platform {
namespace {

std::filesystem::path fromEnv(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? std::filesystem::path(v) : std::filesystem::path(fallback);
}

std::filesystem::path homeFolder() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr)
    return pw->pw_dir;
  return "/";
}

// A folder that only the user can reach: ours, a real folder (not a link), closed to others.
bool isPrivateFolder(const std::filesystem::path& dir, bool requireMode700) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return false;
  return requireMode700 ? (st.st_mode & 077) == 0 : (st.st_mode & 022) == 0;
}

std::optional<std::filesystem::path> privateSubfolder(const std::filesystem::path& base) {
  std::filesystem::path dir = base / ("orvel-" + std::to_string(::getuid()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  if (!isPrivateFolder(dir, true)) return std::nullopt;
  return dir;
}

// Hands `dir` to the scanner's group; without that group, or the right to give it, the folder
// keeps this account's group.
bool giveToScannerGroup(const std::filesystem::path& dir) {
  group entry{};
  group* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getgrnam_r(kScannerGroup, &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr)
    return false;
  return ::chown(dir.c_str(), static_cast<uid_t>(-1), found->gr_gid) == 0;
}

}  // namespace

std::filesystem::path appDataFolder() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && *x == '/') return x;
  return homeFolder() / ".config";
}

std::filesystem::path commonDocumentsFolder() { return fromEnv("ORVEL_COMMON_DIR", "/var/lib"); }

std::filesystem::path systemFolder() { return fromEnv("ORVEL_SYSTEM_DIR", "/etc"); }

std::optional<std::filesystem::path> tempFolder() {
  if (const char* t = std::getenv("TMPDIR"); t != nullptr && *t != '\0')
    return privateSubfolder(t);
  if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r != nullptr && *r == '/') {
    if (isPrivateFolder(r, true)) return std::filesystem::path(r);
  }
  return privateSubfolder("/tmp");
}

std::optional<std::filesystem::path> orvelFolder(const std::filesystem::path& parent, bool allUsers) {
  std::filesystem::path dir = parent / "Orvel";
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  const mode_t mode = allUsers ? kSharedFolderMode : 0755;
  const bool made = ::mkdir(dir.c_str(), mode & 0777) == 0;
  if (!made && errno != EEXIST) return std::nullopt;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  if (allUsers && st.st_uid == ::geteuid()) {
    // The umask cuts the mode given to mkdir. A folder left writable by every account (as
    // earlier versions made it) would let any account remove or replace the calibration.
    const bool openToAll = (st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) == 0;
    if (made || openToAll) {
      giveToScannerGroup(dir);
      ::chmod(dir.c_str(), kSharedFolderMode);
    }
  }
  return dir;
}

bool openToAllUsers(const std::filesystem::path& file) {
  return ::chmod(file.c_str(), 0666) == 0;
}

}  // namespace orvel::platform
