// The data source's state record and the routing of every triplet the manager passes on. One
// record per loaded module: the manager loads the module once per open source.
//
// Threads: triplets arrive on the application's thread; the source calls back into the manager
// (MSG_XFERREADY, MSG_CLOSEDSREQ) from inside its own handlers, so the manager may re-enter
// DS_Entry before a handler returns. Handlers therefore finish their state changes before they
// notify.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "../flow/flow_ui.h"
#include "../flow/scan_flow.h"
#include "../flow/scan_settings.h"
#include "cap_negotiation.h"
#include "cap_table.h"
#include "device_entries.h"
#include "orvel/twain/twain.h"
#include "transfers.h"

namespace orvel::twain {

// TWAIN states the source moves through.
inline constexpr int32_t kStateLoaded = 3;
inline constexpr int32_t kStateOpen = 4;
inline constexpr int32_t kStateEnabled = 5;
inline constexpr int32_t kStateXferReady = 6;
inline constexpr int32_t kStateTransferring = 7;

class DataSource;

// Creates the settings window for MSG_ENABLEDS with ShowUI; returns an opaque window, or null
// when it cannot be created. The windowing layer installs it; without one, no window exists.
struct SettingsWindowHooks {
  void* (*create)(DataSource& source, const char* title, void* parent) = nullptr;
  void (*destroy)(DataSource& source, void* window) = nullptr;
};

class DataSource {
 public:
  DataSource();
  ~DataSource();
  DataSource(const DataSource&) = delete;
  DataSource& operator=(const DataSource&) = delete;

  // The record of this module.
  static DataSource& instance();

  TW_UINT16 entry(TW_IDENTITY* origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data);

  // Sets the state to 6 and sends MSG_XFERREADY to the application through the manager.
  void NotifyXferReady();
  // Sends MSG_CLOSEDSREQ (the user closed the settings window).
  void NotifyCloseDSReq();

  void setDeviceBinder(DeviceBinder binder) { binder_ = binder; }
  void setWindowHooks(SettingsWindowHooks hooks) { windowHooks_ = hooks; }
  // The status line and prompts of the scan flow (the window-less ones unless a window is up).
  void setFlowUi(FlowUi* ui) { ui_ = ui != nullptr ? ui : &windowlessUi(); }
  FlowUi& flowUi() const { return *ui_; }

  // Runs the scan flow for the current settings (images already waiting are kept), setting the
  // condition code and showing the failure as the flow says.
  TW_UINT16 scan();
  ImageJob& job() { return job_; }

  int32_t state() const { return dsState_; }
  const DeviceEntries* device() const { return device_ ? &device_->entries() : nullptr; }
  SourceSettings& settings() { return settings_; }
  bool barcodeAvailable() const { return barcodeAvailable_; }
  int32_t showUI() const { return showUI_; }

 private:
  friend class Transfers;
  TW_UINT16 fail(TW_UINT16 code);
  TW_UINT16 failWithBox(const char* context, TW_UINT16 code);
  void ReportFailure(const char* context, TW_UINT16 code);

  TW_UINT16 identity(TW_IDENTITY* origin, TW_UINT16 msg, TW_MEMREF data);
  TW_UINT16 openSource(TW_IDENTITY* origin, TW_IDENTITY* sourceIdentity);
  TW_UINT16 closeSource();
  TW_UINT16 userInterface(TW_UINT16 msg, TW_MEMREF data);
  TW_UINT16 enable(const TW_USERINTERFACE& ui);
  TW_UINT16 status(TW_UINT16 msg, TW_MEMREF data);
  TW_UINT16 capability(TW_UINT16 msg, TW_MEMREF data);
  TW_UINT16 transfer(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data);
  void notifyManager(TW_UINT16 msg);
  void releaseDevice();
  void destroyWindow();

  int32_t dsState_ = kStateLoaded;
  TW_IDENTITY appIdentity_{};
  TW_IDENTITY sourceIdentity_{};
  TW_UINT16 conditionCode_ = TWCC_SUCCESS;
  void* errorOwner_ = nullptr;
  void* uiWindow_ = nullptr;
  int32_t showUI_ = 0;
  bool barcodeAvailable_ = false;

  DeviceBinder binder_ = &bindDeviceLibrary;
  std::unique_ptr<DeviceBinding> device_;
  SettingsWindowHooks windowHooks_;

  CapStorage capStorage_;
  CapTable capTable_;
  CapNegotiator negotiator_{capTable_, capStorage_};
  SourceSettings settings_;
  ImageJob job_;
  FlowUi* ui_ = &windowlessUi();
  Transfers transfers_{*this};
};

// Fills `identity` with the source's own identity.
void fillDsIdentity(TW_IDENTITY& identity);

}  // namespace orvel::twain
