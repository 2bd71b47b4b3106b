#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "orvel/platform/folders.h"
#include "orvel/platform/registry.h"
#include "test_support.h"

namespace orvel::platform {
namespace {

using orvel::test::TempDir;

// Sets an environment variable for the scope of a test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_)
      ::setenv(name_, old_.c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

TEST(Folders, OverridesRedirectEveryFolder) {
  TempDir dir;
  ScopedEnv a("XDG_CONFIG_HOME", (dir.path() / "cfg").string());
  ScopedEnv c("ORVEL_COMMON_DIR", (dir.path() / "common").string());
  ScopedEnv s("ORVEL_SYSTEM_DIR", (dir.path() / "etc").string());
  EXPECT_EQ(appDataFolder(), dir.path() / "cfg");
  EXPECT_EQ(commonDocumentsFolder(), dir.path() / "common");
  EXPECT_EQ(systemFolder(), dir.path() / "etc");
}

TEST(Folders, TempFolderIsPrivateToTheUser) {
  TempDir dir;
  ScopedEnv t("TMPDIR", dir.path().string());
  auto tmp = tempFolder();
  ASSERT_TRUE(tmp.has_value());
  struct stat st {};
  ASSERT_EQ(::lstat(tmp->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::getuid());
  EXPECT_EQ(tempFolder(), tmp);  // found again, not recreated
}

TEST(Folders, TempFolderRefusesLinksOpenFoldersAndStrangers) {
  TempDir dir;
  ScopedEnv t("TMPDIR", dir.path().string());
  const auto mine = dir.path() / ("orvel-" + std::to_string(::getuid()));

  // A link planted where the folder should be.
  std::filesystem::create_directory(dir.path() / "elsewhere");
  std::filesystem::create_directory_symlink(dir.path() / "elsewhere", mine);
  EXPECT_FALSE(tempFolder().has_value());
  std::filesystem::remove(mine);

  // A folder others can reach.
  ASSERT_EQ(::mkdir(mine.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(mine.c_str(), 0777), 0);
  EXPECT_FALSE(tempFolder().has_value());

  // A folder of another account (only root can make one to test with).
  if (::geteuid() == 0) {
    ASSERT_EQ(::chmod(mine.c_str(), 0700), 0);
    ASSERT_EQ(::chown(mine.c_str(), 4242, 4242), 0);
    EXPECT_FALSE(tempFolder().has_value());
  }
}

// The shared folder lets its group (the scanner's users) create, replace and remove files and
// gives them its group, whatever the umask; no other account may remove or replace a file in
// it. A folder left writable by every account is closed.
TEST(Folders, SharedOrvelFolderIsWritableByItsGroupOnly) {
  TempDir dir;
  mode_t old = ::umask(077);
  auto shared = orvelFolder(dir.path() / "common", true);
  auto own = orvelFolder(dir.path() / "user", false);
  ::umask(old);
  ASSERT_TRUE(shared && own);
  EXPECT_EQ(*shared, dir.path() / "common" / "Orvel");
  struct stat st {};
  ASSERT_EQ(::stat(shared->c_str(), &st), 0);
  // Set-group-id sticks only for a group the account belongs to (root: any).
  const mode_t setGid = (::geteuid() == 0 || st.st_gid == ::getegid()) ? S_ISGID : 0;
  EXPECT_EQ(st.st_mode & 07777, 0775u | setGid);
  EXPECT_TRUE(orvelFolder(dir.path() / "common", true).has_value());  // existing is fine

  ASSERT_EQ(::chmod(shared->c_str(), 0777), 0);
  ASSERT_TRUE(orvelFolder(dir.path() / "common", true).has_value());
  ASSERT_EQ(::stat(shared->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & S_IWOTH, 0u) << "no longer writable by every account";
}

TEST(Registry, ValuesRoundTripPerHive) {
  TempDir dir;
  ScopedEnv a("XDG_CONFIG_HOME", (dir.path() / "cfg").string());
  ScopedEnv s("ORVEL_SYSTEM_DIR", (dir.path() / "etc").string());
  const char* key = "SOFTWARE\\Orvel\\Vantix";
  EXPECT_FALSE(registryReadString(Hive::LocalMachine, key, "BaseDir").has_value());
  ASSERT_TRUE(registryWriteString(Hive::LocalMachine, key, "BaseDir", "/opt/vantix/"));
  ASSERT_TRUE(registryWriteString(Hive::CurrentUser, key, "BaseDir", "/home/x/"));
  ASSERT_TRUE(registryWriteString(Hive::CurrentUser, key, "Empty", ""));
  EXPECT_EQ(registryReadString(Hive::LocalMachine, "software/orvel/vantix", "basedir"),
            "/opt/vantix/");
  EXPECT_EQ(registryReadString(Hive::CurrentUser, key, "BaseDir"), "/home/x/");
  EXPECT_EQ(registryReadString(Hive::CurrentUser, key, "Empty"), "");
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "etc" / "Orvel" / "registry.ini"));
}

}  // namespace
}  // namespace orvel::platform
