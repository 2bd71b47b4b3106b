/*
 * Stands in for the TWAIN data source manager. DSM_Entry loads the source library, forwards the
 * application's triplets to its DS_Entry and records the notifications the source sends back
 * through DG_CONTROL/DAT_NULL. The library handle, both identities and the open flag live under
 * gMutex. Each identity query loads the library and unloads it straight after, while MSG_OPENDS
 * loads it and keeps it until a successful MSG_CLOSEDS. The OrvTestDsm_ functions set the path,
 * reset and read the counters, install a callback and report whether the library is still mapped.
 */
#include "test_manager.h"

#include <dlfcn.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// Ids the manager gives out.
constexpr TW_UINT32 kApplicationId = 1;
// Every opened source is given this id, and fromSource checks notifications against it.
constexpr TW_UINT32 kSourceId = 2;

std::mutex gMutex;  // guards the fields below; never held while calling the source
std::string gSourcePath;
void* gSource = nullptr;
DSENTRYPROC gEntry = nullptr;
TW_IDENTITY gApplication{};
TW_IDENTITY gSourceIdentity{};
bool gOpen = false;
OrvTestDsm_Callback gCallback = nullptr;
void* gCallbackContext = nullptr;
// Atomic rather than under gMutex, so fromSource can bump them after releasing the lock and tests
// can read them from any thread.
std::atomic<int> gXferReady{0};
std::atomic<int> gCloseRequests{0};
std::atomic<int> gMisaddressed{0};

// With no path set, falls back to libcardsource.so in the folder of the object holding DSM_Entry,
// found by dladdr: /x/lib/libmgr.so gives /x/lib/libcardsource.so, and a bare file name gives
// libcardsource.so. The fallback is not stored.
std::string sourcePath() {
  std::lock_guard lock(gMutex);
  if (!gSourcePath.empty()) return gSourcePath;
  Dl_info info{};
  dladdr(reinterpret_cast<void*>(&DSM_Entry), &info);
  std::string self = info.dli_fname != nullptr ? info.dli_fname : "";
  const auto slash = self.rfind('/');
  return (slash == std::string::npos ? std::string() : self.substr(0, slash + 1)) +
         "libcardsource.so";
}

bool loadSource() {
  void* handle = dlopen(sourcePath().c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return false;
  auto entry = reinterpret_cast<DSENTRYPROC>(dlsym(handle, "DS_Entry"));
  if (entry == nullptr) {
    dlclose(handle);
    return false;
  }
  // Handle and entry are published together, and only once both are valid; a missing DS_Entry
  // closes the handle and leaves the globals untouched.
  std::lock_guard lock(gMutex);
  gSource = handle;
  gEntry = entry;
  return true;
}

// dlclose runs outside the lock because it runs the library's own unload code, and gMutex is never
// held while source code runs.
void unloadSource() {
  void* handle;
  {
    std::lock_guard lock(gMutex);
    handle = gSource;
    gSource = nullptr;
    gEntry = nullptr;
  }
  if (handle != nullptr) dlclose(handle);
}

// Calls the source with a temporary copy of the application's identity, then spoils the copy so
// a source that kept the pointer reads garbage.
TW_UINT16 callSource(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
  DSENTRYPROC entry;
  TW_IDENTITY origin;
  {
    std::lock_guard lock(gMutex);
    entry = gEntry;
    origin = gApplication;
  }
  // Before an open or after an unload there is no entry, so the call fails without reaching any
  // source.
  if (entry == nullptr) return TWRC_FAILURE;
  const TW_UINT16 rc = entry(&origin, dg, dat, msg, data);
  std::memset(&origin, 0xA5, sizeof origin);
  return rc;
}

// Loads the library only for this question, calls DS_Entry with a null origin and unloads it; the
// Id written afterwards is the one MSG_OPENDS assigns.
TW_UINT16 identityQuery(TW_IDENTITY* out) {
  if (!loadSource()) return TWRC_FAILURE;
  DSENTRYPROC entry;
  {
    std::lock_guard lock(gMutex);
    entry = gEntry;
  }
  const TW_UINT16 rc = entry(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GET, out);
  unloadSource();
  out->Id = kSourceId;
  return rc;
}

// A notification counts as misaddressed unless origin is the opened source's id, destination is
// the application's id and the source is open. It is still counted, still passed to the callback
// and always answered with success. The callback runs outside the lock, so it may call the
// OrvTestDsm_ functions.
TW_UINT16 fromSource(TW_IDENTITY* origin, TW_IDENTITY* dest, TW_UINT16 msg) {
  bool rightIds;
  OrvTestDsm_Callback callback;
  void* context;
  {
    std::lock_guard lock(gMutex);
    rightIds = origin != nullptr && dest != nullptr && origin->Id == gSourceIdentity.Id &&
               dest->Id == gApplication.Id && gOpen;
    callback = gCallback;
    context = gCallbackContext;
  }
  if (!rightIds) ++gMisaddressed;
  if (msg == MSG_XFERREADY) ++gXferReady;
  if (msg == MSG_CLOSEDSREQ) ++gCloseRequests;
  if (callback != nullptr) callback(msg, context);
  return TWRC_SUCCESS;
}

}  // namespace

