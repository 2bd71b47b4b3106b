/*
 * Implements the data source as one process-wide object, reached through entry() from the
 * manager's calls. entry() screens the caller, then sends transfer triplets to the transfer
 * handler, capability messages to the negotiator, and identity, user-interface and status messages
 * to the handlers here. These share dsState_, conditionCode_, the connected application's identity
 * and the bound device library. MSG_OPENDS binds the library, starts the driver and builds the
 * capability table; capabilities and MSG_ENABLEDS need the open state; MSG_CLOSEDS releases all of
 * it. Failures set conditionCode_ for DAT_STATUS to report, and some also show a message box.
 */
#include "data_source.h"

#include <cstring>

#include "../flow/barcode_folder.h"
#include "../flow/barcode_reading.h"
#include "../flow/device_errors.h"
#include "message_box.h"
#include "orvel/platform/dynamic_library.h"
#include "orvel/platform/trace.h"
#include "source_strings.h"

namespace orvel::twain {
namespace {

// Message-box prefixes; conditionText's text is appended right after their two trailing spaces.
constexpr const char* kCapsContext = "General failure in response to DAT_CAPS.  ";
constexpr const char* kIdentityContext = "General failure in response to DAT_IDENTITY.  ";
constexpr const char* kOpenContext = "General failure in response to MSG_OPENDS.  ";
constexpr const char* kEnableContext = "General failure in response to MSG_ENABLEDS.  ";
constexpr const char* kUserInterfaceContext = "General failure in response to DAT_USERINTERFACE.  ";
constexpr const char* kStatusContext = "General failure in response to DAT_STATUS.  ";

// The Linux TWAIN manager's library, already loaded by the application.
constexpr const char* kManagerLibrary = "libtwaindsm.so.2";

// A string-table text into a 34-byte field: at most 33 characters and the terminator.
void putString(TW_STR32& field, std::string_view text) {
  // Zeroed first, so the field is terminated and padded whatever the length of the text.
  std::memset(field, 0, sizeof field);
  std::memcpy(field, text.data(), std::min<std::size_t>(text.size(), sizeof field - 1));
}

// Triplets handed whole to the transfer handler. entry() tests for them before any other routing.
bool isTransferTriplet(TW_UINT32 dg, TW_UINT16 dat) {
  if (dg == DG_CONTROL)
    return dat == DAT_PENDINGXFERS || dat == DAT_SETUPMEMXFER || dat == DAT_SETUPFILEXFER ||
           dat == DAT_XFERGROUP;
  if (dg == DG_IMAGE)
    return dat == DAT_IMAGEINFO || dat == DAT_IMAGELAYOUT || dat == DAT_IMAGEMEMXFER ||
           dat == DAT_IMAGENATIVEXFER || dat == DAT_IMAGEFILEXFER || dat == DAT_CIECOLOR ||
           dat == DAT_GRAYRESPONSE || dat == DAT_RGBRESPONSE || dat == DAT_JPEGCOMPRESSION ||
           dat == DAT_PALETTE8;
  return false;
}

}  // namespace

// The text shown after a context prefix in failure boxes; every code not listed gets the same
// fallback text.
std::string_view conditionText(uint16_t conditionCode) {
  switch (conditionCode) {
    case TWCC_SUCCESS:
      return "Success message from detailed error request ??";
    case TWCC_BUMMER:
      return "Bummer error.";
    case TWCC_LOWMEMORY:
      return "Low Memory Condition encountered, free up some memory and try again.";
    case TWCC_NODS:
      return "No Data Source found error.";
    case TWCC_MAXCONNECTIONS:
      return "Source is connected to max possible apps.";
    case TWCC_OPERATIONERROR:
      return "An operation error just occurred.";
    case TWCC_BADCAP:
      return "Bad capabilities error.";
    case TWCC_BADPROTOCOL:
      return "Bad protocol error.";
    case TWCC_BADVALUE:
      return "Bad value error.";
    case TWCC_SEQERROR:
      return "DG DAT MSG is out of expected sequence.";
    default:
      return "Unknown Error value in condition code.";
  }
}

// Fills the identity answered to MSG_GET: source version 2.0, protocol 1.9, the control and image
// groups, and names from the string table.
void fillDsIdentity(TW_IDENTITY& identity) {
  identity.Id = 0;
  identity.Version.MajorNum = 2;
  identity.Version.MinorNum = 0;
  identity.Version.Language = TWLG_USA;
  identity.Version.Country = TWCY_USA;
  putString(identity.Version.Info, kStringTable[kStringVersionInfo]);
  identity.ProtocolMajor = 1;
  identity.ProtocolMinor = 9;
  identity.SupportedGroups = DG_CONTROL | DG_IMAGE;
  putString(identity.Manufacturer, kStringTable[kStringManufacturer]);
  putString(identity.ProductFamily, kStringTable[kStringProductFamily]);
  putString(identity.ProductName, kStringTable[kStringProductName]);
}

DataSource::DataSource() = default;
DataSource::~DataSource() = default;

// A function-local static, created on the first call and shared by the whole process.
DataSource& DataSource::instance() {
  static DataSource source;
  return source;
}

// Sets the code that DAT_STATUS will report and returns failure without showing a box.
TW_UINT16 DataSource::fail(TW_UINT16 code) {
  conditionCode_ = code;
  return TWRC_FAILURE;
}

TW_UINT16 DataSource::failWithBox(const char* context, TW_UINT16 code) {
  conditionCode_ = code;
  ReportFailure(context, code);
  return TWRC_FAILURE;
}

// The box is owned by errorOwner_, the parent window recorded by the last MSG_ENABLEDS.
void DataSource::ReportFailure(const char* context, TW_UINT16 code) {
  std::string text(context);
  text.append(conditionText(code));
  BoxRequest box;
  box.owner = errorOwner_;
  box.caption = "Error";
  box.text = text;
  showMessageBox(box);
}

TW_UINT16 DataSource::entry(TW_IDENTITY* origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg,
                            TW_MEMREF data) {
  // Another application: refuse without touching anything, not even the condition code.
  if (appIdentity_.Id != 0 && (origin == nullptr || origin->Id != appIdentity_.Id))
    return TWRC_FAILURE;
  // The source never claims an event of the application's message loop.
  if (msg == MSG_PROCESSEVENT) return TWRC_NOTDSEVENT;
  // Control triplets keep the last condition code, so a DAT_STATUS sent after a failure can still
  // read it; every other group starts from success.
  if (dg != DG_CONTROL) conditionCode_ = TWCC_SUCCESS;

  // Transfer triplets are tested first, so DAT_PENDINGXFERS and the other control transfer
  // triplets never reach the switch below.
  if (isTransferTriplet(dg, dat)) return transfer(dg, dat, msg, data);
  if (dg == DG_CONTROL) {
    switch (dat) {
      case DAT_CAPABILITY:
        return capability(msg, data);
      case DAT_IDENTITY:
        return identity(origin, msg, data);
      case DAT_STATUS:
        return status(msg, data);
      case DAT_USERINTERFACE:
        return userInterface(msg, data);
      default:
        break;
    }
  }
  // Any other group, or any other control datum, is refused with a bad-protocol code and no box.
  return fail(TWCC_BADPROTOCOL);
}

TW_UINT16 DataSource::identity(TW_IDENTITY* origin, TW_UINT16 msg, TW_MEMREF data) {
  switch (msg) {
    case MSG_GET:
      if (data == nullptr) return fail(TWCC_BADVALUE);
      fillDsIdentity(*static_cast<TW_IDENTITY*>(data));
      return TWRC_SUCCESS;
    case MSG_OPENDS:
      // Both identities are needed: origin is copied as the connected application, and data as the
      // source's own identity.
      if (origin == nullptr || data == nullptr) return fail(TWCC_BADVALUE);
      return openSource(origin, static_cast<TW_IDENTITY*>(data));
    case MSG_CLOSEDS:
      return closeSource();
    default:
      return failWithBox(kIdentityContext, TWCC_BADPROTOCOL);
  }
}

TW_UINT16 DataSource::openSource(TW_IDENTITY* origin, TW_IDENTITY* sourceIdentity) {
  // The device library is bound anew at every open, whatever the state.
  std::string bindError;
  std::unique_ptr<DeviceBinding> bound = binder_(&bindError);
  // Any state past loaded counts as open. An open source keeps its earlier binding if binding
  // fails now.
  const bool wasOpen = dsState_ != kStateLoaded;
  if (!bound) {
    // Without the library no device call can be made: this is a failed initialisation.
    ORV_TRACE(1, "CardSource::", "MSG_OPENDS cannot bind the device library: %s",
              bindError.c_str());
    if (!wasOpen) {
      device_.reset();
      ShowDeviceError(QDX450_ERROR_DEVICE);
      return fail(TWCC_SEQERROR);
    }
  } else {
    device_ = std::move(bound);
  }

  TW_UINT16 result = TWRC_SUCCESS;
  // The driver start and the table build run only from the loaded state. A second application gets
  // a max-connections box and result keeps that failure, while the steps below still run.
  if (dsState_ == kStateLoaded && device_) {
    ScannerAbility ability{};
    if (appIdentity_.Id != 0) {
      result = failWithBox(kOpenContext, TWCC_MAXCONNECTIONS);
    } else {
      appIdentity_ = *origin;  // the manager's copy is temporary
      sourceIdentity_ = *sourceIdentity;
    }
    const DeviceEntries& dev = device_->entries();
    // The state becomes open only when both calls return nonzero. The table is built either way,
    // from a zeroed ability when they fail.
    if (dev.InitializeDriver() != 0 && dev.GetScannerAbility(&ability) != 0) dsState_ = kStateOpen;
    capTable_.build(ability, capStorage_);
  }

  // Any state other than open ends here: the driver is terminated, the library's last error code
  // is shown, and the call fails with a sequence error.
  if (dsState_ != kStateOpen) {
    uint16_t code = QDX450_ERROR_DEVICE;  // shown when the library leaves it untouched
    if (device_) {
      device_->entries().GetLastErrorCode(&code);
      device_->entries().TerminateDriver();
    }
    ShowDeviceError(code);
    return fail(TWCC_SEQERROR);
  }
  return result;
}

TW_UINT16 DataSource::closeSource() {
  if (dsState_ == kStateLoaded) return fail(TWCC_SEQERROR);
  // The module may be unloaded right after the close: a window still open goes now.
  destroyWindow();
  // With the id cleared, entry() no longer filters callers and the next MSG_OPENDS takes any
  // application.
  appIdentity_.Id = 0;
  dsState_ = kStateLoaded;
  // By now the window is gone and the state is loaded. The driver is terminated before the table
  // is cleared, and capStorage_ keeps its values for the next open.
  transfers_.dropMemoryTransfer();
  releaseDevice();
  capTable_.clear();
  return TWRC_SUCCESS;
}

// The member is cleared before the hook runs, so a re-entrant call finds no window and cannot
// destroy it twice.
void DataSource::destroyWindow() {
  void* window = uiWindow_;
  uiWindow_ = nullptr;
  if (window != nullptr && windowHooks_.destroy != nullptr) windowHooks_.destroy(*this, window);
}

// TerminateDriver runs before the binding is dropped, because the call goes through that binding.
void DataSource::releaseDevice() {
  if (device_) device_->entries().TerminateDriver();
  device_.reset();
}

TW_UINT16 DataSource::userInterface(TW_UINT16 msg, TW_MEMREF data) {
  switch (msg) {
    case MSG_ENABLEDS:
      if (dsState_ != kStateOpen) return failWithBox(kEnableContext, TWCC_SEQERROR);
      if (data == nullptr) return fail(TWCC_BADVALUE);
      return enable(*static_cast<TW_USERINTERFACE*>(data));
    case MSG_DISABLEDS:
      // Accepted from the enabled state and from any later one, and the source goes back to open.
      if (dsState_ < kStateEnabled) return fail(TWCC_SEQERROR);
      destroyWindow();
      dsState_ = kStateOpen;
      return TWRC_SUCCESS;
    default:
      return failWithBox(kUserInterfaceContext, TWCC_BADPROTOCOL);
  }
}

TW_UINT16 DataSource::enable(const TW_USERINTERFACE& ui) {
  // Recorded first, so the failure boxes of this same call are owned by the application's window.
  errorOwner_ = ui.hParent;
  // MSG_ENDXFER takes any state to 6, also that of a source never opened, and MSG_DISABLEDS
  // then to 4: without a bound device library there is nothing to enable.
  if (!device_) return failWithBox(kEnableContext, TWCC_SEQERROR);
  const std::string title(kStringTable[kStringProductName]);
  showUI_ = ui.ShowUI;
  const DeviceEntries& dev = device_->entries();
  // With a user interface, the source creates the window and waits in the enabled state. Without
  // one, it loads the scan settings and correction tables now and tells the manager a transfer is
  // ready, which moves the state to transfer-ready.
  if (ui.ShowUI != 0) {
    void* window = windowHooks_.create != nullptr
                       ? windowHooks_.create(*this, title.c_str(), ui.hParent)
                       : nullptr;
    if (window == nullptr) return failWithBox(kEnableContext, TWCC_LOWMEMORY);
    uiWindow_ = window;
    dsState_ = kStateEnabled;
  } else {
    LoadScanSettings(settings_, dev.GetScannerAbility);
    RebuildCorrectionTables(settings_, dev.CreateGammaTable);
    NotifyXferReady();
  }
  // Checked once per enable; scan() uses the result to decide whether to read barcodes.
  barcodeAvailable_ = BarcodeFolder().has_value();
  return TWRC_SUCCESS;
}

TW_UINT16 DataSource::status(TW_UINT16 msg, TW_MEMREF data) {
  if (msg != MSG_GET) return failWithBox(kStatusContext, TWCC_BADPROTOCOL);
  if (data == nullptr) return fail(TWCC_BADVALUE);
  auto* s = static_cast<TW_STATUS*>(data);
  s->ConditionCode = conditionCode_;
  s->Reserved = 0;
  // Reading the status resets the code, so a second DAT_STATUS in a row reports success.
  conditionCode_ = TWCC_SUCCESS;
  return TWRC_SUCCESS;
}

TW_UINT16 DataSource::capability(TW_UINT16 msg, TW_MEMREF data) {
  if (dsState_ < kStateOpen) return failWithBox(kCapsContext, TWCC_BADPROTOCOL);
  // Protocol 1.5 or below: 1.4 and 1.5 count as old, while 1.9 and 2.0 do not.
  const bool oldApplication = appIdentity_.ProtocolMajor <= 1 && appIdentity_.ProtocolMinor <= 5;
  const CapResult r = negotiator_.handle(msg, static_cast<TW_CAPABILITY*>(data), oldApplication);
  // The negotiator's code replaces the stored one, on success as well.
  conditionCode_ = r.conditionCode;
  return r.returnCode;
}

TW_UINT16 DataSource::transfer(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
  return transfers_.handle(dg, dat, msg, data);
}

TW_UINT16 DataSource::scan() {
  // Without a device library (the source is not open) nothing can be scanned.
  if (!device_) {
    // The busy flag is cleared so the job is not left marked busy.
    job_.gBusy = 0;
    return fail(TWCC_SEQERROR);
  }
  // Failures during the scan go through ReportFailure, so their boxes have the same owner and text
  // format as the others.
  ScanFlow flow(device_->entries(), settings_.scan, job_, *ui_,
                [this](const char* context, TW_UINT16 code) { ReportFailure(context, code); });
  std::function<void(const std::string&)> readBarcodes;
  if (barcodeAvailable_) {
    readBarcodes = [this](const std::string& image) {
      // The folder is looked up again for each image; if it is gone, that image is skipped.
      if (auto folder = BarcodeFolder())
        readImageFileBarcodes(image, *folder, settings_.scan.bcodeParam, settings_.scan.bcodePath);
    };
  }
  const ScanFlow::Result r = flow.ScanImageAndProc(readBarcodes);
  conditionCode_ = r.conditionCode;
  return r.returnCode;
}

void DataSource::NotifyXferReady() {
  // Set before notifying, so any call the manager makes back into the source already sees
  // transfer-ready.
  dsState_ = kStateXferReady;
  notifyManager(MSG_XFERREADY);
}

void DataSource::NotifyCloseDSReq() { notifyManager(MSG_CLOSEDSREQ); }

void DataSource::notifyManager(TW_UINT16 msg) {
  // The manager is looked for among loaded libraries first and loaded only if absent. Any failure
  // here drops the notice without a report.
  auto manager = platform::DynamicLibrary::find(kManagerLibrary);
  if (!manager) manager = platform::DynamicLibrary::load(kManagerLibrary);
  if (!manager) return;
  auto dsmEntry = manager->entry<DSMENTRYPROC>("DSM_Entry");
  if (dsmEntry == nullptr) return;
  // Copies: the manager may re-enter the source, which may change its record meanwhile.
  TW_IDENTITY origin = sourceIdentity_;
  TW_IDENTITY destination = appIdentity_;
  // Sent from the source to the connected application, with no data.
  dsmEntry(&origin, &destination, DG_CONTROL, DAT_NULL, msg, nullptr);
}

}  // namespace orvel::twain
