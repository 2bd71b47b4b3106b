// The WIA device manager stand-in. Devices are found the way the device library finds them: the
// virtual scanner alone when ORV450_VIRTUAL_SCANNER is set, else the USB devices whose
// identifiers the device settings file configures (listed, never opened).
#include <libusb.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>

#include "orvel/device/device_settings.h"
#include "orvel/platform/registry.h"
#include "orvel/wia/wia.h"

namespace orvel::wia {
namespace {

using com::E_INVALIDARG;
using com::E_NOINTERFACE;
using com::E_OUTOFMEMORY;
using com::E_POINTER;
using com::S_FALSE;
using com::S_OK;

// The still-image device class, under which scanners have their instance keys.
constexpr const char* kImageClass = "{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}";
constexpr const char* kProductName = "Pelliton 450";


// Lists the connected USB devices whose vendor and product ids the device settings file
// configures. It returns an empty list without touching libusb when no vendor is configured, and
// also when libusb cannot start. Devices are only described, never opened.
std::vector<DeviceInfo> usbDevices() {
  std::vector<DeviceInfo> found;
  const device::ScannerIds ids =
      device::configuredScannerIds(device::deviceSettingsFile(), device::kBuildVendor);
  if (ids.vendors.empty()) return found;
  libusb_context* context = nullptr;
  if (libusb_init(&context) != 0) return found;
  libusb_device** list = nullptr;
  const ssize_t count = libusb_get_device_list(context, &list);
  for (ssize_t i = 0; i < count; ++i) {
    libusb_device_descriptor d{};
    if (libusb_get_device_descriptor(list[i], &d) != 0 || !ids.matches(d.idVendor, d.idProduct))
      continue;
    // The id stays the same while the scanner stays in its port: vendor, product, bus, ports.
    char id[128];
    // Example: vendor 0x1234 and product 0xabcd on bus 1 behind ports 2 and 3 yield the class key,
    // a backslash and "usb-1234-abcd-1-2.3". The first port is joined with '-', later ones with
    // '.'.
    int n = std::snprintf(id, sizeof id, "%s\\usb-%04x-%04x-%u", kImageClass, d.idVendor,
                          d.idProduct, libusb_get_bus_number(list[i]));
    uint8_t ports[8];
    const int depth = libusb_get_port_numbers(list[i], ports, sizeof ports);
    // A negative depth from libusb_get_port_numbers adds no ports. The loop also stops once the
    // text is within four bytes of the buffer's end or snprintf reports an error, so the id is cut
    // short rather than overrun.
    for (int p = 0; p < depth && n > 0 && n < static_cast<int>(sizeof id) - 4; ++p)
      n += std::snprintf(id + n, sizeof id - static_cast<std::size_t>(n), "%c%u",
                         p == 0 ? '-' : '.', ports[p]);
    found.push_back({id, kProductName});
  }
  // A negative count means libusb returned no list, so there is nothing to free.
  if (count >= 0) libusb_free_device_list(list, 1);
  libusb_exit(context);
  return found;
}

// The device's root item, with its property storage in the registry stand-in.
class RootItem final : public com::ComObject<RootItem, IWiaItem, IWiaPropertyStorage> {
 public:
  // key_ is the registry path from deviceKey. Each property lives there as a string value named by
  // its decimal property id, e.g. id 38914 under the value name "38914".
  explicit RootItem(std::string key) : key_(std::move(key)) {}

