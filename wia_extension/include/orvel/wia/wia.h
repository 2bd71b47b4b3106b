// The WIA interfaces the calibration page uses, as abstract classes of our own in the COM shape
// (com.h), and the device manager that stands in for the system's: it serves the virtual scanner
// (ORV450_VIRTUAL_SCANNER) and the configured real scanners, and keeps each device's properties
// in the registry stand-in under the device's key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/wia/com.h"

class QImage;

namespace orvel::wia {

using com::BSTR;
using com::HRESULT;
using com::IID;

inline constexpr int32_t WiaItemTypeRoot = 0x00000008;
inline constexpr int32_t WiaItemTypeDevice = 0x00000040;
// The device's first private property: a string kept for the scanner's minidriver.
inline constexpr uint32_t WIA_PRIVATE_DEVPROP = 38914;

inline constexpr uint32_t PRSPEC_PROPID = 1;
inline constexpr uint16_t VT_EMPTY = 0;
inline constexpr uint16_t VT_BSTR = 8;

struct PropSpec {
  uint32_t kind = PRSPEC_PROPID;
  uint32_t propId = 0;
};
// The string case of a property value; a read value's BSTR belongs to the caller.
struct PropVariant {
  uint16_t vt = VT_EMPTY;
  BSTR bstrVal = nullptr;
};

class IWiaItem : public com::IUnknown {
 public:
  virtual HRESULT GetItemType(int32_t* type) = 0;

 protected:
  ~IWiaItem() = default;
};
inline constexpr IID IID_IWiaItem = {
    0x4DB1AD10, 0x3391, 0x11D2, {0x9A, 0x33, 0x00, 0xC0, 0x4F, 0xA3, 0x61, 0x45}};

class IWiaPropertyStorage : public com::IUnknown {
 public:
  virtual HRESULT ReadMultiple(uint32_t count, const PropSpec* specs, PropVariant* values) = 0;
  virtual HRESULT WriteMultiple(uint32_t count, const PropSpec* specs, const PropVariant* values,
                                uint32_t firstAutoId) = 0;

 protected:
  ~IWiaPropertyStorage() = default;
};
inline constexpr IID IID_IWiaPropertyStorage = {
    0x98B5E8A0, 0x29CC, 0x491A, {0xAC, 0x0E, 0x6D, 0xB4, 0xFD, 0xCC, 0xEB, 0x6}};

class IWiaDevMgr : public com::IUnknown {
 public:
  virtual HRESULT CreateDevice(BSTR deviceId, IWiaItem** root) = 0;

 protected:
  ~IWiaDevMgr() = default;
};
inline constexpr IID IID_IWiaDevMgr = {
    0x5EB2502A, 0x8CF1, 0x11D1, {0xBF, 0x92, 0x00, 0x60, 0x08, 0x1E, 0xD8, 0x11}};

// The dialog extension. Icons are QImages: GetDeviceIcon assigns a copy to the caller's image.
class IWiaUIExtension : public com::IUnknown {
 public:
  virtual HRESULT DeviceDialog(void* dialogInfo) = 0;
  virtual HRESULT GetDeviceIcon(BSTR deviceId, QImage* icon, uint32_t size) = 0;
  virtual HRESULT GetDeviceBitmap(BSTR deviceId, void** bitmap) = 0;

 protected:
  ~IWiaUIExtension() = default;
};
inline constexpr IID IID_IWiaUIExtension = {
    0xDA319113, 0x50EE, 0x4C80, {0xB4, 0x60, 0x57, 0xD0, 0x05, 0xD4, 0x4A, 0x2C}};

// --- The device manager stand-in ---------------------------------------------------------------

struct DeviceInfo {
  std::string id;    // the device instance id, e.g. "{6BDD1FC6-...}\virtual"
  std::string name;  // for people: "Pelliton 450", "Pelliton 450 (virtual)"
};

// The scanners there are now: the virtual one alone when ORV450_VIRTUAL_SCANNER is set and its
// folder is there (as the device library sees it), else the configured USB scanners (device ids
// from vendor, product, bus and port), without opening any device.
std::vector<DeviceInfo> listDevices();

// The device's key in the machine registry, where its class data ("MiniDriver") and its
// properties are kept.
std::string deviceKey(std::string_view deviceId);

// CoCreateInstance(CLSID_WiaDevMgr) of this platform: a new manager with one reference.
HRESULT createDeviceManager(IWiaDevMgr** manager);

}  // namespace orvel::wia
