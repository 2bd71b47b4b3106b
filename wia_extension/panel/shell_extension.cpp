/*
 * ShellExtension resolves a WIA root item in Initialize and keeps it in root_. It takes the item
 * straight from the data object, or else looks up the single device named in a "WIAItemNames"
 * block through the device manager. AddPages then builds a CalibratePage that reads from
 * rootItem(). The change-root verb, reached through InvokeCommand and GetCommandString, lets the
 * user choose a folder and writes it into private property 38914. Both the page and the verb read
 * and write that property through IWiaPropertyStorage using the two helpers at the end of the
 * file. InvokeCommand needs a successful Initialize first.
 */
#include "panel/shell_extension.h"

#include <QLocale>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "orvel/platform/registry.h"
#include "orvel/platform/trace.h"
#include "panel/calibrate_page.h"
#include "panel/module.h"
#include "panel/prompts.h"

namespace orvel::wiapanel {
namespace {

using com::E_FAIL;
using com::E_INVALIDARG;
using com::E_NOINTERFACE;
using com::E_NOTIMPL;
using com::E_POINTER;
using com::HRESULT;
using com::S_FALSE;
using com::S_OK;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// The names of a "WIAItemNames" block. A list that is not ended inside its block is refused
// (nullopt): the block's size bounds every read.
std::optional<std::vector<std::u16string>> parseItemNames(const void* block, std::size_t size) {
  // The size is counted in whole OleChars, so a trailing odd byte is ignored. Only count
  // characters are copied, so nothing past the block is read.
  const std::size_t count = size / sizeof(com::OleChar);
  std::vector<com::OleChar> chars(count);
  if (count > 0) std::memcpy(chars.data(), block, count * sizeof(com::OleChar));
  std::vector<std::u16string> names;
  std::size_t i = 0;
  while (i < count) {
    std::size_t end = i;
    while (end < count && chars[end] != u'\0') ++end;
    if (end == count) return std::nullopt;
    // For the chars A,0,0, the first pass takes "A" and moves i to 2. The next pass finds end == i
    // and returns {"A"}. For A,0 alone the loop ends without an empty name, so the list is
    // refused.
    if (end == i) return names;  // the empty name ends the list
    names.emplace_back(chars.data() + i, end - i);
    i = end + 1;
  }
  return std::nullopt;
}

std::vector<std::u16string> splitAtColons(const std::u16string& name) {
  std::vector<std::u16string> tokens;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = name.find(u':', start);
    // When no colon is found, colon is npos and npos - start takes the rest of the string. "a:b"
    // gives {"a","b"}, "a:" gives {"a",""}, and a name without a colon gives one token.
    tokens.push_back(name.substr(start, colon - start));
    if (colon == std::u16string::npos) return tokens;
    start = colon + 1;
  }
}

void traceMiniDriver(const std::string& deviceId) {
  auto value = platform::registryReadString(
      platform::Hive::LocalMachine,
      "SYSTEM\\CurrentControlSet\\Control\\Class\\" + deviceId + "\\DeviceData", "MiniDriver");
  if (!value) {
    ORV_TRACE(1, "", "GET MiniDriver string fail!");
    return;
  }
  miniDriverText() = *value;
  ORV_TRACE(1, "", "MiniDriver: %s", value->c_str());
}

template <typename Char>
void copyVerb(Char* out, uint32_t size, std::string_view verb) {
  // A size of zero writes nothing. Otherwise at most size-1 characters are copied and a terminator
  // is always written. With size 4 and a longer verb, three characters and a zero are written.
  if (size == 0) return;
  const std::size_t n = std::min<std::size_t>(verb.size(), size - 1);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<Char>(verb[i]);
  out[n] = Char{0};
}

}  // namespace

// The module is locked for the object's lifetime, as Counted does for the other classes.
ShellExtension::ShellExtension() { lockModule(); }
ShellExtension::~ShellExtension() { unlockModule(); }

