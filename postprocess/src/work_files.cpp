/*
 * Deletes and renames files with bounded retries, for files another program holds for a moment.
 */
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "orvel/postprocess/page_finishing.h"

namespace orvel::postprocess {
namespace {

constexpr std::chrono::milliseconds kFileRetry{100};
constexpr int kFileRetries = 50;  // 5 s: long enough for a viewer to let go of a file

bool retry(const std::function<bool()>& attempt) {
  // At most 50 attempts with 49 pauses of 100 ms between them; no pause follows the last failure.
  for (int i = 0;; ++i) {
    if (attempt()) return true;
    if (i + 1 >= kFileRetries) return false;
    std::this_thread::sleep_for(kFileRetry);
  }
}

}  // namespace

bool deleteFile(const std::string& path) {
  // A file that is already absent counts as deleted.
  return retry([&] { return ::unlink(path.c_str()) == 0 || errno == ENOENT; });
}

bool replaceFile(const std::string& from, const std::string& to) {
  if (!deleteFile(to)) return false;
  return retry([&] { return std::rename(from.c_str(), to.c_str()) == 0; });
}

}  // namespace orvel::postprocess
