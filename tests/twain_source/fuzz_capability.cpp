// Arbitrary capability requests, as an application could send them, through the entry point of
// an open source: the source must never read outside the container block it is handed.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "core/data_source.h"
#include "fake_device.h"

namespace {

orvel::twain::DataSource* openSource() {
  static orvel::twain::DataSource* source = [] {
    // Settings written by tied capabilities go to a scratch folder.
    // A folder of this process's own, empty at the start, so a run depends on its inputs only.
    const auto dir = std::filesystem::temp_directory_path() /
                     ("orv_fuzz_capability." + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    auto* s = new orvel::twain::DataSource;
    s->setDeviceBinder(&orvel::twain::testing::FakeDevice::bind);
    TW_IDENTITY app{};
    app.Id = 1;
    app.ProtocolMajor = 2;
    TW_IDENTITY ds{};
    s->entry(&app, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &ds);
    return s;
  }();
  return source;
}

}  // namespace

// Input: message (2 bytes), capability (2), container type (2), then the container block, which
// is allocated with exactly the remaining size (none: a null handle).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  uint16_t head[3];
  std::memcpy(head, data, sizeof head);
  static const uint16_t kMessages[] = {MSG_GET,   MSG_GETCURRENT,   MSG_GETDEFAULT, MSG_SET,
                                       MSG_RESET, MSG_QUERYSUPPORT, MSG_GETFIRST};
  const uint16_t msg = kMessages[head[0] % std::size(kMessages)];
  const size_t blockSize = size - 6;
  void* block = nullptr;
  if (blockSize > 0) {
    block = std::malloc(blockSize);
    std::memcpy(block, data + 6, blockSize);
  }
  TW_CAPABILITY cap{head[1], head[2], block};
  TW_IDENTITY app{};
  app.Id = 1;
  openSource()->entry(&app, DG_CONTROL, DAT_CAPABILITY, msg, &cap);
  if (cap.hContainer != block) std::free(cap.hContainer);
  std::free(block);
  return 0;
}
