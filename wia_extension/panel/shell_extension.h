// The shell extension class: initialised for one scanner's root item, it adds the calibration
// page to the scanner's property sheet and answers the folder verb of its context menu.
#pragma once

#include <optional>
#include <string>

#include "orvel/wia/shell.h"
#include "orvel/wia/wia.h"

namespace orvel::wiapanel {

inline constexpr const char* kChangeRootVerb = "ChangeRoot";

class ShellExtension final : public com::ComObject<ShellExtension, shell::IShellExtInit,
                                                   shell::IShellPropSheetExt, shell::IContextMenu> {
 public:
  ShellExtension();

  com::HRESULT QueryInterface(const com::IID& iid, void** object) override;

  com::HRESULT Initialize(const void* folder, shell::IDataObject* data, void* key) override;

  com::HRESULT AddPages(shell::AddPropSheetPageProc addPage, intptr_t param) override;
  com::HRESULT ReplacePage(uint32_t pageId, shell::AddPropSheetPageProc replaceWith,
                           intptr_t param) override;

  com::HRESULT QueryContextMenu(void* menu, uint32_t index, uint32_t firstId, uint32_t lastId,
                                uint32_t flags) override;
  com::HRESULT InvokeCommand(const shell::InvokeCommandInfo* info) override;
  com::HRESULT GetCommandString(uintptr_t commandId, uint32_t type, uint32_t* reserved, char* name,
                                uint32_t size) override;

  // The root item Initialize settled on (null before).
  wia::IWiaItem* rootItem() const { return root_.get(); }

 private:
  friend class com::ComObject<ShellExtension, shell::IShellExtInit, shell::IShellPropSheetExt,
                              shell::IContextMenu>;
  ~ShellExtension();
  com::HRESULT itemFromNames(shell::IDataObject* data, com::ComPtr<wia::IWiaItem>& item);

  com::ComPtr<wia::IWiaItem> root_;
  uintptr_t verbId_ = 0;  // the command offset of the folder verb
};

// Property 38914 of `item` as text (nullopt when it cannot be read or has no value).
std::optional<std::string> readPrivateProperty(wia::IWiaItem* item);
bool writePrivateProperty(wia::IWiaItem* item, const std::string& value);

}  // namespace orvel::wiapanel
