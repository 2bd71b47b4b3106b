// A TWAIN application for the tests: it talks to the source through the test manager, as a real
// application talks through the Linux manager, or straight to a source module it loaded itself
// (for the states the manager never shows: a source loaded but not open, or reopened in the
// same load).
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "orvel/test/threads.h"
#include "orvel/twain/twain.h"
#include "test_manager/test_manager.h"

namespace orvel::twain::testing {

inline std::filesystem::path buildLib() {
  if (const char* build = std::getenv("ORV_BUILD_DIR"); build != nullptr)
    return std::filesystem::path(build) / "lib";
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "lib";
}

using orvel::test::threadCount;
using orvel::test::threadCountSettledAt;

inline TW_IDENTITY applicationIdentity(TW_UINT16 protocolMajor = 2, TW_UINT16 protocolMinor = 3) {
  TW_IDENTITY id{};
  id.Version.MajorNum = 1;
  id.ProtocolMajor = protocolMajor;
  id.ProtocolMinor = protocolMinor;
  id.SupportedGroups = DG_CONTROL | DG_IMAGE | DF_APP2;
  std::strcpy(id.ProductName, "Test application");
  return id;
}

// Any caller of the source: the manager or a direct one.
class SourceCaller {
 public:
  virtual ~SourceCaller() = default;
  virtual TW_UINT16 call(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) = 0;

  TW_UINT16 conditionCode() {
    TW_STATUS status{};
    status.ConditionCode = 0xffff;
    EXPECT_EQ(call(DG_CONTROL, DAT_STATUS, MSG_GET, &status), TWRC_SUCCESS);
    return status.ConditionCode;
  }
  TW_UINT16 enable(TW_UINT16 showUI) {
    TW_USERINTERFACE ui{};
    ui.ShowUI = showUI;
    return call(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui);
  }
  TW_UINT16 disable() {
    TW_USERINTERFACE ui{};
    return call(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui);
  }
  // A capability message; `container` receives the answer's block (owned by the caller).
  TW_UINT16 capability(TW_UINT16 msg, TW_UINT16 cap, TW_CAPABILITY& out) {
    out = TW_CAPABILITY{};
    out.Cap = cap;
    out.ConType = TWON_DONTCARE16;
    return call(DG_CONTROL, DAT_CAPABILITY, msg, &out);
  }
};

// Through the test manager.
class ManagedApp : public SourceCaller {
 public:
  explicit ManagedApp(TW_IDENTITY app = applicationIdentity()) : app_(app) {
    EXPECT_EQ(DSM_Entry(&app_, nullptr, DG_CONTROL, DAT_PARENT, MSG_OPENDSM, nullptr),
              TWRC_SUCCESS);
    EXPECT_EQ(DSM_Entry(&app_, nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GETFIRST, &source_),
              TWRC_SUCCESS);
  }
  ~ManagedApp() override {
    if (open_) close();
  }
  TW_UINT16 open() {
    const TW_UINT16 rc = DSM_Entry(&app_, nullptr, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &source_);
    open_ = rc == TWRC_SUCCESS;
    return rc;
  }
  TW_UINT16 close() {
    const TW_UINT16 rc = DSM_Entry(&app_, nullptr, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &source_);
    if (rc == TWRC_SUCCESS) open_ = false;
    return rc;
  }
  TW_UINT16 call(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) override {
    return DSM_Entry(&app_, &source_, dg, dat, msg, data);
  }
  const TW_IDENTITY& sourceIdentity() const { return source_; }

 private:
  TW_IDENTITY app_;
  TW_IDENTITY source_{};
  bool open_ = false;
};

// The source module loaded by the test itself and called without a manager.
class DirectSource : public SourceCaller {
 public:
  explicit DirectSource(TW_IDENTITY app = applicationIdentity()) : app_(app) {
    app_.Id = 7;
    source_.Id = 8;
    handle_ = dlopen((buildLib() / "libcardsource.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(handle_, nullptr) << dlerror();
    if (handle_) entry_ = reinterpret_cast<DSENTRYPROC>(dlsym(handle_, "DS_Entry"));
  }
  ~DirectSource() override {
    if (handle_) dlclose(handle_);
  }
  TW_UINT16 open() { return call(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &source_); }
  TW_UINT16 close() { return call(DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &source_); }
  TW_UINT16 call(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) override {
    return callAs(app_, dg, dat, msg, data);
  }
  TW_UINT16 callAs(TW_IDENTITY origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
    return entry_ ? entry_(&origin, dg, dat, msg, data) : TW_UINT16(0xffff);
  }

 private:
  TW_IDENTITY app_;
  TW_IDENTITY source_{};
  void* handle_ = nullptr;
  DSENTRYPROC entry_ = nullptr;
};

// The message boxes the source showed: without a display they go to the trace file.
class BoxLog {
 public:
  explicit BoxLog(std::filesystem::path file) : file_(std::move(file)) {
    ::setenv("ORV450_TRACE", "1", 1);
    ::setenv("ORV450_TRACE_FILE", file_.c_str(), 1);
  }
  // Boxes shown since the last call, as "[caption] text" (line feeds restored).
  std::vector<std::string> take() {
    std::ifstream in(file_);
    std::vector<std::string> boxes;
    std::string line;
    std::size_t seen = 0;
    while (std::getline(in, line)) {
      if (seen++ < lines_) continue;
      const std::string mark = "MessageBox ";
      if (line.rfind(mark, 0) != 0) continue;
      std::string box = line.substr(mark.size());
      for (std::size_t at; (at = box.find("\\n")) != std::string::npos;) box.replace(at, 2, "\n");
      boxes.push_back(box);
    }
    lines_ = seen;
    return boxes;
  }

 private:
  std::filesystem::path file_;
  std::size_t lines_ = 0;
};

}  // namespace orvel::twain::testing
