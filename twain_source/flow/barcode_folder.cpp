#include "barcode_folder.h"

#include <fcntl.h>
#include <unistd.h>

#include "orvel/platform/dynamic_library.h"
#include "orvel/platform/registry.h"

namespace orvel::twain {

std::optional<std::string> BarcodeFolder() {
  auto base = platform::registryReadString(platform::Hive::LocalMachine, "SOFTWARE\\Orvel\\Vantix",
                                           "BaseDir");
  if (!base) return std::nullopt;
  std::string dir = base->substr(0, std::min<std::size_t>(base->size(), 1024));
  if (dir.size() > 259) dir.resize(259);
  if (dir.empty() || (dir.back() != '/' && dir.back() != '\\')) return std::nullopt;
  const std::string library = dir + "Bin/" + platform::libraryFileName("Barcode.dll");
  const int fd = ::open(library.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  ::close(fd);
  return dir + "Bin";
}

}  // namespace orvel::twain