HRESULT ShellExtension::QueryInterface(const com::IID& iid, void** object) {
  if (object == nullptr) return E_POINTER;
  // IUnknown is answered through IShellExtInit so that every IUnknown query returns the same
  // pointer. ClassFactory uses the same cast.
  if (iid == com::IID_IUnknown || iid == shell::IID_IShellExtInit) {
    *object = static_cast<shell::IShellExtInit*>(this);
  } else if (iid == shell::IID_IShellPropSheetExt) {
    *object = static_cast<shell::IShellPropSheetExt*>(this);
  } else if (iid == shell::IID_IContextMenu) {
    *object = static_cast<shell::IContextMenu*>(this);
  } else {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

HRESULT ShellExtension::Initialize(const void*, shell::IDataObject* data, void*) {
  if (data == nullptr) return E_INVALIDARG;
  com::ComPtr<wia::IWiaItem> item;
  // A data object that is itself a WIA item is used directly. Otherwise the item is looked up from
  // its names block.
  if (com::failed(data->QueryInterface(wia::IID_IWiaItem, item.putVoid()))) {
    const HRESULT hr = itemFromNames(data, item);
    if (com::failed(hr)) return hr;
  }
  int32_t type = 0;
  const HRESULT hr = item->GetItemType(&type);
  if (com::failed(hr)) return hr;
  // Only root items are accepted. On any failure root_ keeps its previous value.
  if ((type & wia::WiaItemTypeRoot) == 0) return E_FAIL;
  root_ = std::move(item);
  return S_OK;
}

HRESULT ShellExtension::itemFromNames(shell::IDataObject* data, com::ComPtr<wia::IWiaItem>& item) {
  void* raw = nullptr;
  std::size_t size = 0;
  HRESULT hr = data->GetData(shell::kWiaItemNamesFormat, &raw, &size);
  if (com::failed(hr)) return hr;
  const std::unique_ptr<void, FreeDeleter> block(raw);
  // A null block is treated as failure even when GetData reported success.
  if (block == nullptr) return E_FAIL;
  const auto names = parseItemNames(block.get(), size);
  // Exactly one name is required.
  if (!names || names->size() != 1) return E_FAIL;

  const std::vector<std::u16string> tokens = splitAtColons(names->front());
  // The MiniDriver trace uses the first token even when more tokens follow and the name is then
  // refused.
  traceMiniDriver(com::toUtf8(tokens.front()));
  if (tokens.size() != 1) return E_FAIL;

  com::ComPtr<wia::IWiaDevMgr> manager;
  hr = wia::createDeviceManager(manager.put());
  if (com::failed(hr)) return hr;
  com::BSTR id = com::SysAllocString(tokens.front());
  if (id == nullptr) return com::E_OUTOFMEMORY;
  hr = manager->CreateDevice(id, item.put());
  com::SysFreeString(id);
  return hr;
}

// The page gets a raw pointer to this extension. When the sheet accepts it, the extension is
// AddRef'd and the page releases that reference in its destructor. A page the sheet refused is
// deleted here.
HRESULT ShellExtension::AddPages(shell::AddPropSheetPageProc addPage, intptr_t param) {
  if (addPage != nullptr) {
    auto* page = new (std::nothrow) CalibratePage(this, slotForLocale(QLocale::system()));
    if (page != nullptr) {
      if (addPage(page, param) != 0) {
        AddRef();
        page->holdReference();
      } else {
        delete page;
      }
    }
  }
  // The sheet learns of the page through the callback; the result does not tell.
  return E_FAIL;
}

HRESULT ShellExtension::ReplacePage(uint32_t, shell::AddPropSheetPageProc, intptr_t) {
  return E_NOTIMPL;
}

HRESULT ShellExtension::QueryContextMenu(void*, uint32_t, uint32_t, uint32_t, uint32_t) {
  return E_FAIL;
}

HRESULT ShellExtension::InvokeCommand(const shell::InvokeCommandInfo* info) {
  if (info == nullptr) return E_INVALIDARG;
  // A verb value below 0x10000 is treated as a command id and compared with verbId_. Any other
  // value is treated as a string and compared with kChangeRootVerb.
  const auto verb = reinterpret_cast<uintptr_t>(info->verb);
  const bool ours =
      verb < 0x10000 ? verb == verbId_ : std::strcmp(info->verb, kChangeRootVerb) == 0;
  if (!ours) return E_FAIL;
  // root_ is set only by a successful Initialize.
  if (!root_) return com::E_UNEXPECTED;
  const auto folder = chooseFolder({info->owner, kChooseFolderTitle});
  // When the user cancels, S_FALSE is returned and nothing is written.
  if (!folder) return S_FALSE;
  if (!writePrivateProperty(root_.get(), *folder)) {
    showMessageBox({info->owner, kPropertyCaption, kPropertyWriteFailed, BoxIcon::Error});
    return S_FALSE;
  }
  return S_OK;
}

HRESULT ShellExtension::GetCommandString(uintptr_t commandId, uint32_t type, uint32_t*, char* name,
                                         uint32_t size) {
  if (commandId != verbId_) return E_FAIL;
  switch (type) {
    case shell::GCS_VALIDATEA:
    case shell::GCS_VALIDATEW:
      // A validate request with a null buffer only confirms that the command exists.
      if (name == nullptr) return S_OK;
      break;
    case shell::GCS_VERBA:
    case shell::GCS_VERBW:
      if (name == nullptr) return E_POINTER;
      break;
    default:
      return E_FAIL;
  }
  // The W types write OleChars into the caller's buffer, and size counts characters of that type.
  if (type == shell::GCS_VERBW || type == shell::GCS_VALIDATEW)
    copyVerb(reinterpret_cast<com::OleChar*>(name), size, kChangeRootVerb);
  else
    copyVerb(name, size, kChangeRootVerb);
  return S_OK;
}

std::optional<std::string> readPrivateProperty(wia::IWiaItem* item) {
  if (item == nullptr) return std::nullopt;
  com::ComPtr<wia::IWiaPropertyStorage> storage;
  if (com::failed(item->QueryInterface(wia::IID_IWiaPropertyStorage, storage.putVoid())))
    return std::nullopt;
  const wia::PropSpec spec{wia::PRSPEC_PROPID, wia::WIA_PRIVATE_DEVPROP};
  wia::PropVariant value;
  const HRESULT hr = storage->ReadMultiple(1, &spec, &value);
  std::optional<std::string> text;
  // Text is produced only when the read returned exactly S_OK with a BSTR value.
  if (hr == S_OK && value.vt == wia::VT_BSTR)
    text = com::toUtf8({value.bstrVal, com::SysStringLen(value.bstrVal)});
  // The BSTR of a read value belongs to the caller, so it is freed here whether or not it was
  // converted.
  com::SysFreeString(value.bstrVal);
  return text;
}

bool writePrivateProperty(wia::IWiaItem* item, const std::string& value) {
  if (item == nullptr) return false;
  com::ComPtr<wia::IWiaPropertyStorage> storage;
  if (com::failed(item->QueryInterface(wia::IID_IWiaPropertyStorage, storage.putVoid())))
    return false;
  const wia::PropSpec spec{wia::PRSPEC_PROPID, wia::WIA_PRIVATE_DEVPROP};
  // The UTF-8 value is converted to a UTF-16 BSTR for the property storage.
  wia::PropVariant variant{wia::VT_BSTR, com::SysAllocString(com::toUtf16(value))};
  if (variant.bstrVal == nullptr) return false;
  const HRESULT hr = storage->WriteMultiple(1, &spec, &variant, 2);
  com::SysFreeString(variant.bstrVal);
  return com::succeeded(hr);
}

}  // namespace orvel::wiapanel