extern "C" TW_UINT16 DSM_Entry(TW_IDENTITY* pOrigin, TW_IDENTITY* pDest, TW_UINT32 DG,
                               TW_UINT16 DAT, TW_UINT16 MSG, TW_MEMREF pData) {
  // Notifications the source sends back.
  if (DG == DG_CONTROL && DAT == DAT_NULL) return fromSource(pOrigin, pDest, MSG);

  // Without a destination the call is meant for the manager itself: only DAT_PARENT and
  // DAT_IDENTITY are handled here, and everything else fails.
  if (pDest == nullptr) {
    if (DG == DG_CONTROL && DAT == DAT_PARENT) {
      // Stamps the application's Id and keeps a copy, which callSource passes as origin and
      // fromSource compares against.
      if (MSG == MSG_OPENDSM && pOrigin != nullptr) {
        pOrigin->Id = kApplicationId;
        std::lock_guard lock(gMutex);
        gApplication = *pOrigin;
      }
      return TWRC_SUCCESS;
    }
    if (DG == DG_CONTROL && DAT == DAT_IDENTITY) {
      auto* id = static_cast<TW_IDENTITY*>(pData);
      switch (MSG) {
        case MSG_GETFIRST:
        case MSG_GETDEFAULT:
        case MSG_USERSELECT:
          return identityQuery(id);
        // Only one source exists, so enumeration ends after the first.
        case MSG_GETNEXT:
          return TWRC_ENDOFLIST;
        case MSG_OPENDS: {
          // The identity and gOpen are recorded before the source is called, so fromSource already
          // accepts notifications sent during the open; a failed open clears gOpen and unloads.
          if (!loadSource()) return TWRC_FAILURE;
          id->Id = kSourceId;
          {
            std::lock_guard lock(gMutex);
            gSourceIdentity = *id;
            gOpen = true;
          }
          // The source gets a copy, so it cannot alter the identity the manager recorded.
          TW_IDENTITY copy = *id;
          const TW_UINT16 rc = callSource(DG, DAT, MSG, &copy);
          if (rc != TWRC_SUCCESS) {
            {
              std::lock_guard lock(gMutex);
              gOpen = false;
            }
            // The manager asks the failed source for its condition before letting it go.
            unloadSource();
          }
          return rc;
        }
        case MSG_CLOSEDS: {
          // A refused close leaves the library loaded and gOpen set.
          const TW_UINT16 rc = callSource(DG, DAT, MSG, id);
          if (rc == TWRC_SUCCESS) {
            {
              std::lock_guard lock(gMutex);
              gOpen = false;
            }
            unloadSource();
          }
          return rc;
        }
        default:
          return TWRC_FAILURE;
      }
    }
    return TWRC_FAILURE;
  }
  // With a destination, every triplet goes to the loaded source with the recorded application
  // identity as origin; pDest itself is not compared.
  return callSource(DG, DAT, MSG, pData);
}

extern "C" void OrvTestDsm_SetSourcePath(const char* path) {
  std::lock_guard lock(gMutex);
  gSourcePath = path != nullptr ? path : "";
}

extern "C" void OrvTestDsm_ResetNotifications(void) {
  gXferReady = 0;
  gCloseRequests = 0;
  gMisaddressed = 0;
}

// Only these two notifications are counted; any other message reads 0.
extern "C" int OrvTestDsm_NotificationCount(TW_UINT16 msg) {
  if (msg == MSG_XFERREADY) return gXferReady;
  if (msg == MSG_CLOSEDSREQ) return gCloseRequests;
  return 0;
}

extern "C" int OrvTestDsm_MisaddressedCount(void) { return gMisaddressed; }

extern "C" void OrvTestDsm_SetCallback(OrvTestDsm_Callback callback, void* context) {
  std::lock_guard lock(gMutex);
  gCallback = callback;
  gCallbackContext = context;
}

// RTLD_NOLOAD returns a handle only if the library is already mapped and never loads it; the extra
// reference is dropped at once.
extern "C" int OrvTestDsm_SourceMapped(void) {
  void* handle = dlopen(sourcePath().c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (handle == nullptr) return 0;
  dlclose(handle);
  return 1;
}