  HRESULT QueryInterface(const IID& iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (iid == com::IID_IUnknown || iid == IID_IWiaItem) {
      *object = static_cast<IWiaItem*>(this);
    } else if (iid == IID_IWiaPropertyStorage) {
      *object = static_cast<IWiaPropertyStorage*>(this);
    } else {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }

  HRESULT GetItemType(int32_t* type) override {
    if (type == nullptr) return E_POINTER;
    *type = WiaItemTypeRoot | WiaItemTypeDevice;
    return S_OK;
  }

  // S_FALSE when none of the properties has a value (their values are then VT_EMPTY).
  HRESULT ReadMultiple(uint32_t count, const PropSpec* specs, PropVariant* values) override {
    if (count == 0) return S_FALSE;
    if (specs == nullptr || values == nullptr) return E_POINTER;
    bool any = false;
    for (uint32_t i = 0; i < count; ++i) {
      // Each value is reset to empty before its spec is checked, so properties not found stay
      // VT_EMPTY. A spec naming a property by string rather than by id stops the call with
      // E_INVALIDARG.
      values[i] = PropVariant{};
      if (specs[i].kind != PRSPEC_PROPID) return E_INVALIDARG;
      auto text = platform::registryReadString(platform::Hive::LocalMachine, key_,
                                               std::to_string(specs[i].propId));
      if (!text) continue;
      values[i].bstrVal = com::SysAllocString(com::toUtf16(*text));
      if (values[i].bstrVal == nullptr) return E_OUTOFMEMORY;
      values[i].vt = VT_BSTR;
      any = true;
    }
    return any ? S_OK : S_FALSE;
  }

  HRESULT WriteMultiple(uint32_t count, const PropSpec* specs, const PropVariant* values,
                        uint32_t /*firstAutoId*/) override {
    if (count > 0 && (specs == nullptr || values == nullptr)) return E_POINTER;
    for (uint32_t i = 0; i < count; ++i) {
      // Only id-named string values are accepted, and a null BSTR is stored as an empty string.
      // Writes happen one at a time, so when one fails, the values before it are already in the
      // registry.
      if (specs[i].kind != PRSPEC_PROPID || values[i].vt != VT_BSTR) return E_INVALIDARG;
      const std::u16string_view text(values[i].bstrVal == nullptr ? u"" : values[i].bstrVal,
                                     com::SysStringLen(values[i].bstrVal));
      if (!platform::registryWriteString(platform::Hive::LocalMachine, key_,
                                         std::to_string(specs[i].propId), com::toUtf8(text)))
        return com::E_FAIL;
    }
    return S_OK;
  }

 private:
  friend class com::ComObject<RootItem, IWiaItem, IWiaPropertyStorage>;
  ~RootItem() = default;
  std::string key_;
};

class DeviceManager final : public com::ComObject<DeviceManager, IWiaDevMgr> {
 public:
  HRESULT QueryInterface(const IID& iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (!(iid == com::IID_IUnknown || iid == IID_IWiaDevMgr)) {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    *object = static_cast<IWiaDevMgr*>(this);
    AddRef();
    return S_OK;
  }

  HRESULT CreateDevice(BSTR deviceId, IWiaItem** root) override {
    if (root == nullptr) return E_POINTER;
    *root = nullptr;
    if (deviceId == nullptr) return E_INVALIDARG;
    // The device list is rebuilt on each call, so only a device listed right now can be opened.
    // The new root item is bound to that device's registry key.
    const std::string id = com::toUtf8(deviceId);
    for (const DeviceInfo& device : listDevices()) {
      if (device.id != id) continue;
      auto* item = new (std::nothrow) RootItem(deviceKey(id));
      if (item == nullptr) return E_OUTOFMEMORY;
      *root = item;
      return S_OK;
    }
    return E_INVALIDARG;  // no such device
  }

 private:
  friend class com::ComObject<DeviceManager, IWiaDevMgr>;
  ~DeviceManager() = default;
};

}  // namespace

std::vector<DeviceInfo> listDevices() {
  // When ORV450_VIRTUAL_SCANNER is set, USB is not searched at all. The single virtual device is
  // listed unless the path is not a directory or holds an entry named "unplugged", and in those
  // cases the list is empty.
  if (const char* dir = std::getenv("ORV450_VIRTUAL_SCANNER"); dir != nullptr) {
    std::error_code ec;
    const std::filesystem::path folder(dir);
    if (!std::filesystem::is_directory(folder, ec) ||
        std::filesystem::exists(folder / "unplugged", ec))
      return {};
    return {{std::string(kImageClass) + "\\virtual", std::string(kProductName) + " (virtual)"}};
  }
  return usbDevices();
}

std::string deviceKey(std::string_view deviceId) {
  // For the virtual device the path ends in "\virtual\DeviceData"; RootItem keeps its properties
  // under this key.
  return "SYSTEM\\CurrentControlSet\\Control\\Class\\" + std::string(deviceId) + "\\DeviceData";
}

// Each call creates a new manager, and an allocation failure leaves *manager null with
// E_OUTOFMEMORY.
HRESULT createDeviceManager(IWiaDevMgr** manager) {
  if (manager == nullptr) return E_POINTER;
  *manager = new (std::nothrow) DeviceManager;
  return *manager == nullptr ? E_OUTOFMEMORY : S_OK;
}

}  // namespace orvel::wia
