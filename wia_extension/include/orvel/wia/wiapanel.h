// libwiapanel.so, the scanner's calibration page extension: an in-process COM server with the
// four usual exports, loaded by name (dlopen, then dlsym) by the host that plays the system's
// scanner properties.
#pragma once

#include "orvel/wia/com.h"

namespace orvel::wiapanel {

// The creatable classes.
inline constexpr com::CLSID CLSID_WiaWebvwUI = {
    0x1F76C3CC, 0x7B90, 0x4DE1, {0xAA, 0x8A, 0x0D, 0xE5, 0x14, 0xF4, 0x4A, 0x71}};
inline constexpr com::CLSID CLSID_ShellExtension = {
    0x0E241111, 0xE416, 0x45C7, {0xA0, 0x5D, 0x95, 0x06, 0x4F, 0x48, 0x37, 0x18}};
inline constexpr com::CLSID CLSID_DialogExtension = {
    0x6E3DC8B1, 0x69AC, 0x4083, {0x8A, 0x42, 0x38, 0x8C, 0xB4, 0x2B, 0x82, 0x2B}};
// The scanner class whose shell extensions the registration names.
inline constexpr com::CLSID CLSID_ScannerFolder = {
    0xA67BA17B, 0x2212, 0x4A38, {0xB7, 0xD4, 0x86, 0xE2, 0xE1, 0xC0, 0x91, 0x64}};

inline constexpr const char* kModuleName = "wiapanel.dll";  // loads as libwiapanel.so

using DllRegisterServerFn = com::HRESULT (*)();
using DllUnregisterServerFn = com::HRESULT (*)();
using DllGetClassObjectFn = com::HRESULT (*)(const com::CLSID& clsid, const com::IID& iid,
                                             void** object);
using DllCanUnloadNowFn = com::HRESULT (*)();

// The machine registry key under which classes are registered (HKCR).
inline constexpr const char* kClassesRoot = "SOFTWARE\\Classes";

}  // namespace orvel::wiapanel
