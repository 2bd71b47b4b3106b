// The shell's extension interfaces, as abstract classes of our own in the COM shape (com.h), and
// the protocol between a property page and the property sheet that holds it.
//
// Property pages are Qt widgets. A page made by an extension is handed to the sheet's add-page
// callback as a QWidget; the sheet owns it from then on (a refused page is the extension's to
// destroy). The sheet and its pages talk through Qt's meta-object system, by name, the way window
// messages pass between a sheet and its pages:
//   page signal  changed()          the sheet enables Apply (PSM_CHANGED)
//   page slot    bool killActive()  asked before the page is left or applied; false keeps it
//   page slot    bool apply()       the sheet's OK or Apply; false keeps the sheet open
#pragma once

#include <cstdint>

#include "orvel/wia/com.h"

class QWidget;

namespace orvel::shell {

using com::HRESULT;
using com::IID;

// Data objects hand out named formats as a block of memory the caller frees with std::free.
class IDataObject : public com::IUnknown {
 public:
  virtual HRESULT GetData(const char* format, void** block, std::size_t* size) = 0;

 protected:
  ~IDataObject() = default;
};
inline constexpr IID IID_IDataObject = {0x0000010E, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// The WIA item list format: UTF-16 names, each ended by a zero, the list by an empty name.
inline constexpr const char* kWiaItemNamesFormat = "WIAItemNames";

class IShellExtInit : public com::IUnknown {
 public:
  virtual HRESULT Initialize(const void* folder, IDataObject* data, void* key) = 0;

 protected:
  ~IShellExtInit() = default;
};
inline constexpr IID IID_IShellExtInit = {
    0x000214E8, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// Returns non-zero when the sheet took the page.
using AddPropSheetPageProc = int (*)(QWidget* page, intptr_t param);

class IShellPropSheetExt : public com::IUnknown {
 public:
  virtual HRESULT AddPages(AddPropSheetPageProc addPage, intptr_t param) = 0;
  virtual HRESULT ReplacePage(uint32_t pageId, AddPropSheetPageProc replaceWith,
                              intptr_t param) = 0;

 protected:
  ~IShellPropSheetExt() = default;
};
inline constexpr IID IID_IShellPropSheetExt = {
    0x000214E9, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

inline constexpr uint32_t GCS_VERBA = 0x0;
inline constexpr uint32_t GCS_VALIDATEA = 0x2;
inline constexpr uint32_t GCS_VERBW = 0x4;
inline constexpr uint32_t GCS_VALIDATEW = 0x6;

struct InvokeCommandInfo {
  // A verb name, or a command offset when the value is below 0x10000.
  const char* verb = nullptr;
  QWidget* owner = nullptr;
};

class IContextMenu : public com::IUnknown {
 public:
  virtual HRESULT QueryContextMenu(void* menu, uint32_t index, uint32_t firstId, uint32_t lastId,
                                   uint32_t flags) = 0;
  virtual HRESULT InvokeCommand(const InvokeCommandInfo* info) = 0;
  // For the wide types `name` points to OleChar; `size` counts characters either way.
  virtual HRESULT GetCommandString(uintptr_t commandId, uint32_t type, uint32_t* reserved,
                                   char* name, uint32_t size) = 0;

 protected:
  ~IContextMenu() = default;
};
inline constexpr IID IID_IContextMenu = {
    0x000214E4, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

}  // namespace orvel::shell
